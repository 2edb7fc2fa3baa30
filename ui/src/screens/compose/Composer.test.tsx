import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { waitFor, fireEvent } from '@testing-library/preact';
import { openPage, key, type Page } from '../../test/harness';
import { addComposeCommands, type ComposeTables } from '../../test/composeFake';
import { createFakeCore, type FakeCore } from '../../test/fakeCore';
import { ACCOUNTS } from '../../test/fixtures';
import { accounts } from '../../stores/accounts';
import { composers, edit, openComposer, resetComposeForTest, SAVE_IDLE_MS, SAVE_MAX_MS } from '../../stores/compose';
import { stageBytes, stageFiles } from '../../stores/attachments';
import { flushEventsForTest } from '../../stores/mailEvents';
import { readerPrefs, DEFAULT_READER } from '../../stores/settings';
import { pressTab } from '../../test/tabKey';

let page: Page | null = null;
beforeEach(() => {
  resetComposeForTest();
  readerPrefs.value = DEFAULT_READER;
});
afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
  page?.stop();
  page = null;
});

function composer(container: Element): HTMLElement {
  const el = container.ownerDocument.querySelector<HTMLElement>('[data-composer]');
  if (!el) throw new Error('no composer');
  return el;
}

function field(container: Element, label: string): HTMLInputElement {
  const c = composer(container);
  const lab = [...c.querySelectorAll('label')].find((l) => l.textContent === label);
  return c.querySelector<HTMLInputElement>(`#${lab!.getAttribute('for')}`)!;
}

function body(container: Element): HTMLTextAreaElement {
  return composer(container).querySelector('textarea')!;
}

describe('autosave', () => {
  let core: FakeCore;
  let saves: () => number;
  beforeEach(() => {
    vi.useFakeTimers();
    core = createFakeCore();
    addComposeCommands(core);
    accounts.value = ACCOUNTS;
    saves = () => core.callsOf('mail_save_draft').length;
  });

  it('saves one second after typing stops, not before', async () => {
    const k = openComposer();
    edit(k, { subject: 'Plans' });
    await vi.advanceTimersByTimeAsync(SAVE_IDLE_MS - 1);
    expect(saves()).toBe(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(saves()).toBe(1);
    expect(composers.value[0].save).toBe('saved');
    // Nothing new typed: no further save.
    await vi.advanceTimersByTimeAsync(10 * SAVE_MAX_MS);
    expect(saves()).toBe(1);
  });

  it('saves at most five seconds apart while typing goes on, and again when it stops', async () => {
    const k = openComposer();
    let text = '';
    for (let t = 0; t < 6000; t += 400) {
      text += 'a';
      edit(k, { text });
      await vi.advanceTimersByTimeAsync(400);
      if (t + 400 < SAVE_MAX_MS) expect(saves()).toBe(0);
    }
    expect(saves()).toBe(1);
    await vi.advanceTimersByTimeAsync(SAVE_IDLE_MS);
    expect(saves()).toBe(2);
    // The second save updates the draft the first one made.
    const [first, second] = core.callsOf('mail_save_draft') as { input: { draftId?: string; doc: { text: string } } }[];
    expect(first.input.draftId).toBeUndefined();
    expect(second.input.draftId).toBe('draft-1');
    expect(second.input.doc.text).toBe(text);
  });
});

describe('composer', () => {
  let tables: ComposeTables;
  async function open(): Promise<Page> {
    page = await openPage();
    tables = addComposeCommands(page.core);
    return page;
  }

  it('suggests recipients by keyboard, sends, and Undo gives the draft back', async () => {
    const { core, container } = await open();
    key('c');
    await waitFor(() => composer(container));
    const to = field(container, 'To');
    fireEvent.input(to, { target: { value: 'gr' } });
    await waitFor(() => expect(container.ownerDocument.querySelectorAll('.suggestions [role="option"]').length).toBe(3));
    expect(core.callsOf('mail_correspondents')).toEqual([{ input: { prefix: 'gr', limit: 8 } }]);
    fireEvent.keyDown(to, { key: 'ArrowDown' });
    expect(to.getAttribute('aria-activedescendant')).toMatch(/-1$/);
    fireEvent.keyDown(to, { key: 'Enter' });
    await waitFor(() => expect(composer(container).querySelector('.chip.recipient')?.textContent).toContain('Greta Garbo <greta@film.example>'));
    fireEvent.input(field(container, 'Subject'), { target: { value: 'Film night' } });
    fireEvent.input(body(container), { target: { value: 'Friday?' } });

    fireEvent.keyDown(body(container), { key: 'Enter', ctrlKey: true });
    await waitFor(() => expect(core.callsOf('mail_queue_send')).toEqual([{ input: { draftId: 'draft-1', undoSeconds: 10 } }]));
    const saved = core.callsOf('mail_save_draft').slice(-1)[0] as { input: { doc: { to: string[]; subject: string; text: string } } };
    expect(saved.input.doc).toMatchObject({ to: ['Greta Garbo <greta@film.example>'], subject: 'Film night', text: 'Friday?' });
    await waitFor(() => expect(container.ownerDocument.querySelector('[data-composer]')).toBeNull());
    const toast = [...container.ownerDocument.querySelectorAll('.toast')].find((t) => t.textContent?.includes('Sending in 10 s'))!;
    expect(toast).toBeTruthy();

    fireEvent.click([...toast.querySelectorAll('button')].find((b) => b.textContent === 'Undo')!);
    await waitFor(() => expect(core.callsOf('mail_undo_send')).toEqual([{ outboxId: 'out-2' }]));
    await waitFor(() => expect(field(container, 'Subject').value).toBe('Film night'));
    expect(tables.outbox.size).toBe(0);
    expect(core.callsOf('mail_get_draft')).toContainEqual({ draftId: 'draft-1' });
  });

  // Shift+Tab also as WebKitGTK under X sends it.
  it.each([[false, 'named'], [true, 'named'], [true, 'x11']] as const)('Tab takes the highlighted suggestion (Shift %s, %s)', async (shift, form) => {
    const { container } = await open();
    key('c');
    await waitFor(() => composer(container));
    const to = field(container, 'To');
    to.focus();
    fireEvent.input(to, { target: { value: 'gr' } });
    await waitFor(() => expect(container.ownerDocument.querySelectorAll('.suggestions [role="option"]').length).toBe(3));
    pressTab(shift, form);
    await waitFor(() => expect(composer(container).querySelector('.chip.recipient')?.textContent).toContain('Grace Hopper <grace@navy.example>'));
    expect(document.activeElement).toBe(to);
  });

  it('takes To as it opens, and leaves the focus where the user moved it in the first moment', async () => {
    const { container, core } = await open();
    // The next frame, and the core's answer for the account's size limit, come a moment after the
    // composer shows: whatever waits for either comes after the user's first keys.
    core.handle('mail_size_limit', () => new Promise((r) => setTimeout(() => r(tables.sizeLimit), 150)));
    // The page's own effects of its start are done.
    await new Promise((r) => setTimeout(r, 300));
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    vi.stubGlobal('requestAnimationFrame', () => 0);
    vi.stubGlobal('cancelAnimationFrame', () => undefined);
    key('c');
    await vi.advanceTimersByTimeAsync(0);
    expect(document.activeElement).toBe(field(container, 'To'));
    // The user moves to Subject at once and types.
    const subject = field(container, 'Subject');
    subject.focus();
    fireEvent.input(subject, { target: { value: 'Quick subject' } });
    await vi.advanceTimersByTimeAsync(500);
    expect(document.activeElement).toBe(subject);
    expect(subject.value).toBe('Quick subject');
    expect(field(container, 'To').value).toBe('');
  });

  it('says it is too late when the send was already claimed', async () => {
    const { core, container } = await open();
    core.handle('mail_undo_send', () => ({ draftId: null }));
    const k = openComposer({ doc: { to: ['a@x.org'], subject: 'Late' } });
    edit(k, { text: 'x' });
    await waitFor(() => composer(container));
    fireEvent.keyDown(body(container), { key: 'Enter', ctrlKey: true });
    const undo = await waitFor(() => {
      const b = [...container.ownerDocument.querySelectorAll('.toast button')].find((x) => x.textContent === 'Undo');
      expect(b).toBeTruthy();
      return b!;
    });
    fireEvent.click(undo);
    await waitFor(() => expect(container.ownerDocument.body.textContent).toContain("Too late, it's being sent."));
    expect(container.ownerDocument.querySelector('[data-composer]')).toBeNull();
  });

  it('refuses to send without recipients and shows the core\'s refusal texts', async () => {
    const { core, container } = await open();
    openComposer({ doc: { subject: 'Nobody' } });
    await waitFor(() => composer(container));
    fireEvent.keyDown(body(container), { key: 'Enter', ctrlKey: true });
    await waitFor(() => expect(composer(container).querySelector('[role="alert"]')?.textContent).toBe('Add at least one recipient.'));
    expect(core.callsOf('mail_queue_send')).toEqual([]);

    core.failures.set('mail_queue_send', 'mail store: too_large:26214400');
    edit(composers.value[0].key, { to: ['a@x.org'] });
    fireEvent.keyDown(body(container), { key: 'Enter', ctrlKey: true });
    await waitFor(() => expect(composer(container).querySelector('[role="alert"]')?.textContent).toBe('The message is larger than this account allows (25 MB).'));
  });

  it('refuses files over 50 MB before sending bytes and warns near the account limit', async () => {
    const { core, container } = await open();
    tables.sizeLimit = 1000;
    const k = openComposer();
    const read = vi.fn(async () => new ArrayBuffer(0));
    expect(await stageBytes(k, 'disk.iso', '', read, 52_428_801)).toBe(false);
    expect(read).not.toHaveBeenCalled();
    expect(core.callsOf('mail_stage_attachment_bytes')).toEqual([]);
    await waitFor(() => expect(composer(container).querySelector('[role="alert"]')?.textContent).toContain('Files can be up to 50 MB.'));

    await stageFiles(k, [new File([new Uint8Array(600)], 'notes.txt', { type: 'text/plain' })]);
    await waitFor(() => expect(composer(container).querySelector('.attachment')?.textContent).toContain('notes.txt'));
    expect(composer(container).querySelector('.warning')).toBeNull();
    await stageFiles(k, [new File([new Uint8Array(200)], 'chart', { type: '' })]);
    await waitFor(() => expect(composer(container).querySelector('.warning')?.textContent).toContain('this account sends messages up to'));
    expect(composers.value[0].doc.attachments.map((a) => a.contentType)).toEqual(['text/plain', 'application/octet-stream']);
  });

  it('asks before discarding only a draft with content', async () => {
    const { core, container } = await open();
    key('c');
    await waitFor(() => composer(container));
    fireEvent.keyDown(body(container), { key: 'D', ctrlKey: true, shiftKey: true });
    await waitFor(() => expect(container.ownerDocument.querySelector('[data-composer]')).toBeNull());
    expect(container.ownerDocument.querySelector('[role="dialog"]')).toBeNull();

    const k = openComposer({ doc: { subject: 'Keep?' } });
    edit(k, { text: 'words' });
    await waitFor(() => expect(core.callsOf('mail_save_draft').length).toBe(1));
    fireEvent.keyDown(body(container), { key: 'D', ctrlKey: true, shiftKey: true });
    const dialog = await waitFor(() => container.ownerDocument.querySelector('[role="dialog"]')!);
    expect(core.callsOf('mail_discard_draft')).toEqual([]);
    fireEvent.click([...dialog.querySelectorAll('button')].find((b) => b.textContent === 'Discard')!);
    await waitFor(() => expect(core.callsOf('mail_discard_draft')).toEqual([{ draftId: 'draft-1' }]));
    expect(tables.drafts.size).toBe(0);
  });

  it('a sent message is confirmed once its outbox row settles, not when it is queued', async () => {
    const { core, container } = await open();
    const k = openComposer({ doc: { to: ['a@x.org'], subject: 'Quarterly' } });
    edit(k, { text: 'numbers' });
    await waitFor(() => composer(container));
    fireEvent.keyDown(body(container), { key: 'Enter', ctrlKey: true });
    await waitFor(() => expect(core.callsOf('mail_queue_send').length).toBe(1));
    const sentToast = () => [...container.ownerDocument.querySelectorAll('.toast')].find((x) => x.textContent?.includes('Sent "Quarterly"'));
    expect(sentToast()).toBeUndefined();
    // The outbox sender sent it: the row and its draft are gone.
    tables.outbox.clear();
    tables.drafts.delete('draft-1');
    core.emit({ kind: 'draft_changed', draftId: 'draft-1', serverUid: null });
    flushEventsForTest();
    await waitFor(() => expect(sentToast()).toBeTruthy());
  });

  it('a sent draft given back with an error shows a toast that opens it', async () => {
    const { core, container } = await open();
    const k = openComposer({ doc: { to: ['a@x.org'], subject: 'Quarterly' } });
    edit(k, { text: 'numbers' });
    await waitFor(() => composer(container));
    fireEvent.keyDown(body(container), { key: 'Enter', ctrlKey: true });
    await waitFor(() => expect(core.callsOf('mail_queue_send').length).toBe(1));
    // The outbox sender gave the draft back.
    tables.outbox.clear();
    const d = tables.drafts.get('draft-1')!;
    tables.drafts.set(d.id, { ...d, doc: { ...d.doc, lastError: 'permanent error (550): mailbox unavailable' } });
    core.emit({ kind: 'draft_changed', draftId: 'draft-1', serverUid: null });
    flushEventsForTest();
    const toast = await waitFor(() => {
      const el = [...container.ownerDocument.querySelectorAll('.toast')].find((x) => x.textContent?.includes('Couldn\'t send "Quarterly"'));
      expect(el).toBeTruthy();
      return el!;
    });
    expect(toast.textContent).toContain('The server refused the message: mailbox unavailable');
    fireEvent.click([...toast.querySelectorAll('button')].find((b) => b.textContent === 'Open draft')!);
    await waitFor(() => expect(field(container, 'Subject').value).toBe('Quarterly'));
  });
});
