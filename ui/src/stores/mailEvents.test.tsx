import { afterEach, describe, expect, it, vi } from 'vitest';
import { fireEvent, waitFor } from '@testing-library/preact';
import { openPage, key, type Page } from '../test/harness';
import { flushEventsForTest } from './mailEvents';
import { failedOps } from './ops';
import { route } from './router';
import { mailboxesFor } from '../test/fixtures';

let page: Page | null = null;
afterEach(() => page?.stop());

function listReads(p: Page): number {
  return (p.core.callsOf('mail_list_threads') as { input: { view: { kind: string } } }[]).filter((c) => c.input.view.kind === 'unified').length;
}

describe('mail events', () => {
  it.each([
    ['empty (lagged) event', { viewKeys: [], threadIds: [] }, 1],
    ['the current view key', { viewKeys: ['unified:inbox'], threadIds: [] }, 1],
    ['a shown thread', { viewKeys: ['mailbox:x|Other'], threadIds: ['t3'] }, 1],
    ['another view only', { viewKeys: ['mailbox:x|Other'], threadIds: ['zzz'] }, 0],
  ])('threads_changed naming %s', async (_name, event, rereads) => {
    page = await openPage();
    const before = listReads(page);
    page.core.emit({ kind: 'threads_changed', ...event });
    flushEventsForTest();
    await new Promise((r) => setTimeout(r, 20));
    expect(listReads(page) - before).toBe(rereads);
  });

  it('coalesces a burst of events into one re-read', async () => {
    page = await openPage();
    const before = listReads(page);
    for (let i = 0; i < 20; i++) page.core.emit({ kind: 'threads_changed', viewKeys: ['unified:inbox'], threadIds: [] });
    await waitFor(() => expect(listReads(page!)).toBe(before + 1));
    await new Promise((r) => setTimeout(r, 300));
    expect(listReads(page)).toBe(before + 1);
  });

  it('a change heard before the events were unwired re-reads nothing of the page wired after', async () => {
    page = await openPage();
    page.core.emit({ kind: 'threads_changed', viewKeys: ['unified:inbox'], threadIds: [] });
    page.stop();
    page = await openPage();
    const before = listReads(page);
    // Past the coalescing wait of the change heard before.
    await new Promise((r) => setTimeout(r, 600));
    expect(listReads(page)).toBe(before);
  });

  it('counts update the badge, the window title and the tab counts', async () => {
    page = await openPage();
    page.core.emit({ kind: 'counts', counts: { byViewKey: { 'unified:inbox': 7, 'unified:inbox|newsletters': 4 }, badge: 7, outbox: 0, pendingOps: 2 } });
    await waitFor(() => expect(document.title).toBe('(7) Tevra'));
    expect(page.core.callsOf('plugin:window|set_badge_count').slice(-1)[0]).toEqual({ count: 7 });
    await waitFor(() => expect(page!.container.querySelector('[role="tab"]:nth-child(2)')?.textContent).toBe('Newsletters4'));
    expect(page.container.textContent).toContain('Syncing 2 changes');
    page.core.emit({ kind: 'counts', counts: { byViewKey: {}, badge: 0, outbox: 0, pendingOps: 0 } });
    await waitFor(() => expect(document.title).toBe('Tevra'));
  });

  it('op_failed shows a toast and fills the failed-actions panel', async () => {
    page = await openPage();
    const op = { opId: 'op-9', kind: 'done', threadIds: ['t1'], state: 'failed', attempts: 3, lastError: "imap:[TRYCREATE] Mailbox doesn't exist: Archive (0.001 + 0.000 secs).", createdAtMs: 1, subject: 'Lunch?', targetName: 'Archive' };
    page.core.handle('mail_list_failed_ops', () => [op as never]);
    page.core.emit({ kind: 'op_failed', op });
    await waitFor(() => expect(page!.container.querySelector('.toast-error')?.textContent).toContain('Couldn\'t archive "Lunch?" on the server.'));
    await waitFor(() => expect(failedOps.value).toHaveLength(1));
    (page.container.querySelector('.toast-error .link-button') as HTMLButtonElement).click();
    await waitFor(() => expect(document.querySelector('.failed-row')?.textContent).toContain('Lunch?'));
    expect(document.querySelector('.failed-row')?.textContent).toContain("That folder doesn't exist on the server any more.");
    (document.querySelector('.failed-row button') as HTMLButtonElement).click();
    await waitFor(() => expect(page!.core.callsOf('mail_retry_op')).toEqual([{ opId: 'op-9' }]));
  });

  it('the folders follow each sync: one gone on the server leaves the sidebar, a new one comes', async () => {
    page = await openPage();
    const named = (label: string) => page!.container.querySelector(`a.nav-item[title="${label}"]`);
    await waitFor(() => expect(named('Projects')).not.toBeNull());
    const syncs = async () => {
      for (const accountId of ['acc-work', 'acc-home']) {
        page!.core.emit({ kind: 'sync_status', accountId, state: 'syncing', progress: null });
        page!.core.emit({ kind: 'sync_status', accountId, state: 'idle', progress: null });
      }
      await new Promise((r) => setTimeout(r, 20));
    };
    await syncs();  // the first sync of each account this page sees
    page.core.handle('mail_list_mailboxes', ({ accountId }: { accountId: string }) => {
      const kept = mailboxesFor(accountId).filter((b) => !b.path.startsWith('Projects'));
      return [...kept, { ...kept[0], id: `${accountId}|Receipts`, path: 'Receipts', name: 'Receipts', role: 'custom' as const, unread: 0, total: 0 }];
    });
    await syncs();  // a later one
    await waitFor(() => expect(named('Receipts')).not.toBeNull());
    await waitFor(() => expect(named('Projects')).toBeNull());
  });

  it('a failed-actions list the core cannot give is said, never shown as empty', async () => {
    page = await openPage();
    page.core.failures.set('mail_list_failed_ops', 'mail store: corrupt op row: expected value at line 1 column 1');
    (document.getElementById('failed-ops-button') as HTMLButtonElement).click();
    const bar = () => document.querySelector('[role="dialog"] [role="alert"]');
    await waitFor(() => expect(bar()?.textContent).toContain("Couldn't read the failed actions. Tevra couldn't read or write its mail database."));
    expect(document.querySelector('[role="dialog"]')?.textContent).not.toContain('No failed actions.');
    expect(document.querySelector('#failed-ops-button .count')?.textContent).toBe("!The failed actions couldn't be read");
    page.core.failures.delete('mail_list_failed_ops');
    fireEvent.click([...bar()!.querySelectorAll('button')].find((b) => b.textContent === 'Retry')!);
    await waitFor(() => expect(document.querySelector('[role="dialog"]')?.textContent).toContain('No failed actions.'));
    expect(bar()).toBeNull();
    expect(document.querySelector('#failed-ops-button .count')).toBeNull();
  });
});

describe('the failed-actions mark', () => {
  const op = { opId: 'op-9', kind: 'done', threadIds: ['t1'], state: 'failed', attempts: 3, lastError: 'imap:NO', createdAtMs: 1, subject: 'Lunch?', targetName: null } as const;
  const mark = () => document.querySelector('#failed-ops-button .count')?.textContent ?? null;
  const counts = (p: Page) => p.core.emit({ kind: 'counts', counts: { byViewKey: {}, badge: 0, outbox: 0, pendingOps: 0 } });

  it('follows the list once it reads again, without the panel being opened', async () => {
    page = await openPage({ setup: (core) => core.failures.set('mail_list_failed_ops', 'mail_not_started') });
    await waitFor(() => expect(mark()).toBe("!The failed actions couldn't be read"));
    page.core.failures.delete('mail_list_failed_ops');
    page.core.handle('mail_list_failed_ops', () => [op as never]);
    // The core at work again: its next counts bring the list, and the mark says what it holds.
    counts(page);
    await waitFor(() => expect(mark()).toBe('1'));
    // A list that reads is not asked for again with every counts.
    const reads = page.core.callsOf('mail_list_failed_ops').length;
    counts(page);
    counts(page);
    await new Promise((r) => setTimeout(r, 20));
    expect(page.core.callsOf('mail_list_failed_ops')).toHaveLength(reads);
  });

  it('a read that fails after a newer one has read the list does not bring the mark back', async () => {
    let failLate: (reason: string) => void = () => undefined;
    page = await openPage({
      setup: (core) => core.handle('mail_list_failed_ops', () => new Promise((_, reject) => (failLate = reject))),
    });
    page.core.handle('mail_list_failed_ops', () => [op as never]);
    page.core.emit({ kind: 'op_failed', op });
    await waitFor(() => expect(mark()).toBe('1'));
    failLate('mail store: database is locked');
    await new Promise((r) => setTimeout(r, 20));
    expect(mark()).toBe('1');
  });
});

describe('new mail', () => {
  it('notifies while the window is in the background, and never for a muted thread', async () => {
    page = await openPage();
    page.core.rows.find((r) => r.threadId === 't3')!.muted = true;
    vi.spyOn(document, 'hasFocus').mockReturnValue(false);
    page.core.emit({ kind: 'new_mail', accountId: 'acc-work', threadIds: ['t1', 't3'] });
    await waitFor(() => expect(page!.core.callsOf('mail_get_thread').length).toBeGreaterThanOrEqual(2));
    await new Promise((r) => setTimeout(r, 20));
    expect(page.core.callsOf('plugin:notification|notify')).toEqual([
      { options: { title: 'Grace Hopper', body: 'Compiler review on Thursday' } },
    ]);
  });
});

describe('snooze', () => {
  it('brings a snoozed conversation back when its time comes, without waiting for the minute', async () => {
    page = await openPage();
    const { core } = page;
    const { applyOp } = await import('./ops');
    await applyOp('snooze', ['t1'], { args: { untilMs: Date.now() + 100 } });
    await waitFor(() => expect(core.callsOf('mail_apply_op')).toContainEqual({ input: { kind: 'unsnooze', threadIds: ['t1'] } }));
  });
});

describe('keyboard on the page', () => {
  it('g-sequences navigate; keys typed in the search field do nothing', async () => {
    page = await openPage();
    key('g');
    key('s');
    await waitFor(() => expect(route.value.path).toBe('/mail/snoozed'));
    key('g');
    key('i');
    await waitFor(() => expect(route.value.path).toBe('/mail/u/inbox'));
    const input = document.getElementById('search-input')!;
    const ops = page.core.callsOf('mail_apply_op').length;
    key('e', {}, input);
    key('g', {}, input);
    key('s', {}, input);
    await new Promise((r) => setTimeout(r, 20));
    expect(route.value.path).toBe('/mail/u/inbox');
    expect(page.core.callsOf('mail_apply_op').length).toBe(ops);
  });

  it('Ctrl+K opens the palette and runs the chosen action', async () => {
    page = await openPage();
    key('k', { ctrlKey: true });
    const input = await waitFor(() => {
      const el = document.querySelector('.palette-input') as HTMLInputElement | null;
      expect(el).not.toBeNull();
      return el!;
    });
    input.value = 'snoozed';
    input.dispatchEvent(new Event('input', { bubbles: true }));
    await waitFor(() => expect(document.querySelectorAll('.palette-list li')).toHaveLength(1));
    key('Enter', {}, input);
    await waitFor(() => expect(route.value.path).toBe('/mail/snoozed'));
    expect(document.querySelector('.palette-input')).toBeNull();
  });

  it('Enter opens the focused conversation and marks it read; u goes back', async () => {
    page = await openPage();
    key('j');
    key('j');
    key('Enter');
    // The second row: t1 (the pinned t4 leads the list); t1 is unread in the fixture.
    await waitFor(() => expect(document.getElementById('reader-subject')?.textContent).toBe('Compiler review on Thursday'));
    await waitFor(() => expect(page!.core.callsOf('mail_apply_op')).toContainEqual({ input: { kind: 'mark_read', threadIds: ['t1'] } }));
    key('u');
    await waitFor(() => expect(route.value.query.t).toBeUndefined());
  });
});
