// The AI connection block with its model guide and connection test, shared by the settings view
// and the onboarding wizard; each host keeps its own working copy, health result and error line.
import { useEffect, useId, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { invoke, openUrl } from '../bridge';
import { defaultEndpoint, type Backend, type Config } from '../foundation/settings';
import { useTexts } from '../texts/context';
import { failureText, type HealthResult, type Patch } from './settings-types';
import type { TextKey } from '../texts';
import { FieldRow } from './field-row';
import { Said, useSaying } from '../components/said';

export const k_backend_choices: readonly { value: Backend; label: string }[] = [
  { value: 'lmStudio', label: 'LM Studio' },
  { value: 'ollama', label: 'Ollama' },
  { value: 'nineRouter', label: '9router' },
];

interface GuideEntry {
  name: string;
  download: string | null;
  steps: readonly TextKey[];
  code: readonly number[]; // indexes of the steps shown as commands
}

export const k_model_guide: readonly GuideEntry[] = [
  {
    name: 'LM Studio',
    download: 'https://lmstudio.ai/download',
    steps: ['guide.lmstudio.1', 'guide.lmstudio.2', 'guide.lmstudio.3'],
    code: [],
  },
  {
    name: 'Ollama',
    download: 'https://ollama.com/download',
    steps: ['guide.ollama.1', 'guide.ollama.2', 'guide.ollama.3'],
    code: [1, 2],
  },
  { name: '9router', download: null, steps: ['guide.9router.1', 'guide.9router.2', 'guide.9router.3'], code: [0, 1] },
];

const k_url_error_ms = 6000;

export interface ConnectionHost {
  current: () => Config;
  patch: Patch;
  setHealth: (health: HealthResult) => void;
  setError: (error: string | null) => void;
}

function isHealth(v: unknown): v is HealthResult {
  if (typeof v !== 'object' || v === null) return false;
  const h = v as Record<string, unknown>;
  return typeof h.connected === 'boolean' && Array.isArray(h.models) && h.models.every((m) => typeof m === 'string');
}

// What a test found, as it is shown and said: a health result, or a failure's own words.
export type TestOutcome = { health: HealthResult } | { error: string };

// Nothing is saved; an answer is stored when it arrives, even if the endpoint changed meanwhile.
export async function testConnection(host: ConnectionHost): Promise<TestOutcome> {
  host.setError(null);
  let answer: unknown;
  try {
    answer = await invoke('ai_health', { endpoint: host.current().endpoint });
  } catch (e) {
    const error = failureText(e);
    host.setError(error);
    return { error };
  }
  if (!isHealth(answer)) {
    const error = 'ai_health: unexpected answer';
    host.setError(error);
    return { error };
  }
  host.setHealth(answer);
  if (answer.connected && answer.models.length > 0 && !answer.models.includes(host.current().model)) {
    host.patch('model', answer.models[0]);
  }
  return { health: answer };
}

// The outcome in words: the state without its dot, then the reason.
export function outcomeSpoken(outcome: TestOutcome, tr: (key: TextKey) => string): string {
  if ('error' in outcome) return outcome.error;
  const state = tr(outcome.health.connected ? 'set.connected' : 'set.disconnected').replace(/^[^\p{L}\p{N}]+/u, '');
  return [state, outcome.health.error ?? ''].filter((t) => t !== '').join('. ');
}

// An endpoint still at the old backend's default follows the new backend; an edited one stays.
export function changeBackend(current: Config, backend: Backend, patch: Patch): void {
  const wasDefault = current.endpoint === defaultEndpoint(current.backend);
  patch('backend', backend);
  if (wasDefault) patch('endpoint', defaultEndpoint(backend));
}

export function ModelGuide({ language }: { language: string }) {
  const tr = useTexts(language);
  const [failed, setFailed] = useState<string | null>(null);
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  useEffect(() => () => clearTimeout(timer.current), []);

  const open = (url: string) => {
    setFailed(null);
    openUrl(url).catch(() => {
      setFailed(url);
      clearTimeout(timer.current);
      timer.current = setTimeout(() => setFailed(null), k_url_error_ms);
    });
  };

  return (
    <div class="model-guide">
      <p class="model-guide-intro">{tr('guide.intro')}</p>
      {failed !== null && (
        <p class="model-guide-url-error">
          {tr('guide.openUrlFailed')} <code>{failed}</code>
        </p>
      )}
      {k_model_guide.map((entry) => (
        <div class="model-guide-item" key={entry.name}>
          <div class="model-guide-head">
            <strong>{entry.name}</strong>
            {entry.download !== null && (
              <button type="button" onClick={() => open(entry.download as string)}>
                {tr('guide.download')}
              </button>
            )}
          </div>
          <ol>
            {entry.steps.map((key, i) => (
              <li key={key}>{entry.code.includes(i) ? <code>{tr(key)}</code> : tr(key)}</li>
            ))}
          </ol>
        </div>
      ))}
    </div>
  );
}

// A button that shows and hides the model guide: a summary element has no role a screen reader
// of the desktop host knows, nor an expanded state.
function GuideDisclosure({ language }: { language: string }) {
  const tr = useTexts(language);
  const [open, setOpen] = useState(false);
  const guideId = useId();
  return (
    <div class="model-guide-details">
      <button
        type="button"
        class="model-guide-toggle"
        aria-expanded={open}
        aria-controls={guideId}
        onClick={() => setOpen((o) => !o)}
      >
        {tr('guide.needHelp')}
      </button>
      <div id={guideId} hidden={!open}>
        {open && <ModelGuide language={language} />}
      </div>
    </div>
  );
}

export interface AiConnectionProps {
  working: Config;
  patch: Patch;
  health: HealthResult | null;
  onTest: () => Promise<TestOutcome>;
  showGuide?: boolean;
}

export function AiConnectionBlock({ working, patch, health, onTest, showGuide = false }: AiConnectionProps) {
  const tr = useTexts(working.language);
  const models = health?.connected ? health.models : [];
  // The result is said at Test Connection; an edit that drops it leaves no stale description.
  const tested = useSaying();
  const shownHealth = useRef(health);
  useLayoutEffect(() => {
    if (health === null && shownHealth.current !== null && tested.text !== '') tested.say('');
    shownHealth.current = health;
  }, [health]);
  return (
    <section class="ai-connection">
      <h2 class="settings-label">{tr('set.aiConnection')}</h2>
      <FieldRow
        label={tr('set.backend')}
        control={(id) => (
          <select
            id={id}
            value={working.backend}
            onChange={(e) => changeBackend(working, e.currentTarget.value as Backend, patch)}
          >
            {k_backend_choices.map((b) => (
              <option key={b.value} value={b.value}>
                {b.label}
              </option>
            ))}
          </select>
        )}
      />
      <FieldRow
        label={tr('set.endpoint')}
        control={(id) => (
          <input
            id={id}
            type="text"
            value={working.endpoint}
            onInput={(e) => patch('endpoint', e.currentTarget.value)}
          />
        )}
      />
      <FieldRow
        label={tr('set.model')}
        control={(id) =>
          models.length > 0 ? (
            <select id={id} value={working.model} onChange={(e) => patch('model', e.currentTarget.value)}>
              {models.map((m) => (
                <option key={m} value={m} dir="auto">
                  {m}
                </option>
              ))}
            </select>
          ) : (
            <input
              id={id}
              type="text"
              dir="auto"
              value={working.model}
              onInput={(e) => patch('model', e.currentTarget.value)}
            />
          )
        }
      />
      <div class="settings-test-row">
        <button
          type="button"
          key={tested.key('test')}
          {...tested.at()}
          onClick={() => void onTest().then((outcome) => tested.say(outcomeSpoken(outcome, tr)))}
        >
          {tr('set.test')}
        </button>
        <Said saying={tested} region={false} />
        <span class="settings-status-live">
          {health !== null &&
            (health.connected ? (
              <span class="settings-status connected">{tr('set.connected')}</span>
            ) : (
              <span class="settings-status disconnected">{tr('set.disconnected')}</span>
            ))}
          {/* The client's or the server's own words, so they stay untranslated. */}
          {health?.error && (
            <span class="settings-status-reason muted">
              <bdi dir="auto">{health.error}</bdi>
            </span>
          )}
        </span>
      </div>
      {showGuide && <GuideDisclosure language={working.language} />}
    </section>
  );
}
