// Signs and colour roles of the renderers.

export type Tone = 'good' | 'warn' | 'bad' | 'muted';

export const k_status_chip: Readonly<Record<string, { sign: string; tone: Tone }>> = {
  engaged: { sign: '✅', tone: 'good' },
  open: { sign: '⏳', tone: 'warn' },
  info: { sign: '💬', tone: 'muted' },
  'no-reply': { sign: '⚠️', tone: 'warn' },
};

export const k_health_badge = {
  good: { sign: '✅', key: 'health.good', tone: 'good' },
  attention: { sign: '⚠️', key: 'health.attention', tone: 'warn' },
  problem: { sign: '❌', key: 'health.problem', tone: 'bad' },
} as const;

export const k_verdict_sign = {
  good: '✓',
  warn: '!',
  bad: '✕',
} as const;

export const k_cursor = '▌';
export const k_chip_separator = ' — ';
export const k_issue_bullet = '• ';
export const k_not_participant_sign = '⚠️ ';
