// "system" lets the style sheet follow the system appearance; any other value is written out.
export function applyTheme(theme: string, root: HTMLElement = document.documentElement): void {
  if (theme === 'system') root.removeAttribute('data-theme');
  else root.setAttribute('data-theme', theme);
}
