// Which accounts are offline or stopped by an error, since when and why. sync_status carries only
// the state: the account is read again for the core's last error, and the page notes the moment it
// saw the account go.
import { signal } from '@preact/signals';
import { mail } from '../ipc/mail';
import { humanize } from '../ipc/errors';
import { CONNECT_ERRORS, SHARED_ERRORS } from '../i18n/errors';
import { t } from '../i18n';
import { rereadAccountFields } from './accounts';
import { showToast } from './toasts';

export const offlineSince = signal<ReadonlyMap<string, number>>(new Map());
export const retrying = signal<ReadonlySet<string>>(new Set());

function without<K>(set: ReadonlySet<K>, key: K): ReadonlySet<K> {
  const s = new Set(set);
  s.delete(key);
  return s;
}

// Called with every sync_status, after the account's state was patched.
export function noteSyncState(accountId: string, state: string): void {
  retrying.value = without(retrying.value, accountId);
  const since = offlineSince.value;
  if (state === 'offline' || state === 'error') {
    if (!since.has(accountId)) offlineSince.value = new Map(since).set(accountId, Date.now());
    // Only the last error is taken: a newer sync_status may already have moved the state on.
    void rereadAccountFields(['lastError'], accountId);
  } else if (since.has(accountId)) {
    const m = new Map(since);
    m.delete(accountId);
    offlineSince.value = m;
  }
}

// The core's rendering of a session failure, Connect("…") or Auth(Transient("…")), in words; and
// the core's own sentence when the disk under its mail is full.
export function offlineReason(lastError: string | null): string {
  if (!lastError) return t('offline.lost');
  if (lastError.startsWith('The disk is full: ')) return t('offline.diskFull');
  const quoted = lastError.match(/^(?:Connect|Auth\(Transient)\("((?:[^"\\]|\\.)*)"\)+$/);
  const inner = quoted ? quoted[1].replace(/\\(.)/g, '$1') : lastError;
  const text = humanize(inner, CONNECT_ERRORS).text;
  return text === SHARED_ERRORS.generic ? t('offline.lost') : text;
}

// Restarts the account's task, which connects again at once instead of after its back-off.
export const RETRY_SETTLE_MS = 30_000;

export async function retryNow(accountId: string): Promise<void> {
  retrying.value = new Set(retrying.value).add(accountId);
  // The restarted task reports in with its first sync_status; should none come, the button returns.
  setTimeout(() => (retrying.value = without(retrying.value, accountId)), RETRY_SETTLE_MS);
  // The older mail the account was fetching goes on in the restarted task: the core keeps the request.
  try {
    await mail.syncNow(accountId);
  } catch (e) {
    retrying.value = without(retrying.value, accountId);
    const h = humanize(e);
    showToast({ kind: 'error', text: h.text, detail: h.raw });
  }
}

export function resetConnectionForTest(): void {
  offlineSince.value = new Map();
  retrying.value = new Set();
}
