import type { Config } from '../foundation/settings';

// Every control of a settings page writes into the page's working copy through one patch.
export type Patch = <K extends keyof Config>(key: K, value: Config[K]) => void;

// What `ai_health` answers; only `connected` and `models` are shown.
export interface HealthResult {
  connected: boolean;
  models: string[];
  error?: string | null;
}

// A command's failure reaches a view as its plain text.
export function failureText(e: unknown): string {
  return typeof e === 'string' ? e : e instanceof Error ? e.message : String(e);
}
