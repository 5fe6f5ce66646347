import { t } from '../texts';
import { hasIssueOrHealth, healthBadge, k_issue_groups, parseIssues } from '../render/parsers';
import { k_chip_separator, k_health_badge, k_issue_bullet } from '../render/signs';

// Texts in `language` (the analysis locale), not in the interface language.
export function IssuesHealth({ analysis, language }: { analysis: string; language: string }) {
  if (!hasIssueOrHealth(analysis)) return null;
  const issues = parseIssues(analysis);
  const badge = healthBadge(analysis);
  const level = k_health_badge[badge.level];
  // The model's reason is isolated from the app's words before it.
  const text =
    issues.length === 0 && badge.level === 'good' ? (
      t(language, 'health.fine')
    ) : (
      <>
        {`${level.sign} ${t(language, level.key)}`}
        {badge.reason && (
          <>
            {k_chip_separator}
            <bdi dir="auto">{badge.reason}</bdi>
          </>
        )}
      </>
    );
  return (
    <div class="issues">
      {k_issue_groups.map((group) => {
        const mine = issues.filter((i) => i.group === group);
        if (mine.length === 0) return null;
        return (
          <div class="issue-group" key={group}>
            <div class="issue-title">{t(language, `issues.${group}`)}</div>
            {mine.map((i, n) => (
              <div class="issue-line" key={n}>
                {k_issue_bullet}
                <bdi dir="auto">{i.text}</bdi>
              </div>
            ))}
          </div>
        );
      })}
      <div class={`health-badge tone-${level.tone}`} data-level={badge.level}>
        {text}
      </div>
    </div>
  );
}
