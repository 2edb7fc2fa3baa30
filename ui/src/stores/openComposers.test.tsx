import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { fireEvent, waitFor } from '@testing-library/preact';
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

// Where the focus is now, as the field's name in its composer and the caret; the element otherwise.
function focusNow(): { field: string; start: number | null; end: number | null } | string {
  const el = document.activeElement as HTMLInputElement | null;
  const field = el?.closest('[data-composer]') ? /^compose-\d+-(\w+)$/.exec(el.id)?.[1] : undefined;
  if (!el || !field) return el ? el.tagName.toLowerCase() + (el.id ? `#${el.id}` : '') : 'none';
  const text = el.tagName === 'TEXTAREA' || el.type === 'text';
  return { field, start: text ? el.selectionStart : null, end: text ? el.selectionEnd : null };
}

// The user puts the focus somewhere and then, in a text field, the caret with the arrow keys.
async function placeIn(css: string, start?: number, end?: number): Promise<void> {
  const el = document.querySelector<HTMLInputElement>(css)!;
  el.focus();
  await new Promise((r) => setTimeout(r, 5));
  if (start !== undefined) el.setSelectionRange(start, end ?? start);
  el.dispatchEvent(new KeyboardEvent('keyup', { key: 'ArrowLeft', bubbles: true }));
  await new Promise((r) => setTimeout(r, 5));
}

describe('the focus of a composer across a reload of the page', () => {
  const doc = { subject: 'Plans for Monday', to: ['grace@navy.example'], cc: [] as string[], text: 'First line\nSecond line' };
  // [case, where the user was, where the focus is once the composer is back (null: not in it)]
  it.each<[string, () => Promise<void>, ReturnType<typeof focusNow> | null]>([
    ['the caret inside the subject', () => placeIn('[data-composer] input[id$="-subject"]', 5), { field: 'subject', start: 5, end: 5 }],
    ['words selected in the body', () => placeIn('[data-composer] textarea', 6, 17), { field: 'body', start: 6, end: 17 }],
    ['the To field', () => placeIn('[data-composer] input[id$="-to"]'), { field: 'to', start: 0, end: 0 }],
    ['the Cc field, opened empty', async () => {
      fireEvent.click(document.querySelector('[data-composer] .cc-toggle')!);
      await placeIn('[data-composer] input[id$="-cc"]');
    }, { field: 'cc', start: 0, end: 0 }],
    // Not a field: the words come next.
    ['a button of the composer', () => placeIn('[data-composer] .composer-foot .button.primary'),
      { field: 'body', start: expect.any(Number), end: expect.any(Number) }],
    ['the caret inside the subject, then the list', async () => {
      await placeIn('[data-composer] input[id$="-subject"]', 5);
      await placeIn('#thread-list');
    }, null],
  ])('%s: the focus comes back there', async (_name, place, back) => {
    await start();
    const k = openComposer({ accountId: 'acc-work' });
    await waitFor(() => expect(document.querySelector('[data-composer] textarea')).not.toBeNull());
    // Typed in: nothing of it was there when the composer opened.
    edit(k, doc);
    await place();
    await reloadPage();
    await waitFor(() => expect(composers.value).toHaveLength(1));
    await waitFor(() => expect(document.querySelector('[data-composer] textarea')).not.toBeNull());
    await new Promise((r) => setTimeout(r, 20));
    if (back === null) {
      expect(document.activeElement?.closest('[data-composer]')).toBeNull();
      return;
    }
    expect(focusNow()).toEqual(back);
    // Where it came back is kept in its turn, for the next reload.
    await reloadPage();
    await waitFor(() => expect(composers.value).toHaveLength(1));
    await waitFor(() => expect(focusNow()).toEqual(back));
  });

  it('a reply whose quote was not edited keeps its caret, not the line above the quote', async () => {
    await start();
    const k = openComposer({ accountId: 'acc-work', threadId: 't3', doc: { to: ['grace@navy.example'], subject: 'Re: Plans', text: '\n\n> Their words' } });
    await waitFor(() => expect(document.querySelector('[data-composer] textarea')).not.toBeNull());
    await saveNow(k);
    await placeIn('[data-composer] textarea', 4);
    await reloadPage();
    await waitFor(() => expect(composers.value).toHaveLength(1));
    await waitFor(() => expect(focusNow()).toEqual({ field: 'body', start: 4, end: 4 }));
    await new Promise((r) => setTimeout(r, 20));
    expect(focusNow()).toEqual({ field: 'body', start: 4, end: 4 });
  });
});

