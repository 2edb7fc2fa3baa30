import { afterEach, describe, expect, it } from 'vitest';
import { fireEvent, waitFor } from '@testing-library/preact';
import { openPage, key, type Page } from '../test/harness';
import { navigate } from '../stores/router';
import { moveFor } from '../stores/ui';
import { mailboxesFor } from '../test/fixtures';

let page: Page | null = null;
afterEach(() => {
  page?.stop();
  page = null;
});

// The conversations the picker was opened for.
const focused = () => moveFor.value![0];
const offered = () => [...document.querySelectorAll<HTMLElement>('#move-folders .menu-item')].map((e) => e.textContent);

// Opens the picker for the first conversation of the list at this route; every list of the fake
// core shows the same conversations, so each view has rows to move.
async function pickerAt(path: string, query: Record<string, string> = {}): Promise<Page> {
  const p = await openPage({
    setup: (core) => core.handle('mail_list_threads', ({ input }) =>
      core.defaultAnswer('mail_list_threads', { input: { ...input, view: { kind: 'unified', role: 'inbox' } } })),
  });
  navigate(path, query);
  await waitFor(() => expect(document.querySelector('[role="option"][data-thread-id="t1"]')).not.toBeNull());
  key('j');
  key('v');
  await waitFor(() => expect(offered().length).toBeGreaterThan(0));
  return p;
}

describe('the Move picker', () => {
  it.each<[string, string, Record<string, string>, (string | null)[]]>([
    // The inbox's own account shows: its folders in the sidebar's words and order, the inbox left out.
    ['the unified inbox', '/mail/u/inbox', {}, ['Sent', 'Archive', 'Junk', 'Trash', 'Projects', 'Apollo']],
    ['a folder of the account', '/mail/m', { mailbox: 'acc-work|Archive' }, ['Inbox', 'Sent', 'Junk', 'Trash', 'Projects', 'Apollo']],
    ['the unified archive', '/mail/u/archive', {}, ['Inbox', 'Sent', 'Junk', 'Trash', 'Projects', 'Apollo']],
    // Snoozed conversations can be in any folder: none is left out.
    ['the snoozed list', '/mail/snoozed', {}, ['Inbox', 'Sent', 'Archive', 'Junk', 'Trash', 'Projects', 'Apollo']],
  ])('from %s names folders as the sidebar does, without the one shown', async (_name, path, query, folders) => {
    page = await pickerAt(path, query);
    expect(offered()).toEqual(folders);
  });

  it('moves to the folder picked, saying its name as the sidebar does', async () => {
    page = await pickerAt('/mail/m', { mailbox: 'acc-work|Archive' });
    const id = focused();
    fireEvent.click([...document.querySelectorAll<HTMLElement>('#move-folders .menu-item')].find((e) => e.textContent === 'Inbox')!);
    await waitFor(() => expect(page!.core.callsOf('mail_apply_op')).toEqual([
      { input: { kind: 'move', threadIds: [id], args: { mailboxId: 'acc-work|INBOX' } } },
    ]));
    await waitFor(() => expect(document.querySelector('.toast')?.textContent).toContain('Moved to Inbox'));
  });

  it('finds folders by name or path as the user types, naming the parents of a nested one', async () => {
    page = await openPage({
      setup: (core) => core.handle('mail_list_mailboxes', ({ accountId }) => [
        ...mailboxesFor(accountId),
        { id: `${accountId}|Archive/Apollo`, accountId, name: 'Apollo', path: 'Archive/Apollo', role: 'custom' as const, unread: 0, total: 0, lastError: null, tryPending: false },
      ]),
    });
    await waitFor(() => expect(document.querySelector('[role="option"][data-thread-id="t1"]')).not.toBeNull());
    key('j');
    key('v');
    await waitFor(() => expect(offered().length).toBeGreaterThan(0));
    const input = document.querySelector<HTMLInputElement>('[role="dialog"] input')!;
    fireEvent.input(input, { target: { value: 'apollo' } });
    await waitFor(() => expect(offered()).toEqual(['Apollo · Archive', 'Apollo · Projects']));
    fireEvent.input(input, { target: { value: 'inbox' } });
    // The inbox is the folder shown; typing its server name finds nothing else.
    await waitFor(() => expect(offered()).toEqual([]));
    fireEvent.input(input, { target: { value: 'tras' } });
    await waitFor(() => expect(offered()).toEqual(['Trash']));
    const id = focused();
    fireEvent.keyDown(input, { key: 'Enter' });
    await waitFor(() => expect(page!.core.callsOf('mail_apply_op')).toEqual([
      { input: { kind: 'move', threadIds: [id], args: { mailboxId: 'acc-work|Trash' } } },
    ]));
  });
});
