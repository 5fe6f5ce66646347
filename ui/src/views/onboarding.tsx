// The five-step first-run wizard. It edits its own working copy, taken once from the root's
// record, and hands it to the root at Finish.
import { useCallback, useEffect, useId, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { invoke } from '../bridge';
import { focusFirstControl, focusLost } from '../foundation/focus';
import { usePageShown } from '../foundation/page-shown';
import type { Config } from '../foundation/settings';
import { useTexts } from '../texts/context';
import { testConnection } from './ai-connection';
import { ConnectStep, InstallStep, PermissionStep, ReminderStep, WelcomeStep } from './onboarding-steps';
import { useWorkingCopy } from './working-copy';
import type { HealthResult } from './settings-types';
import '../styles/settings.css';
import '../styles/onboarding.css';

export const k_steps = [
  { id: 'welcome', rail: 'onboard.rail.welcome' },
  { id: 'install', rail: 'onboard.rail.install' },
  { id: 'connect', rail: 'onboard.rail.connect' },
  { id: 'permission', rail: 'onboard.rail.permission' },
  { id: 'reminder', rail: 'onboard.rail.reminder' },
] as const;

const k_connect = 2;
const k_permission = 3;
const k_last = k_steps.length - 1;
export const k_permission_poll_ms = 1500;
export const k_permission_advance_ms = 700;

function StepRail({
  language,
  step,
  furthest,
  onGo,
}: {
  language: string;
  step: number;
  furthest: number;
  onGo: (i: number) => void;
}) {
  const tr = useTexts(language);
  return (
    <nav class="onboard-rail" aria-label="Onboarding steps">
      {k_steps.map((s, i) => {
        const state = i < step ? 'done' : i === step ? 'current' : '';
        return (
          <button
            type="button"
            key={s.id}
            class={`onboard-rail-step ${state}`.trim()}
            aria-current={i === step ? 'step' : undefined}
            disabled={i > furthest}
            onClick={() => i !== step && onGo(i)}
          >
            <span class="onboard-rail-dot">{i < step ? '✓' : i + 1}</span>
            <span class="onboard-rail-label" data-label={tr(s.rail)}>
              <span>{tr(s.rail)}</span>
            </span>
          </button>
        );
      })}
    </nav>
  );
}

function UntestedWarning({
  language,
  onContinue,
  onTest,
}: {
  language: string;
  onContinue: () => void;
  onTest: () => void;
}) {
  const tr = useTexts(language);
  return (
    <div class="warning-modal" role="alert">
      <p class="warning-text">
        {'⚠️ '}
        <strong>{tr('onboard.connect.untested.title')}</strong>
        {' —'} {tr('onboard.connect.untested.body')}
      </p>
      <div class="warning-actions">
        <button type="button" onClick={onContinue}>
          {tr('onboard.connect.untested.continue')}
        </button>
        <button type="button" onClick={onTest}>
          {tr('onboard.connect.untested.testNow')}
        </button>
      </div>
    </div>
  );
}

export interface OnboardingProps {
  initial: Config;
  onFinish: (working: Config) => void;
}

export function OnboardingWizard({ initial, onFinish }: OnboardingProps) {
  const [health, setHealth] = useState<HealthResult | null>(null);
  const [testError, setTestError] = useState<string | null>(null);
  const [step, setStep] = useState(0);
  const [furthest, setFurthest] = useState(0);
  const [warning, setWarning] = useState(false);
  const [granted, setGranted] = useState(false);
  const onPatch = useCallback((key: keyof Config) => {
    if (key === 'endpoint' || key === 'backend') setHealth(null);
  }, []);
  const { working, current, patch } = useWorkingCopy(() => initial, onPatch);
  const tr = useTexts(working.language);
  const alive = useRef(true);
  useEffect(
    () => () => {
      alive.current = false;
    },
    [],
  );

  const goTo = useCallback((i: number, reason = '') => {
    setWhy(reason);
    setWarning(false);
    setStep(i);
    setFurthest((f) => Math.max(f, i));
  }, []);

  // A focus that dropped to the page (the control it was on went with its step, its warning or
  // the permission step's waiting view) goes to the step's first control, else to the action
  // row's last button (Next or Finish).
  const bodyRef = useRef<HTMLDivElement>(null);
  const actionsRef = useRef<HTMLDivElement>(null);
  // The desktop's screen reader says nothing of a heading that appears: each step's buttons are
  // new elements, described by its heading (and, when it was reached by itself, why first), so
  // the user hears where they are from the focus that stays on Next.
  const [why, setWhy] = useState('');
  const [heading, setHeading] = useState('');
  // The welcome step is said whole with its heading: its tagline and each point, which the
  // reader otherwise reads by visual line, cut where the point wraps.
  useLayoutEffect(() => {
    const body = bodyRef.current;
    const parts = body
      ? [body.querySelector('h1, h2'), ...body.querySelectorAll('.welcome-tagline, .welcome-points li')]
      : [];
    setHeading(
      parts
        .map((el) => (el ? spokenText(el) : ''))
        .filter((t) => t !== '')
        .join('. '),
    );
  }, [step, working.language]);
  const stepSaid = [why, heading].filter((t) => t !== '').join('. ');
  const stepSaidId = useId();
  const stepKey = `${step}|${stepSaid}`;
  // The action button that had the focus, for its new element to take it back.
  const onAction = useRef<number | null>(null);
  useLayoutEffect(() => {
    if (!focusLost(document)) return;
    const buttons = actionsRef.current?.querySelectorAll<HTMLButtonElement>('button') ?? [];
    const again = onAction.current !== null ? buttons[onAction.current] : undefined;
    if (again && !again.disabled) return again.focus();
    if (focusFirstControl(bodyRef.current)) return;
    actionsRef.current?.querySelector<HTMLElement>('button:last-child')?.focus();
  }, [step, warning, granted, stepKey]);

  const next = () => {
    if (step === k_connect && health?.connected !== true) {
      setWarning(true);
      return;
    }
    goTo(Math.min(step + 1, k_last));
  };

  // Asks at once and then every 1.5 s while the step is shown and the permission missing.
  const shown = usePageShown();
  const polling = shown && step === k_permission && !granted;
  useEffect(() => {
    if (!polling) return;
    let live = true;
    const ask = () =>
      invoke<unknown>('ax_permission').then(
        (v) => live && v === true && setGranted(true),
        () => undefined,
      );
    ask();
    const timer = setInterval(ask, k_permission_poll_ms);
    return () => {
      live = false;
      clearInterval(timer);
    };
  }, [polling]);

  // The granted view stays 700 ms each time the step is shown after the grant, unless the user
  // acts in it meanwhile (types a WhatsApp name, presses a key, clicks): then only Next moves on.
  const advancing = step === k_permission && granted;
  const grantedText = useRef('');
  grantedText.current = tr('onboard.permission.granted').replace(/[^\p{L}\p{N}]+$/u, '');
  useEffect(() => {
    const body = bodyRef.current;
    if (!advancing || !body) return;
    const timer = setTimeout(() => goTo(k_permission + 1, grantedText.current), k_permission_advance_ms);
    const stay = () => clearTimeout(timer);
    const acts = ['keydown', 'input', 'pointerdown'] as const;
    for (const a of acts) body.addEventListener(a, stay, true);
    return () => {
      clearTimeout(timer);
      for (const a of acts) body.removeEventListener(a, stay, true);
    };
  }, [advancing, goTo]);

  const recheck = () =>
    invoke<unknown>('ax_permission').then(
      (v) => alive.current && v === true && goTo(k_permission + 1),
      () => undefined,
    );

  const body = () => {
    switch (k_steps[step].id) {
      case 'welcome':
        return <WelcomeStep working={working} />;
      case 'install':
        return <InstallStep language={working.language} />;
      case 'connect':
        return (
          <ConnectStep
            working={working}
            patch={patch}
            health={health}
            testError={testError}
            onTest={() => testConnection({ current, patch, setHealth, setError: setTestError })}
          />
        );
      case 'permission':
        return (
          <PermissionStep
            working={working}
            patch={patch}
            granted={granted}
            onRecheck={() => void recheck()}
            onSkip={() => goTo(k_permission + 1)}
          />
        );
      case 'reminder':
        return <ReminderStep working={working} patch={patch} />;
    }
  };

  return (
    <div class="settings onboard-layout">
      <div class="onboard-topbar" data-drag-region>
        <div class="brand" data-drag-region>
          <span class="brand-dot" aria-hidden="true" />
          <span class="brand-name">Morvik</span>
        </div>
      </div>
      <div class="onboard-row">
        <StepRail language={working.language} step={step} furthest={furthest} onGo={goTo} />
        <div class="onboard-main">
          <div class="onboard-body" ref={bodyRef} data-step={k_steps[step].id}>
            {body()}
          </div>
          {warning && (
            <UntestedWarning
              language={working.language}
              onContinue={() => goTo(k_connect + 1)}
              onTest={() => setWarning(false)}
            />
          )}
          <p class="sr-only" id={stepSaidId}>
            {stepSaid}
          </p>
          <div
            class="onboard-actions"
            ref={actionsRef}
            onFocusIn={(e) => {
              const buttons = [...(actionsRef.current?.querySelectorAll('button') ?? [])];
              onAction.current = buttons.indexOf(e.target as HTMLButtonElement);
            }}
            onFocusOut={(e) => {
              // Kept while the button itself goes (its new element takes the focus back).
              if (e.relatedTarget !== null) onAction.current = null;
            }}
          >
            {/* Each its own element: a screen reader here keeps the name it first read of one. */}
            <button
              type="button"
              key={step === 0 ? 'back-off' : 'back'}
              disabled={step === 0}
              onClick={() => goTo(Math.max(step - 1, 0))}
            >
              {tr('set.back')}
            </button>
            {step < k_last ? (
              <button type="button" key={`next|${stepKey}`} aria-describedby={stepSaidId} onClick={next}>
                {tr('onboard.next')}
              </button>
            ) : (
              <button
                type="button"
                key={`finish|${stepKey}`}
                aria-describedby={stepSaidId}
                onClick={() => onFinish(current())}
              >
                {tr('onboard.finish')}
              </button>
            )}
          </div>
        </div>
      </div>
    </div>
  );
}

// What the speech says of an element: its text without what is hidden from it, or the
// pictograms and the full stop at its ends.
function spokenText(el: Element): string {
  const copy = el.cloneNode(true) as Element;
  for (const hidden of copy.querySelectorAll('[aria-hidden="true"]')) hidden.remove();
  return (copy.textContent ?? '')
    .replace(/^[^\p{L}\p{N}]+/u, '')
    .replace(/[.。]\s*$/u, '')
    .trim();
}
