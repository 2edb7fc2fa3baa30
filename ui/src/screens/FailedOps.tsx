// Failed operations: Retry re-lists (the core sends no event), Discard restores the local state.
// A list the core couldn't give is said, never shown as "No failed actions."
import { t, fullDate } from '../i18n';
import { failedOps, failedOpsError, failedPanelOpen, retryFailed, discardFailed, loadFailedOps } from '../stores/ops';
import { Dialog } from '../components/Dialog';
import { ErrorBar } from '../components/ErrorBar';
import { useEffect } from 'preact/hooks';
import { humanize, parseError } from '../ipc/errors';
import { OP_ERRORS } from '../i18n/errors';

// The core couldn't read the action's stored plan: another try meets the same row, so only Discard is offered.
function unreadable(lastError: string | null): boolean {
  return lastError !== null && parseError(lastError).code === 'bad plan';
}

export function FailedOpsPanel() {
  useEffect(() => void loadFailedOps(), []);
  const error = failedOpsError.value;
  return (
    <Dialog title={t('failed.title')} onClose={() => (failedPanelOpen.value = false)} wide>
      {error !== null && (
        <ErrorBar error={error} text={t('failed.readFailed', { reason: humanize(error).text })} onRetry={() => void loadFailedOps()} />
      )}
      {failedOps.value.length === 0 ? (
        error === null && <p class="empty" role="status">{t('failed.empty')}</p>
      ) : (
        <ul class="failed-list">
          {failedOps.value.map((op) => (
            <li key={op.opId} class="failed-row">
              <div>
                <strong>{op.subject || t('list.noSubject')}</strong>
                <div class="muted">
                  {op.kind.replace(/_/g, ' ')}{op.targetName ? ` → ${op.targetName}` : ''} · {fullDate(op.createdAtMs)} · {t('failed.attempts', { n: op.attempts })}
                </div>
                {op.lastError && <div class="muted" title={op.lastError}>{humanize(op.lastError, OP_ERRORS).text} <code class="detail">{op.lastError}</code></div>}
              </div>
              <div class="row-actions">
                {!unreadable(op.lastError) && <button class="button" onClick={() => void retryFailed(op.opId)}>{t('failed.retry')}</button>}
                <button class="button" onClick={() => void discardFailed(op.opId)}>{t('failed.discard')}</button>
              </div>
            </li>
          ))}
        </ul>
      )}
    </Dialog>
  );
}
