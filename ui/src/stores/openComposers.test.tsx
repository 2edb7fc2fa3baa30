import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { waitFor } from '@testing-library/preact';
import { openPage, type Page } from '../test/harness';
import { addComposeCommands, type ComposeTables } from '../test/composeFake';
import type { FakeCore } from '../test/fakeCore';
import { composers, edit, openComposer, resetComposeForTest, saveNow } from './compose';
import { resetOpenComposersForTest } from './openComposers';
import type { DraftRecord } from '../ipc/types';

let page: Page | null = null;
beforeEach(() => resetComposeForTest());
afterEach(() => {
  page?.stop();
  page = null;
  resetOpenComposersForTest();
  resetComposeForTest();
});

let tables: ComposeTables;
async function start(opts: { reload?: boolean; drafts?: DraftRecord[]; change?: (core: FakeCore, t: ComposeTables) => void } = {}) {
  page = await openPage({
    reload: opts.reload,
    setup: (core) => {
      tables = addComposeCommands(core);
      for (const d of opts.drafts ?? []) tables.drafts.set(d.id, d);
      opts.change?.(core, tables);
    },
  });
  return page.core;
}

// The web process dies: the page and everything in its memory go; the core and its drafts stay.
async function reloadPage(change?: (core: FakeCore, t: ComposeTables) => void) {
  const drafts = [...tables.drafts.values()];
  page?.stop();
  resetOpenComposersForTest(true);
  resetComposeForTest();
  return start({ reload: true, drafts, change });
}

describe('open composers across a reload of the page', () => {
  it('a composer comes back on its draft with the text typed after the last save, and saves it', async () => {
    await start();
    const k = openComposer({ accountId: 'acc-work', threadId: 't3' });
    edit(k, { subject: 'Plans', to: ['grace@navy.example'] });
    await saveNow(k);
    const draftId = composers.value[0].draftId!;
    // Typed within the second before the crash: never saved.
    edit(k, { text: 'The last words' });
    const core = await reloadPage();
    await waitFor(() => expect(composers.value).toHaveLength(1));
    const c = composers.value[0];
    expect([c.draftId, c.accountId, c.threadId, c.doc.subject, c.doc.text]).toEqual([draftId, 'acc-work', 't3', 'Plans', 'The last words']);
    await waitFor(() => expect(tables.drafts.get(draftId)?.doc.text).toBe('The last words'));
    expect(tables.drafts.size).toBe(1);
    expect(core.callsOf('mail_save_draft').every((a) => (a.input as { draftId?: string }).draftId === draftId)).toBe(true);
  });

  it('a new composer never saved comes back with its text and becomes one draft', async () => {
    await start();
    edit(openComposer({ accountId: 'acc-home' }), { subject: 'Quick note' });
    await reloadPage();
    await waitFor(() => expect(tables.drafts.size).toBe(1));
    expect(composers.value.map((c) => [c.doc.subject, c.accountId, c.save])).toEqual([['Quick note', 'acc-home', 'saved']]);
  });

  it.each([
    ['its draft was sent meanwhile', (_c: FakeCore, t: ComposeTables) => t.drafts.clear()],
    ['its draft is being sent', (c: FakeCore) => c.handle('mail_get_draft', ({ draftId }) => ({ ...tables.drafts.get(draftId)!, queued: true }))],
  ])('a composer does not come back when %s', async (_name, change) => {
    await start();
    const k = openComposer({ accountId: 'acc-work' });
    edit(k, { subject: 'Gone' });
    await saveNow(k);
    await reloadPage(change);
    // The page is up and asked about the draft, and opened nothing.
    await waitFor(() => expect(page!.core.callsOf('mail_get_draft')).toHaveLength(1));
    await new Promise((r) => setTimeout(r, 20));
    expect(composers.value).toEqual([]);
  });

  it('another user signed in after the reload does not see the composer', async () => {
    await start();
    edit(openComposer({ accountId: 'acc-work' }), { subject: 'Private' });
    // Kept while another user was signed in.
    const raw = JSON.parse(sessionStorage.getItem('tevra:open-composers')!);
    raw.user = 'local-other';
    sessionStorage.setItem('tevra:open-composers', JSON.stringify(raw));
    await reloadPage();
    await new Promise((r) => setTimeout(r, 20));
    expect(composers.value).toEqual([]);
    expect(tables.drafts.size).toBe(0);
  });

  it('a composer closed, sent or discarded before the reload stays closed', async () => {
    await start();
    const k = openComposer({ accountId: 'acc-work' });
    edit(k, { subject: 'Closed' });
    const { closeComposer } = await import('./compose');
    await closeComposer(k);
    expect(sessionStorage.getItem('tevra:open-composers')).toBeNull();
    await reloadPage();
    await new Promise((r) => setTimeout(r, 20));
    expect(composers.value).toEqual([]);
  });
});
