import { defineConfig } from 'vitest/config';
import preact from '@preact/preset-vite';

// The native side serves the page at "/" and its files under "/assets/", so asset URLs stay
// absolute and file names stay fixed (the embed step lists them).
export default defineConfig({
  base: '/',
  plugins: [preact()],
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    cssCodeSplit: false,
    rollupOptions: {
      output: {
        entryFileNames: 'assets/[name].js',
        chunkFileNames: 'assets/[name].js',
        assetFileNames: 'assets/[name][extname]',
      },
    },
  },
  test: {
    environment: 'jsdom',
    include: ['tests/**/*.test.{ts,tsx}'],
    // A deadline against a hang, not a speed check: on a busy machine a jsdom test that takes
    // half a second alone can take ten.
    testTimeout: 60_000,
    hookTimeout: 60_000,
  },
});
