// "system" lets the style sheet follow the system appearance; any other value is written out,
// only when it differs: every write has the browser work out the page's style again.
export function applyTheme(theme: string, root: HTMLElement = document.documentElement): void {
  if (theme === 'system') root.removeAttribute('data-theme');
  else if (root.getAttribute('data-theme') !== theme) root.setAttribute('data-theme', theme);
}
