import { afterEach, describe, expect, it } from 'vitest';
import { waitFor } from '@testing-library/preact';
import { openPage, type Page } from '../test/harness';
import { mailboxesFor } from '../test/fixtures';

let page: Page | null = null;
afterEach(() => {
  page?.stop();
  page = null;
});

const mark = (name: string) =>
  [...document.querySelectorAll('.nav-item')].find((a) => a.querySelector('.nav-label')?.textContent === name)
    ?.querySelector('.folder-error') ?? null;

describe('sidebar folders', () => {
  it('marks a folder the server refuses with its words, and drops the mark once it works again', async () => {
    page = await openPage();
    const { core } = page;
    let refused: string | null = 'SELECT refused: [UNAVAILABLE] Projects is locked';
    core.handle('mail_list_mailboxes', ({ accountId }) =>
      mailboxesFor(accountId).map((b) => (b.path === 'Projects' && accountId === 'acc-work' ? { ...b, lastError: refused } : b)));
    // The account says it is idle again when a folder's fault comes or goes: the folders are read again.
    core.emit({ kind: 'sync_status', accountId: 'acc-work', state: 'idle', progress: null });
    await waitFor(() => expect(mark('Projects')).not.toBeNull());
    const shown = mark('Projects')!;
    expect(shown.getAttribute('role')).toBe('img');
    expect(shown.getAttribute('aria-label')).toBe('This folder is not syncing. The server refused it, saying “Projects is locked”.');
    expect(shown.getAttribute('title')).toBe(shown.getAttribute('aria-label'));
    expect(mark('Apollo')).toBeNull();
    expect(mark('INBOX')).toBeNull();

    refused = null;
    core.emit({ kind: 'sync_status', accountId: 'acc-work', state: 'idle', progress: null });
    await waitFor(() => expect(mark('Projects')).toBeNull());
  });
});
