// The recent actions, kept in the user's local store so that Undo outlives a restart for as long as
// the core can still take each action back: a day from the action (its housekeeping forgets done
// actions then), and only while the core still holds an account the action touched (a
// disconnected account's actions go with it).
import { signal } from '@preact/signals';
import { store } from '../ipc/mail';
import { IpcError } from '../ipc/errors';
import type { OpKind } from '../ipc/types';
import { userNamespace } from './session';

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

// Writes run one at a time, each with the list as it is then, so an older list never lands last.
let writing: Promise<void> | null = null;
let dirty = false;

function persist(): Promise<void> {
  dirty = true;
  if (!writing) {
    writing = (async () => {
      while (dirty) {
        dirty = false;
        try {
          await store.set(userNamespace(), KEY, keptForm(recent.value, Date.now()));
        } catch (e) {
          console.error('[ui] recent actions not kept', IpcError.from(e).raw);
        }
      }
      writing = null;
    })();
  }
  return writing;
}

export function rememberAction(a: RecentAction): void {
  recent.value = newestFirst([a, ...recent.value]);
  void persist();
}

// Taken off the list, and off the stored one before the caller goes on: an action undone once must
// not come back after a restart, where a second Undo would reverse it again.
export async function forgetAction(a: RecentAction): Promise<void> {
  recent.value = recent.value.filter((x) => x.opId !== a.opId);
  await persist();
}

// Back on offer in its place (an undo the core refused).
export function putBack(a: RecentAction): void {
  recent.value = newestFirst([...recent.value, { ...a, toastId: undefined }]);
  void persist();
}

// The account is gone from the core, and every action that touched only it with it.
export function forgetAccountActions(accountId: string): void {
  const kept = recent.value.filter((a) => a.accountIds.length === 0 || a.accountIds.some((id) => id !== accountId));
  if (kept.length === recent.value.length) return;
  recent.value = kept;
  void persist();
}

// After the hand-over: the kept actions the core can still undo join those of this run. An
// unreadable store leaves the list as it is.
export async function restoreRecent(heldAccounts: readonly string[]): Promise<void> {
  let stored: unknown;
  try {
    stored = await store.get(userNamespace(), KEY);
  } catch (e) {
    console.error('[ui] recent actions unreadable', IpcError.from(e).raw);
    return;
  }
  const now = Date.now();
  const held = new Set(heldAccounts);
  const kept = (Array.isArray(stored) ? stored : [])
    .map(readKept)
    .filter((a): a is RecentAction => a !== null)
    .filter((a) => undoKeptUntil(a) > now && (a.accountIds.length === 0 || a.accountIds.some((id) => held.has(id))));
  const before = Array.isArray(stored) ? stored.length : 0;
  recent.value = newestFirst([...recent.value, ...kept]);
  if (kept.length !== before) void persist();
}

export function resetRecentForTest(): void {
  recent.value = [];
  dirty = false;
}
