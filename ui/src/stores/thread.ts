// The open conversation: read from the core on open and whenever an event names it.
import { signal } from '@preact/signals';
import { readerPrefs } from './settings';
import { mail } from '../ipc/mail';
import { IpcError } from '../ipc/errors';
import type { MessageView, ThreadDetail, ThreadRow } from '../ipc/types';
import { applyOp } from './ops';
import { heldFolderText } from '../i18n/folderErrors';

export type ThreadStatus = 'none' | 'loading' | 'ready' | 'gone' | 'error';

export const openId = signal<string | null>(null);
export const detail = signal<ThreadDetail | null>(null);
export const threadStatus = signal<ThreadStatus>('none');
export const threadError = signal<IpcError | null>(null);
// Images shown once for this conversation (not stored).
export const imagesOnce = signal<ReadonlySet<string>>(new Set());
// The list row seen when opening, shown while the answer is on its way.
export const placeholderRow = signal<ThreadRow | null>(null);

let generation = 0;

const hasBody = (m: MessageView): boolean => m.html !== null || m.text !== null;

// A body the reader shows stays when the thread is read again and the answer has none for that
// message (its body made room for others meanwhile, say): the user may be reading it, and a
// re-read comes for news of another message.
function keepShownBodies(next: ThreadDetail): ThreadDetail {
  const shown = detail.value;
  if (!shown || shown.row.threadId !== next.row.threadId) return next;
  const bodies = new Map(shown.messages.filter(hasBody).map((m) => [m.id, m]));
  let kept = false;
  const messages = next.messages.map((m) => {
    const was = bodies.get(m.id);
    if (!was || hasBody(m)) return m;
    kept = true;
    return { ...m, bodyState: was.bodyState, html: was.html, text: was.text, quoteOffset: was.quoteOffset,
      trackerCount: was.trackerCount, bodyMissing: null, bodyMissingWords: null };
  });
  return kept ? { ...next, messages } : next;
}

// The core's answer for the open thread; none: it is gone.
function show(d: ThreadDetail | null): void {
  detail.value = d === null ? null : keepShownBodies(d);
  threadStatus.value = d === null ? 'gone' : 'ready';
}

export async function openThread(threadId: string, row?: ThreadRow): Promise<void> {
  const gen = ++generation;
  if (openId.value !== threadId) askedSinceReturn = new Set();
  openId.value = threadId;
  placeholderRow.value = row ?? null;
  if (detail.value?.row.threadId !== threadId) detail.value = null;
  threadStatus.value = 'loading';
  threadError.value = null;
  try {
    const d = await mail.getThread(threadId);
    if (gen !== generation) return;
    show(d);
    if (d?.row.unread && readerPrefs.value.markReadOnOpen) void applyOp('mark_read', [threadId], { quiet: true });
  } catch (e) {
    if (gen !== generation) return;
    threadError.value = IpcError.from(e);
    threadStatus.value = 'error';
  }
}

// Re-read without the loading state (events, retries); an unread answer is not marked again.
export async function rereadThread(): Promise<void> {
  const id = openId.value;
  if (!id) return;
  const gen = ++generation;
  try {
    const d = await mail.getThread(id);
    if (gen !== generation) return;
    show(d);
  } catch (e) {
    if (gen !== generation) return;
    threadError.value = IpcError.from(e);
  }
}

// Why a body is missing that the account reaching its server again may mend.
const MENDED_BY_RETURN: ReadonlySet<string> = new Set(['offline', 'not_sent', 'failed']);
// The open conversation's messages asked for again since its account last came back: the core
// answers a re-read at once and fetches after, so a pass's next states would find them missing
// still and ask again and again.
let askedSinceReturn = new Set<string>();

// The account of the open conversation has a session (`back`: after none). A body it may now fetch
// is asked for again (opening the thread again starts its fetch), and the reader says what is true
// now: one missing for being offline at the first such state; one the server kept back, or whose
// fetch failed, only as the account comes back, since the server may answer otherwise now. Each
// once per return, which keeps to the account's own pace. A body gone from the server or too large
// stays as it is.
export function accountConnected(accountId: string, back: boolean): void {
  const d = detail.value;
  if (!d || d.row.threadId !== openId.value || d.row.accountId !== accountId) return;
  if (back) askedSinceReturn = new Set();
  const due = d.messages.filter((m) => !askedSinceReturn.has(m.id)
    && (m.bodyMissing === 'offline' || (back && MENDED_BY_RETURN.has(m.bodyMissing ?? ''))));
  if (due.length === 0) return;
  for (const m of due) askedSinceReturn.add(m.id);
  void rereadThread();
}

// A folder of the account works again after a fault: a body of the open conversation that its
// folder held back is asked for again (the core fetches it now), once for each such mend.
export function folderWorksAgain(accountId: string): void {
  const d = detail.value;
  if (!d || d.row.threadId !== openId.value || d.row.accountId !== accountId) return;
  if (d.messages.some((m) => m.bodyMissing === 'failed' && heldFolderText(m.bodyMissingWords) !== null)) void rereadThread();
}

export function closeThread(): void {
  ++generation;
  openId.value = null;
  detail.value = null;
  placeholderRow.value = null;
  threadStatus.value = 'none';
}

export function showImagesOnce(threadId: string): void {
  imagesOnce.value = new Set([...imagesOnce.value, threadId]);
}

// Whether the open thread's row changed in a way that warrants re-reading it.
export function rowChanged(row: ThreadRow): boolean {
  const d = detail.value;
  if (!d || d.row.threadId !== row.threadId) return false;
  return d.row.lastDateMs !== row.lastDateMs || d.row.messageCount !== row.messageCount || d.row.unread !== row.unread || d.row.pinned !== row.pinned;
}
