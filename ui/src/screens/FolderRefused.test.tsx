import { afterEach, describe, expect, it } from 'vitest';
import { waitFor } from '@testing-library/preact';
import { openPage, type Page } from '../test/harness';
import { mailboxesFor } from '../test/fixtures';
import { navigate } from '../stores/router';
import { flushEventsForTest } from '../stores/mailEvents';
import type { FakeCore } from '../test/fakeCore';

let page: Page | null = null;
afterEach(() => {
  page?.stop();
  page = null;
});

const ARCHIVE = 'acc-work|Archive';
const banner = () => document.querySelector<HTMLElement>('#folder-refused');
const empty = () => document.querySelector<HTMLElement>('.list-pane .empty')?.textContent ?? null;

// The core's folders from now on, the work account's Archive with `fault` (null: it works).
function archiveFault(core: FakeCore, fault: string | null): void {
  core.handle('mail_list_mailboxes', ({ accountId }) =>
    mailboxesFor(accountId).map((b) => (b.id === ARCHIVE ? { ...b, lastError: fault } : b)));
}

// The core's Archive list: `n` of the fake core's conversations.
function archiveRows(core: FakeCore, n: number): void {
  core.handle('mail_list_threads', ({ input }) => {
    const all = core.defaultAnswer('mail_list_threads', { input: { ...input, view: { kind: 'unified', role: 'inbox' } } }) as
      Awaited<ReturnType<typeof core.defaultAnswer<'mail_list_threads'>>>;
    return { rows: all.rows.slice(0, n), next: null };
  });
}

describe('a folder the server refuses to open', () => {
  // [case, the folder's fault, the server's words the pane shows]
  const cases: [string, string, string][] = [
    ['a refused SELECT', 'SELECT refused: [UNAVAILABLE] Refused by the proxy', '[UNAVAILABLE] Refused by the proxy'],
    ['an answer without what was asked', 'UID SEARCH: no SEARCH answer', 'UID SEARCH: no SEARCH answer'],
  ];
  it.each(cases)('%s: the pane says so in the server\'s words, and never "no conversations"', async (_name, fault, words) => {
    page = await openPage({ setup: (core) => { archiveFault(core, fault); archiveRows(core, 0); } });
    navigate('/mail/m', { mailbox: ARCHIVE });
    await waitFor(() => expect(banner()).not.toBeNull());
    expect(banner()!.textContent).toContain("This folder can't be opened now.");
    expect(banner()!.textContent).toContain(`The server said: ${words}`);
    await waitFor(() => expect(empty()).toBe('Nothing of this folder is stored on this computer yet.'));
    expect(document.querySelector('.list-pane .empty-mark')).toBeNull();
  });

  it('shows what is stored of it under the words', async () => {
    page = await openPage({ setup: (core) => { archiveFault(core, 'SELECT refused: [UNAVAILABLE] Try later'); archiveRows(core, 2); } });
    navigate('/mail/m', { mailbox: ARCHIVE });
    await waitFor(() => expect(banner()?.textContent).toContain('The server said: [UNAVAILABLE] Try later'));
    await waitFor(() => expect(document.querySelectorAll('[role="option"]').length).toBe(2));
    expect(empty()).toBeNull();
  });

  it('the words come when the open is refused, and go when the folder works again', async () => {
    page = await openPage({ setup: (core) => archiveRows(core, 0) });
    navigate('/mail/m', { mailbox: ARCHIVE });
    await waitFor(() => expect(empty()).toBe('✓No conversations here.'));
    expect(banner()).toBeNull();
    // The open tried the folder at once and the server refused it: the folders are read again.
    archiveFault(page.core, 'SELECT refused: [UNAVAILABLE] Try later');
    page.core.emit({ kind: 'sync_status', accountId: 'acc-work', state: 'idle', progress: null });
    flushEventsForTest();
    await waitFor(() => expect(banner()?.textContent).toContain('[UNAVAILABLE] Try later'));
    archiveFault(page.core, null);
    page.core.emit({ kind: 'sync_status', accountId: 'acc-work', state: 'idle', progress: null });
    flushEventsForTest();
    await waitFor(() => expect(banner()).toBeNull());
    expect(empty()).toBe('✓No conversations here.');
  });

  it('a folder that works shows no words', async () => {
    page = await openPage({ setup: (core) => archiveRows(core, 0) });
    navigate('/mail/m', { mailbox: ARCHIVE });
    await waitFor(() => expect(empty()).toBe('✓No conversations here.'));
    expect(banner()).toBeNull();
  });
});
