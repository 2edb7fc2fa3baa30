// Outbox: messages not yet known to be delivered, with undo, resend and discard.
import { useEffect, useState } from 'preact/hooks';
import { t, shortTime } from '../../i18n';
import { humanize } from '../../ipc/errors';
import { compose as api } from '../../ipc/compose';
import { COMPOSE_ERRORS, sendFailureText } from '../../i18n/composeErrors';
import { listOutbox, listsVersion, undoSend } from '../../stores/compose';
import { showToast } from '../../stores/toasts';
import type { OutboxItem } from '../../ipc/types';
import './compose.css';

export function OutboxView() {
  const [items, setItems] = useState<OutboxItem[] | null>(null);
  const [error, setError] = useState<{ text: string; raw: string } | null>(null);
  const version = listsVersion.value;
  const load = () =>
    listOutbox().then(
      (d) => {
        setItems(d);
        setError(null);
      },
      (e) => setError(humanize(e)),
    );
  useEffect(() => {
    void load();
    // Pending rows turn into sends on the core's clock; nothing announces the claim.
    const timer = setInterval(() => void load(), 5000);
    return () => clearInterval(timer);
  }, [version]);
  const act = async (fn: () => Promise<unknown>) => {
    try {
      await fn();
    } catch (e) {
      const h = humanize(e, COMPOSE_ERRORS);
      showToast({ kind: 'error', text: h.text, detail: h.raw });
    }
    listsVersion.value++;
  };
  return (
    <section class="mail-list-view" aria-labelledby="outbox-title">
      <h1 id="outbox-title">{t('outbox.title')}</h1>
      {error && (
        <div class="error-bar" role="alert">
          {error.text} <button class="link-button" onClick={() => void load()}>{t('common.retry')}</button>
        </div>
      )}
      {items && items.length === 0 && <p class="empty-note">{t('outbox.empty')}</p>}
      {items && items.length > 0 && (
        <ul class="plain-list" id="outbox-list">
          {items.map((o) => (
            <li key={o.id} data-outbox-id={o.id}>
              <div class="grow">
                <div class="title ellipsis">{o.subject || t('compose.noSubject')}</div>
                <div class="muted small ellipsis">{o.to.join(', ')}</div>
                {o.lastError && <div class="muted small">{sendFailureText(o.lastError)}</div>}
              </div>
              {o.state === 'pending' && (
                <>
                  <span class="state-chip">{t('outbox.sendsAt', { time: shortTime(o.notBeforeMs) })}</span>
                  <button class="button small" onClick={() => void undoSend(o.id)}>{t('common.undo')}</button>
                </>
              )}
              {o.state === 'in_flight' && <span class="state-chip">{t('outbox.sending')}</span>}
              {o.state === 'unconfirmed' && (
                <>
                  <span class="state-chip danger">{t('outbox.unconfirmed')}</span>
                  <button class="button small" onClick={() => void act(() => api.resendUnconfirmed(o.id))}>{t('outbox.resend')}</button>
                  <button class="button small" onClick={() => void act(() => api.discardUnconfirmed(o.id))}>{t('common.discard')}</button>
                </>
              )}
            </li>
          ))}
        </ul>
      )}
    </section>
  );
}
