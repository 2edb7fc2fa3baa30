// Open composers outlive a reload of the page (its web process crashed and the window loaded it
// again): each one's draft and its text, saved or not, are kept in session storage as they change,
// and opened again once the user's mail is back. Session storage lives as long as the window, so a
// restart of the program opens none; drafts are in Drafts then.
import { effect } from '@preact/signals';
import { composers, openComposer, edit, isEmptyDoc, type Composer } from './compose';
import { compose as api } from '../ipc/compose';
import { session } from './session';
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
}

interface Kept {
  user: string;
  composers: KeptComposer[];
}

function keptOf(c: Composer): KeptComposer | null {
  if (c.save === 'gone') return null;
  if (c.draftId === null && isEmptyDoc(c.doc)) return null;
  const loading = c.save === 'loading';
  return {
    draftId: c.draftId, accountId: c.accountId, threadId: c.threadId, doc: loading ? null : c.doc,
    unsaved: !loading && c.save !== 'saved', sizes: c.sizes, notAttached: c.notAttached,
  };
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
    // Typed after the last save: saved again now.
    if (k.unsaved || rec === undefined) edit(key, {});
    return;
  }
  if (!k.doc) return;
  edit(openComposer({ ...base, doc: k.doc }), {});
}

let started = false;
let keeping: (() => void) | null = null;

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
  // From here on what is open is what a reload opens again; signed out, nothing is.
  keeping = effect(() => {
    const who = session.value?.user.id;
    const list = composers.value.map(keptOf).filter((k): k is KeptComposer => k !== null);
    write(who ? { user: who, composers: list } : null);
  });
}

// keepStorage: what a reload keeps (the next page start finds the kept composers).
export function resetOpenComposersForTest(keepStorage = false): void {
  keeping?.();
  keeping = null;
  started = false;
  if (!keepStorage) sessionStorage.removeItem(OPEN_COMPOSERS_KEY);
}
