import { afterEach, describe, expect, it } from 'vitest';
import { waitFor, fireEvent } from '@testing-library/preact';
import { openPage, type Page } from '../test/harness';
import { ACCOUNTS } from '../test/fixtures';
import { offlineReason, resetConnectionForTest } from '../stores/connection';

let page: Page | null = null;
afterEach(() => {
  page?.stop();
  resetConnectionForTest();
});

const line = () => document.getElementById('offline-line');

describe('the offline line', () => {
  it('appears when an account goes offline, says since when and why, retries, and goes when it is back', async () => {
    page = await openPage();
    const { core } = page;
    expect(line()).toBeNull();
    const lastError = 'Connect("imap_connect_failed:Connection refused")';
    core.handle('mail_list_accounts', () => ACCOUNTS.map((a) => (a.id === 'acc-work' ? { ...a, syncState: 'offline' as const, lastError } : a)));
    core.emit({ kind: 'sync_status', accountId: 'acc-work', state: 'offline', progress: null });
    await waitFor(() => expect(line()?.textContent).toContain("Couldn't reach the mail server."));
    const entry = line()!.querySelector('[data-account-id="acc-work"]')!;
    expect(entry.textContent).toMatch(/^Ada Work \(ada@work\.example\) is offline since \d\d:\d\d/);
    expect(line()!.querySelector('[data-account-id="acc-home"]')).toBeNull();
    fireEvent.click([...entry.querySelectorAll('button')].find((b) => b.textContent === 'Details')!);
    expect(entry.querySelector('code.detail')?.textContent).toBe(lastError);

    fireEvent.click([...entry.querySelectorAll('button')].find((b) => b.textContent === 'Retry now')!);
    await waitFor(() => expect(core.callsOf('mail_sync_now')).toEqual([{ accountId: 'acc-work' }]));
    core.emit({ kind: 'sync_status', accountId: 'acc-work', state: 'syncing', progress: null });
    await waitFor(() => expect(line()).toBeNull());
  });

  it('shows an account stopped by a full disk with the reason; Retry now starts it afresh, and the core goes on with its older mail', async () => {
    page = await openPage();
    const { core } = page;
    const lastError =
      "The disk is full: mail can't be stored in /home/ada/.local/share/com.tevra.desktop/tevra/mail/u1 " +
      '(mail store: database or disk is full). Syncing goes on by itself once space is freed there.';
    core.handle('mail_list_accounts', () => ACCOUNTS.map((a) => (a.id === 'acc-work' ? { ...a, syncState: 'error' as const, lastError } : a)));
    core.emit({ kind: 'sync_status', accountId: 'acc-work', state: 'error', progress: null });
    await waitFor(() => expect(line()?.textContent).toContain("The disk is full, so new mail can't be stored."));
    const entry = line()!.querySelector('[data-account-id="acc-work"]')!;
    expect(entry.textContent).toMatch(/^Ada Work \(ada@work\.example\) stopped syncing at \d\d:\d\d/);
    expect(document.querySelector('section[aria-label="ada@work.example"] .acct-state')?.textContent).toBe('Not syncing');
    fireEvent.click([...entry.querySelectorAll('button')].find((b) => b.textContent === 'Details')!);
    expect(entry.querySelector('code.detail')?.textContent).toBe(lastError);

    // Retry now starts the account afresh; the restarted task takes over the older mail it was
    // fetching, so the page asks for nothing more.
    const backfills = () => core.callsOf('mail_backfill').filter((c) => c.accountId === 'acc-work').length;
    const before = backfills();
    fireEvent.click([...entry.querySelectorAll('button')].find((b) => b.textContent === 'Retry now')!);
    await waitFor(() => expect(core.callsOf('mail_sync_now')).toEqual([{ accountId: 'acc-work' }]));
    core.emit({ kind: 'sync_status', accountId: 'acc-work', state: 'syncing', progress: null });
    await waitFor(() => expect(line()).toBeNull());
    expect(backfills()).toBe(before);
  });

  it.each([
    ['a full disk', 'The disk is full: mail can\'t be stored in /m (mail store io: No space left on device: a.tmp).', "The disk is full, so new mail can't be stored. Syncing goes on by itself once space is freed."],
    ['a refused connection', 'Connect("imap_connect_failed:Connection refused")', "Couldn't reach the mail server."],
    ['a time-out', 'Connect("imap_connect_timeout")', "Couldn't reach the mail server."],
    ['a failed secure connection', 'Connect("imap_tls_failed:certificate verify failed")', "Couldn't make a secure connection to the mail server."],
    ['a passing sign-in failure', 'Auth(Transient("oauth_token_http_503"))', 'Sign-in failed for a temporary reason. Try again.'],
    ['a quoted text with escapes', 'Connect("imap_greeting_failed:said \\"bye\\"")', "Couldn't reach the mail server."],
    ['a dropped session', 'Connect("read: End of file")', 'The connection to the mail server was lost.'],
    ['no error at all', null, 'The connection to the mail server was lost.'],
  ])('%s reads in words', (_name, raw, words) => {
    expect(offlineReason(raw)).toBe(words);
  });
});
