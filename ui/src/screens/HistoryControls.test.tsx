import { afterEach, describe, expect, it } from 'vitest';
import { fireEvent, waitFor } from '@testing-library/preact';
import { openPage, type Page } from '../test/harness';
import { ACCOUNTS, mailboxesFor } from '../test/fixtures';
import { flushEventsForTest } from '../stores/mailEvents';
import { loadAccounts } from '../stores/accounts';
import type { AccountView } from '../ipc/types';

let page: Page | null = null;
afterEach(() => {
  page?.stop();
  page = null;
});

const stop = () => document.getElementById('stop-backfill') as HTMLButtonElement | null;
const loadOlder = () => document.getElementById('load-older');
const whenBack = () => document.getElementById('older-when-back')?.textContent ?? null;

function status(p: Page, accountId: string, state: string, progress: number | null = null): void {
  p.core.emit({ kind: 'sync_status', accountId, state, progress });
  flushEventsForTest();
}

// The core's accounts, as mail_list_accounts answers them from now on.
function held(p: Page, which: Record<string, boolean>): void {
  p.core.handle('mail_list_accounts', (): AccountView[] => ACCOUNTS.map((a) => ({ ...a, historyHeld: which[a.id] ?? a.historyHeld })));
}

describe('stopping a backfill', () => {
  it('the progress line offers Stop, which cancels the backfill of the account fetching', async () => {
    page = await openPage();
    expect(stop()).toBeNull();
    status(page, 'acc-work', 'backfilling', 0.3);
    await waitFor(() => expect(stop()).not.toBeNull());
    expect(document.getElementById('list-sync')?.textContent).toBe('Ada Work: Fetching older mail · 30 %');
    fireEvent.click(stop()!);
    await waitFor(() => expect(page!.core.callsOf('mail_cancel_backfill')).toEqual([{ accountId: 'acc-work' }]));
    expect(stop()!.disabled).toBe(true);
    expect(stop()!.textContent).toBe('Stopping…');
    // The core stops between batches and reports the account idle: the line says it stopped.
    status(page, 'acc-work', 'idle');
    await waitFor(() => expect(document.getElementById('list-sync')?.textContent).toBe('Ada Work: Stopped fetching older mail.'));
    expect(stop()).toBeNull();
    page.core.calls.length = 0;
    fireEvent.click(document.getElementById('resume-backfill')!);
    await waitFor(() => expect(page!.core.callsOf('mail_backfill')).toEqual([{ accountId: 'acc-work' }]));
    await waitFor(() => expect(document.getElementById('list-sync')).toBeNull());
    status(page, 'acc-work', 'backfilling', 0.4);
    await waitFor(() => expect(stop()?.textContent).toBe('Stop'));
  });

  it.each<[string, string[], boolean, string | null]>([
    ['stopped by the core', ['idle'], false, 'Ada Work: Stopped fetching older mail.'],
    ['ended by going offline', ['offline', 'idle'], false, null],
    ['finished as Stop was pressed', ['idle'], true, null],
  ])('after Stop, a fetch %s is said as such', async (_name, states, heldAfter, line) => {
    page = await openPage();
    status(page, 'acc-work', 'backfilling', 0.3);
    await waitFor(() => expect(stop()).not.toBeNull());
    fireEvent.click(stop()!);
    await waitFor(() => expect(stop()!.disabled).toBe(true));
    held(page, { 'acc-work': heldAfter });
    for (const state of states) status(page, 'acc-work', state);
    await waitFor(() => expect(page!.core.callsOf('mail_list_accounts').length).toBeGreaterThan(1));
    await waitFor(() => expect(document.getElementById('list-sync')?.textContent ?? null).toBe(line));
  });

  it('a Stop the core refuses says why and can be pressed again', async () => {
    page = await openPage();
    page.core.failures.set('mail_cancel_backfill', 'account_not_running');
    status(page, 'acc-work', 'backfilling', 0.3);
    await waitFor(() => expect(stop()).not.toBeNull());
    fireEvent.click(stop()!);
    await waitFor(() => expect(document.querySelector('.toast-error')?.textContent)
      .toContain("Couldn't stop fetching older mail. This account isn't connected right now."));
    expect(stop()!.disabled).toBe(false);
    expect(stop()!.textContent).toBe('Stop');
  });

  it('a first sync has no Stop: only a backfill of older mail can be stopped', async () => {
    page = await openPage();
    status(page, 'acc-work', 'first_sync');
    await waitFor(() => expect(document.getElementById('list-sync')?.textContent).toContain('Downloading mail…'));
    expect(stop()).toBeNull();
  });
});

// Sync now, Retry or a new depth restart the account's task in the middle of a fetch: the new task
// syncs first, telling the account syncing, then idle, both with the figure the fetch had, and
// then takes the fetch up again. Its end comes as idle without a figure.
describe('a fetch taken up by a restarted task', () => {
  const line = () => document.getElementById('list-sync')?.textContent ?? null;

  it('keeps the line, its figure and Stop through the new task\'s pass, and offers no older mail meanwhile', async () => {
    page = await openPage();
    held(page, { 'acc-home': true });
    await loadAccounts();
    status(page, 'acc-work', 'backfilling', 0.45);
    await waitFor(() => expect(line()).toBe('Ada Work: Fetching older mail · 45 %'));
    const seen: (string | null)[] = [];
    for (const [state, progress] of [['syncing', 0.45], ['idle', 0.45], ['backfilling', 0.5]] as const) {
      status(page, 'acc-work', state, progress);
      await new Promise((r) => setTimeout(r, 20));
      seen.push(line());
      expect(stop()?.textContent).toBe('Stop');
      expect(loadOlder()).toBeNull();
      expect(document.querySelector('[data-account-sync="acc-work"]')?.textContent).toBe(line()!.replace('Ada Work: ', ''));
      // The account's bar stays too, but while it syncs, which its spinner says.
      if (state !== 'syncing') expect(document.querySelector('.acct-progress')).not.toBeNull();
    }
    expect(seen).toEqual(['Ada Work: Fetching older mail · 45 %', 'Ada Work: Fetching older mail · 45 %', 'Ada Work: Fetching older mail · 50 %']);
    status(page, 'acc-work', 'idle');
    await waitFor(() => expect(line()).toBeNull());
    await waitFor(() => expect(loadOlder()).not.toBeNull());
  });

  it('a Stop pressed meanwhile is done only once the core says idle without a figure', async () => {
    page = await openPage();
    status(page, 'acc-work', 'backfilling', 0.3);
    await waitFor(() => expect(stop()).not.toBeNull());
    fireEvent.click(stop()!);
    await waitFor(() => expect(stop()!.disabled).toBe(true));
    // News in the middle of the fetch, before the core saw the Stop: not its end.
    status(page, 'acc-work', 'idle', 0.3);
    await new Promise((r) => setTimeout(r, 20));
    expect(line()).toBe('Ada Work: Fetching older mail · 30 %');
    expect(stop()?.textContent).toBe('Stopping…');
    status(page, 'acc-work', 'idle');
    await waitFor(() => expect(line()).toBe('Ada Work: Stopped fetching older mail.'));
  });
});

describe('Load older mail', () => {
  it('shows while an account lacks part of its history, and goes once the core says it holds all of it', async () => {
    page = await openPage();
    await waitFor(() => expect(loadOlder()).not.toBeNull());
    fireEvent.click(loadOlder()!);
    await waitFor(() => expect(page!.core.callsOf('mail_backfill').filter((a) => a.accountId === 'acc-work').length).toBeGreaterThan(1));
    // While fetching, the progress line speaks for it.
    status(page, 'acc-work', 'backfilling', 0.5);
    status(page, 'acc-home', 'backfilling', 0.5);
    await waitFor(() => expect(loadOlder()).toBeNull());
    held(page, { 'acc-work': true, 'acc-home': false });
    status(page, 'acc-work', 'idle');
    status(page, 'acc-home', 'idle');
    // One account still lacks older mail: the footer stays for it alone.
    await waitFor(() => expect(loadOlder()).not.toBeNull());
    page.core.calls.length = 0;
    fireEvent.click(loadOlder()!);
    await waitFor(() => expect(page!.core.callsOf('mail_backfill')).toEqual([{ accountId: 'acc-home' }]));
    held(page, { 'acc-work': true, 'acc-home': true });
    status(page, 'acc-home', 'idle');
    await waitFor(() => expect(loadOlder()).toBeNull());
  });

  it('says why when the core refuses it, and offers to ask again', async () => {
    page = await openPage();
    await waitFor(() => expect(loadOlder()).not.toBeNull());
    page.core.failures.set('mail_backfill', 'account_not_running');
    fireEvent.click(loadOlder()!);
    const bar = () => document.querySelector('.list-foot [role="alert"]');
    await waitFor(() => expect(bar()?.textContent).toContain("Couldn't load older mail. This account isn't connected right now."));
    expect(loadOlder()).toBeNull();
    page.core.failures.delete('mail_backfill');
    fireEvent.click([...bar()!.querySelectorAll('button')].find((b) => b.textContent === 'Retry')!);
    await waitFor(() => expect(loadOlder()).not.toBeNull());
    expect(bar()).toBeNull();
  });

  it.each<[string, string | null]>([
    ['offline', 'Older mail will load when Ada Work is back.'],
    ['error', 'Older mail will load when Ada Work is back.'],
    ['reconnect', 'Older mail will load when Ada Work is back.'],
    ['idle', null],
  ])('pressed while the account is %s, says whether it waits for the account to be back', async (state, words) => {
    page = await openPage();
    held(page, { 'acc-home': true });
    await loadAccounts();
    status(page, 'acc-work', state);
    await waitFor(() => expect(loadOlder()).not.toBeNull());
    page.core.calls.length = 0;
    fireEvent.click(loadOlder()!);
    await waitFor(() => expect(page!.core.callsOf('mail_backfill')).toEqual([{ accountId: 'acc-work' }]));
    await waitFor(() => expect(whenBack()).toBe(words));
    if (words === null) return;
    expect(loadOlder()).toBeNull();
    // Still away after another failed try; back once it reports in, and the words go.
    status(page, 'acc-work', state);
    await new Promise((r) => setTimeout(r, 20));
    expect(whenBack()).toBe(words);
    status(page, 'acc-work', 'syncing');
    await waitFor(() => expect(whenBack()).toBeNull());
  });

  it('a request the core refuses for an account away is said as refused, not as waiting', async () => {
    page = await openPage();
    held(page, { 'acc-home': true });
    await loadAccounts();
    status(page, 'acc-work', 'offline');
    await waitFor(() => expect(loadOlder()).not.toBeNull());
    page.core.failures.set('mail_backfill', 'mail_not_started');
    fireEvent.click(loadOlder()!);
    await waitFor(() => expect(document.querySelector('.list-foot [role="alert"]')?.textContent).toContain("Couldn't load older mail."));
    expect(whenBack()).toBeNull();
  });

  it('is not offered when the accounts read at start already hold their history', async () => {
    page = await openPage();
    await waitFor(() => expect(loadOlder()).not.toBeNull());
    held(page, { 'acc-work': true, 'acc-home': true });
    await loadAccounts();
    await waitFor(() => expect(loadOlder()).toBeNull());
  });
});

// A fetch that passed over a folder the server holds back waits for it between runs: the core says
// the account idle with the figure and names the folder; the line keeps the figure and Stop, and says
// what it waits for with why in a few words, the whole reason and the core's text under Details.
describe('a fetch waiting for a held folder', () => {
  const line = () => document.getElementById('list-sync')?.textContent ?? null;
  const details = () => document.getElementById('list-sync-details') as HTMLButtonElement | null;
  const why = () => document.getElementById('list-sync-why');
  const LONG = 'SELECT refused: [UNAVAILABLE] The folder is being repaired by the administrators, try again later';
  const WAITS = 'Ada Work: Fetching older mail · 45 % · waiting for Archive';

  // [case, the folder's fault, the line, the whole reason under Details (null: the core's text alone)]
  it.each<[string, string | null, string, string | null]>([
    ['a refusal in the server\'s long words', LONG, `${WAITS}: the server refused it`,
      'The server refused it, saying “The folder is being repaired by the administrators, try again later”.'],
    ['a refusal in words that end their own sentence', 'SELECT refused: [UNAVAILABLE] Archive is moving. See https://help.example/move for more information.',
      `${WAITS}: the server refused it`, 'The server refused it, saying “Archive is moving. See https://help.example/move for more information.”'],
    ['a close the server gave its reason for', 'SELECT broke the connection: the server said: [SERVERBUG] Internal error',
      `${WAITS}: the server closed the connection`, 'The server closed the connection when Tevra asked for it, saying “Internal error”.'],
    ['no answer in time', 'STATUS: the server did not answer in time', `${WAITS}: the server didn't answer`,
      "The server didn't answer when Tevra asked for it."],
    ['a fault of a form not known', 'the folder went odd', WAITS, null],
    ['no words yet', null, WAITS, null],
  ])('names the folder and why in a few words, with %s, the whole under Details, until the fetch takes it up', async (_name, fault, waiting, whole) => {
    page = await openPage();
    page.core.handle('mail_list_mailboxes', ({ accountId }: { accountId: string }) =>
      mailboxesFor(accountId).map((b) => (b.path === 'Archive' ? { ...b, lastError: fault } : b)));
    status(page, 'acc-work', 'backfilling', 0.45);
    await waitFor(() => expect(line()).toBe('Ada Work: Fetching older mail · 45 %'));
    expect(details()).toBeNull();
    page.core.handle('mail_list_accounts', (): AccountView[] =>
      ACCOUNTS.map((a) => (a.id === 'acc-work' ? { ...a, syncState: 'idle', backfillProgress: 0.45, backfillWaitsOn: 'acc-work|Archive' } : { ...a, historyHeld: true })));
    status(page, 'acc-work', 'idle', 0.45);
    await waitFor(() => expect(line()).toBe(waiting));
    expect(stop()?.textContent).toBe('Stop');
    expect(loadOlder()).toBeNull();
    // The whole reason waits behind a button, which says it is closed until pressed; with no fault
    // told yet there is nothing to show.
    expect(why()).toBeNull();
    if (fault === null) {
      expect(details()).toBeNull();
    } else {
      expect(details()!.getAttribute('aria-expanded')).toBe('false');
      fireEvent.click(details()!);
      await waitFor(() => expect(why()).not.toBeNull());
      expect(details()!.getAttribute('aria-expanded')).toBe('true');
      expect(details()!.getAttribute('aria-controls')).toBe('list-sync-why');
      expect(why()!.querySelector('p')?.textContent ?? null).toBe(whole);
      expect(why()!.querySelector('.detail')?.textContent).toBe(fault);
      fireEvent.click(details()!);
      await waitFor(() => expect(why()).toBeNull());
    }
    // The folder answered and a run fetches: what it waited for is past, before the core is asked again.
    status(page, 'acc-work', 'backfilling', 0.5);
    await waitFor(() => expect(line()).toBe('Ada Work: Fetching older mail · 50 %'));
    held(page, { 'acc-work': true });
    status(page, 'acc-work', 'idle');
    await waitFor(() => expect(line()).toBeNull());
  });

  // The account answer names the folder before any figure was told (the run passed over it with
  // nothing else to fetch, or a program started again took the fetch up): the line shows at once,
  // without a figure rather than with 0 %, and offers Stop.
  it.each<[string, string, string | null, string]>([
    ['idle, with the folder\'s words', 'idle', 'SELECT refused: Locked', 'Ada Work: Fetching older mail · waiting for Archive: the server refused it'],
    ['syncing, no words yet', 'syncing', null, 'Ada Work: Fetching older mail · waiting for Archive'],
  ])('shows the line with no figure yet, %s', async (_name, state, words, waiting) => {
    page = await openPage({
      setup: (core) => {
        core.handle('mail_list_mailboxes', ({ accountId }: { accountId: string }) =>
          mailboxesFor(accountId).map((b) => (b.path === 'Archive' ? { ...b, lastError: words } : b)));
        core.handle('mail_list_accounts', (): AccountView[] =>
          ACCOUNTS.map((a) => (a.id === 'acc-work' ? { ...a, syncState: state as AccountView['syncState'], backfillProgress: null, backfillWaitsOn: 'acc-work|Archive' } : { ...a, historyHeld: true })));
      },
    });
    await waitFor(() => expect(line()).toBe(waiting));
    expect(document.querySelector('[data-account-sync="acc-work"]')?.textContent).toBe(waiting.replace('Ada Work: ', ''));
    expect(line()).not.toContain('%');
    expect(loadOlder()).toBeNull();
    // The account's bar, shown while idle (a sync shows its spinner), is under way rather than empty.
    const bar = document.querySelector('.acct-progress');
    if (state === 'idle') expect(bar?.hasAttribute('value')).toBe(false);
    // Stopped: the core says the account idle and names nothing any more.
    fireEvent.click(stop()!);
    await waitFor(() => expect(page!.core.callsOf('mail_cancel_backfill')).toEqual([{ accountId: 'acc-work' }]));
    page.core.handle('mail_list_accounts', (): AccountView[] => ACCOUNTS.map((a) => (a.id === 'acc-work' ? { ...a, syncState: 'idle' } : { ...a, historyHeld: true })));
    status(page, 'acc-work', 'idle');
    await waitFor(() => expect(line()).toBe('Ada Work: Stopped fetching older mail.'));
  });
});
