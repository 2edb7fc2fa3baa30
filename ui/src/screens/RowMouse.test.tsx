import { afterEach, describe, expect, it } from 'vitest';
import { waitFor, fireEvent } from '@testing-library/preact';
import { openPage, rowIds, type Page } from '../test/harness';
import { navigate, route } from '../stores/router';
import { openId } from '../stores/thread';
import { snoozeFor } from '../stores/ui';
import * as list from '../stores/threadList';
import { pressTab } from '../test/tabKey';

let page: Page | null = null;
afterEach(() => {
  snoozeFor.value = null;
  page?.stop();
});

function row(id: string): HTMLElement {
  return document.querySelector<HTMLElement>(`[data-thread-id="${id}"]`)!;
}

function menuItems(): string[] {
  return [...document.querySelectorAll('.row-menu [role="menuitem"] span')].map((e) => e.textContent ?? '');
}

async function openOn(id: string): Promise<void> {
  fireEvent.mouseDown(row(id));
  fireEvent.click(row(id));
  await waitFor(() => expect(openId.value).toBe(id));
}

describe('the mouse on the thread list', () => {
  it('a right-click leaves the reader as it was and offers the row\'s actions', async () => {
    page = await openPage();
    await openOn('t1');
    // A secondary-button click is not an open, whatever the engine sends with it: a click of that
    // button, or a release reported as the primary one.
    fireEvent.click(row('t2'), { button: 2 });
    fireEvent.mouseDown(row('t2'), { button: 2 });
    fireEvent.contextMenu(row('t2'), { clientX: 40, clientY: 60 });
    fireEvent.mouseUp(row('t2'), { button: 0 });
    fireEvent.click(row('t2'), { button: 0 });
    await waitFor(() => expect(menuItems()).toEqual(['Open', 'Done', 'Delete', 'Spam', 'Mark unread', 'Pin', 'Snooze', 'Move to folder']));
    // The button that opened the menu is released over it: that chooses nothing.
    fireEvent.click(document.querySelector<HTMLElement>('.row-menu [role="menuitem"]')!, { button: 2 });
    expect(document.querySelector('.row-menu')).not.toBeNull();
    expect(openId.value).toBe('t1');
    expect(route.value.query.t).toBe('t1');

    fireEvent.click([...document.querySelectorAll<HTMLElement>('.row-menu [role="menuitem"]')].find((b) => b.textContent?.startsWith('Done'))!);
    await waitFor(() => expect(page!.core.callsOf('mail_apply_op')).toContainEqual({ input: { kind: 'done', threadIds: ['t2'] } }));
    expect(document.querySelector('.row-menu')).toBeNull();
    expect(openId.value).toBe('t1');
    expect(document.activeElement?.id).toBe('thread-list');
  });

  it('Esc closes the row menu without acting, and the page\'s keys stay out of it', async () => {
    page = await openPage();
    fireEvent.contextMenu(row('t3'), { clientX: 10, clientY: 10 });
    await waitFor(() => expect(document.querySelector('.row-menu')).not.toBeNull());
    const menu = document.querySelector<HTMLElement>('.row-menu')!;
    fireEvent.keyDown(document.activeElement ?? menu, { key: 'e' });
    fireEvent.keyDown(document.activeElement ?? menu, { key: 'Escape' });
    await waitFor(() => expect(document.querySelector('.row-menu')).toBeNull());
    expect(page.core.callsOf('mail_apply_op')).toEqual([]);
    expect(openId.value).toBeNull();
  });

  // Shift+Tab also as WebKitGTK under X sends it.
  it.each([[false, 'named'], [true, 'named'], [true, 'x11']] as const)('Tab closes the row menu onto the list (Shift %s, %s)', async (shift, form) => {
    page = await openPage();
    fireEvent.contextMenu(row('t3'), { clientX: 10, clientY: 10 });
    await waitFor(() => expect(document.activeElement?.closest('.row-menu')).not.toBeNull());
    pressTab(shift, form);
    await waitFor(() => expect(document.querySelector('.row-menu')).toBeNull());
    expect(document.activeElement?.id).toBe('thread-list');
    expect(page.core.callsOf('mail_apply_op')).toEqual([]);
  });

  it('Ctrl+click and Shift+click select as in every desktop list; the bar counts them and acts on all', async () => {
    page = await openPage();
    const ids = rowIds(page.container);
    fireEvent.click(row(ids[1]), { ctrlKey: true });
    fireEvent.click(row(ids[1]), { ctrlKey: true });
    fireEvent.click(row(ids[3]), { ctrlKey: true });
    await waitFor(() => expect([...list.selected.value]).toEqual([ids[3]]));
    // The last row clicked is where the range starts.
    fireEvent.click(row(ids[5]), { shiftKey: true });
    await waitFor(() => expect(document.querySelector('.selection-count')?.textContent).toBe('3 selected'));
    expect(new Set(list.selected.value)).toEqual(new Set([ids[3], ids[4], ids[5]]));
    expect(openId.value).toBeNull();
    const bar = document.getElementById('selection-bar')!;
    expect([...bar.querySelectorAll('button')].map((b) => b.textContent)).toEqual(
      ['Done', 'Delete', 'Spam', 'Mark read', 'Mark unread', 'Snooze', 'Move to folder', 'Clear selection']);
    fireEvent.click([...bar.querySelectorAll('button')].find((b) => b.textContent === 'Done')!);
    await waitFor(() => expect(page!.core.callsOf('mail_apply_op')).toHaveLength(1));
    expect(new Set((page.core.callsOf('mail_apply_op')[0] as { input: { threadIds: string[] } }).input.threadIds)).toEqual(new Set([ids[3], ids[4], ids[5]]));
    await waitFor(() => expect(document.getElementById('selection-bar')).toBeNull());
  });

  it('a plain click opens the row and ends the selection', async () => {
    page = await openPage();
    const ids = rowIds(page.container);
    fireEvent.click(row(ids[0]), { ctrlKey: true });
    await waitFor(() => expect(document.getElementById('selection-bar')).not.toBeNull());
    await openOn(ids[2]);
    expect(list.selected.value.size).toBe(0);
    expect(document.getElementById('selection-bar')).toBeNull();
  });

  it('heads an account\'s own inbox "Inbox", not the server\'s INBOX', async () => {
    page = await openPage();
    navigate('/mail/m', { mailbox: 'acc-work|Projects/Apollo' });
    await waitFor(() => expect(document.querySelector('.pane-title')?.textContent).toBe('Apollo'));
    navigate('/mail/m', { mailbox: 'acc-work|INBOX' });
    await waitFor(() => expect(document.querySelector('.list-pane [data-view-key]')?.getAttribute('data-view-key')).toBe('mailbox:acc-work|INBOX'));
    expect(document.querySelector('.pane-title')?.textContent).toBe('Inbox');
  });
});
