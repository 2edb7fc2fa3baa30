// The workspace's notes tree and the open note's document, read-only.
import { signal } from '@preact/signals';
import { notes as api } from '../ipc/notes';
import { IpcError } from '../ipc/errors';
import type { NoteMeta } from '../ipc/types';
import { currentWorkspace } from './workspace';
import { decodeDoc, docBlocks, type Block } from '../lib/notes/doc';
import { showToast } from './toasts';
import { t } from '../i18n';

export const noteList = signal<NoteMeta[]>([]);
export const notesLoading = signal(true);
export const notesError = signal<IpcError | null>(null);
export const doc = signal<{ noteId: string; blocks: Block[] | null; error: IpcError | null; loading: boolean } | null>(null);
let workspace = '';

// Notes an earlier build of the page kept in the webview's own storage, handed to the core once.
export const LEGACY_KEY = 'tevra:legacy-notes';

export async function importLegacyNotes(): Promise<void> {
  let raw: string | null = null;
  try {
    raw = localStorage.getItem(LEGACY_KEY);
  } catch {
    return;
  }
  if (!raw) return;
  let list: unknown;
  try {
    list = JSON.parse(raw);
  } catch {
    return;
  }
  if (!Array.isArray(list)) return;
  try {
    const a = await api.importLegacy(list);
    localStorage.removeItem(LEGACY_KEY);
    if (a.imported) showToast({ kind: 'info', text: t('notes.imported', { n: a.notesCount }) });
  } catch {
    // Kept for the next visit: nothing was written.
  }
}

export async function loadNotes(): Promise<void> {
  notesLoading.value = true;
  try {
    workspace = await currentWorkspace();
    await importLegacyNotes();
    noteList.value = await api.list(workspace);
    notesError.value = null;
  } catch (e) {
    notesError.value = IpcError.from(e);
  } finally {
    notesLoading.value = false;
  }
}

export async function openNote(noteId: string): Promise<void> {
  doc.value = { noteId, blocks: null, error: null, loading: true };
  try {
    const state = await api.docState(workspace || (await currentWorkspace()), noteId);
    if (doc.value?.noteId !== noteId) return;
    let blocks: Block[];
    try {
      blocks = docBlocks(decodeDoc(state));
    } catch (e) {
      throw IpcError.from(`notes doc: ${e instanceof Error ? e.message : String(e)}`);
    }
    doc.value = { noteId, blocks, error: null, loading: false };
  } catch (e) {
    if (doc.value?.noteId === noteId) doc.value = { noteId, blocks: null, error: IpcError.from(e), loading: false };
  }
}

export function resetNotesForTest(): void {
  noteList.value = [];
  notesLoading.value = true;
  notesError.value = null;
  doc.value = null;
  workspace = '';
}
