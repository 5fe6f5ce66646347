/// <reference types="vite/client" />
// The page's modules import each other without a circle: a module's imports, and theirs in turn,
// never lead back to it.
import { describe, expect, it } from 'vitest';

const k_sources = import.meta.glob<string>('../src/**/*.{ts,tsx}', { query: '?raw', import: 'default', eager: true });

// The page's own modules that `file` imports (types and re-exports too), as keys of the sources.
function importsOf(file: string, text: string): string[] {
  const out: string[] = [];
  for (const m of text.matchAll(/\bfrom\s+'(\.{1,2}\/[^']+)'/g)) {
    const parts = file.split('/').slice(0, -1);
    for (const step of m[1].split('/')) {
      if (step === '..') parts.pop();
      else if (step !== '.') parts.push(step);
    }
    const base = parts.join('/');
    const found = [`${base}.ts`, `${base}.tsx`, `${base}/index.ts`].find((f) => f in k_sources);
    if (found) out.push(found);
  }
  return out;
}

function circles(): string[][] {
  const graph = new Map(Object.entries(k_sources).map(([file, text]) => [file, importsOf(file, text)]));
  const found: string[][] = [];
  const done = new Set<string>();
  const walk = (file: string, path: string[]) => {
    const at = path.indexOf(file);
    if (at >= 0) return void found.push([...path.slice(at), file]);
    if (done.has(file)) return;
    for (const next of graph.get(file) ?? []) walk(next, [...path, file]);
    done.add(file);
  };
  for (const file of graph.keys()) walk(file, []);
  return found;
}

describe('imports', () => {
  it('form no circle', () => {
    expect(Object.keys(k_sources).length).toBeGreaterThan(10);
    expect(circles().map((c) => c.map((f) => f.replace('../src/', '')).join(' → '))).toEqual([]);
  });
});
