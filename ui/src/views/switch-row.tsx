import { useId } from 'preact/hooks';

// A clickable row: the label on the left, a switch on the right (a checkbox laid over a track).
export function SwitchRow({
  label,
  checked,
  onChange,
}: {
  label: string;
  checked: boolean;
  onChange: (on: boolean) => void;
}) {
  const id = useId();
  return (
    <div class="switch-row">
      <label for={id}>{label}</label>
      <span class="switch">
        <input
          id={id}
          type="checkbox"
          role="switch"
          checked={checked}
          onChange={(e) => onChange(e.currentTarget.checked)}
        />
        <span class="switch-slider" aria-hidden="true" />
      </span>
    </div>
  );
}
