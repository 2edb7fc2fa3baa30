import { afterEach, describe, expect, it } from 'vitest';
import { waitFor } from '@testing-library/preact';
import { openPage, type Page } from '../test/harness';
import { ACCOUNTS } from '../test/fixtures';
import { flushEventsForTest } from '../stores/mailEvents';
import type { FakeCore } from '../test/fakeCore';
import type { AccountView } from '../ipc/types';

let page: Page | null = null;
afterEach(() => {
  page?.stop();
  page = null;
});

const line = (accountId: string) => document.querySelector(`[data-account-withheld="${accountId}"]`)?.textContent ?? null;
const breakingLine = (accountId: string) =>
  document.querySelector(`[data-account-withheld-breaking="${accountId}"]`)?.textContent ?? null;

// The core's accounts from now on, with the work account's server keeping `n` messages back, `breaking`
// of them ones whose fetch makes it drop the connection.
function withheld(core: FakeCore, n: number, breaking = 0): void {
  core.handle('mail_list_accounts', (): AccountView[] =>
    ACCOUNTS.map((a) => (a.id === 'acc-work' ? { ...a, withheldCount: n, withheldBreaking: breaking } : a)));
}

const counts = (p: Page) => p.core.emit({ kind: 'counts', counts: { byViewKey: {}, badge: 0, outbox: 0, pendingOps: 0 } });

describe('messages a server keeps back', () => {
  it.each<[number, string | null]>([
    [0, null],
    [1, "1 message the server hasn't sent yet; asking again"],
    [1200, "1200 messages the server hasn't sent yet; asking again"],
  ])('%i withheld reads on the account as %j', async (n, text) => {
    page = await openPage({ setup: (core) => withheld(core, n) });
    await waitFor(() => expect(document.querySelector('section.account[aria-label="ada@work.example"]')).not.toBeNull());
    expect(line('acc-work')).toBe(text);
    expect(line('acc-home')).toBeNull();
  });

  it.each<[number, number, string | null, string | null]>([
    [1, 1, null, '1 message the server drops the connection for when asked; asking again less often'],
    [5, 2, "3 messages the server hasn't sent yet; asking again",
      '2 messages the server drops the connection for when asked; asking again less often'],
  ])('%i withheld, %i of them dropping the connection, read apart', async (n, breaking, kept, drops) => {
    page = await openPage({ setup: (core) => withheld(core, n, breaking) });
    await waitFor(() => expect(document.querySelector('section.account[aria-label="ada@work.example"]')).not.toBeNull());
    expect(line('acc-work')).toBe(kept);
    expect(breakingLine('acc-work')).toBe(drops);
  });

  it('the line follows the core as its retries and syncs store them, and leaves once none is kept back', async () => {
    page = await openPage();
    expect(line('acc-work')).toBeNull();
    // A sync kept some back: the counts it sends bring the number.
    withheld(page.core, 3);
    counts(page);
    await waitFor(() => expect(line('acc-work')).toBe("3 messages the server hasn't sent yet; asking again"));
    // A retry stored two.
    withheld(page.core, 1);
    counts(page);
    await waitFor(() => expect(line('acc-work')).toBe("1 message the server hasn't sent yet; asking again"));
    // The last came at the end of a sync.
    withheld(page.core, 0);
    page.core.emit({ kind: 'sync_status', accountId: 'acc-work', state: 'idle', progress: null });
    flushEventsForTest();
    await waitFor(() => expect(line('acc-work')).toBeNull());
  });

  it('a burst of counts reads the accounts again a few times, not once per event', async () => {
    page = await openPage();
    withheld(page.core, 5);
    const before = page.core.callsOf('mail_list_accounts').length;
    for (let i = 0; i < 30; i++) counts(page);
    await waitFor(() => expect(line('acc-work')).toBe("5 messages the server hasn't sent yet; asking again"));
    await new Promise((r) => setTimeout(r, 50));
    expect(page.core.callsOf('mail_list_accounts').length - before).toBeLessThanOrEqual(2);
  });
});
