// Each account's history window is filled without the user asking: the page asks the core for the
// backfill at connect and at every start (the core does nothing for a window it already holds),
// and again when an account that wasn't running yet reports in. Progress comes from sync_status.
import { signal } from '@preact/signals';
import { mail } from '../ipc/mail';
import { humanize } from '../ipc/errors';
import { folderFaultShort, folderFaultWords } from '../i18n/folderErrors';
import { t } from '../i18n';
import type { AccountView } from '../ipc/types';
import { findMailbox } from './accounts';
import { showToast } from './toasts';

const asked = new Set<string>();

// Backfills the user stopped: 'stopping' until the core reports the account no longer
// backfilling, then 'stopped' (said above the list) until older mail is asked for again.
export const stops = signal<Readonly<Record<string, 'stopping' | 'stopped'>>>({});
// Why "Load older mail" was refused, until it is asked again.
export const loadOlderError = signal<unknown>(null);
// Accounts asked for older mail while away (offline, stopped by an error, or waiting for the user to
// sign in again): the core keeps the request and runs it once the account is back.
export const olderWhenBack = signal<ReadonlySet<string>>(new Set());

const AWAY = new Set(['offline', 'error', 'reconnect']);

function setStop(accountId: string, state: 'stopping' | 'stopped' | null): void {
  const { [accountId]: _, ...rest } = stops.value;
  stops.value = state ? { ...rest, [accountId]: state } : rest;
}

export async function stopBackfill(accountIds: string[]): Promise<void> {
  await Promise.all(accountIds.map(async (id) => {
    setStop(id, 'stopping');
    try {
      await mail.cancelBackfill(id);
    } catch (e) {
      setStop(id, null);
      const h = humanize(e);
      showToast({ kind: 'error', text: t('list.stopFailed', { reason: h.text }), detail: h.raw });
    }
  }));
}

// Asks each account for its older mail; answers the first refusal, or null.
export async function requestOlderMail(accountIds: string[]): Promise<unknown> {
  for (const id of accountIds) setStop(id, null);
  const errors = await Promise.all(accountIds.map((id) => mail.backfill(id).then(() => null, (e: unknown) => e ?? 'unknown')));
  return errors.find((e) => e !== null) ?? null;
}

// "Load older mail" at the list's end (or Resume above it): a refusal is said in the footer, and so
// is a request the core keeps for an account that is away.
export async function loadOlder(list: readonly AccountView[]): Promise<void> {
  loadOlderError.value = null;
  for (const a of list) setStop(a.id, null);
  const refusals = await Promise.all(list.map((a) => mail.backfill(a.id).then(() => null, (e: unknown) => e ?? 'unknown')));
  const away = list.filter((a, i) => refusals[i] === null && AWAY.has(a.syncState)).map((a) => a.id);
  if (away.length > 0) olderWhenBack.value = new Set([...olderWhenBack.value, ...away]);
  loadOlderError.value = refusals.find((e) => e !== null) ?? null;
}

export function dismissStopped(accountId: string): void {
  if (stops.value[accountId] === 'stopped') setStop(accountId, null);
}

// Whether the core says older mail is being fetched: backfilling, or syncing or idle with the
// figure of a backfill still under way (the pass of a task restarted in the middle of it, or a
// folder's news). The fetch's end comes without a figure.
export function fetchingState(state: string, progress: number | null): boolean {
  if (state === 'backfilling') return true;
  return (state === 'syncing' || state === 'idle') && known(progress);
}

// Older mail is owed to an account: it is being fetched, or the fetch waits for a folder the server
// holds back, whether a figure was told yet or not.
export const fetchingOlder = (a: AccountView): boolean =>
  fetchingState(a.syncState, a.backfillProgress) || (Boolean(a.backfillWaitsOn) && (a.syncState === 'syncing' || a.syncState === 'idle'));

// Follows an account's state: a stop asked for is done once the core reports the account idle
// without a fetch under way; going offline or failing ends the fetch some other way, which the
// account's own line says. An account back from away runs the older mail it was asked for.
export function noteBackfillState(accountId: string, state: string, progress: number | null = null): void {
  const fetching = fetchingState(state, progress);
  if (fetching) loadOlderError.value = null;
  if (!AWAY.has(state) && olderWhenBack.value.has(accountId)) {
    const waiting = new Set(olderWhenBack.value);
    waiting.delete(accountId);
    olderWhenBack.value = waiting;
  }
  const stop = stops.value[accountId];
  if (!stop) return;
  if (fetching) {
    if (stop === 'stopped') setStop(accountId, null);
  } else if (state === 'idle') {
    if (stop === 'stopping') setStop(accountId, 'stopped');
  } else if (state === 'offline' || state === 'error' || state === 'reconnect') {
    setStop(accountId, null);
  }
}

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

export function fillAllHistory(list: AccountView[]): void {
  for (const a of list) void fillHistory(a.id);
}

export function resetHistoryForTest(): void {
  asked.clear();
  stops.value = {};
  loadOlderError.value = null;
  olderWhenBack.value = new Set();
}

function known(progress: number | null): progress is number {
  return progress !== null && Number.isFinite(progress);
}

function percent(progress: number): number {
  return Math.min(100, Math.max(0, Math.round(progress * 100)));
}

// The fetch waits for a folder the server holds back: its name, and what happened to it in a few
// words (the whole reason is under the line's Details); the figure when one was told.
function waitingText(progress: number | null, mailboxId: string): string {
  const box = findMailbox(mailboxId);
  const folder = box?.name || box?.path || t('account.backfillWaitsFolder');
  const words = folderFaultShort(box?.lastError);
  if (!known(progress)) {
    return words ? t('account.backfillWaitsWordsNoFigure', { folder, words }) : t('account.backfillWaitsNoFigure', { folder });
  }
  const pct = percent(progress);
  return words ? t('account.backfillWaitsWords', { pct, folder, words }) : t('account.backfillWaits', { pct, folder });
}

// Why an account's fetch waits, in full: the folder's fault in words (null for a form not known
// here) and the core's own text; null while it waits for nothing the line says.
export interface WaitReason {
  whole: string | null;
  raw: string;
}
export function waitReason(a: AccountView): WaitReason | null {
  if (!a.backfillWaitsOn || a.syncState === 'backfilling' || !fetchingOlder(a)) return null;
  const raw = findMailbox(a.backfillWaitsOn)?.lastError;
  return raw ? { whole: folderFaultWords(raw), raw } : null;
}

// What an account is fetching, in words; null when nothing worth showing. A folder already held
// reports itself complete at once, which is not news. Between runs the fetch may wait for a folder,
// which is said, with the figure or before one is known; while a run fetches (backfilling) what it
// waited for is past.
export function syncText(a: AccountView): string | null {
  if (a.syncState === 'first_sync') return t('account.firstSync');
  const progress = a.backfillProgress;
  if (!fetchingOlder(a) || (known(progress) && progress >= 1)) return null;
  if (a.backfillWaitsOn && a.syncState !== 'backfilling') return waitingText(progress, a.backfillWaitsOn);
  return known(progress) ? t('account.backfilling', { pct: percent(progress) }) : t('account.backfillingNoFigure');
}

// The line above the list: the first account with something under way, named when there are several,
// with why its fetch waits when it does.
export function listSync(list: AccountView[]): { text: string; why: WaitReason | null } | null {
  for (const a of list) {
    const text = syncText(a);
    if (text) return { text: list.length > 1 ? `${a.displayName || a.address}: ${text}` : text, why: waitReason(a) };
  }
  return null;
}

export function listSyncText(list: AccountView[]): string | null {
  return listSync(list)?.text ?? null;
}
