// The outbox view: one entry per queued message as the core holds it — when it sends, how often it
// failed and why (in words; the core's own text under Details), and what can still be done.
import { useEffect, useState } from 'preact/hooks';
import { t, shortTime, secondsTime } from '../i18n';
import { mail } from '../ipc/mail';
import { humanize } from '../ipc/errors';
import { outboxCauseText, copyRefusalReason } from '../i18n/composeErrors';
import { showToast } from '../stores/toasts';
import { outboxItems, outboxError, refreshOutbox, watchOutbox } from '../stores/outbox';
import type { OutboxItem } from '../ipc/types';
import { undoSend } from '../stores/compose';
import './mailState.css';

// An account's delivery sends one message at a time, the one it is trying in flight; a message due
// meanwhile waits for that try to end, however long a silent server holds it, and goes next.
function stateLine(o: OutboxItem, now: number, sending: ReadonlySet<string>): string {
  switch (o.state) {
    case 'pending': {
      const behind = o.notBeforeMs <= now && sending.has(o.accountId);
      if (o.attempts === 0) return behind ? t('outbox.afterSending') : t('outbox.sendsAt', { time: shortTime(o.notBeforeMs) });
      if (behind) return t('outbox.failedAfterSending', { n: o.attempts });
      return o.notBeforeMs > now
        ? t('outbox.failedRetry', { n: o.attempts, time: secondsTime(o.notBeforeMs) })
        : t('outbox.failedNow', { n: o.attempts });
    }
    case 'in_flight':
      return t('chip.outbox.in_flight');
    case 'unconfirmed':
      return t('chip.outbox.unconfirmed');
    case 'sent':
      return t('outbox.sentHeld');
    default:
      return o.state;
  }
}

// A delivered message kept until its Sent copy is saved: why, when the next try is, and its words.
function HeldCopy({ o, now }: { o: OutboxItem; now: number }) {
  const [open, setOpen] = useState(false);
  const [shown, setShown] = useState(false);
  const raw = o.copyError ?? '';
  const reason = copyRefusalReason(raw);
  const at = o.copyRetryAtMs ?? null;
  return (
    <>
      <div class="outbox-cause" role="note">
        <span>{at !== null && at > now ? t('outbox.sentHeldWhy', { reason, time: secondsTime(at) }) : t('outbox.sentHeldWhyNow', { reason })}</span>{' '}
        {raw && <button class="link-button" aria-expanded={open} onClick={() => setOpen(!open)}>{t('common.details')}</button>}
        {open && <code class="detail">{raw}</code>}
      </div>
      <button class="link-button" aria-expanded={shown} onClick={() => setShown(!shown)}>
        {shown ? t('outbox.hideMessage') : t('outbox.showMessage')}
      </button>
      {shown && <pre class="outbox-sent-text">{o.sentText ?? ''}</pre>}
    </>
  );
}

function Cause({ o }: { o: OutboxItem }) {
  const [open, setOpen] = useState(false);
  if (!o.lastError) return null;
  return (
    <div class="outbox-cause">
      <span>{outboxCauseText(o.state, o.lastError)}</span>{' '}
      <button class="link-button" aria-expanded={open} onClick={() => setOpen(!open)}>{t('common.details')}</button>
      {open && <code class="detail">{o.lastError}</code>}
    </div>
  );
}

async function act(fn: () => Promise<unknown>): Promise<void> {
  try {
    await fn();
  } catch (e) {
    const h = humanize(e);
    showToast({ kind: 'error', text: h.text, detail: h.raw });
  }
  void refreshOutbox();
}

export function OutboxPanel() {
  useEffect(() => watchOutbox(), []);
  const items = outboxItems.value;
  const error = outboxError.value;
  const now = Date.now();
  const sending = new Set((items ?? []).filter((o) => o.state === 'in_flight').map((o) => o.accountId));
  return (
    <>
      {error && (
        <div class="error-bar" role="alert">
          {t('outbox.readFailed', { reason: error.text })}{' '}
          <button class="button" onClick={() => void refreshOutbox()}>{t('common.retry')}</button>
        </div>
      )}
      {items && items.length === 0 && (
        <div class="empty" role="status"><span class="empty-mark" aria-hidden="true">✓</span>{t('list.empty.outbox')}</div>
      )}
      {items && items.length > 0 && (
        <ul class="outbox-items" id="outbox-list" aria-label={t('nav.outbox')}>
          {items.map((o) => (
            <li key={o.id} class="failed-row outbox-item" data-outbox-id={o.id} data-state={o.state}>
              <div>
                <strong class="outbox-subject">{o.subject || t('list.noSubject')}</strong>
                {o.to.length > 0 && <span class="muted"> · {t('outbox.to', { list: o.to.join(', ') })}</span>}
                <div class="muted small outbox-state">{stateLine(o, now, sending)}</div>
                {o.state === 'sent' ? <HeldCopy o={o} now={now} /> : <Cause o={o} />}
              </div>
              <div class="row-actions">
                {o.state === 'pending' && (
                  <button class="button small" onClick={() => void act(() => undoSend(o.id))}>
                    {o.attempts === 0 ? t('common.undo') : t('outbox.stopAndEdit')}
                  </button>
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
      )}
    </>
  );
}
