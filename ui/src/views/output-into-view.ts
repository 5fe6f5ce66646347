// Brings a run's output into sight in the popup's scroll area: the popup is short, and the
// output sits below the analysis and the actions.

// Room below the output's top that must be in sight: its title, the option tabs and the first
// lines of text, which appear there once the run's text arrives.
export const k_output_room_px = 160;
// Space left above the output once it is scrolled to.
export const k_output_margin_px = 8;
// Scrolling input this recent means the user is scrolling; the area is then left where it is.
export const k_user_scroll_ms = 800;

// The scroll position that shows an element whose top is `top` (in the area's content, from
// its start), or null when its top and the room below it are in sight already.
export function scrollTopToShow(top: number, area: { scrollTop: number; height: number }): number | null {
  const room = Math.min(k_output_room_px, area.height - k_output_margin_px);
  if (top >= area.scrollTop && top + room <= area.scrollTop + area.height) return null;
  return Math.max(0, top - k_output_margin_px);
}

const k_scroll_keys = new Set(['PageUp', 'PageDown', 'Home', 'End', 'ArrowUp', 'ArrowDown', ' ']);

const isControl = (el: EventTarget | null): boolean =>
  el instanceof HTMLElement && (el.isContentEditable || ['INPUT', 'TEXTAREA', 'SELECT', 'BUTTON'].includes(el.tagName));

// Tells whether the user is scrolling the area: a wheel or touch move, a scrolling key outside
// the controls, or a press held on the area itself (its scroll bar).
export function watchUserScroll(area: HTMLElement, now: () => number): { scrolling: () => boolean; stop: () => void } {
  let last = -Infinity;
  let held = false;
  const moved = () => {
    last = now();
  };
  const key = (e: KeyboardEvent) => {
    if (k_scroll_keys.has(e.key) && !isControl(e.target)) moved();
  };
  const down = (e: PointerEvent) => {
    if (e.target === area) held = true;
  };
  const up = () => {
    if (held) moved();
    held = false;
  };
  area.addEventListener('wheel', moved, { passive: true });
  area.addEventListener('touchmove', moved, { passive: true });
  area.addEventListener('pointerdown', down);
  document.addEventListener('keydown', key);
  document.addEventListener('pointerup', up);
  return {
    scrolling: () => held || now() - last < k_user_scroll_ms,
    stop: () => {
      area.removeEventListener('wheel', moved);
      area.removeEventListener('touchmove', moved);
      area.removeEventListener('pointerdown', down);
      document.removeEventListener('keydown', key);
      document.removeEventListener('pointerup', up);
    },
  };
}

// Scrolls `area` so `el` is in sight, unless it is already.
export function bringIntoView(area: HTMLElement, el: HTMLElement): void {
  // Nothing laid out (a hidden window): nothing to measure against.
  if (area.clientHeight === 0) return;
  const top = el.getBoundingClientRect().top - area.getBoundingClientRect().top + area.scrollTop;
  const target = scrollTopToShow(top, { scrollTop: area.scrollTop, height: area.clientHeight });
  if (target === null) return;
  const still = typeof matchMedia === 'function' && matchMedia('(prefers-reduced-motion: reduce)').matches;
  if (typeof area.scrollTo === 'function') area.scrollTo({ top: target, behavior: still ? 'auto' : 'smooth' });
  else area.scrollTop = target;
}
