// Accounts and their mailboxes; patched by sync_status events.
import { signal } from '@preact/signals';
import { mail } from '../ipc/mail';
import { IpcError } from '../ipc/errors';
import type { AccountView, MailboxView } from '../ipc/types';
import { decodeMailboxName } from '../lib/mailboxName';

export const accounts = signal<AccountView[]>([]);
export const mailboxes = signal<Record<string, MailboxView[]>>({});
export const accountsLoaded = signal(false);

export async function loadAccounts(): Promise<AccountView[]> {
  const list = await mail.listAccounts();
  accounts.value = list;
  accountsLoaded.value = true;
  await Promise.all(list.map((a) => loadMailboxes(a.id)));
  return list;
}

// Each read of an account's folders is numbered as it begins. What is shown carries its read's
// number, and an answer that arrives after a later read's is dropped: it is older news. A question
// put to the core is answered only by a read begun after it.
let readsBegun = 0;
export const mailboxReads = signal<Record<string, number>>({});
export function mailboxReadsBegun(): number {
  return readsBegun;
}

export async function loadMailboxes(accountId: string): Promise<void> {
  const read = ++readsBegun;
  try {
    // Shown decoded; ids stay raw for the core.
    const boxes = (await mail.listMailboxes(accountId)).map((b) => ({ ...b, name: decodeMailboxName(b.name), path: decodeMailboxName(b.path) }));
    if (read < (mailboxReads.value[accountId] ?? 0)) return;
    mailboxes.value = { ...mailboxes.value, [accountId]: boxes };
    mailboxReads.value = { ...mailboxReads.value, [accountId]: read };
  } catch (e) {
    console.error('[ui] mailboxes', IpcError.from(e).raw);
  }
}

export function patchSyncState(accountId: string, state: string, progress: number | null): AccountView | undefined {
  let patched: AccountView | undefined;
  accounts.value = accounts.value.map((a) => {
    if (a.id !== accountId) return a;
    // A run fetching older mail has taken up the folder its fetch waited for.
    const backfillWaitsOn = state === 'backfilling' ? null : a.backfillWaitsOn;
    patched = { ...a, syncState: state as AccountView['syncState'], backfillProgress: progress, backfillWaitsOn };
    return patched;
  });
  return patched;
}

// Takes only the named fields from the core's accounts (of one account, or of all): the rest of
// each row comes from events, which may be newer than this answer. A failed read keeps the rows.
export async function rereadAccountFields(fields: readonly (keyof AccountView)[], accountId?: string): Promise<void> {
  try {
    const fresh = new Map((await mail.listAccounts()).map((a) => [a.id, a]));
    accounts.value = accounts.value.map((a) => {
      const f = accountId === undefined || a.id === accountId ? fresh.get(a.id) : undefined;
      if (!f || fields.every((k) => f[k] === a[k])) return a;
      return { ...a, ...Object.fromEntries(fields.map((k) => [k, f[k]])) };
    });
  } catch {
    // Kept as they were: the next event asks again.
  }
}

export function upsertAccount(a: AccountView): void {
  const rest = accounts.value.filter((x) => x.id !== a.id);
  accounts.value = [...rest, a];
}

// The account's folders that wait out a fault, by id.
export function faultedMailboxes(accountId: string): Set<string> {
  return new Set((mailboxes.value[accountId] ?? []).filter((b) => b.lastError).map((b) => b.id));
}

export function findMailbox(id: string): MailboxView | undefined {
  for (const list of Object.values(mailboxes.value)) {
    const found = list.find((m) => m.id === id);
    if (found) return found;
  }
  return undefined;
}

export function mailboxByName(name: string): string | undefined {
  const n = name.toLowerCase();
  for (const list of Object.values(mailboxes.value)) {
    const found = list.find((m) => m.name.toLowerCase() === n || m.path.toLowerCase() === n);
    if (found) return found.id;
  }
  return undefined;
}

export function accountByAddress(address: string): string | undefined {
  return accounts.value.find((a) => a.address.toLowerCase() === address.toLowerCase())?.id;
}

export function accountOf(id: string): AccountView | undefined {
  return accounts.value.find((a) => a.id === id);
}
