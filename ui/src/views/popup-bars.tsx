// The popup's bars: the top one (the app read, Settings, Close) with the picker of apps while
// none was found, and the bottom one (Insert and its keys, Stop or Regenerate).
import { useId } from 'preact/hooks';
import { KeyCombo } from '../components/common';
import { keyHintLabel, keyHintSpoken } from '../foundation/hotkey';
import { fill } from '../texts';
import type { PopupModel } from './popup-model';
import { displayName, type ChannelSpec } from './popup-rules';
import type { PopupState } from './popup-state';

interface BarProps {
  state: PopupState;
  model: PopupModel;
  tr: (key: string) => string;
  // Set while the confirmation is open: nothing behind it takes a press or the focus.
  behind: { inert?: boolean };
}

export function PopupTop({ state: s, model, tr, behind, picker }: BarProps & { picker: ChannelSpec[] | null }) {
  const pickerTextId = useId();
  return (
    <>
      <header class="popup-top" data-drag-region {...behind}>
        <div class="brand" data-drag-region>
          <span class="brand-dot" aria-hidden="true" />
          <span class="brand-name">Morvik</span>
        </div>
        <div class="top-right">
          {s.source !== null && <span class="source-chip">{displayName(s.source, s.channels)}</span>}
          <button
            type="button"
            class="icon-btn"
            title={tr('app.settings')}
            aria-label={tr('app.settings')}
            onClick={() => model.openSettings()}
          >
            ⚙
          </button>
          <button
            type="button"
            class="icon-btn"
            title={tr('app.close')}
            aria-label={tr('app.close.aria')}
            onClick={() => model.hide()}
          >
            ✕
          </button>
        </div>
      </header>

      {picker !== null && (
        <div class="source-picker" {...behind}>
          <div class="picker-text" id={pickerTextId}>
            {fill(tr('source.notDetected'), {
              apps: picker.map((c) => displayName(c.id, s.channels)).join(tr('source.appJoin')),
            })}
          </div>
          <div class="picker-buttons">
            {/* The first, where the focus opens, says why it is asked. */}
            {picker.map((c, i) => (
              <button
                type="button"
                class="picker-btn"
                key={c.id}
                aria-describedby={i === 0 ? pickerTextId : undefined}
                onClick={() => model.pickSource(c.id)}
              >
                {displayName(c.id, s.channels)}
              </button>
            ))}
          </div>
        </div>
      )}
    </>
  );
}

export function PopupBottom({
  state: s,
  model,
  tr,
  behind,
  describedBy,
  hasTabs,
}: BarProps & { describedBy: string | undefined; hasTabs: boolean }) {
  const insertWhyId = useId();
  return (
    <footer class="popup-bottom" {...behind}>
      <button
        type="button"
        key={s.busy || !model.canInsert ? 'insert-off' : 'insert'}
        class="insert-btn"
        disabled={s.busy || !model.canInsert}
        aria-describedby={
          [describedBy, s.insertBlock !== null && !s.busy ? insertWhyId : undefined]
            .filter((id) => id !== undefined)
            .join(' ') || undefined
        }
        onClick={() => void model.insertReply()}
      >
        {tr('bottom.insert')}
      </button>
      {s.insertBlock !== null && !s.busy && (
        <span class="insert-why muted" id={insertWhyId}>
          {tr(s.insertBlock)}
        </span>
      )}
      {hasTabs && <kbd class="key-hint">⇥</kbd>}
      <kbd class="key-hint">
        <KeyCombo shown={keyHintLabel('Enter')} spoken={keyHintSpoken('Enter')} />
      </kbd>
      <span class="spacer" />
      {/* A new element for each name and state: the desktop's screen reader keeps what it
            first read of a control. */}
      <button
        type="button"
        key={s.busy ? 'stop' : s.lastRun === null ? 'again-off' : 'again'}
        class="icon-btn run-btn"
        aria-describedby={describedBy}
        title={s.busy ? tr('bottom.stop') : tr('bottom.regenerate')}
        aria-label={s.busy ? tr('bottom.stop') : tr('bottom.regenerate')}
        disabled={!s.busy && s.lastRun === null}
        onClick={() => model.stopOrRegenerate()}
      >
        {s.busy ? '■' : '⟳'}
      </button>
    </footer>
  );
}
