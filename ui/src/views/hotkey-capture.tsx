// A button that captures the next key press as a hotkey and registers it with the system at
// once; the working copy takes it only once the system took it, and only the next save writes it
// to the settings file.
import { useId, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { CommandError, invoke } from '../bridge';
import { focusLost } from '../foundation/focus';
import { hostKind, type HostKind } from '../foundation/host';
import { KeyCombo } from '../components/common';
import { hotkeyLabel, hotkeySpoken, modifierNames } from '../foundation/hotkey';
import type { Hotkey } from '../foundation/settings';
import { fill } from '../texts';
import { useTexts } from '../texts/context';
import { failureText } from './settings-types';
import type { TextKey } from '../texts';

// The desktop host's page sees Super as "Super" (code "OSLeft") with `metaKey` false, and then
// a key without it; a browser names it "Meta".
const k_super_keys: readonly string[] = ['Meta', 'Super', 'OS'];
const k_super_codes: readonly string[] = ['MetaLeft', 'MetaRight', 'OSLeft', 'OSRight'];
const k_modifier_keys: readonly string[] = ['Shift', 'Control', 'Alt', ...k_super_keys];

export type RebindCommand = 'rebind_hotkey' | 'rebind_reminder_hotkey';

type KeyFacts = Pick<KeyboardEvent, 'key' | 'code' | 'metaKey' | 'altKey' | 'ctrlKey' | 'shiftKey'>;

export function isSuperKey(e: Pick<KeyboardEvent, 'key' | 'code'>): boolean {
  return k_super_keys.includes(e.key) || k_super_codes.includes(e.code);
}

// What one key press does to a capture. A modifier pressed alone waits for the key; Escape
// cancels and Tab leaves (the hotkey stays as it was); a key without Control, Option or Command
// would be taken from every other application, so it is refused and the capture goes on.
// `superHeld` says that a Super key went down before this one and is not up yet. The list keeps
// this order; only the label sorts it.
export type CaptureStep =
  { kind: 'wait' } | { kind: 'cancel' } | { kind: 'leave' } | { kind: 'bare' } | { kind: 'hotkey'; hotkey: Hotkey };

export function captureStep(e: KeyFacts, superHeld = false): CaptureStep {
  if (k_modifier_keys.includes(e.key) || isSuperKey(e)) return { kind: 'wait' };
  if (e.key === 'Escape') return { kind: 'cancel' };
  const command = e.metaKey || superHeld;
  const held = command || e.altKey || e.ctrlKey;
  if (!held) return { kind: e.key === 'Tab' ? 'leave' : 'bare' };
  const mods: string[] = [];
  if (command) mods.push('super');
  if (e.altKey) mods.push('alt');
  if (e.ctrlKey) mods.push('ctrl');
  if (e.shiftKey) mods.push('shift');
  return { kind: 'hotkey', hotkey: { mods, code: e.code } };
}

// The text key of why the host cannot bind `hotkey`, or null: the desktop host's key grabs never
// fire for Shift with a letter.
export function hostRefusal(hotkey: Hotkey, host: HostKind): TextKey | null {
  if (host !== 'desktop') return null;
  return hotkey.mods.includes('shift') && /^Key[A-Z]$/.test(hotkey.code) ? 'set.hotkeyShiftLetter' : null;
}

export interface HotkeyCaptureProps {
  language: string;
  labelKey: TextKey;
  hotkey: Hotkey;
  command: RebindCommand;
  setError: (error: string | null) => void;
  onCapture: (hotkey: Hotkey) => void;
}

// What the hint under the button says: nothing, a text of the table (about a hotkey, shown as
// its glyphs and said in words), or a failure's own words.
type Hint = { key: TextKey; hotkey?: Hotkey } | { text: string } | null;

export function HotkeyCaptureButton({ language, labelKey, hotkey, command, setError, onCapture }: HotkeyCaptureProps) {
  const tr = useTexts(language);
  const [capturing, setCapturing] = useState(false);
  const [hint, setHint] = useState<Hint>(null);
  const [refused, setRefused] = useState(0);
  const superHeld = useRef(false);

  // A capture starts and ends without the hint it gave; a refusal of the system comes after.
  const end = () => {
    setHint(null);
    setCapturing(false);
  };
  const register = (wanted: Hotkey) => {
    setError(null);
    invoke(command, { hotkey: wanted }).then(
      () => {
        setHint(null);
        onCapture(wanted);
      },
      (err: unknown) => {
        // The previous hotkey stays bound and shown.
        setHint(
          err instanceof CommandError && err.kind === 'in_use'
            ? { key: 'set.hotkeyInUse', hotkey: wanted }
            : { text: failureText(err) },
        );
      },
    );
  };

  // Listening from the moment the button is drawn capturing: a key pressed right after the one
  // that started the capture is the capture's.
  useLayoutEffect(() => {
    if (!capturing) return;
    superHeld.current = false;
    // The app's own hotkeys are let go meanwhile: their keys come here like any other.
    const suspend = (on: boolean) => void invoke('suspend_hotkeys', { on }).catch(() => undefined);
    suspend(true);
    // The capture phase sees the key before any control of the page does.
    const onKey = (e: KeyboardEvent) => {
      if (isSuperKey(e)) superHeld.current = true;
      const step = captureStep(e, superHeld.current);
      if (step.kind === 'wait') return;
      if (step.kind === 'leave') {
        // The focus moves on as from any control; the capture ends with it (on blur).
        end();
        return;
      }
      e.preventDefault();
      // Nothing else of the page acts on a key the capture took (Escape closes no window).
      e.stopPropagation();
      // Each refusal is said again, the same one too.
      if (step.kind === 'bare') {
        setRefused((n) => n + 1);
        return setHint({ key: 'set.hotkeyNeedsModifier' });
      }
      if (step.kind === 'hotkey') {
        const refusal = hostRefusal(step.hotkey, hostKind());
        if (refusal !== null) {
          setRefused((n) => n + 1);
          return setHint({ key: refusal });
        }
      }
      end();
      if (step.kind === 'hotkey') register(step.hotkey);
    };
    const onKeyUp = (e: KeyboardEvent) => {
      if (isSuperKey(e)) superHeld.current = false;
    };
    document.addEventListener('keydown', onKey, true);
    document.addEventListener('keyup', onKeyUp, true);
    return () => {
      document.removeEventListener('keydown', onKey, true);
      document.removeEventListener('keyup', onKeyUp, true);
      suspend(false);
    };
  }, [capturing, command, onCapture, setError]);

  const hintText = (spoken: boolean) =>
    hint === null
      ? ''
      : 'text' in hint
        ? hint.text
        : fill(tr(hint.key), {
            ...modifierNames(spoken),
            ...(hint.hotkey && { key: spoken ? hotkeySpoken(hint.hotkey) : hotkeyLabel(hint.hotkey) }),
          });
  const said = hintText(true);
  // While it listens, a screen reader is told first what it refuses: its reader may keep a bare
  // letter for itself, and then the capture never hears it to say so.
  const advice = capturing && said === '' ? fill(tr('set.hotkeyNeedsModifier'), modifierNames(true)) : '';
  const adviceId = useId();
  // A new element for each thing it says (Press keys…, the combination taken, a refusal): the
  // desktop's screen reader speaks a control as it first read it. The new one keeps the focus.
  const shownAs = `${capturing}|${hotkeyLabel(hotkey)}|${said}|${refused}`;
  const button = useRef<HTMLButtonElement>(null);
  const held = useRef(false);
  useLayoutEffect(() => {
    if (held.current && focusLost(document)) button.current?.focus();
  }, [shownAs]);
  return (
    <>
      <div class="field-row">
        {/* The button says its row's name itself: a label tied to it is spoken twice. */}
        <span aria-hidden="true">{tr(labelKey)}</span>
        <button
          type="button"
          key={shownAs}
          ref={button}
          onFocus={() => (held.current = true)}
          class="hotkey-button"
          aria-describedby={said !== '' || advice !== '' ? adviceId : undefined}
          onClick={() => {
            setHint(null);
            setCapturing(true);
          }}
          onBlur={(e) => {
            // Kept while the button itself goes (its new element takes the focus back).
            if (e.relatedTarget !== null) held.current = false;
            if (!capturing) return;
            if (e.relatedTarget !== null) return end();
            // The focus left with no new control: this button went, or the window lost the
            // focus. Once drawn again, a capture whose button has the focus goes on.
            setTimeout(() => {
              if (document.activeElement !== button.current) end();
            }, 0);
          }}
        >
          {capturing ? (
            tr('set.pressKeys')
          ) : (
            <>
              <span class="sr-only">{`${tr(labelKey)} `}</span>
              <KeyCombo shown={hotkeyLabel(hotkey)} spoken={hotkeySpoken(hotkey)} />
            </>
          )}
        </button>
      </div>
      {/* A plain text of its own: the desktop's screen reader drops a description drawn from
          the hint's glyphs and words. */}
      {(said !== '' || advice !== '') && (
        <span class="sr-only" id={adviceId} aria-hidden="true">
          {said !== '' ? said : advice}
        </span>
      )}
      <p class="hotkey-hint" role="status">
        {said !== '' && (
          <bdi dir="auto">
            <KeyCombo shown={hintText(false)} spoken={said} />
          </bdi>
        )}
      </p>
    </>
  );
}
