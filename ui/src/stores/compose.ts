// Open composers: their drafts, autosave through the draft commands, staged files, send with
// undo-send, and the drafts and outbox lists.
import { signal } from '@preact/signals';
import { compose as api } from '../ipc/compose';
import { humanize } from '../ipc/errors';
import { COMPOSE_ERRORS, sendFailureText } from '../i18n/composeErrors';
import { accounts } from './accounts';
import { readerPrefs, fromNameFor } from './settings';
import { showToast } from './toasts';
import { t } from '../i18n';
import type { CopyRefusal, DraftDoc, DraftRecord, OutboxItem } from '../ipc/types';

export const SAVE_IDLE_MS = 1000;
export const SAVE_MAX_MS = 5000;
export const MAX_FILE_BYTES = 52_428_800;
// Base64 and headers grow a message by about a third; warn before the account's limit.
export const SIZE_WARN_SHARE = 0.7;

export type SaveState = 'new' | 'saving' | 'saved' | 'unsaved' | 'failed' | 'loading' | 'gone';

export interface Composer {
  key: number;
  draftId: string | null;
  accountId: string;
  threadId: string | null;
  doc: DraftDoc;
  // Bytes of each staged file, by staged id (the draft keeps no sizes).
  sizes: Record<string, number>;
  // Attachments of a forwarded message that could not be carried over.
  notAttached: string[];
  save: SaveState;
  error: string | null;
  errorRaw: string | null;
  // The server refuses the draft's copy in Drafts (read from the stored draft).
  copyRefused?: CopyRefusal | null;
}

export const composers = signal<Composer[]>([]);
export const sizeLimits = signal<Record<string, number>>({});
// Bumped when the drafts or outbox lists should be read again.
export const listsVersion = signal(0);
export const lastAccountId = signal<string | null>(null);

let nextKey = 1;
interface Timers {
  idle: ReturnType<typeof setTimeout> | null;
  max: ReturnType<typeof setTimeout> | null;
  inFlight: Promise<void> | null;
  again: boolean;
}
const timers = new Map<number, Timers>();
// Drafts this page queued: a draft_changed that brings one back with lastError is a failed send.
const sending = new Map<string, string>();

export function emptyDoc(accountId?: string): DraftDoc {
  const acc = accounts.value.find((a) => a.id === accountId) ?? accounts.value[0];
  return {
    messageId: '', fromName: fromNameFor(acc), fromAddr: acc?.address ?? '', to: [], cc: [], bcc: [],
    subject: '', text: '', html: null, inReplyTo: null, references: [], attachments: [], calendarReply: null,
    lastError: null,
  };
}

export function defaultAccountId(): string | null {
  const ids = accounts.value.map((a) => a.id);
  if (lastAccountId.value && ids.includes(lastAccountId.value)) return lastAccountId.value;
  return ids[0] ?? null;
}

export function isEmptyDoc(doc: DraftDoc): boolean {
  return (
    doc.to.length + doc.cc.length + doc.bcc.length === 0 &&
    !doc.subject.trim() && !doc.text.trim() && !(doc.html ?? '').trim() && doc.attachments.length === 0
  );
}

export function find(key: number): Composer | undefined {
  return composers.value.find((c) => c.key === key);
}

function patch(key: number, changes: Partial<Composer>): void {
  composers.value = composers.value.map((c) => (c.key === key ? { ...c, ...changes } : c));
}

export interface OpenOptions {
  accountId?: string | null;
  threadId?: string | null;
  doc?: Partial<DraftDoc>;
  draftId?: string | null;
  sizes?: Record<string, number>;
  notAttached?: string[];
  save?: SaveState;
}

export function openComposer(opts: OpenOptions = {}): number {
  if (opts.draftId) {
    const open = composers.value.find((c) => c.draftId === opts.draftId);
    if (open) return open.key;
  }
  const accountId = opts.accountId ?? defaultAccountId() ?? '';
  const key = nextKey++;
  composers.value = [
    ...composers.value,
    {
      key, draftId: opts.draftId ?? null, accountId, threadId: opts.threadId ?? null,
      doc: { ...emptyDoc(accountId), ...opts.doc }, sizes: opts.sizes ?? {}, notAttached: opts.notAttached ?? [],
      save: opts.save ?? 'new', error: null, errorRaw: null,
    },
  ];
  timers.set(key, { idle: null, max: null, inFlight: null, again: false });
  if (accountId) void loadSizeLimit(accountId);
  return key;
}

// Opens a stored draft: fields stay disabled until the record arrives.
export async function openDraft(draftId: string): Promise<number> {
  const open = composers.value.find((c) => c.draftId === draftId);
  if (open) return open.key;
  const key = openComposer({ draftId, save: 'loading' });
  try {
    const rec = await api.getDraft(draftId);
    if (!rec) {
      patch(key, { save: 'gone', error: t('compose.gone') });
      return key;
    }
    patch(key, fromRecord(rec));
    void loadSizeLimit(rec.accountId);
  } catch (e) {
    const h = humanize(e, COMPOSE_ERRORS);
    patch(key, { save: 'failed', error: h.text, errorRaw: h.raw });
  }
  return key;
}

function fromRecord(rec: DraftRecord): Partial<Composer> {
  return {
    draftId: rec.id, accountId: rec.accountId, threadId: rec.threadId, doc: rec.doc, save: 'saved', error: null, errorRaw: null,
    copyRefused: rec.copyRefused ?? null,
  };
}

async function loadSizeLimit(accountId: string): Promise<void> {
  if (sizeLimits.value[accountId] !== undefined) return;
  try {
    const bytes = await api.sizeLimit(accountId);
    sizeLimits.value = { ...sizeLimits.value, [accountId]: bytes };
  } catch {
    /* no warning without a limit */
  }
}

export function attachedBytes(c: Composer): number {
  return c.doc.attachments.reduce((n, a) => n + (c.sizes[a.id] ?? 0), 0);
}

export function nearSizeLimit(c: Composer): boolean {
  const limit = sizeLimits.value[c.accountId];
  return limit !== undefined && attachedBytes(c) > limit * SIZE_WARN_SHARE;
}

// Autosave: 1 s after typing stops, and at least every 5 s while it goes on.
function schedule(key: number): void {
  const tm = timers.get(key);
  if (!tm) return;
  if (tm.idle) clearTimeout(tm.idle);
  tm.idle = setTimeout(() => void saveNow(key), SAVE_IDLE_MS);
  if (!tm.max) tm.max = setTimeout(() => void saveNow(key), SAVE_MAX_MS);
}

export function edit(key: number, changes: Partial<DraftDoc>, extra: Partial<Composer> = {}): void {
  const c = find(key);
  if (!c || c.save === 'loading' || c.save === 'gone') return;
  patch(key, { ...extra, doc: { ...c.doc, ...changes }, save: 'unsaved' });
  schedule(key);
}

export function setAccount(key: number, accountId: string): void {
  const acc = accounts.value.find((a) => a.id === accountId);
  if (!acc) return;
  lastAccountId.value = accountId;
  edit(key, { fromAddr: acc.address, fromName: fromNameFor(acc) }, { accountId });
  void loadSizeLimit(accountId);
}

function clearTimers(key: number): void {
  const tm = timers.get(key);
  if (!tm) return;
  if (tm.idle) clearTimeout(tm.idle);
  if (tm.max) clearTimeout(tm.max);
  tm.idle = null;
  tm.max = null;
}

// Saves the composer's current text; a save asked for while one runs follows it.
export async function saveNow(key: number): Promise<boolean> {
  const tm = timers.get(key);
  if (!tm) return false;
  clearTimers(key);
  if (tm.inFlight) {
    tm.again = true;
    await tm.inFlight;
    return find(key)?.save === 'saved';
  }
  const c = find(key);
  if (!c || c.save === 'saved' || c.save === 'loading' || c.save === 'gone') return c?.save === 'saved';
  if (!c.accountId) {
    patch(key, { save: 'failed', error: t('compose.noAccount') });
    return false;
  }
  patch(key, { save: 'saving' });
  const sent = c.doc;
  let ok = false;
  tm.inFlight = (async () => {
    try {
      const { draftId } = await api.saveDraft({
        draftId: c.draftId ?? undefined, accountId: c.accountId, threadId: c.threadId ?? undefined, doc: sent,
      });
      const now = find(key);
      if (now) patch(key, { draftId, save: now.doc === sent ? 'saved' : 'unsaved', error: null, errorRaw: null });
      ok = true;
    } catch (e) {
      const h = humanize(e, COMPOSE_ERRORS);
      if (find(key)) patch(key, { save: 'failed', error: h.text, errorRaw: h.raw });
    }
  })();
  await tm.inFlight;
  tm.inFlight = null;
  if (tm.again || find(key)?.save === 'unsaved') {
    tm.again = false;
    if (ok && find(key)?.save === 'unsaved') return saveNow(key);
  }
  return ok;
}

// Closing keeps the draft: unsaved text is saved first; an empty new composer leaves nothing.
export async function closeComposer(key: number): Promise<void> {
  const c = find(key);
  if (!c) return;
  if (!(c.draftId === null && isEmptyDoc(c.doc)) && c.save !== 'gone') await saveNow(key);
  drop(key);
  listsVersion.value++;
}

function drop(key: number): void {
  clearTimers(key);
  timers.delete(key);
  composers.value = composers.value.filter((c) => c.key !== key);
}

export async function discard(key: number): Promise<void> {
  const c = find(key);
  if (!c) return;
  clearTimers(key);
  const tm = timers.get(key);
  if (tm?.inFlight) await tm.inFlight;
  const draftId = find(key)?.draftId ?? c.draftId;
  try {
    if (draftId) await api.discardDraft(draftId);
  } catch (e) {
    const h = humanize(e, COMPOSE_ERRORS);
    patch(key, { error: h.text, errorRaw: h.raw });
    return;
  }
  // The deleted draft was the staged files' only user.
  for (const a of c.doc.attachments) void api.unstage(a.id).catch(() => undefined);
  drop(key);
  listsVersion.value++;
}

// Before a page reload (bundle apply): every open composer's text reaches the core.
export async function flushAll(): Promise<void> {
  await Promise.all(composers.value.filter((c) => !(c.draftId === null && isEmptyDoc(c.doc))).map((c) => saveNow(c.key)));
}

export async function send(key: number): Promise<boolean> {
  const c = find(key);
  if (!c) return false;
  const recipients = [...c.doc.to, ...c.doc.cc, ...c.doc.bcc];
  if (recipients.length === 0) {
    patch(key, { error: t('compose.err.noRecipients'), errorRaw: null });
    return false;
  }
  if (!(await saveNow(key)) && find(key)?.save !== 'saved') return false;
  const draftId = find(key)?.draftId;
  if (!draftId) return false;
  try {
    const q = await api.queueSend({ draftId, undoSeconds: readerPrefs.value.undoSendSeconds });
    sending.set(q.draftId, c.doc.subject);
    lastAccountId.value = c.accountId;
    drop(key);
    listsVersion.value++;
    const secs = Math.max(1, Math.round((q.sendAtMs - Date.now()) / 1000));
    showToast({
      kind: 'info', text: t('compose.sending', { n: secs }), untilMs: q.sendAtMs,
      action: { label: t('common.undo'), run: () => void undoSend(q.outboxId) },
    });
    return true;
  } catch (e) {
    const h = humanize(e, COMPOSE_ERRORS);
    patch(key, { error: h.text, errorRaw: h.raw });
    return false;
  }
}

export async function undoSend(outboxId: string): Promise<void> {
  try {
    const { draftId } = await api.undoSend(outboxId);
    listsVersion.value++;
    if (draftId === null) {
      showToast({ kind: 'info', text: t('compose.tooLate') });
      return;
    }
    sending.delete(draftId);
    await openDraft(draftId);
  } catch (e) {
    const h = humanize(e, COMPOSE_ERRORS);
    showToast({ kind: 'error', text: h.text, detail: h.raw });
  }
}

// draft_changed: a queued draft that comes back with lastError failed to send.
export async function draftChanged(draftId: string): Promise<void> {
  listsVersion.value++;
  void refreshCopyRefusal(draftId);
  const subject = sending.get(draftId);
  if (subject === undefined) return;
  let rec: DraftRecord | null;
  try {
    rec = await api.getDraft(draftId);
  } catch {
    return;
  }
  if (!rec) {
    // The outbox row settled and took its draft with it: the message went out.
    sending.delete(draftId);
    showToast({ kind: 'info', text: t('compose.sent', { subject: subject || t('compose.noSubject') }) });
    return;
  }
  if (!rec.queued && rec.doc.lastError) {
    sending.delete(draftId);
    showToast({
      kind: 'error', text: t('compose.sendFailed', { subject: rec.doc.subject || t('compose.noSubject'), reason: sendFailureText(rec.doc.lastError) }),
      detail: rec.doc.lastError, action: { label: t('compose.openDraft'), run: () => void openDraft(draftId) },
    });
  }
}

// An open composer's draft says whether its server copy is refused; only that is read back, so
// nothing typed meanwhile is undone.
async function refreshCopyRefusal(draftId: string): Promise<void> {
  if (!composers.value.some((c) => c.draftId === draftId)) return;
  let rec: DraftRecord | null;
  try {
    rec = await api.getDraft(draftId);
  } catch {
    return;
  }
  if (!rec) return;
  composers.value = composers.value.map((c) => (c.draftId === draftId ? { ...c, copyRefused: rec.copyRefused ?? null } : c));
}

export async function listDrafts(): Promise<DraftRecord[]> {
  return api.listDrafts();
}

export async function listOutbox(): Promise<OutboxItem[]> {
  return api.listOutbox();
}

export function resetComposeForTest(): void {
  for (const key of [...timers.keys()]) clearTimers(key);
  timers.clear();
  sending.clear();
  composers.value = [];
  sizeLimits.value = {};
  lastAccountId.value = null;
}
