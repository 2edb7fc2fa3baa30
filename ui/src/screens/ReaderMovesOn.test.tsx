import { afterEach, describe, expect, it } from 'vitest';
import { waitFor, fireEvent } from '@testing-library/preact';
import { openPage, key, type Page } from '../test/harness';
import { makeRows } from '../test/fixtures';
import { route } from '../stores/router';

// Each case renders the whole page; a loaded machine needs more than the default second.

let page: Page | null = null;
afterEach(() => {
  page?.stop();
  page = null;
});

// Four personal conversations, none pinned: the list shows t1, t2, t3, t4 in that order.
function rows() {
  return makeRows(4).map((r) => ({ ...r, pinned: false, tab: 'personal' as const }));
}

function subjectOf(id: string): string {
  return rows().find((r) => r.threadId === id)!.subject;
}

async function openByClick(id: string): Promise<void> {
  fireEvent.click(page!.container.querySelector(`[role="option"][data-thread-id="${id}"]`)!);
  await waitFor(() => expect(document.getElementById('reader-subject')?.textContent).toBe(subjectOf(id)));
  await waitFor(() => expect(document.querySelector('#reader [data-action="reply"]')).not.toBeNull());
}

// The reader's toolbar holds the everyday actions; the rarer ones are items of its More menu.
async function clickAction(action: string): Promise<void> {
  const inToolbar = document.querySelector(`#reader .reader-actions > [data-action="${action}"]`);
  if (inToolbar) {
    fireEvent.click(inToolbar);
    return;
  }
  fireEvent.click(document.getElementById('reader-more')!);
  await waitFor(() => expect(document.querySelector(`#reader-more-menu [data-action="${action}"]`)).not.toBeNull());
  fireEvent.click(document.querySelector(`#reader-more-menu [data-action="${action}"]`)!);
}

async function press(action: string, how: 'mouse' | 'key'): Promise<void> {
  const keys: Record<string, string> = { done: 'e', delete: '#', spam: '!', snooze: 'b', move: 'v' };
  if (how === 'key') key(keys[action]);
  else await clickAction(action);
  // Snooze and Move ask where to first: take the first choice.
  if (action === 'snooze' || action === 'move') {
    await waitFor(() => expect(document.querySelector('[role="dialog"] .menu-item')).not.toBeNull());
    fireEvent.click(document.querySelector<HTMLButtonElement>('[role="dialog"] .menu-item')!);
  }
}

function focusIsSomewhere(): void {
  const a = document.activeElement;
  expect(a).not.toBeNull();
  expect(a).not.toBe(document.body);
  expect(a!.isConnected).toBe(true);
}

describe('the reader moves on after an action', () => {
  // [action, how, the op kind sent]
  const cases: [string, 'mouse' | 'key', string][] = [
    ['done', 'mouse', 'done'],
    ['delete', 'mouse', 'delete'],
    ['spam', 'mouse', 'spam'],
    ['snooze', 'mouse', 'snooze'],
    ['move', 'mouse', 'move'],
    ['done', 'key', 'done'],
    ['spam', 'key', 'spam'],
    ['snooze', 'key', 'snooze'],
  ];
  it.each(cases)('%s by %s opens the next conversation and keeps focus off the body', async (action, how, kind) => {
    page = await openPage({ rows: rows() });
    await openByClick('t2');
    await press(action, how);
    await waitFor(() => expect(route.value.query.t).toBe('t3'));
    await waitFor(() => expect(document.getElementById('reader-subject')?.textContent).toBe(subjectOf('t3')));
    const calls = page.core.callsOf('mail_apply_op') as { input: { kind: string; threadIds: string[] } }[];
    expect(calls.filter((c) => c.input.kind === kind).map((c) => c.input.threadIds)).toEqual([['t2']]);
    await waitFor(focusIsSomewhere);
    // The row that now leads is the one the keys act on next.
    expect(document.querySelector('.row.focused')?.getAttribute('data-thread-id')).toBe('t3');
  });

  it('opens the conversation before it when the last one leaves', async () => {
    page = await openPage({ rows: rows() });
    await openByClick('t4');
    await press('done', 'mouse');
    await waitFor(() => expect(route.value.query.t).toBe('t3'));
  });

  it('shows the empty reader when none is left, with focus on the list pane', async () => {
    page = await openPage({ rows: rows().slice(0, 1) });
    await openByClick('t1');
    await press('done', 'mouse');
    await waitFor(() => expect(document.querySelector('.empty-reader')).not.toBeNull());
    expect(route.value.query.t).toBeUndefined();
    await waitFor(() => expect(document.activeElement?.classList.contains('list-pane')).toBe(true));
  });

  it.each([['pin', 'pin'], ['mute', 'mute'], ['unread', 'mark_unread']])(
    'stays on the conversation for %s from the More menu, which keeps it in the list', async (action, kind) => {
      page = await openPage({ rows: rows() });
      await openByClick('t2');
      await clickAction(action);
      await waitFor(() => expect(page!.core.callsOf('mail_apply_op')).toContainEqual({ input: { kind, threadIds: ['t2'] } }));
      expect(route.value.query.t).toBe('t2');
      await waitFor(focusIsSomewhere);
    });
});
