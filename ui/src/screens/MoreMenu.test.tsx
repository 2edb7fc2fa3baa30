import { afterEach, describe, expect, it } from 'vitest';
import { fireEvent, waitFor } from '@testing-library/preact';
import { openPage, key, type Page } from '../test/harness';
import { makeRows } from '../test/fixtures';
import { openThread } from '../stores/thread';
import { toasts } from '../stores/toasts';
import { pressTab } from '../test/tabKey';

let page: Page | null = null;
afterEach(() => {
  page?.stop();
  page = null;
});

const toolbar = () => document.querySelector<HTMLElement>('#reader .reader-actions')!;
const menu = () => document.getElementById('reader-more-menu');
const more = () => document.getElementById('reader-more')!;

async function reader(): Promise<Page> {
  page = await openPage({ rows: makeRows(4) });
  await openThread('t3');
  await waitFor(() => expect(toolbar().querySelector('[data-action="reply"]')).not.toBeNull());
  return page;
}

describe('the reader toolbar', () => {
  it('keeps the everyday actions in view and the rarer ones, named, under More', async () => {
    await reader();
    const shown = [...toolbar().children].filter((e) => e.tagName === 'BUTTON').map((b) => (b as HTMLElement).dataset.action);
    expect(shown).toEqual(['reply', 'replyAll', 'forward', 'done', 'delete', 'snooze', 'move']);
    expect(more().getAttribute('aria-expanded')).toBe('false');
    fireEvent.click(more());
    await waitFor(() => expect(menu()).not.toBeNull());
    const items = [...menu()!.querySelectorAll<HTMLElement>('[role="menuitem"]')];
    expect(items.map((i) => i.querySelector('.menu-label')!.textContent)).toEqual([
      'Spam', 'Pin', 'Mute', 'Follow-up reminder', 'Mark unread', 'View source', 'Print conversation',
    ]);
    // Each names its key where it has one.
    expect(items.map((i) => i.querySelector('kbd')?.textContent ?? null)).toEqual(['!', 's', 'm', 'F', 'U', null, 'Ctrl+P']);
    // The menu takes focus once it is drawn.
    await waitFor(() => expect(document.activeElement).toBe(items[0]));
  });

  it('an item does what its button did, and the menu closes', async () => {
    const p = await reader();
    fireEvent.click(more());
    await waitFor(() => expect(menu()).not.toBeNull());
    fireEvent.click(menu()!.querySelector('[data-action="spam"]')!);
    const ops = () => p.core.callsOf('mail_apply_op').map((a) => a.input as { kind: string; threadIds: string[] }).filter((o) => o.kind !== 'mark_read');
    await waitFor(() => expect(ops()).toEqual([expect.objectContaining({ kind: 'spam', threadIds: ['t3'] })]));
    expect(menu()).toBeNull();
    expect(document.activeElement).toBe(more());
  });

  it('opens with "." and is walked with the arrow keys; Esc closes it back onto its button', async () => {
    await reader();
    key('.');
    await waitFor(() => expect(menu()).not.toBeNull());
    const items = [...menu()!.querySelectorAll<HTMLElement>('[role="menuitem"]')];
    // The menu takes focus once it is drawn.
    await waitFor(() => expect(document.activeElement).toBe(items[0]));
    key('ArrowDown', {}, items[0]);
    expect(document.activeElement).toBe(items[1]);
    key('ArrowUp', {}, items[1]);
    key('ArrowUp', {}, items[0]);
    expect(document.activeElement).toBe(items[items.length - 1]);
    key('Escape', {}, items[items.length - 1]);
    await waitFor(() => expect(menu()).toBeNull());
    expect(document.activeElement).toBe(more());
    // Esc went to the menu, not to the reader: the conversation is still open.
    expect(document.getElementById('reader-subject')).not.toBeNull();
  });

  // Tab leaves a menu, which closes behind it: either way round, and Shift+Tab also as WebKitGTK
  // under X sends it.
  it.each([[false, 'named'], [true, 'named'], [true, 'x11']] as const)('closes as Tab leaves it (Shift %s, %s)', async (shift, form) => {
    await reader();
    key('.');
    await waitFor(() => expect(document.activeElement?.getAttribute('role')).toBe('menuitem'));
    pressTab(shift, form);
    await waitFor(() => expect(menu()).toBeNull());
    expect(more().getAttribute('aria-expanded')).toBe('false');
  });

  // [how the print is asked for, the core's answer, the toast said]
  const prints: ['menu' | 'Ctrl+P', string | null, string | null][] = [
    ['menu', 'print_failed: no printer was found', "Couldn't print."],
    ['Ctrl+P', 'print_failed: no printer was found', "Couldn't print."],
    ['menu', null, null],
  ];
  it.each(prints)('a print asked for from the %s that the core answers %s says %s', async (how, failure, said) => {
    const p = await reader();
    toasts.value = [];
    p.core.handle('print_page', () => {
      if (failure) throw failure;
      return null;
    });
    if (how === 'menu') {
      fireEvent.click(more());
      await waitFor(() => expect(menu()).not.toBeNull());
      fireEvent.click(menu()!.querySelector('[data-action="print"]')!);
    } else {
      key('p', { ctrlKey: true });
    }
    await waitFor(() => expect(p.core.callsOf('print_page')).toHaveLength(1));
    if (said) await waitFor(() => expect(toasts.value.map((t) => t.text)).toEqual([said]));
    else {
      await new Promise((r) => setTimeout(r, 50));
      expect(toasts.value).toEqual([]);
    }
  });
});
