// Open composers outlive a reload of the page (its web process crashed and the window loaded it
// again): each one's draft and its text, saved or not, are kept in session storage as they change,
// and opened again once the user's mail is back, the one the user was writing in taking the focus
// back at its field and caret. Session storage lives as long as the window, so a restart of the
// program opens none; drafts are in Drafts then.
import { effect } from '@preact/signals';
import { composers, openComposer, edit, isEmptyDoc, type Composer } from './compose';
import { compose as api } from '../ipc/compose';
import { session } from './session';
import { focusOnOpen, followComposerFocus, isComposerField, resetComposerFocusForTest, writingAt, type FieldPlace } from './composerFocus';
import type { DraftDoc } from '../ipc/types';

export const OPEN_COMPOSERS_KEY = 'tevra:open-composers';

interface KeptComposer {
  draftId: string | null;
  accountId: string;
  threadId: string | null;
  // The text as it was; null while the stored draft was still loading (it is read again).
  doc: DraftDoc | null;
  unsaved: boolean;
  sizes: Record<string, number>;
  notAttached: string[];
  // Where the user was writing in it, when the focus was in it.
  focus?: FieldPlace;
}

interface Kept {
  user: string;
  composers: KeptComposer[];
}

function keptOf(c: Composer, focus: FieldPlace | undefined): KeptComposer | null {
  if (c.save === 'gone') return null;
  if (c.draftId === null && isEmptyDoc(c.doc)) return null;
  const loading = c.save === 'loading';
  return {
    draftId: c.draftId, accountId: c.accountId, threadId: c.threadId, doc: loading ? null : c.doc,
    unsaved: !loading && c.save !== 'saved', sizes: c.sizes, notAttached: c.notAttached, ...(focus ? { focus } : {}),
  };
}

// A kept place as written by this page or an older one: anything unreadable reads as no field, which
// puts the focus in the body.
function placeRead(v: unknown): FieldPlace {
  const p = (v ?? {}) as Partial<Record<keyof FieldPlace, unknown>>;
  const at = (n: unknown) => (typeof n === 'number' && Number.isInteger(n) && n >= 0 ? n : null);
  return { field: isComposerField(p.field) ? p.field : null, start: at(p.start), end: at(p.end) };
}

function readKept(): Kept | null {
  try {
    const raw = sessionStorage.getItem(OPEN_COMPOSERS_KEY);
    const v = raw ? (JSON.parse(raw) as Kept) : null;
    return v && typeof v.user === 'string' && Array.isArray(v.composers) ? v : null;
  } catch {
    return null;
  }
}

function write(value: Kept | null): void {
  try {
    if (value && value.composers.length > 0) sessionStorage.setItem(OPEN_COMPOSERS_KEY, JSON.stringify(value));
    else sessionStorage.removeItem(OPEN_COMPOSERS_KEY);
  } catch {
    /* storage full or off: the drafts are still saved by autosave */
  }
}

// The composer the user was writing in takes the focus back as it is drawn; until then the place
// stays kept, so a second crash meanwhile loses it no more than the first.
function refocus(key: number, k: KeptComposer): void {
  if (k.focus === undefined) return;
  const at = { key, place: placeRead(k.focus) };
  writingAt.value = at;
  focusOnOpen.value = at;
}

async function reopen(k: KeptComposer): Promise<void> {
  const base = { accountId: k.accountId, threadId: k.threadId, sizes: k.sizes, notAttached: k.notAttached };
  if (k.draftId) {
    const rec = await api.getDraft(k.draftId).catch(() => undefined);
    // Sent, being sent or discarded meanwhile: nothing to reopen.
    if (rec === null || rec?.queued) return;
    if (rec === undefined && !k.doc) return;
    // Saved text is read back from the core, which may have changed it since (a failed send's words).
    const doc = (k.unsaved || !rec ? k.doc : rec.doc) ?? rec!.doc;
    const key = openComposer({
      ...base, draftId: k.draftId, accountId: rec?.accountId ?? k.accountId, threadId: rec?.threadId ?? k.threadId,
      doc, save: 'saved',
    });
    refocus(key, k);
    // Typed after the last save: saved again now.
    if (k.unsaved || rec === undefined) edit(key, {});
    return;
  }
  if (!k.doc) return;
  const key = openComposer({ ...base, doc: k.doc });
  refocus(key, k);
  edit(key, {});
}

let started = false;
let keeping: (() => void) | null = null;
let following: (() => void) | null = null;

// Opens the composers kept for this user, then keeps the open ones from now on. Once per page.
export async function resumeComposers(): Promise<void> {
  if (started) return;
  started = true;
  const kept = readKept();
  const user = session.value?.user.id;
  // Another user's, or left by a sign-out: not this user's to see.
  if (kept && user && kept.user === user) {
    for (const k of kept.composers) await reopen(k);
  }
  // From here on what is open is what a reload opens again, and where the user writes in it; signed
  // out, nothing is.
  following = followComposerFocus();
  keeping = effect(() => {
    const who = session.value?.user.id;
    const at = writingAt.value;
    const list = composers.value.map((c) => keptOf(c, at?.key === c.key ? at.place : undefined)).filter((k): k is KeptComposer => k !== null);
    write(who ? { user: who, composers: list } : null);
  });
}

// keepStorage: what a reload keeps (the next page start finds the kept composers).
export function resetOpenComposersForTest(keepStorage = false): void {
  keeping?.();
  keeping = null;
  following?.();
  following = null;
  resetComposerFocusForTest();
  started = false;
  if (!keepStorage) sessionStorage.removeItem(OPEN_COMPOSERS_KEY);
}
