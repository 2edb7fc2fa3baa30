import { afterEach, describe, expect, it } from 'vitest';
import { waitFor, fireEvent } from '@testing-library/preact';
import * as Y from 'yjs';
import { openPage, type Page } from '../../test/harness';
// Loaded up front so the page's own lazy import finds it ready.
import './NotesPage';
import { navigate } from '../../stores/router';
import { resetNotesForTest, LEGACY_KEY } from '../../stores/notes';
import { toasts } from '../../stores/toasts';
import { session } from '../../stores/session';
import type { NoteMeta } from '../../ipc/types';

let page: Page | null = null;
afterEach(() => {
  page?.stop();
  resetNotesForTest();
  localStorage.removeItem(LEGACY_KEY);
});

const WS = 'local-test';
const meta = (id: string, title: string, extra: Partial<NoteMeta> = {}): NoteMeta => ({
  id, workspaceId: WS, ownerId: WS, parentId: null, title, icon: null, kind: 'page', tags: [], isPinned: false, position: id,
  isArchived: false, createdAt: '', updatedAt: '', deletedAt: null, ...extra,
});

function snapshot(text: string): string {
  const d = new Y.Doc();
  const p = new Y.XmlElement('paragraph');
  const tx = new Y.XmlText();
  tx.insert(0, text);
  p.insert(0, [tx]);
  d.getXmlFragment('prosemirror').insert(0, [p]);
  return btoa(String.fromCharCode(...Y.encodeStateAsUpdate(d)));
}

async function openNotes(list: NoteMeta[] | string, profile: 'local' | 'cloud' = 'local'): Promise<Page> {
  const p = await openPage();
  page = p;
  if (profile === 'cloud') session.value = { ...session.value!, accessToken: 'cloud-token' };
  p.core.handle('notes_list', ({ workspaceId }) => {
    if (typeof list === 'string') throw list;
    return list.filter((n) => n.workspaceId === workspaceId);
  });
  p.core.handle('notes_get_doc_state', ({ noteId }) =>
    noteId === 'n1' ? { snapshotB64: snapshot('Remember the milk.'), lastCompactedUpdateId: 0, updates: [] } : { snapshotB64: '', lastCompactedUpdateId: 0, updates: [] },
  );
  navigate('/notes');
  return p;
}

describe('notes page', () => {
  it('reads a note\'s document from the tree and shows an empty one as empty', async () => {
    const p = await openNotes([meta('n1', 'Groceries'), meta('n2', 'Blank')]);
    const link = await waitFor(() => {
      const a = p.container.querySelector<HTMLElement>('[data-note-id="n1"]');
      expect(a).not.toBeNull();
      return a!;
    });
    expect(p.container.querySelector('.notes-doc-pane')?.textContent).toBe('Choose a note to read it.');
    fireEvent.click(link);
    await waitFor(() => expect(p.container.querySelector('.note-doc')?.textContent).toContain('Remember the milk.'));
    expect(p.core.callsOf('notes_get_doc_state')).toEqual([{ workspaceId: WS, noteId: 'n1' }]);
    fireEvent.click(p.container.querySelector('[data-note-id="n2"]')!);
    await waitFor(() => expect(p.container.querySelector('.note-doc')?.textContent).toContain('This note is empty.'));
  });

  it.each([
    ['Forbidden', 'cloud', "You don't have access to this workspace's notes on this computer."],
    ['missing field `title` at line 1 column 40', 'local', "Notes data on this computer can't be read."],
    ['Not authenticated', 'local', 'Sign in to use this.'],
  ])('a listing failing with "%s" (%s profile) reads "%s"', async (raw, profile, text) => {
    const p = await openNotes(raw, profile as 'local' | 'cloud');
    await waitFor(() => expect(p.container.querySelector('.notes-tree [role="alert"]')?.textContent).toContain(text));
    // No note can be chosen, so the document side doesn't ask for one.
    expect(p.container.querySelector('.notes-doc-pane')?.textContent).toBe('');
  });

  it('a local profile, refused for want of a shared workspace, gets a calm note and no Retry', async () => {
    const p = await openNotes('Forbidden');
    await waitFor(() => expect(p.container.querySelector('.notes-local')?.textContent).toContain('Notes come from a shared Tevra workspace'));
    expect(p.container.querySelector('.notes-tree [role="alert"]')).toBeNull();
    expect([...p.container.querySelectorAll('.notes-tree button')].map((b) => b.textContent)).not.toContain('Retry');
    expect(p.container.querySelector('.notes-doc-pane')?.textContent).toBe('');
  });

  it('says so when the workspace has no notes', async () => {
    const p = await openNotes([meta('x', 'Deleted', { deletedAt: '2026-01-01T00:00:00Z' })]);
    await waitFor(() => expect(p.container.textContent).toContain('No notes in this workspace yet.'));
  });

  it('hands notes an earlier build kept to the core once, then forgets them', async () => {
    localStorage.setItem(LEGACY_KEY, JSON.stringify([meta('old1', 'Old')]));
    const p = await openPage();
    page = p;
    p.core.handle('notes_list', () => []);
    p.core.handle('migration_import_legacy', ({ payload }) => ({ alreadyMigrated: false, imported: true, notesCount: payload.notes.length, checksums: {} }) as never);
    navigate('/notes');
    await waitFor(() => expect(toasts.value.map((x) => x.text)).toContain('Imported 1 note'));
    expect(p.core.callsOf('migration_import_legacy')).toEqual([{ payload: { notes: [meta('old1', 'Old')] } }]);
    expect(localStorage.getItem(LEGACY_KEY)).toBeNull();
  });
});
