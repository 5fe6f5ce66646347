import { describe, expect, it } from 'vitest';
import { StreamedText } from '../src/views/popup-stream';

// A streamed text on a fake animation frame, with every text it set.
function streamed() {
  const frames: (() => void)[] = [];
  const shown: string[] = [];
  const text = new StreamedText(
    (cb) => frames.push(cb),
    (t) => shown.push(t),
  );
  const frame = () => {
    for (const f of frames.splice(0)) f();
  };
  return { text, frames, shown, frame };
}

describe('streamed text', () => {
  it('sets a piece after a pause at once, and the pieces that follow it at the next frame', () => {
    const s = streamed();
    s.text.add('Status');
    expect(s.shown).toEqual(['Status']);
    s.text.add(':');
    s.text.add(' waiting');
    expect(s.shown).toEqual(['Status']);
    expect(s.frames).toHaveLength(1);
    s.frame();
    expect(s.shown).toEqual(['Status', 'Status: waiting']);
    // The frame's update leaves nothing waiting: the next piece shows at once.
    s.text.add(' on');
    expect(s.shown.at(-1)).toBe('Status: waiting on');
    // A frame with nothing new sets nothing.
    s.frame();
    expect(s.shown).toHaveLength(3);
    s.text.add(' Ann');
    expect(s.shown.at(-1)).toBe('Status: waiting on Ann');
    expect(s.text.text).toBe('Status: waiting on Ann');
  });

  it('a flood of pieces is set at most twice a frame, and the frame shows every piece so far', () => {
    const s = streamed();
    let sent = '';
    for (let frame = 0; frame < 5; frame++) {
      const before = s.shown.length;
      for (let i = 0; i < 50; i++) {
        const piece = ` ${frame}.${i}`;
        sent += piece;
        s.text.add(piece);
      }
      expect(s.frames).toHaveLength(1);
      s.frame();
      expect(s.shown.length - before).toBe(2);
      expect(s.shown.at(-1)).toBe(sent);
    }
  });

  it('sets nothing more once closed, not even by a frame already asked for', () => {
    const s = streamed();
    s.text.add('a');
    s.text.add('b');
    s.text.close();
    s.frame();
    s.text.add('c');
    s.frame();
    expect(s.shown).toEqual(['a']);
    expect(s.text.text).toBe('abc');
  });
});
