// The outbox's own items: when each sends, and what can still be done about it.
import { useEffect, useState } from 'preact/hooks';
import { t, shortTime } from '../i18n';
import { mail } from '../ipc/mail';
import { humanize } from '../ipc/errors';
import { showToast } from '../stores/toasts';
import { onMailEvent } from '../ipc/events';
import type { OutboxItem } from '../ipc/types';
import { undoSend } from '../stores/compose';

export function OutboxPanel() {
  const [items, setItems] = useState<OutboxItem[]>([]);
  const load = () => mail.listOutbox().then(setItems, () => undefined);
  useEffect(() => {
    void load();
    return onMailEvent((e) => {
      if (e.kind === 'draft_changed' || e.kind === 'counts') void load();
    });
  }, []);
  const act = async (fn: () => Promise<unknown>, after?: (r: unknown) => void) => {
    try {
      const r = await fn();
      after?.(r);
    } catch (e) {
      const h = humanize(e);
      showToast({ kind: 'error', text: h.text, detail: h.raw });
    }
    void load();
  };
  if (items.length === 0) return null;
  return (
    <ul class="outbox-items" aria-label={t('nav.outbox')}>
      {items.map((o) => (
        <li key={o.id} class="failed-row">
          <div>
            <strong>{o.subject || t('list.noSubject')}</strong>
            <div class="muted small">
              {o.state === 'pending' ? t('outbox.sendsAt', { time: shortTime(o.notBeforeMs) })
                : o.state === 'in_flight' ? t('chip.outbox.in_flight') : t('chip.outbox.unconfirmed')}
              {o.lastError ? ` · ${humanize(o.lastError).text}` : ''}
            </div>
          </div>
          <div class="row-actions">
            {o.state === 'pending' && (
              <button class="button small" onClick={() => void act(() => undoSend(o.id))}>{t('common.undo')}</button>
            )}
            {o.state === 'unconfirmed' && (
              <>
                <button class="button small" onClick={() => void act(() => mail.resendUnconfirmed(o.id))}>{t('outbox.resend')}</button>
                <button class="button small" onClick={() => void act(() => mail.discardUnconfirmed(o.id))}>{t('common.discard')}</button>
              </>
            )}
          </div>
        </li>
      ))}
    </ul>
  );
}
