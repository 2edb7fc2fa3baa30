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
    ['a refusal in words that end their own sentence',
      'SELECT refused: [UNAVAILABLE] Archive is moving. See https://help.example/move for more information.',
      'The server refused it, saying “Archive is moving. See https://help.example/move for more information.”'],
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
    // The server's own closing stop ends the sentence: never one more after the quote.
    expect(text()).not.toMatch(/[.!?]”\./);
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

  // Its older mail can't be fetched while it can't be opened; another folder of the account still
  // offers the account's.
  it('offers no Load older mail, which its account\'s other folders do', async () => {
    page = await openPage({ setup: (core) => { archiveFault(core, 'SELECT refused: [UNAVAILABLE] Try later'); archiveRows(core, 0); } });
    navigate('/mail/m', { mailbox: ARCHIVE });
    await waitFor(() => expect(empty()).toBe('Nothing of this folder is stored on this computer yet.'));
    expect(document.getElementById('load-older')).toBeNull();
    navigate('/mail/m', { mailbox: 'acc-work|Projects' });
    await waitFor(() => expect(document.getElementById('load-older')).not.toBeNull());
    expect(banner()).toBeNull();
  });

  it('a folder that works shows no words', async () => {
    page = await openPage({ setup: (core) => archiveRows(core, 0) });
    navigate('/mail/m', { mailbox: ARCHIVE });
    await waitFor(() => expect(empty()).toBe('✓No conversations here.'));
    expect(banner()).toBeNull();
  });
});

describe('Try now on a folder the server refuses to open', () => {
  const REFUSED = 'SELECT refused: [UNAVAILABLE] Try later';
  const said = () => banner()?.querySelector('.folder-try')?.textContent ?? null;
  const tryNow = () => fireEvent.click(banner()!.querySelector('#folder-try-now')!);
  // The core's Archive from now on: its fault and whether a try the user asked for waits to run.
  function archive(core: FakeCore, fault: string | null, tryPending: boolean): void {
    core.handle('mail_list_mailboxes', ({ accountId }) =>
      mailboxesFor(accountId).map((b) => (b.id === ARCHIVE ? { ...b, lastError: fault, tryPending } : b)));
  }
  async function heldArchive(): Promise<FakeCore> {
    page = await openPage({ setup: (core) => { archive(core, REFUSED, false); archiveRows(core, 2); } });
    navigate('/mail/m', { mailbox: ARCHIVE });
    await waitFor(() => expect(said()).toBe('Tevra tries again by itself.'));
    return page.core;
  }
  // Each read of the folders from now on waits until the test answers it (reads[i]()) with the
  // Archive as held() last said.
  function heldReads(core: FakeCore) {
    const reads: (() => void)[] = [];
    const held = (fault: string | null, tryPending: boolean) => core.handle('mail_list_mailboxes', ({ accountId }) =>
      new Promise((resolve) => {
        reads.push(() => resolve(mailboxesFor(accountId).map((b) => (b.id === ARCHIVE ? { ...b, lastError: fault, tryPending } : b))));
      }));
    return { reads, held };
  }
  const idle = (core: FakeCore) => {
    core.emit({ kind: 'sync_status', accountId: 'acc-work', state: 'idle', progress: null });
    flushEventsForTest();
  };

  it('asks the core to try the folder, and the words go once it works', async () => {
    const core = await heldArchive();
    const asks = core.callsOf('mail_open_folder').length;
    archive(core, REFUSED, true);
    tryNow();
    await waitFor(() => expect(said()).toBe('Trying it now…'));
    expect(core.callsOf('mail_open_folder').slice(asks)).toEqual([{ mailboxId: ARCHIVE }]);
    expect(banner()!.querySelector('#folder-try-now')!.getAttribute('aria-disabled')).toBe('true');
    // The try has run and the folder opens: the core tells the page, which reads the folders again.
    archive(core, null, false);
    idle(core);
    await waitFor(() => expect(banner()).toBeNull());
    await waitFor(() => expect(document.querySelectorAll('[role="option"]').length).toBe(2));
  });

  it('says the folder still can\'t be opened once the try has run, and can be asked again', async () => {
    const core = await heldArchive();
    archive(core, REFUSED, true);
    tryNow();
    await waitFor(() => expect(said()).toBe('Trying it now…'));
    // Refused again with the same words.
    archive(core, REFUSED, false);
    idle(core);
    await waitFor(() => expect(said()).toBe("Tried now: it still can't be opened. Tevra tries again by itself."));
    expect(banner()!.textContent).toContain('The server refused it, saying “Try later”.');
    expect(banner()!.querySelector('#folder-try-now')!.getAttribute('aria-disabled')).toBe('false');
    archive(core, REFUSED, true);
    tryNow();
    await waitFor(() => expect(said()).toBe('Trying it now…'));
  });

  it('takes no read begun before the core had the ask for the answer', async () => {
    const core = await heldArchive();
    // Each read of the folders waits until the test answers it with the folder as it was then.
    const { reads, held } = heldReads(core);
    // A pass ended just before Try now: its read, begun before the ask, answers after the core took it.
    held(REFUSED, false);
    idle(core);
    await waitFor(() => expect(reads.length).toBe(1));
    held(REFUSED, true);
    tryNow();
    await waitFor(() => expect(reads.length).toBe(2));
    reads[0]();
    await new Promise((r) => setTimeout(r, 20));
    expect(said()).toBe('Trying it now…');
    reads[1]();
    await new Promise((r) => setTimeout(r, 20));
    expect(said()).toBe('Trying it now…');
    // The try has run.
    archive(core, REFUSED, false);
    idle(core);
    await waitFor(() => expect(said()).toBe("Tried now: it still can't be opened. Tevra tries again by itself."));
  });

  it('keeps the newest read: an older answer coming last does not bring the words back', async () => {
    const core = await heldArchive();
    const { reads, held } = heldReads(core);
    held(REFUSED, false);
    idle(core);
    await waitFor(() => expect(reads.length).toBe(1));
    held(null, false);
    tryNow();
    await waitFor(() => expect(reads.length).toBe(2));
    reads[1]();
    await waitFor(() => expect(banner()).toBeNull());
    reads[0]();
    await new Promise((r) => setTimeout(r, 20));
    expect(banner()).toBeNull();
  });

  it('says why when the core can\'t take the ask', async () => {
    const core = await heldArchive();
    core.handle('mail_open_folder', () => { throw 'account_not_running'; });
    tryNow();
    await waitFor(() => expect(said()).toBe("Couldn't try it now. This account isn't connected right now."));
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
