import { useLayoutEffect, useRef, useState } from 'preact/hooks';
import { hostKind } from '../foundation/host';

// What a screen reader hears, politely. Each new text is a new paragraph in the emptied region:
// a web view tells assistive technology of an added element, never of a changed text, so a
// text that only changed in place would go unheard there.
//
// The desktop host's screen reader ignores additions to a page, live or not; it speaks an alert
// when it goes from hidden to shown. There each text is also a new alert, drawn hidden and shown
// once the web view has seen it so.
export function Announcer({ text, desktop = hostKind() === 'desktop' }: { text: string; desktop?: boolean }) {
  const said = useRef({ text: '', n: 0 });
  if (text !== said.current.text) said.current = { text, n: said.current.n + 1 };
  return (
    <>
      <div class="sr-only" role="status" aria-live="polite">
        {text !== '' && <p key={said.current.n}>{text}</p>}
      </div>
      {desktop && text !== '' && <ShownAlert key={said.current.n} class="sr-only" text={text} />}
    </>
  );
}

// An alert the desktop host's screen reader speaks: drawn hidden and shown two frames later, once
// the web view has built its tree for the hidden one.
export function ShownAlert({ text, class: cls = '' }: { text: string; class?: string }) {
  const [shown, setShown] = useState(false);
  useLayoutEffect(() => {
    let second = 0;
    const first = requestAnimationFrame(() => {
      second = requestAnimationFrame(() => setShown(true));
    });
    return () => {
      cancelAnimationFrame(first);
      cancelAnimationFrame(second);
    };
  }, []);
  return (
    <div class={cls} role="alert" style={{ visibility: shown ? 'visible' : 'hidden' }}>
      {text}
    </div>
  );
}
