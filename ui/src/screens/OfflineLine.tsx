// Above the list: each account that is offline or stopped by an error (a full disk), since when, the
// last error in words (the core's text under Details) and Retry now. It goes as soon as the account
// reports back.
import { useState } from 'preact/hooks';
import { t, shortTime } from '../i18n';
import { accounts } from '../stores/accounts';
import { offlineSince, offlineReason, retrying, retryNow } from '../stores/connection';
import type { AccountView } from '../ipc/types';
import './mailState.css';

function heading(a: AccountView, account: string, since: number | undefined): string {
  const stopped = a.syncState === 'error';
  if (since === undefined) return t(stopped ? 'stopped.now' : 'offline.now', { account });
  return t(stopped ? 'stopped.since' : 'offline.since', { account, time: shortTime(since) });
}

function Entry({ a }: { a: AccountView }) {
  const [open, setOpen] = useState(false);
  const since = offlineSince.value.get(a.id);
  const name = a.displayName ? `${a.displayName} (${a.address})` : a.address;
  const busy = retrying.value.has(a.id);
  return (
    <div class="offline-entry" data-account-id={a.id}>
      <strong>{heading(a, name, since)}</strong>
      {since === undefined && a.lastSyncedMs !== null && <span class="muted"> · {t('offline.lastSynced', { time: shortTime(a.lastSyncedMs) })}</span>}
      <span class="offline-reason"> · {offlineReason(a.lastError)}</span>{' '}
      <button class="button small" disabled={busy} onClick={() => void retryNow(a.id)}>{busy ? t('offline.retrying') : t('offline.retry')}</button>
      {a.lastError && (
        <button class="link-button" aria-expanded={open} onClick={() => setOpen(!open)}>{t('common.details')}</button>
      )}
      {open && a.lastError && <code class="detail">{a.lastError}</code>}
    </div>
  );
}

export function OfflineLine() {
  const offline = accounts.value.filter((a) => a.syncState === 'offline' || a.syncState === 'error');
  if (offline.length === 0) return null;
  return (
    <div class="offline-line" id="offline-line" role="status">
      {offline.map((a) => <Entry key={a.id} a={a} />)}
    </div>
  );
}
