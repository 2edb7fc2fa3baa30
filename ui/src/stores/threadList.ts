// The thread list of the current view: loaded pages, keyset cursor, focus and selection, and
// the optimistic overlay (rows hidden or patched by an action until the core's re-read arrives).
import { signal, computed, batch } from '@preact/signals';
import { mail } from '../ipc/mail';
import { IpcError } from '../ipc/errors';
import type { ListCursor, TabIn, ThreadRow, ViewIn } from '../ipc/types';
import { isInboxView, viewKey } from '../lib/views';
import { findMailbox } from './accounts';
import { oneAtATime } from '../lib/oneAtATime';

export const PAGE_SIZE = 100;

export type ListStatus = 'idle' | 'loading' | 'ready' | 'error';

export const view = signal<ViewIn | null>(null);
export const tab = signal<TabIn | undefined>(undefined);
export const searchMode = signal(false);
export const rows = signal<ThreadRow[]>([]);
export const next = signal<ListCursor | null>(null);
export const status = signal<ListStatus>('idle');
export const listError = signal<unknown>(null);
export const loadingMore = signal(false);
export const focusId = signal<string | null>(null);
export const selected = signal<ReadonlySet<string>>(new Set());
export const nowMs = signal(Date.now());

interface Overlay {
  hidden: boolean;
  patch?: Partial<ThreadRow>;
  // The core has answered the action, so the next re-read shows its effect.
  answered: boolean;
}
export const overlay = signal<ReadonlyMap<string, Overlay>>(new Map());

// Bumped when the view (or a search) replaces the list: answers read for the one before are dropped.
let generation = 0;
// Re-reads applied so far: a page loaded across one no longer follows the rows the re-read set.
let rereadsApplied = 0;

// Timing marks read by the benchmarks (answer → first rows on screen).
export function mark(name: string): void {
  if (typeof performance !== 'undefined' && typeof performance.mark === 'function') performance.mark(name);
}

export const shownRows = computed<ThreadRow[]>(() => {
  const v = view.value;
  const inbox = !searchMode.value && v !== null && isInboxView(v, v.kind === 'mailbox' ? findMailbox(v.mailboxId)?.role : undefined);
  const now = nowMs.value;
  const ov = overlay.value;
  const out: ThreadRow[] = [];
  for (const r of rows.value) {
    const o = ov.get(r.threadId);
    if (o?.hidden) continue;
    const row = o?.patch ? { ...r, ...o.patch } : r;
    if (inbox && (row.muted || (row.snoozedUntilMs !== null && row.snoozedUntilMs > now))) continue;
    out.push(row);
  }
  return out;
});

export const focusIndex = computed(() => {
  const id = focusId.value;
  if (id === null) return -1;
  return shownRows.value.findIndex((r) => r.threadId === id);
});

export function currentViewKey(): string | null {
  return view.value ? viewKey(view.value) : null;
}

function setRows(list: ThreadRow[], cursor: ListCursor | null): void {
  batch(() => {
    rows.value = list;
    next.value = cursor;
    status.value = 'ready';
    listError.value = null;
    if (focusId.value !== null && !list.some((r) => r.threadId === focusId.value)) {
      // The focused row left: keep the position, so focus lands on the row that took its place.
      focusId.value = null;
    }
  });
}

export async function openView(v: ViewIn, t?: TabIn): Promise<void> {
  const gen = ++generation;
  batch(() => {
    view.value = v;
    tab.value = t;
    searchMode.value = false;
    rows.value = [];
    next.value = null;
    status.value = 'loading';
    listError.value = null;
    focusId.value = null;
    selected.value = new Set();
  });
  // The outbox view lists the outbox's own rows (OutboxPanel), not conversations: nothing here for
  // the keys to act on.
  if (v.kind === 'outbox') {
    setRows([], null);
    return;
  }
  try {
    const page = await mail.listThreads({ view: v, tab: t, limit: PAGE_SIZE });
    if (gen !== generation) return;
    mark('tevra:list-answer');
    setRows(page.rows, page.next);
  } catch (e) {
    if (gen !== generation) return;
    status.value = 'error';
    listError.value = IpcError.from(e);
  }
}

export async function loadMore(): Promise<void> {
  const v = view.value;
  const cursor = next.value;
  if (!v || !cursor || loadingMore.value || searchMode.value) return;
  const gen = generation;
  const rereads = rereadsApplied;
  let overtaken = false;
  loadingMore.value = true;
  try {
    const page = await mail.listThreads({ view: v, tab: tab.value, after: cursor, limit: PAGE_SIZE });
    if (gen !== generation) return;
    // A re-read set the rows meanwhile, ending where its own read ended: this page may not follow
    // them. The next page is asked for again from the re-read's cursor, once this load has ended.
    if (rereads !== rereadsApplied) overtaken = true;
    else {
      const seen = new Set(rows.value.map((r) => r.threadId));
      rows.value = [...rows.value, ...page.rows.filter((r) => !seen.has(r.threadId))];
      next.value = page.next;
    }
  } catch (e) {
    if (gen !== generation) return;
    listError.value = IpcError.from(e);
  } finally {
    loadingMore.value = false;
  }
  if (overtaken) await loadMore();
}

// Re-reads the pages loaded so far (at least as many rows as the list holds when the read ends,
// scroll kept); old rows stay on failure. Changes may come faster than a long list is read: one
// read at a time, with one more after it.
export const reread = oneAtATime(() => readLoadedPages());

async function readLoadedPages(): Promise<void> {
  const v = view.value;
  if (!v || searchMode.value || v.kind === 'outbox') return;
  const gen = generation;
  const answered = [...overlay.value].filter(([, o]) => o.answered).map(([id]) => id);
  try {
    let list: ThreadRow[] = [];
    let cursor: ListCursor | null = null;
    do {
      const page = await mail.listThreads({ view: v, tab: tab.value, after: cursor ?? undefined, limit: PAGE_SIZE });
      if (gen !== generation) return;
      list = list.concat(page.rows);
      cursor = page.next;
      // Pages loaded meanwhile count too.
    } while (cursor && list.length < Math.max(PAGE_SIZE, rows.value.length));
    batch(() => {
      rereadsApplied++;
      setRows(list, cursor);
      clearOverlay(answered);
    });
  } catch (e) {
    if (gen !== generation) return;
    listError.value = IpcError.from(e);
  }
}

export function showSearchResults(list: ThreadRow[]): void {
  ++generation;
  batch(() => {
    searchMode.value = true;
    rows.value = list;
    next.value = null;
    status.value = 'ready';
    listError.value = null;
  });
}

export function hideRows(ids: string[]): void {
  const m = new Map(overlay.value);
  for (const id of ids) m.set(id, { ...(m.get(id) ?? { answered: false }), hidden: true, answered: false });
  overlay.value = m;
}

export function patchRows(ids: string[], patch: Partial<ThreadRow>): void {
  const m = new Map(overlay.value);
  for (const id of ids) {
    const o = m.get(id);
    m.set(id, { hidden: o?.hidden ?? false, patch: { ...o?.patch, ...patch }, answered: false });
  }
  overlay.value = m;
}

export function markAnswered(ids: string[]): void {
  const m = new Map(overlay.value);
  for (const id of ids) {
    const o = m.get(id);
    if (o) m.set(id, { ...o, answered: true });
  }
  overlay.value = m;
}

export function clearOverlay(ids: string[]): void {
  if (ids.length === 0) return;
  const m = new Map(overlay.value);
  for (const id of ids) m.delete(id);
  overlay.value = m;
}

export function moveFocus(delta: number): void {
  const list = shownRows.value;
  if (list.length === 0) return;
  const i = focusIndex.value;
  const nextIndex = i < 0 ? (delta > 0 ? 0 : list.length - 1) : Math.min(list.length - 1, Math.max(0, i + delta));
  focusId.value = list[nextIndex].threadId;
}

export function focusAt(index: number): void {
  const list = shownRows.value;
  if (list.length === 0) {
    focusId.value = null;
    return;
  }
  focusId.value = list[Math.min(list.length - 1, Math.max(0, index))].threadId;
}

export function toggleSelect(id: string): void {
  const s = new Set(selected.value);
  if (s.has(id)) s.delete(id);
  else s.add(id);
  selected.value = s;
}

// Shift+click: every shown row from the focused one (the anchor) to this one joins the selection.
export function selectRange(toId: string): void {
  const list = shownRows.value;
  const to = list.findIndex((r) => r.threadId === toId);
  if (to < 0) return;
  const from = focusIndex.value < 0 ? to : focusIndex.value;
  const s = new Set(selected.value);
  for (let i = Math.min(from, to); i <= Math.max(from, to); i++) s.add(list[i].threadId);
  selected.value = s;
}

export function selectWhere(pred: (r: ThreadRow) => boolean): void {
  selected.value = new Set(shownRows.value.filter(pred).map((r) => r.threadId));
}

// The rows an action applies to: the selection, else the focused row.
export function targetIds(): string[] {
  if (selected.value.size > 0) return [...selected.value];
  return focusId.value ? [focusId.value] : [];
}

export function rowById(id: string): ThreadRow | undefined {
  return rows.value.find((r) => r.threadId === id);
}

export function resetList(): void {
  ++generation;
  batch(() => {
    view.value = null;
    rows.value = [];
    next.value = null;
    status.value = 'idle';
    overlay.value = new Map();
    selected.value = new Set();
    focusId.value = null;
    searchMode.value = false;
  });
}
