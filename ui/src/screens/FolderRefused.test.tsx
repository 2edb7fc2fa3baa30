import { afterEach, describe, expect, it } from 'vitest';
import { fireEvent, waitFor } from '@testing-library/preact';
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
  core.handle('mail_list_threads', async ({ input }) => {
    const all = await core.defaultAnswer('mail_list_threads', { input: { ...input, view: { kind: 'unified', role: 'inbox' } } });
    return { rows: all.rows.slice(0, n), next: null };
  });
}

describe('a folder the server refuses to open', () => {
  // [case, the folder's fault, what the pane says happened (null: only that it can't be opened)]
  const cases: [string, string, string | null][] = [
    ['a refused SELECT', 'SELECT refused: [UNAVAILABLE] Refused by the proxy', 'The server refused it, saying “Refused by the proxy”.'],
    ['a refusal without words', 'EXAMINE refused: no response: ', 'The server refused it.'],
    ['a connection closed on its SELECT', 'SELECT broke the connection: connection lost',
      'The server closed the connection when Tevra asked for it.'],
    ['a connection the server closed with its reason',
      'SELECT broke the connection: the server said: [SERVERBUG] Internal error occurred. Refer to server log',
      'The server closed the connection when Tevra asked for it, saying “Internal error occurred. Refer to server log”.'],
    ['a command the server called broken', 'SELECT broke the connection: bad response: Invalid mailbox name',
      "The server rejected Tevra's request for it as broken."],
    ['an answer out of step', 'UID SEARCH broke the connection: parse: expected a number at 12',
      "Tevra couldn't read the server's answer for it."],
    ['no answer in time', 'STATUS: the server did not answer in time', "The server didn't answer when Tevra asked for it."],
    ['an answer without what was asked', 'UID SEARCH: no SEARCH answer', "The server's answer for it was incomplete."],
    ['an answer that could not be read', 'STATUS: STATUS could not be read: expected a list',
      "Tevra couldn't read the server's answer for it."],
    ["a name that can't be sent", 'SELECT: line break or NUL in a string argument', "Its name can't be sent to the server."],
    ['a fault of a form not known', 'the folder went odd', null],
  ];
  it.each(cases)('%s: the pane says what happened in words, the core\'s text under Details, and never "no conversations"', async (_name, fault, said) => {
    page = await openPage({ setup: (core) => { archiveFault(core, fault); archiveRows(core, 0); } });
    navigate('/mail/m', { mailbox: ARCHIVE });
    await waitFor(() => expect(banner()).not.toBeNull());
    const text = () => banner()!.textContent!;
    expect(text()).toContain("This folder can't be opened now.");
    if (said) expect(text()).toContain(said);
    expect(text()).toContain('Tevra tries again by itself.');
    // Nothing the server did not say is put in its mouth, nor a generic word instead of the folder's.
    expect(text()).not.toContain('The server said');
    expect(text()).not.toContain('Something went wrong');
    expect(text()).not.toContain(fault);
    const details = [...banner()!.querySelectorAll('button')].find((b) => b.textContent === 'Details')!;
    fireEvent.click(details);
    await waitFor(() => expect(banner()!.querySelector('.detail')?.textContent).toBe(fault));
    // The sidebar's mark on the folder says the same.
    const mark = [...document.querySelectorAll('.account[aria-label="ada@work.example"] .nav-item')]
      .find((a) => a.querySelector('.nav-label')?.textContent === 'Archive')
      ?.querySelector('.folder-error');
    expect(mark?.getAttribute('aria-label')).toBe(said ? `This folder is not syncing. ${said}` : 'This folder is not syncing.');
    await waitFor(() => expect(empty()).toBe('Nothing of this folder is stored on this computer yet.'));
    expect(document.querySelector('.list-pane .empty-mark')).toBeNull();
  });

  it('shows what is stored of it under the words', async () => {
    page = await openPage({ setup: (core) => { archiveFault(core, 'SELECT refused: [UNAVAILABLE] Try later'); archiveRows(core, 2); } });
    navigate('/mail/m', { mailbox: ARCHIVE });
    await waitFor(() => expect(banner()?.textContent).toContain('The server refused it, saying “Try later”.'));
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
    await waitFor(() => expect(banner()?.textContent).toContain('“Try later”'));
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

describe('a folder one step of whose sync waits out its own fault', () => {
  // [case, the folder's entry, what waits, what happened in words]
  const cases: [string, string, string, string][] = [
    ['its flag fetch refused', 'flag fetch: UID FETCH refused: [SERVERBUG] Flags can\'t be read now',
      'Changes made elsewhere to these messages (read, flagged) are not fetched now; new mail still arrives.',
      'The server refused it, saying “Flags can\'t be read now”.'],
    ['its flag fetch unanswered', 'flag fetch: UID FETCH: the server did not answer in time',
      'Changes made elsewhere to these messages (read, flagged) are not fetched now; new mail still arrives.',
      "The server didn't answer when Tevra asked for it."],
    ['its search cut', 'message listing: UID SEARCH broke the connection: connection lost',
      'Messages removed from this folder elsewhere may still show here; new mail still arrives.',
      'The server closed the connection when Tevra asked for it.'],
  ];
  it.each(cases)('%s: the pane says what waits, never that the folder can\'t be opened', async (_name, fault, waits, said) => {
    page = await openPage({ setup: (core) => { archiveFault(core, fault); archiveRows(core, 0); } });
    navigate('/mail/m', { mailbox: ARCHIVE });
    await waitFor(() => expect(banner()).not.toBeNull());
    const text = banner()!.textContent!;
    expect(text).toContain(waits);
    expect(text).toContain(said);
    expect(text).not.toContain("can't be opened");
    const mark = [...document.querySelectorAll('.account[aria-label="ada@work.example"] .nav-item')]
      .find((a) => a.querySelector('.nav-label')?.textContent === 'Archive')
      ?.querySelector('.folder-error');
    expect(mark?.getAttribute('aria-label')).toBe(`Some changes to this folder are not syncing. ${said}`);
    // The folder is synced: an empty one is empty, not unfetched.
    await waitFor(() => expect(empty()).toBe('✓No conversations here.'));
  });
});
