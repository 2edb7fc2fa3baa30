// Each account's history window is filled without the user asking: the page asks the core for the
// backfill at connect and at every start (the core does nothing for a window it already holds),
// and again when an account that wasn't running yet reports in. Progress comes from sync_status.
import { mail } from '../ipc/mail';
import { t } from '../i18n';
import type { AccountView } from '../ipc/types';

const asked = new Set<string>();

export async function fillHistory(accountId: string): Promise<void> {
  if (asked.has(accountId)) return;
  asked.add(accountId);
  try {
    await mail.backfill(accountId);
  } catch {
    // Not running yet (or mail stopped): its next sync_status asks again.
    asked.delete(accountId);
  }
}

// A restarted account task starts with no requests of the page's: the backfill is asked for again
// at its next sync_status.
export function askHistoryAgain(accountId: string): void {
  asked.delete(accountId);
}

export function fillAllHistory(list: AccountView[]): void {
  for (const a of list) void fillHistory(a.id);
}

export function resetHistoryForTest(): void {
  asked.clear();
}

function percent(progress: number | null): number {
  const p = progress !== null && Number.isFinite(progress) ? progress : 0;
  return Math.min(100, Math.max(0, Math.round(p * 100)));
}

// What an account is fetching, in words; null when nothing worth showing. A folder already held
// reports itself complete at once, which is not news.
export function syncText(a: AccountView): string | null {
  if (a.syncState === 'first_sync') return t('account.firstSync');
  if (a.syncState === 'backfilling' && (a.backfillProgress ?? 0) < 1) {
    return t('account.backfilling', { pct: percent(a.backfillProgress) });
  }
  return null;
}

// The line above the list: the first account with something under way, named when there are several.
export function listSyncText(list: AccountView[]): string | null {
  for (const a of list) {
    const text = syncText(a);
    if (text) return list.length > 1 ? `${a.displayName || a.address}: ${text}` : text;
  }
  return null;
}
