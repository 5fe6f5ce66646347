// A button that captures the next key press as a hotkey and registers it with the system at
// once; the working copy stores it, and only the next save writes it to the settings file.
import { useEffect, useState } from 'preact/hooks';
import { invoke } from '../bridge';
import { hotkeyLabel } from '../foundation/hotkey';
import type { Hotkey } from '../foundation/settings';
import { useTexts } from '../texts/context';
import { failureText } from './settings-types';

const k_modifier_keys: readonly string[] = ['Shift', 'Control', 'Alt', 'Meta'];

export type RebindCommand = 'rebind_hotkey' | 'rebind_reminder_hotkey';

// A modifier pressed alone is no hotkey; every other key is, with or without modifiers. The
// list keeps this order; only the label sorts it.
export function hotkeyFromKey(
  e: Pick<KeyboardEvent, 'key' | 'code' | 'metaKey' | 'altKey' | 'ctrlKey' | 'shiftKey'>,
): Hotkey | null {
  if (k_modifier_keys.includes(e.key)) return null;
  const mods: string[] = [];
  if (e.metaKey) mods.push('super');
  if (e.altKey) mods.push('alt');
  if (e.ctrlKey) mods.push('ctrl');
  if (e.shiftKey) mods.push('shift');
  return { mods, code: e.code };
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

  useEffect(() => {
    if (!capturing) return;
    // The capture phase sees the key before any control of the page does.
    const onKey = (e: KeyboardEvent) => {
      const captured = hotkeyFromKey(e);
      if (!captured) return;
      e.preventDefault();
      setCapturing(false);
      onCapture(captured);
      setError(null);
      invoke(command, { hotkey: captured }).catch((err: unknown) => setError(failureText(err)));
    };
    document.addEventListener('keydown', onKey, true);
    return () => document.removeEventListener('keydown', onKey, true);
  }, [capturing, command, onCapture, setError]);

  return (
    <label>
      <span>{tr(labelKey)}</span>
      <button type="button" class="hotkey-button" onClick={() => setCapturing(true)}>
        {capturing ? tr('set.pressKeys') : hotkeyLabel(hotkey)}
      </button>
    </label>
  );
}
