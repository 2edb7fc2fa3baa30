// The last 20 actions in words, with the conversations they touched, each with Undo for as long
// as the core can take it back (also after a restart); the entry says whether Undo keeps it off
// the server or reverses it there.
import { useEffect, useState } from 'preact/hooks';
import { t, shortTime, secondsTime } from '../i18n';
import { recent, recentPanelOpen, undo, undoKeptUntil, type RecentAction } from '../stores/ops';
import { SUBJECTS_NAMED } from '../stores/recentActions';
import { Dialog } from '../components/Dialog';

function what(a: RecentAction): string {
  const named = a.subjects.slice(0, SUBJECTS_NAMED).join(', ');
  const more = a.count - Math.min(SUBJECTS_NAMED, a.subjects.length);
  if (!named) return t('recent.conversations', { n: a.count });
  return more > 0 ? `${named} … ${t('recent.conversations', { n: more })}` : named;
}

// Re-renders when the next undo window closes or the next Undo runs out, so each entry says
// what Undo does now.
function useWindowClock(actions: RecentAction[]): number {
  const [now, setNow] = useState(Date.now());
  useEffect(() => {
    const next = actions.flatMap((a) => [a.undoUntilMs, undoKeptUntil(a)]).filter((ms) => ms > now);
    if (next.length === 0) return;
    const timer = setTimeout(() => setNow(Date.now()), Math.min(...next) - now + 50);
    return () => clearTimeout(timer);
  }, [actions, now]);
  return now;
}

// The entry leaves with its Undo: focus goes to the next entry's Undo (or the one before), else to
// the panel, so it never falls to the page and Esc still closes the panel.
function undoFrom(button: HTMLElement, a: RecentAction): void {
  const panel = button.closest<HTMLElement>('[role="dialog"]');
  const all = panel ? [...panel.querySelectorAll<HTMLElement>('.recent-undo')] : [];
  const at = all.indexOf(button);
  (all[at + 1] ?? all[at - 1] ?? panel)?.focus();
  void undo(a);
}

export function RecentActionsPanel() {
  const list = recent.value;
  const now = useWindowClock(list);
  return (
    <Dialog title={t('recent.title')} onClose={() => (recentPanelOpen.value = false)} wide>
      {list.length === 0 ? (
        <p class="empty" role="status">{t('recent.empty')}</p>
      ) : (
        <ul class="failed-list" id="recent-actions">
          {list.map((a) => {
            const open = a.undoUntilMs > now;
            const undoable = undoKeptUntil(a) > now;
            const when = open
              ? t('recent.undoUntil', { time: secondsTime(a.undoUntilMs) })
              : undoable ? t('recent.undoEnded', { time: secondsTime(a.undoUntilMs) }) : t('recent.tooOld');
            return (
              <li key={a.opId} class="failed-row recent-row" data-op-id={a.opId} data-undo-until={a.undoUntilMs}>
                <div>
                  <strong class="recent-words">{a.words}</strong>{' '}
                  <span class="recent-subjects">{what(a)}</span>
                  <div class="muted small">
                    {t('recent.at', { time: shortTime(a.atMs) })} · <span class="recent-when">{when}</span>
                  </div>
                </div>
                <div class="row-actions">
                  {undoable && (
                    // The second click of a double click would land on the next entry's Undo, which
                    // moves up in its place.
                    <button class="button recent-undo" onClick={(e) => e.detail <= 1 && undoFrom(e.currentTarget, a)}>
                      {t('common.undo')}
                    </button>
                  )}
                </div>
              </li>
            );
          })}
        </ul>
      )}
    </Dialog>
  );
}
