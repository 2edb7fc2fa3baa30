// The recent actions, kept in the user's local store so that Undo outlives a restart for as long as
// the core can still take each action back: a day from the action (its housekeeping forgets done
// actions then), only while the core still holds an account the action touched (a disconnected
// account's actions go with it), and not once the action has failed for good. Each user has their own
// list, under their namespace; another user signing in never sees it.
import { effect, signal } from '@preact/signals';
import { store } from '../ipc/mail';
import { IpcError } from '../ipc/errors';
import type { OpKind } from '../ipc/types';
import { session, userNamespace } from './session';

export interface RecentAction {
  opId: string;
  kind: OpKind;
  // The conversations this page hid or changed for it; none for an action kept from an earlier run.
  threadIds: string[];
  // How many conversations it touched.
  count: number;
  // The accounts of those conversations, where the list knew them.
  accountIds: string[];
  undoUntilMs: number;
  // What was done, in words, and to which conversations (the first subjects as the list showed them).
  words: string;
  subjects: string[];
  atMs: number;
  // The toast offering its undo, while it shows.
  toastId?: number;
}

export const RECENT_KEPT = 20;
// The panel names this many conversations and counts the rest.
export const SUBJECTS_NAMED = 3;
const KEY = 'mail.recentActions';

export const recent = signal<RecentAction[]>([]);

// The core keeps what reverses an action for a day (its housekeeping forgets it then). Until
// the undo window ends, Undo drops the action before it reaches the server; after that, up to
// that day, Undo reverses it on the server. Kept a minute short of the day: the core's clock
// started before the answer came.
const UNDO_KEPT_MS = 24 * 3600_000 - 60_000;

export function undoKeptUntil(a: RecentAction): number {
  return a.atMs + UNDO_KEPT_MS;
}

function newestFirst(list: RecentAction[]): RecentAction[] {
  const seen = new Set<string>();
  return [...list]
    .sort((a, b) => b.atMs - a.atMs)
    .filter((a) => !seen.has(a.opId) && seen.add(a.opId))
    .slice(0, RECENT_KEPT);
}

// What is written: the entries Undo can still run, without the page's own handles, and with only
// the subjects the panel names (an action may touch thousands of conversations).
function keptForm(list: RecentAction[], now: number): unknown[] {
  return list.filter((a) => undoKeptUntil(a) > now).map((a) => ({
    opId: a.opId, kind: a.kind, count: a.count, accountIds: a.accountIds, undoUntilMs: a.undoUntilMs,
    words: a.words, subjects: a.subjects.slice(0, SUBJECTS_NAMED), atMs: a.atMs,
  }));
}

const isText = (v: unknown): v is string => typeof v === 'string';
const isTime = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v);

function readKept(v: unknown): RecentAction | null {
  if (typeof v !== 'object' || v === null) return null;
  const r = v as Record<string, unknown>;
  if (!isText(r.opId) || !r.opId || !isText(r.kind) || !isText(r.words) || !isTime(r.atMs) || !isTime(r.undoUntilMs)) return null;
  if (!isTime(r.count) || !Array.isArray(r.accountIds) || !Array.isArray(r.subjects)) return null;
  if (!r.accountIds.every(isText) || !r.subjects.every(isText)) return null;
  return {
    opId: r.opId, kind: r.kind as OpKind, threadIds: [], count: r.count, accountIds: r.accountIds,
    undoUntilMs: r.undoUntilMs, words: r.words, subjects: r.subjects.slice(0, SUBJECTS_NAMED), atMs: r.atMs,
  };
}

// The namespace the list in memory belongs to: the signed-in user's, or null while no one is signed
// in. One user's actions are never shown to, nor written for, another.
let owner: string | null = null;
// The core's failed rows seen for that user, so an action kept from an earlier run that has since
// failed is not offered again.
let failedRows: FailedRow[] = [];

// Whose each entry is: a toast's Undo can outlive its user's sign-out.
const owners = new WeakMap<RecentAction, string>();

export function recentOwner(): string | null {
  return owner;
}

// The user an entry was made or read for; one placed in the list otherwise is the list's.
export function ownerOf(a: RecentAction): string | null {
  return owners.get(a) ?? owner;
}

// Follows the signed-in user: another user (or none) starts from an empty list, and theirs is read
// by restoreRecent after the hand-over.
export function keepRecentPerUser(): () => void {
  return effect(() => {
    const ns = session.value ? userNamespace() : null;
    if (ns === owner) return;
    owner = ns;
    failedRows = [];
    recent.value = [];
  });
}

// Per namespace, reads and writes of the kept list run one after another in the order asked, so a
// read after a sign-in sees what was written before the sign-out, and an older list never lands last.
const turns = new Map<string, Promise<void>>();

function inTurn<T>(ns: string, job: () => Promise<T>): Promise<T> {
  const run = (turns.get(ns) ?? Promise.resolve()).then(job);
  const done = run.then(() => undefined, () => undefined);
  turns.set(ns, done);
  void done.then(() => turns.get(ns) === done && turns.delete(ns));
  return run;
}

// The newest list to write per namespace; a write finding none was covered by an earlier one.
const toWrite = new Map<string, RecentAction[]>();

function persist(ns: string, list: RecentAction[]): Promise<void> {
  toWrite.set(ns, list);
  return inTurn(ns, async () => {
    const newest = toWrite.get(ns);
    if (!newest) return;
    toWrite.delete(ns);
    try {
      await store.set(ns, KEY, keptForm(newest, Date.now()));
    } catch (e) {
      console.error('[ui] recent actions not kept', IpcError.from(e).raw);
    }
  });
}

function readList(stored: unknown): RecentAction[] {
  return (Array.isArray(stored) ? stored : []).map(readKept).filter((a): a is RecentAction => a !== null);
}

// An action of a user who signed out before it was answered (or given back) joins their kept list,
// to be offered when they sign in again. A list that can't be read is not overwritten.
function keepFor(ns: string, a: RecentAction): void {
  void inTurn(ns, async () => {
    try {
      const kept = readList(await store.get(ns, KEY));
      await store.set(ns, KEY, keptForm(newestFirst([a, ...kept]), Date.now()));
    } catch (e) {
      console.error('[ui] recent action not kept', IpcError.from(e).raw);
    }
  });
}

// ns: the namespace that was the owner's when the action was made.
export function rememberAction(a: RecentAction, ns: string | null = owner): void {
  if (ns === null) return;
  if (ns !== owner) {
    keepFor(ns, a);
    return;
  }
  owners.set(a, ns);
  recent.value = newestFirst([a, ...recent.value]);
  void persist(ns, recent.value);
}

// Taken off the list, and off the stored one before the caller goes on: an action undone once must
// not come back after a restart, where a second Undo would reverse it again.
export async function forgetAction(a: RecentAction): Promise<void> {
  if (owner === null) return;
  recent.value = recent.value.filter((x) => x.opId !== a.opId);
  await persist(owner, recent.value);
}

// Back on offer in its place (an undo the core refused), with the user it was taken from.
export function putBack(a: RecentAction, ns: string | null = owner): void {
  rememberAction({ ...a, toastId: undefined }, ns);
}

// The account is gone from the core, and every action that touched only it with it.
export function forgetAccountActions(accountId: string): void {
  const kept = recent.value.filter((a) => a.accountIds.length === 0 || a.accountIds.some((id) => id !== accountId));
  if (kept.length === recent.value.length || owner === null) return;
  recent.value = kept;
  void persist(owner, kept);
}

// A row of the core's failed actions. Its id is the row's, not the action id the page holds; the
// core stamps every row of an action with the action's kind and time (the undo deadline less the
// window), and its threads are some of the action's.
export interface FailedRow {
  kind: string;
  createdAtMs: number;
  threadIds: string[];
}

// The core holds a page action back this long before the server sees it.
const UNDO_WINDOW_MS = 8000;

function failedAs(a: RecentAction, row: FailedRow): boolean {
  return row.kind === a.kind && row.createdAtMs + UNDO_WINDOW_MS === a.undoUntilMs
    && (a.threadIds.length === 0 || row.threadIds.some((id) => a.threadIds.includes(id)));
}

function forgetFailed(rows: readonly FailedRow[]): void {
  const kept = recent.value.filter((a) => !rows.some((row) => failedAs(a, row)));
  if (kept.length === recent.value.length || owner === null) return;
  recent.value = kept;
  void persist(owner, kept);
}

// Actions that failed for good are listed among the failed ones, with no Undo here: the whole
// failed list as the core gave it...
export function failedListRead(rows: readonly FailedRow[]): void {
  failedRows = [...rows];
  forgetFailed(rows);
}

// ...and a row an op_failed event reports.
export function failedRowReported(row: FailedRow): void {
  failedRows = [...failedRows, row];
  forgetFailed([row]);
}

// After the hand-over: the kept actions the core can still undo join those of this run. An
// unreadable store leaves the list as it is; a list read for a user who has since signed out is
// dropped.
export async function restoreRecent(heldAccounts: readonly string[]): Promise<void> {
  const ns = owner;
  if (ns === null) return;
  let stored: unknown;
  try {
    stored = await inTurn(ns, () => store.get(ns, KEY));
  } catch (e) {
    console.error('[ui] recent actions unreadable', IpcError.from(e).raw);
    return;
  }
  if (ns !== owner) return;
  const now = Date.now();
  const held = new Set(heldAccounts);
  const kept = readList(stored)
    .filter((a) => undoKeptUntil(a) > now && (a.accountIds.length === 0 || a.accountIds.some((id) => held.has(id))))
    .filter((a) => !failedRows.some((row) => failedAs(a, row)));
  for (const a of kept) owners.set(a, ns);
  const before = Array.isArray(stored) ? stored.length : 0;
  // Actions of this run were written before the kept ones were read back.
  const ofThisRun = recent.value.length;
  recent.value = newestFirst([...recent.value, ...kept]);
  if (kept.length !== before || ofThisRun > 0) void persist(ns, recent.value);
}

export function resetRecentForTest(): void {
  recent.value = [];
  failedRows = [];
  toWrite.clear();
}
