import { afterEach, describe, expect, it } from 'vitest';
import { fireEvent, waitFor } from '@testing-library/preact';
import { openPage, key, type Page } from '../test/harness';
import { mailboxesFor } from '../test/fixtures';
import { navigate } from '../stores/router';
import { readerPrefs, DEFAULT_READER } from '../stores/settings';

let page: Page | null = null;
afterEach(() => {
  readerPrefs.value = DEFAULT_READER;
  page?.stop();
  page = null;
});

describe('page polish', () => {
  it('shows folder names decoded while the folder keeps its raw id', async () => {
    page = await openPage();
    const { core } = page;
    core.handle('mail_list_mailboxes', ({ accountId }) => [
      ...mailboxesFor(accountId),
      { id: `${accountId}|Entw&APw-rfe`, accountId, name: 'Entw&APw-rfe', path: 'Entw&APw-rfe', role: 'custom' as const, unread: 0, total: 0, lastError: null, tryPending: false },
    ]);
    const { loadMailboxes } = await import('../stores/accounts');
    await loadMailboxes('acc-work');
    const labels = () => [...document.querySelectorAll('.nav-label')].map((e) => e.textContent);
    await waitFor(() => expect(labels()).toContain('Entwürfe'));
    expect(labels()).not.toContain('Entw&APw-rfe');
    const link = [...document.querySelectorAll('.nav-label')].find((e) => e.textContent === 'Entwürfe')!.closest('a')!;
    fireEvent.click(link);
    await waitFor(() => expect(core.callsOf('mail_open_folder')).toContainEqual({ mailboxId: 'acc-work|Entw&APw-rfe' }));
  });

  it('a refused sign-in shows the friendly text without the raw code', async () => {
    page = await openPage();
    page.core.failures.set('mail_connect_password', 'auth_rejected');
    navigate('/connect');
    await waitFor(() => expect(document.getElementById('connect-submit')).not.toBeNull());
    const set = (id: string, value: string) => fireEvent.input(document.getElementById(id)!, { target: { value } });
    set('connect-email', 'ada@work.example');
    set('connect-password', 'wrong');
    set('connect-imap-host', 'imap.work.example');
    set('connect-smtp-host', 'smtp.work.example');
    fireEvent.submit(document.getElementById('connect-submit')!.closest('form')!);
    await waitFor(() => expect(document.getElementById('connect-error')).not.toBeNull());
    const text = document.getElementById('connect-error')!.textContent!;
    expect(text).toMatch(/rejected/i);
    expect(text).not.toContain('auth_rejected');
  });

  it('the help names what the selection keys do', async () => {
    page = await openPage();
    key('?');
    await waitFor(() => expect(document.querySelector('.help-table')).not.toBeNull());
    const rows = Object.fromEntries([...document.querySelectorAll<HTMLTableRowElement>('.help-table tr')].map((tr) => [tr.querySelector('kbd')!.textContent, tr.cells[1].textContent]));
    expect(rows).toMatchObject({
      x: 'Select or deselect the conversation', '* a': 'Select all conversations', '* n': 'Clear the selection',
      '* u': 'Select unread conversations', J: 'Extend the selection down', K: 'Extend the selection up',
      o: 'Open', j: 'Next conversation',
    });
  });

  it.each([['comfortable', 76], ['compact', 58]] as const)('%s density lays rows %i px apart', async (density, px) => {
    page = await openPage();
    readerPrefs.value = { ...readerPrefs.value, density };
    await waitFor(() => expect(document.querySelector<HTMLElement>('#thread-list .vrow')!.style.height).toBe(`${px}px`));
  });
});
