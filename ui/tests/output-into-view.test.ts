import { describe, expect, it } from 'vitest';
import {
  k_output_margin_px,
  k_output_room_px,
  k_user_scroll_ms,
  scrollTopToShow,
  watchUserScroll,
} from '../src/views/output-into-view';

describe('bringing the output into sight', () => {
  const area = { scrollTop: 0, height: 500 };
  it.each([
    ['top and room in sight', 100, area, null],
    ['room just fits at the bottom', 500 - k_output_room_px, area, null],
    ['room cut by the bottom', 501 - k_output_room_px, area, 501 - k_output_room_px - k_output_margin_px],
    ['below the fold', 900, area, 900 - k_output_margin_px],
    ['scrolled past, above the top', 100, { scrollTop: 300, height: 500 }, 100 - k_output_margin_px],
    ['at the very top of the content', 0, { scrollTop: 40, height: 500 }, 0],
    ['an area lower than the room: the room is the area less the margin', 8, { scrollTop: 0, height: 100 }, null],
    ['an area lower than the room, the output a pixel lower', 9, { scrollTop: 0, height: 100 }, 1],
  ])('%s', (_name, top, at, expected) => {
    expect(scrollTopToShow(top, at)).toBe(expected);
  });
});

describe('the user scrolling', () => {
  function watched() {
    let clock = 1_000;
    const area = document.createElement('div');
    const field = document.createElement('input');
    const button = document.createElement('button');
    area.append(field, button);
    document.body.append(area);
    const watch = watchUserScroll(area, () => clock);
    const later = (ms: number) => (clock += ms);
    return { area, field, button, watch, later };
  }

  it('a wheel, a touch move or a scrolling key outside the controls counts for a while', () => {
    const { area, watch, later } = watched();
    expect(watch.scrolling()).toBe(false);
    for (const fire of [
      () => area.dispatchEvent(new WheelEvent('wheel', { bubbles: true })),
      () => area.dispatchEvent(new Event('touchmove', { bubbles: true })),
      () => document.body.dispatchEvent(new KeyboardEvent('keydown', { key: 'PageDown', bubbles: true })),
      () => document.body.dispatchEvent(new KeyboardEvent('keydown', { key: ' ', bubbles: true })),
    ]) {
      fire();
      expect(watch.scrolling()).toBe(true);
      later(k_user_scroll_ms - 1);
      expect(watch.scrolling()).toBe(true);
      later(1);
      expect(watch.scrolling()).toBe(false);
    }
    watch.stop();
    area.dispatchEvent(new WheelEvent('wheel', { bubbles: true }));
    expect(watch.scrolling()).toBe(false);
    area.remove();
  });

  it('keys in a field or on a button, and presses on its contents, are not scrolling', () => {
    const { area, field, button, watch } = watched();
    field.dispatchEvent(new KeyboardEvent('keydown', { key: 'ArrowDown', bubbles: true }));
    button.dispatchEvent(new KeyboardEvent('keydown', { key: ' ', bubbles: true }));
    button.dispatchEvent(new Event('pointerdown', { bubbles: true }));
    expect(watch.scrolling()).toBe(false);
    // A press on the area itself (its scroll bar) holds until it is let go.
    area.dispatchEvent(new Event('pointerdown', { bubbles: true }));
    expect(watch.scrolling()).toBe(true);
    document.dispatchEvent(new Event('pointerup'));
    expect(watch.scrolling()).toBe(true);
    watch.stop();
    area.remove();
  });
});
