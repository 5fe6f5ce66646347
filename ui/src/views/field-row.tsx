import type { ComponentChildren } from 'preact';
import { useId } from 'preact/hooks';

// A setting's row: its name on the left, the control on the right. The name labels the control
// by `for` rather than wrapping it, since the desktop's screen reader speaks a wrapped control's
// value again for the label.
export function FieldRow({ label, control }: { label: string; control: (id: string) => ComponentChildren }) {
  const id = useId();
  return (
    <div class="field-row">
      <label for={id}>{label}</label>
      {control(id)}
    </div>
  );
}
