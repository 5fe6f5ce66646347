import { emit, invoke } from '../bridge';
import { k_chat_apps } from './chat-apps';
import { applyPageLanguage } from './page-language';

export interface Hotkey {
  mods: string[];
  code: string;
}

export interface ReminderConfig {
  enabled: boolean;
  time: string;
}

export type Backend = 'ollama' | 'lmStudio' | 'nineRouter';
export type Theme = 'system' | 'light' | 'dark';

export interface Config {
  backend: Backend;
  endpoint: string;
  model: string;
  hotkey: Hotkey;
  launchAtLogin: boolean;
  language: string;
  theme: Theme;
  onboarded: boolean;
  version: number;
  lastSource: string | null;
  whatsappSelfName: string | null;
  reminder: ReminderConfig;
  reminderHotkey: Hotkey;
  simulatorMode: boolean;
}

export const k_invalid_config = 'invalid config payload from backend';

// Plain HTTP to localhost, no path, no trailing slash; also the only backend names accepted.
export const k_backend_endpoints: readonly { backend: Backend; endpoint: string }[] = [
  { backend: 'ollama', endpoint: 'http://localhost:11434' },
  { backend: 'lmStudio', endpoint: 'http://localhost:1234' },
  { backend: 'nineRouter', endpoint: 'http://localhost:20128' },
];

export function defaultEndpoint(backend: Backend): string {
  return k_backend_endpoints.find((b) => b.backend === backend)?.endpoint ?? '';
}

// Equal to the native defaults; a fresh copy each time so no caller can change them.
export function defaultConfig(): Config {
  return {
    backend: 'lmStudio',
    endpoint: defaultEndpoint('lmStudio'),
    model: '',
    hotkey: { mods: ['ctrl', 'alt'], code: 'Space' },
    launchAtLogin: true,
    language: 'auto',
    theme: 'system',
    onboarded: false,
    version: 2,
    lastSource: null,
    whatsappSelfName: null,
    reminder: { enabled: false, time: '17:30' },
    reminderHotkey: { mods: ['super', 'alt'], code: 'KeyR' },
    simulatorMode: false,
  };
}

const k_themes: readonly string[] = ['system', 'light', 'dark'];
const k_sources: readonly string[] = k_chat_apps.map((app) => app.id);

type Obj = Record<string, unknown>;

function isObject(v: unknown): v is Obj {
  return typeof v === 'object' && v !== null && !Array.isArray(v);
}

function isHotkey(v: unknown): boolean {
  return (
    isObject(v) && Array.isArray(v.mods) && v.mods.every((m) => typeof m === 'string') && typeof v.code === 'string'
  );
}

// The settings record check, in its fixed order; extra keys pass and are ignored.
export function isConfig(v: unknown): v is Config {
  if (!isObject(v)) return false;
  const tests: ((c: Obj) => boolean)[] = [
    (c) => k_backend_endpoints.some((b) => b.backend === c.backend),
    (c) => typeof c.endpoint === 'string' && typeof c.model === 'string',
    (c) => isHotkey(c.hotkey),
    (c) => typeof c.launchAtLogin === 'boolean' && typeof c.language === 'string',
    (c) => typeof c.theme === 'string' && k_themes.includes(c.theme),
    (c) => typeof c.onboarded === 'boolean' && typeof c.version === 'number',
    (c) => c.lastSource === null || (typeof c.lastSource === 'string' && k_sources.includes(c.lastSource)),
    (c) => c.whatsappSelfName === null || typeof c.whatsappSelfName === 'string',
    (c) => isObject(c.reminder) && typeof c.reminder.enabled === 'boolean' && typeof c.reminder.time === 'string',
    (c) => isHotkey(c.reminderHotkey),
    (c) => typeof c.simulatorMode === 'boolean',
  ];
  return tests.every((test) => test(v));
}

// Fails with the native text, or with k_invalid_config for a record that fails the check.
export async function loadConfig(): Promise<Config> {
  const value = await invoke<unknown>('load_config');
  if (!isConfig(value)) throw k_invalid_config;
  // Whichever view loads the record, the page's language follows it.
  applyPageLanguage(value.language);
  return value;
}

// A file that is there but cannot be used, and why (the native side's words).
export interface FileProblem {
  path: string;
  reason: string;
  // The read failed: what the file holds is not known, and nothing is saved over it.
  notRead: boolean;
}

// A {path, reason, notRead} answer; null for null, or for anything else.
export function fileProblem(value: unknown): FileProblem | null {
  if (!isObject(value) || typeof value.path !== 'string') return null;
  return {
    path: value.path,
    reason: typeof value.reason === 'string' ? value.reason : '',
    notRead: value.notRead === true,
  };
}

// The settings file and why it cannot be read while the defaults are in use; null when it
// reads, or when the question itself fails.
export async function configProblem(): Promise<FileProblem | null> {
  try {
    return fileProblem(await invoke<unknown>('config_problem'));
  } catch {
    return null;
  }
}

// Nothing is tested before sending; every successful save is announced to every window.
export async function saveConfig(config: Config): Promise<void> {
  await invoke('save_config', { config });
  await emit('config-changed');
}
