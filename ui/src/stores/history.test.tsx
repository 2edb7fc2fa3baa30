import { afterEach, describe, expect, it } from 'vitest';
import { fireEvent, waitFor } from '@testing-library/preact';
import { navigate } from './router';
import { openPage, type Page } from '../test/harness';
import { flushEventsForTest } from './mailEvents';
import { fillAllHistory, listSyncText, resetHistoryForTest, syncText } from './history';
import { ACCOUNTS } from '../test/fixtures';
import type { AccountView } from '../ipc/types';

let page: Page | null = null;
afterEach(() => {
  page?.stop();
  page = null;
});

const asked = (p: Page) => p.core.callsOf('mail_backfill').map((a) => a.accountId);

describe('history window fill', () => {
  it('asks once per account at start, without the user pressing anything', async () => {
    page = await openPage();
    await waitFor(() => expect(asked(page!).sort()).toEqual(['acc-home', 'acc-work']));
    page.core.emit({ kind: 'sync_status', accountId: 'acc-work', state: 'backfilling', progress: 0.2 });
    page.core.emit({ kind: 'sync_status', accountId: 'acc-work', state: 'idle', progress: null });
    flushEventsForTest();
    await new Promise((r) => setTimeout(r, 20));
    expect(asked(page)).toHaveLength(2);
  });

  it('asks again for an account that was not running yet once it reports in', async () => {
    page = await openPage();
    const { core } = page;
    // The start's asks again, this time with the core refusing one account once.
    core.calls.length = 0;
    let refused = false;
    core.handle('mail_backfill', ({ accountId }) => {
      if (accountId === 'acc-home' && !refused) {
        refused = true;
        throw 'account_not_running';
      }
      return null;
    });
    resetHistoryForTest();
    fillAllHistory(ACCOUNTS);
    await waitFor(() => expect(refused).toBe(true));
    core.emit({ kind: 'sync_status', accountId: 'acc-home', state: 'syncing', progress: null });
    flushEventsForTest();
    await waitFor(() => expect(asked(page!).filter((a) => a === 'acc-home')).toHaveLength(2));
  });

  it('asks for a newly connected account at once', async () => {
    page = await openPage();
    navigate('/connect');
    await waitFor(() => expect(document.getElementById('connect-submit')).not.toBeNull());
    const set = (id: string, value: string) => fireEvent.input(document.getElementById(id)!, { target: { value } });
    set('connect-email', 'ada@new.example');
    set('connect-password', 'secret');
    set('connect-imap-host', 'imap.new.example');
    set('connect-smtp-host', 'smtp.new.example');
    fireEvent.submit(document.getElementById('connect-submit')!.closest('form')!);
    await waitFor(() => expect(asked(page!)).toContain('acc-new'));
  });

  it('shows the backfill progress in the account row and above the list', async () => {
    page = await openPage();
    page.core.emit({ kind: 'sync_status', accountId: 'acc-work', state: 'backfilling', progress: 0.4 });
    flushEventsForTest();
    await waitFor(() => expect(document.querySelector('[data-account-sync="acc-work"]')?.textContent).toBe('Fetching older mail · 40 %'));
    expect(document.getElementById('list-sync')?.textContent).toBe('Ada Work: Fetching older mail · 40 %');
    page.core.emit({ kind: 'sync_status', accountId: 'acc-work', state: 'idle', progress: null });
    flushEventsForTest();
    await waitFor(() => expect(document.getElementById('list-sync')).toBeNull());
    expect(document.querySelector('[data-account-sync]')).toBeNull();
  });
});

describe('sync text', () => {
  const acc = (over: Partial<AccountView>): AccountView => ({ ...ACCOUNTS[0], ...over });
  it.each<[string, Partial<AccountView>, string | null]>([
    ['first sync', { syncState: 'first_sync' }, 'Downloading mail…'],
    ['backfill under way', { syncState: 'backfilling', backfillProgress: 0.404 }, 'Fetching older mail · 40 %'],
    // A figure not yet known is not 0 %.
    ['backfill without a fraction yet', { syncState: 'backfilling', backfillProgress: null }, 'Fetching older mail'],
    ['a folder already held reports complete', { syncState: 'backfilling', backfillProgress: 1 }, null],
    ['idle', { syncState: 'idle' }, null],
    ['syncing new mail', { syncState: 'syncing' }, null],
    // A task restarted in the middle of a backfill syncs first, then takes the fetch up again.
    ['syncing with the figure of a backfill under way', { syncState: 'syncing', backfillProgress: 0.65 }, 'Fetching older mail · 65 %'],
    ['idle with the figure of a backfill under way', { syncState: 'idle', backfillProgress: 0.65 }, 'Fetching older mail · 65 %'],
    ['offline in the middle of a backfill', { syncState: 'offline', backfillProgress: 0.65 }, null],
    // Between runs a fetch may wait for a folder before any figure was told: still said.
    ['idle, waiting for a folder, no figure yet', { syncState: 'idle', backfillWaitsOn: 'x|Gone' }, 'Fetching older mail · waiting for a folder'],
    ['syncing, waiting for a folder, no figure yet', { syncState: 'syncing', backfillWaitsOn: 'x|Gone' }, 'Fetching older mail · waiting for a folder'],
    ['offline, waiting for a folder', { syncState: 'offline', backfillWaitsOn: 'x|Gone' }, null],
  ])('%s', (_name, over, text) => {
    expect(syncText(acc(over))).toBe(text);
  });

  it('names the account only when there are several', () => {
    const busy = acc({ syncState: 'backfilling', backfillProgress: 0.5 });
    expect(listSyncText([busy])).toBe('Fetching older mail · 50 %');
    expect(listSyncText([acc({ id: 'x', syncState: 'idle' }), busy])).toBe('Ada Work: Fetching older mail · 50 %');
  });
});
