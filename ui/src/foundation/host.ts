// Which host serves the page. The web host serves it over plain HTTP on the loopback interface
// (`?window=LABEL`); a desktop host loads it from the application's own scheme.
export type HostKind = 'web' | 'desktop';

export function hostKind(loc: Pick<Location, 'protocol'> | undefined = globalThis.location): HostKind {
  const protocol = loc?.protocol ?? '';
  return protocol === 'http:' || protocol === 'https:' ? 'web' : 'desktop';
}

// A browser tab cannot be transparent: there the page behind a transparent window's panel takes
// the palette's canvas colour instead of the browser's white (styles.css, `.host-web`).
export function applyHostClass(kind: HostKind = hostKind(), root: HTMLElement = document.documentElement): void {
  root.classList.toggle('host-web', kind === 'web');
}
