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
  return (
    <label class="switch-row">
      <span>{label}</span>
      <span class="switch">
        <input type="checkbox" role="switch" checked={checked} onChange={(e) => onChange(e.currentTarget.checked)} />
        <span class="switch-slider" aria-hidden="true" />
      </span>
    </label>
  );
}
