import { useRef } from 'preact/hooks';

// What a screen reader hears, politely. Each new text is a new paragraph in the emptied region:
// the desktop host's web view tells assistive technology of an added element, never of a
// changed text, so a text that only changed in place would go unheard there.
export function Announcer({ text }: { text: string }) {
  const said = useRef({ text: '', n: 0 });
  if (text !== said.current.text) said.current = { text, n: said.current.n + 1 };
  return (
    <div class="sr-only" role="status" aria-live="polite">
      {text !== '' && <p key={said.current.n}>{text}</p>}
    </div>
  );
}
