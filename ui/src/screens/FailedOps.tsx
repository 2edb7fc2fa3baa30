// Failed operations: Retry re-lists (the core sends no event), Discard restores the local state.
import { t, fullDate } from '../i18n';
import { failedOps, failedPanelOpen, retryFailed, discardFailed, loadFailedOps } from '../stores/ops';
import { Dialog } from '../components/Dialog';
import { useEffect } from 'preact/hooks';
import { humanize } from '../ipc/errors';

export function FailedOpsPanel() {
  useEffect(() => void loadFailedOps(), []);
  return (
    <Dialog title={t('failed.title')} onClose={() => (failedPanelOpen.value = false)} wide>
      {failedOps.value.length === 0 ? (
        <p class="empty" role="status">{t('failed.empty')}</p>
      ) : (
        <ul class="failed-list">
          {failedOps.value.map((op) => (
            <li key={op.opId} class="failed-row">
              <div>
                <strong>{op.subject || t('list.noSubject')}</strong>
                <div class="muted">
                  {op.kind.replace(/_/g, ' ')}{op.targetName ? ` → ${op.targetName}` : ''} · {fullDate(op.createdAtMs)} · {t('failed.attempts', { n: op.attempts })}
                </div>
                {op.lastError && <div class="muted" title={op.lastError}>{humanize(op.lastError).text} <code class="detail">{op.lastError}</code></div>}
              </div>
              <div class="row-actions">
                <button class="button" onClick={() => void retryFailed(op.opId)}>{t('failed.retry')}</button>
                <button class="button" onClick={() => void discardFailed(op.opId)}>{t('failed.discard')}</button>
              </div>
            </li>
          ))}
        </ul>
      )}
    </Dialog>
  );
}
