// A button that captures the next key press as a hotkey and registers it with the system at
// once; the working copy stores it, and only the next save writes it to the settings file.
import { useEffect, useId, useLayoutEffect, useState } from 'preact/hooks';
import { invoke } from '../bridge';
import { hotkeyLabel } from '../foundation/hotkey';
import type { Hotkey } from '../foundation/settings';
import { useTexts } from '../texts/context';
import { failureText } from './settings-types';

const k_modifier_keys: readonly string[] = ['Shift', 'Control', 'Alt', 'Meta'];

export type RebindCommand = 'rebind_hotkey' | 'rebind_reminder_hotkey';

// What one key press does to a capture. A modifier pressed alone waits for the key; Escape
// cancels and Tab leaves (the hotkey stays as it was); a key without Control, Option or Command
// would be taken from every other application, so it is refused and the capture goes on. The
// list keeps this order; only the label sorts it.
export type CaptureStep =
  { kind: 'wait' } | { kind: 'cancel' } | { kind: 'leave' } | { kind: 'bare' } | { kind: 'hotkey'; hotkey: Hotkey };

export function captureStep(
  e: Pick<KeyboardEvent, 'key' | 'code' | 'metaKey' | 'altKey' | 'ctrlKey' | 'shiftKey'>,
): CaptureStep {
  if (k_modifier_keys.includes(e.key)) return { kind: 'wait' };
  if (e.key === 'Escape') return { kind: 'cancel' };
  const held = e.metaKey || e.altKey || e.ctrlKey;
  if (!held) return { kind: e.key === 'Tab' ? 'leave' : 'bare' };
  const mods: string[] = [];
  if (e.metaKey) mods.push('super');
  if (e.altKey) mods.push('alt');
  if (e.ctrlKey) mods.push('ctrl');
  if (e.shiftKey) mods.push('shift');
  return { kind: 'hotkey', hotkey: { mods, code: e.code } };
}

export interface HotkeyCaptureProps {
  language: string;
  labelKey: string;
  hotkey: Hotkey;
  command: RebindCommand;
  setError: (error: string | null) => void;
  onCapture: (hotkey: Hotkey) => void;
}

export function HotkeyCaptureButton({ language, labelKey, hotkey, command, setError, onCapture }: HotkeyCaptureProps) {
  const tr = useTexts(language);
  const [capturing, setCapturing] = useState(false);
  const [refused, setRefused] = useState(false);
  const hintId = useId();

  // Listening from the moment the button is drawn capturing: a key pressed right after the one
  // that started the capture is the capture's.
  useLayoutEffect(() => {
    if (!capturing) return;
    // The capture phase sees the key before any control of the page does.
    const onKey = (e: KeyboardEvent) => {
      const step = captureStep(e);
      if (step.kind === 'wait') return;
      if (step.kind === 'leave') {
        // The focus moves on as from any control; the capture ends with it (on blur).
        setCapturing(false);
        return;
      }
      e.preventDefault();
      // Nothing else of the page acts on a key the capture took (Escape closes no window).
      e.stopPropagation();
      if (step.kind === 'bare') return setRefused(true);
      setCapturing(false);
      if (step.kind === 'cancel') return;
      onCapture(step.hotkey);
      setError(null);
      invoke(command, { hotkey: step.hotkey }).catch((err: unknown) => setError(failureText(err)));
    };
    document.addEventListener('keydown', onKey, true);
    return () => document.removeEventListener('keydown', onKey, true);
  }, [capturing, command, onCapture, setError]);

  useEffect(() => {
    if (!capturing) setRefused(false);
  }, [capturing]);

  return (
    <>
      <label>
        <span>{tr(labelKey)}</span>
        <button
          type="button"
          class="hotkey-button"
          aria-describedby={refused ? hintId : undefined}
          onClick={() => setCapturing(true)}
          onBlur={() => setCapturing(false)}
        >
          {capturing ? tr('set.pressKeys') : hotkeyLabel(hotkey)}
        </button>
      </label>
      <p class="hotkey-hint" id={hintId} role="status">
        {refused ? tr('set.hotkeyNeedsModifier') : ''}
      </p>
    </>
  );
}
