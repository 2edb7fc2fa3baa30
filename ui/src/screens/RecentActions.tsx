// The last 20 actions, each with its Undo (which also works after the undo window).
import { t, shortTime } from '../i18n';
import { recent, recentPanelOpen, undo } from '../stores/ops';
import { rowById } from '../stores/threadList';
import { Dialog } from '../components/Dialog';

export function RecentActionsPanel() {
  return (
    <Dialog title={t('recent.title')} onClose={() => (recentPanelOpen.value = false)} wide>
      {recent.value.length === 0 ? (
        <p class="empty" role="status">{t('recent.empty')}</p>
      ) : (
        <ul class="failed-list">
          {recent.value.map((a) => (
            <li key={a.opId} class="failed-row">
              <div>
                <strong>{a.kind.replace(/_/g, ' ')}</strong>{' '}
                <span class="muted">{a.threadIds.map((id) => rowById(id)?.subject || t('list.noSubject')).slice(0, 3).join(', ')}</span>
                <div class="muted small">{t('recent.undoUntil', { time: shortTime(a.undoUntilMs) })}</div>
              </div>
              <div class="row-actions">
                <button class="button" onClick={() => void undo(a)}>{t('common.undo')}</button>
              </div>
            </li>
          ))}
        </ul>
      )}
    </Dialog>
  );
}
