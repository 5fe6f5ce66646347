// The user's own WhatsApp display name: typed in, or read once from WhatsApp's profile pane.
import { useState } from 'preact/hooks';
import { errorKind, invoke, type ErrorKind } from '../bridge';
import { useTexts } from '../texts/context';
import type { TextKey } from '../texts';
import { FieldRow } from './field-row';
import { Said, useSaying } from '../components/said';

// What a failed capture tells the user, by the error's kind.
const k_capture_errors: Partial<Record<ErrorKind, TextKey>> = {
  not_running: 'whatsappName.err.notRunning',
  permission: 'whatsappName.err.denied',
  not_found: 'whatsappName.err.noProfile',
  io: 'whatsappName.err.writeFailed',
};

export function captureErrorKey(error: unknown): TextKey {
  return k_capture_errors[errorKind(error)] ?? 'whatsappName.err.unknown';
}

// Blanks alone mean no name; anything else is kept as typed.
export function typedName(text: string): string | null {
  return text.trim() === '' ? null : text;
}

export interface WhatsAppNameProps {
  language: string;
  value: string | null;
  onChange: (name: string | null) => void;
}

export function WhatsAppNameBlock({ language, value, onChange }: WhatsAppNameProps) {
  const tr = useTexts(language);
  const [errKey, setErrKey] = useState<TextKey | null>(null);
  const [busy, setBusy] = useState(false);
  const read = useSaying();

  const capture = async () => {
    setBusy(true);
    setErrKey(null);
    try {
      const name = await invoke<unknown>('capture_whatsapp_name');
      // The native side has stored it already; the working copy takes it too.
      onChange(typeof name === 'string' ? name : null);
      read.say(typeof name === 'string' ? name : '');
    } catch (e) {
      const key = captureErrorKey(e);
      setErrKey(key);
      read.say(tr(key));
    } finally {
      setBusy(false);
    }
  };

  return (
    <div class="whatsapp-name">
      <FieldRow
        label={tr('whatsappName.label')}
        control={(id) => (
          <input
            id={id}
            type="text"
            dir="auto"
            value={value ?? ''}
            placeholder={tr('whatsappName.placeholder')}
            onInput={(e) => onChange(typedName(e.currentTarget.value))}
          />
        )}
      />
      <p class="settings-hint">{tr('whatsappName.hint')}</p>
      <div class="settings-actions">
        <button type="button" key={read.key('read')} {...read.at()} disabled={busy} onClick={capture}>
          {tr('whatsappName.capture')}
        </button>
      </div>
      <Said saying={read} region={false} />
      {errKey !== null && (
        <p class="settings-err" role="alert">
          {tr(errKey)}
        </p>
      )}
    </div>
  );
}
