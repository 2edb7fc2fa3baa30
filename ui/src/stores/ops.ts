// Thread actions: optimistic on the list, answered by the core with an undo window; undo,
// the recent-actions list and the failed operations the core reports.
import { signal } from '@preact/signals';
import { mail } from '../ipc/mail';
import { humanize } from '../ipc/errors';
import { OP_ERRORS } from '../i18n/errors';
import { t, dayTime, type TextKey } from '../i18n';
import type { OpKind, OpArgsIn, OpView, ThreadRow } from '../ipc/types';
import * as list from './threadList';
import { dismissToast, showToast } from './toasts';
import { scheduleDueCheck } from './snooze';
import {
  failedListRead, failedRowReported, forgetAction, ownerOf, putBack, recent, recentOwner, rememberAction, SUBJECTS_NAMED, undoKeptUntil,
  type FailedRow, type RecentAction,
} from './recentActions';

export { recent, undoKeptUntil, type RecentAction };

export const failedOps = signal<OpView[]>([]);
// Why the core's list of failed actions couldn't be read (the rows last read stay), or null.
export const failedOpsError = signal<unknown>(null);
export const failedPanelOpen = signal(false);
export const recentPanelOpen = signal(false);

// How the list changes at once for each kind: leaves the view, or changes in place.
export const LEAVES: ReadonlySet<OpKind> = new Set<OpKind>([
  'done', 'undone', 'move', 'delete', 'restore', 'spam', 'not_spam', 'snooze', 'block_sender', 'label_remove',
]);
const PATCH: Partial<Record<OpKind, Partial<ThreadRow>>> = {
  mark_read: { unread: false },
  mark_unread: { unread: true },
  pin: { pinned: true },
  unpin: { pinned: false },
  mute: { muted: true },
  unmute: { muted: false },
  unsnooze: { snoozedUntilMs: null },
};

function toastFor(kind: OpKind, n: number, args?: OpArgsIn): string | null {
  switch (kind) {
    case 'done':
      return t('toast.archived', { n });
    case 'undone':
      return t('toast.movedInbox');
    case 'delete':
      return t('toast.trashed');
    case 'spam':
      return t('toast.spam');
    case 'pin':
      return t('toast.pinned');
    case 'unpin':
      return t('toast.unpinned');
    case 'mute':
      return t('toast.muted');
    case 'snooze':
      return t('toast.snoozed', { time: dayTime(args?.untilMs ?? 0) });
    case 'mark_read':
    case 'mark_unread':
      return n > 1 ? t('toast.marked', { n }) : null;
    default:
      return null;
  }
}

// The words for an action of any kind, as the recent-actions panel lists it.
export function actionWords(kind: OpKind, n: number, args?: OpArgsIn): string {
  if (kind === 'snooze') return t('did.snooze', { time: dayTime(args?.untilMs ?? 0) });
  const key = `did.${kind}` as TextKey;
  return kind === 'done' ? t(key, { n }) : t(key);
}

export interface ApplyOptions {
  args?: OpArgsIn;
  quiet?: boolean;
  // The toast's text when the kind alone can't say it ("Moved to <name>").
  toast?: string;
}

export async function applyOp(kind: OpKind, threadIds: string[], opts: ApplyOptions = {}): Promise<RecentAction | null> {
  if (threadIds.length === 0) return null;
  // Taken before the rows leave: the panel names them after they are gone from the list.
  const known = threadIds.flatMap((id) => list.rowById(id) ?? []);
  const subjects = known.slice(0, SUBJECTS_NAMED).map((row) => row.subject || t('list.noSubject'));
  const accountIds = [...new Set(known.map((row) => row.accountId))];
  const leaves = LEAVES.has(kind) && !list.searchMode.value;
  const before = list.focusIndex.value;
  // The action is the user's who made it, whoever is signed in when the core answers.
  const owner = recentOwner();
  if (leaves) {
    list.hideRows(threadIds);
    list.selected.value = new Set();
    if (before >= 0) list.focusAt(before);
  } else if (PATCH[kind]) {
    list.patchRows(threadIds, PATCH[kind]!);
  }
  try {
    const answer = await mail.applyOp({ kind, threadIds, args: opts.args });
    list.markAnswered(threadIds);
    if (kind === 'snooze' && opts.args?.untilMs) scheduleDueCheck(opts.args.untilMs);
    const action: RecentAction = {
      opId: answer.opIds[0], kind, threadIds, count: threadIds.length, accountIds, undoUntilMs: answer.undoUntilMs,
      words: opts.toast ?? actionWords(kind, threadIds.length, opts.args), subjects, atMs: Date.now(),
    };
    // Quiet actions (marking read on open) are not what z should take back.
    if (!opts.quiet) rememberAction(action, owner);
    const text = opts.quiet ? null : opts.toast ?? toastFor(kind, threadIds.length, opts.args);
    if (text) {
      action.toastId = showToast({ kind: 'info', text, untilMs: answer.undoUntilMs, action: { label: t('common.undo'), run: () => void undo(action) } });
    }
    return action;
  } catch (e) {
    list.clearOverlay(threadIds);
    const h = humanize(e, OP_ERRORS);
    showToast({ kind: 'error', text: h.text, detail: h.raw });
    return null;
  }
}

// The entries taken back or being taken back: a second Undo of one (a double click, its toast after
// the panel) sends nothing, as the core would reverse the action once more.
const undoing = new WeakSet<RecentAction>();

export async function undo(action?: RecentAction): Promise<void> {
  const target = action ?? recent.value[0];
  if (!target) {
    showToast({ kind: 'info', text: t('toast.nothingToUndo') });
    return;
  }
  if (undoing.has(target)) return;
  const now = Date.now();
  if (now >= undoKeptUntil(target)) {
    showToast({ kind: 'info', text: t('recent.tooOld') });
    return;
  }
  // Another user's action (its toast outlived their sign-out): the core running now is not theirs.
  const owner = ownerOf(target);
  if (owner === null || owner !== recentOwner()) return;
  undoing.add(target);
  const onServer = now >= target.undoUntilMs;
  // Its "Undo" offer is stale the moment it is taken, whichever way (z, the palette or the toast).
  if (target.toastId !== undefined) dismissToast(target.toastId);
  await forgetAction(target);
  try {
    await mail.undoOp(target.opId);
    // Rows still hidden locally come back now; rows the core already removed return with the
    // re-read that its threads_changed triggers.
    list.clearOverlay(target.threadIds);
    showToast({ kind: 'info', text: t(onServer ? 'toast.undoneOnServer' : 'toast.undone') });
  } catch (e) {
    // Nothing was undone: the action stays on offer in its place, as a new entry Undo can take.
    putBack(target, owner);
    const h = humanize(e, OP_ERRORS);
    showToast({ kind: 'error', text: h.text, detail: h.raw });
  }
}

// The newest read wins: an older one that answers late (a failure from before the core could read
// the list again, say) never overrides it.
let failedReads = 0;

export async function loadFailedOps(): Promise<void> {
  const read = ++failedReads;
  try {
    const list = await mail.listFailedOps();
    if (read !== failedReads) return;
    failedOps.value = list;
    failedOpsError.value = null;
    failedListRead(list);
  } catch (e) {
    if (read !== failedReads) return;
    failedOpsError.value = e;
  }
}

// While the list can't be read, each sign of the core at work (its counts follow every change to
// the actions) and the minute's tick ask again, one read at a time, so the mark goes as soon as
// the list reads.
let unreadRetry: Promise<void> | null = null;

export function rereadFailedIfUnread(): void {
  if (failedOpsError.value === null || unreadRetry) return;
  unreadRetry = loadFailedOps().finally(() => (unreadRetry = null));
}

const ACTION_WORDS: Partial<Record<OpKind, string>> = {
  done: 'archive', undone: 'move to Inbox', move: 'move', delete: 'delete', restore: 'restore',
  mark_read: 'mark read', mark_unread: 'mark unread', spam: 'mark as spam', not_spam: 'mark as not spam',
  label_add: 'label', label_remove: 'unlabel', block_sender: 'block',
};

// What an action does, as a verb the sentences about it take ("mark read").
export function actionVerb(kind: string): string {
  return ACTION_WORDS[kind as OpKind] ?? kind.replace(/_/g, ' ');
}

// The fields of an op_failed row that tell which action it belongs to, when they are all there.
function failedRowOf(op: Record<string, unknown>): FailedRow | null {
  const { kind, createdAtMs, threadIds } = op;
  if (typeof kind !== 'string' || typeof createdAtMs !== 'number' || !Array.isArray(threadIds)) return null;
  return { kind, createdAtMs, threadIds: threadIds.filter((id): id is string => typeof id === 'string') };
}

export function opFailed(op: Record<string, unknown>): void {
  const row = failedRowOf(op);
  if (row) failedRowReported(row);
  const subject = typeof op.subject === 'string' && op.subject ? op.subject : t('list.noSubject');
  showToast({
    kind: 'error',
    text: t('toast.opFailed', { action: actionVerb(String(op.kind ?? '')), subject }),
    detail: typeof op.lastError === 'string' ? op.lastError : undefined,
    action: { label: t('nav.failedOps'), run: () => (failedPanelOpen.value = true) },
  });
  void loadFailedOps();
}

export async function retryFailed(opId: string): Promise<void> {
  try {
    await mail.retryOp(opId);
  } catch (e) {
    const h = humanize(e, OP_ERRORS);
    showToast({ kind: 'error', text: h.text, detail: h.raw });
  }
  await loadFailedOps();
}

export async function discardFailed(opId: string): Promise<void> {
  try {
    await mail.discardOp(opId);
  } catch (e) {
    const h = humanize(e, OP_ERRORS);
    showToast({ kind: 'error', text: h.text, detail: h.raw });
  }
  await loadFailedOps();
  void list.reread();
}

// Snooze presets: later today 18:00, tomorrow 08:00, Saturday 08:00, Monday 08:00.
export function snoozePresets(now = new Date()): { key: 'snooze.laterToday' | 'snooze.tomorrow' | 'snooze.weekend' | 'snooze.nextWeek'; ms: number }[] {
  const at = (d: Date, h: number) => new Date(d.getFullYear(), d.getMonth(), d.getDate(), h).getTime();
  const plusDays = (n: number) => new Date(now.getFullYear(), now.getMonth(), now.getDate() + n);
  const out: { key: 'snooze.laterToday' | 'snooze.tomorrow' | 'snooze.weekend' | 'snooze.nextWeek'; ms: number }[] = [];
  if (now.getHours() < 17) out.push({ key: 'snooze.laterToday', ms: at(now, 18) });
  out.push({ key: 'snooze.tomorrow', ms: at(plusDays(1), 8) });
  const toSat = (6 - now.getDay() + 7) % 7 || 7;
  out.push({ key: 'snooze.weekend', ms: at(plusDays(toSat), 8) });
  const toMon = (1 - now.getDay() + 7) % 7 || 7;
  out.push({ key: 'snooze.nextWeek', ms: at(plusDays(toMon), 8) });
  return out;
}
