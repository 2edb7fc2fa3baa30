import { afterEach, describe, expect, it } from 'vitest';
import { waitFor, fireEvent } from '@testing-library/preact';
import { openPage, key, rowIds, type Page } from '../test/harness';
import type { FakeCore } from '../test/fakeCore';
import { makeRows } from '../test/fixtures';
import * as list from '../stores/threadList';

let page: Page | null = null;

// Holds the core's answers to one command until released (the fake core's own answer follows).
function holdAnswers(core: FakeCore, cmd: 'mail_apply_op'): () => void {
  let open: () => void = () => undefined;
  const gate = new Promise<void>((r) => (open = r));
  const failure = core.failures.get(cmd);
  core.failures.delete(cmd);
  core.handle(cmd, async (args) => {
    await gate;
    if (failure !== undefined) throw failure;
    core.handle(cmd, undefined as never);
    return core.defaultAnswer(cmd, args);
  });
  return () => open();
}
afterEach(() => page?.stop());

describe('thread list', () => {
  it('e removes the row at once, z undoes with the returned id and the row returns after threads_changed', async () => {
    page = await openPage();
    const { core, container } = page;
    const first = rowIds(container)[0];
    const release = holdAnswers(core, 'mail_apply_op');
    key('j');
    expect(list.focusId.value).toBe(first);
    key('e');
    // Optimistic: gone while the core has not answered yet.
    await waitFor(() => expect(rowIds(container)).not.toContain(first));
    release();
    await waitFor(() => expect(core.callsOf('mail_apply_op')).toEqual([{ input: { kind: 'done', threadIds: [first] } }]));
    await waitFor(() => expect(container.querySelector('[role="status"].toast, .toast')?.textContent).toContain('Archived'));
    // Focus moved to the row that took its place, not to the body.
    expect(list.focusId.value).toBe(rowIds(container)[0]);

    key('z');
    await waitFor(() => expect(core.callsOf('mail_undo_op')).toEqual([{ opId: 'op-1' }]));
    await waitFor(() => expect(rowIds(container)).toContain(first));
  });

  it('z takes back the last action the user took, not the mark-read of opening', async () => {
    page = await openPage();
    const { core } = page;
    key('j');
    key('e');
    await waitFor(() => expect(core.callsOf('mail_apply_op')).toEqual([{ input: { kind: 'done', threadIds: ['t4'] } }]));
    key('Enter');
    await waitFor(() => expect(core.callsOf('mail_apply_op')).toHaveLength(2));
    expect(core.callsOf('mail_apply_op')[1]).toEqual({ input: { kind: 'mark_read', threadIds: ['t1'] } });
    key('z');
    await waitFor(() => expect(core.callsOf('mail_undo_op')).toEqual([{ opId: 'op-1' }]));
  });

  it('a failing action brings the row back with an error toast', async () => {
    page = await openPage();
    const { core, container } = page;
    core.failures.set('mail_apply_op', 'mail store: labels_gmail_only');
    const before = rowIds(container);
    const release = holdAnswers(core, 'mail_apply_op');
    key('j');
    key('#');
    await waitFor(() => expect(rowIds(container)).not.toContain(before[0]));
    release();
    await waitFor(() => expect(rowIds(container)).toEqual(before));
    expect(container.querySelector('[role="alert"]')?.textContent).toContain('Labels work only on Gmail accounts.');
  });

  it('pages by keyset cursor as the list nears its end', async () => {
    page = await openPage({ rows: makeRows(150).map((r) => ({ ...r, tab: 'personal' as const })) });
    const { core } = page;
    const calls = (core.callsOf('mail_list_threads') as { input: { view: { kind: string }; after?: unknown; limit: number } }[]).filter(
      (c) => c.input.view.kind === 'unified',
    );
    expect(calls[0].input.limit).toBe(100);
    expect(calls[0].input.after).toBeUndefined();
    list.focusAt(95);
    await list.loadMore();
    const second = core.callsOf('mail_list_threads').slice(-1)[0] as { input: { after?: { threadId: string } } };
    expect(second.input.after?.threadId).toBe(list.rows.value[99].threadId);
    expect(list.rows.value).toHaveLength(150);
  });

  it('re-reads run one at a time and each shows the list, and a page loaded across one is not lost', async () => {
    page = await openPage({ rows: makeRows(250).map((r) => ({ ...r, tab: 'personal' as const })) });
    const { core } = page;
    expect(list.rows.value).toHaveLength(100);
    // Every read of the list waits until the test lets the oldest waiting one through (the
    // snoozed view's minute check passes).
    const waiting: (() => void)[] = [];
    core.handle('mail_list_threads', async (args) => {
      if (args.input.view.kind === 'unified') await new Promise<void>((r) => waiting.push(r));
      return core.defaultAnswer('mail_list_threads', args);
    });
    const letOneThrough = async () => {
      await waitFor(() => expect(waiting.length).toBeGreaterThan(0));
      waiting.shift()!();
    };
    const reads = () => (core.callsOf('mail_list_threads') as { input: { view: { kind: string } } }[]).filter((c) => c.input.view.kind === 'unified').length;

    // Asked for more while a re-read starts: the page is kept, and the re-read reads as far.
    const more = list.loadMore();
    const first = list.reread();
    await letOneThrough();
    await waitFor(() => expect(list.rows.value).toHaveLength(200));
    await letOneThrough();
    await letOneThrough();
    await Promise.all([more, first]);
    expect(list.rows.value).toHaveLength(200);

    // Changes keep coming while a read runs: the running read still shows what it read, and the
    // calls made meanwhile cost one more read, not one each.
    const gone = core.rows[0].threadId;
    expect(list.rows.value.map((r) => r.threadId)).toContain(gone);
    core.rows.splice(0, 1);
    const before = reads();
    const running = list.reread();
    const asked = [list.reread(), list.reread(), list.reread()];
    await letOneThrough();
    await letOneThrough();
    await running;
    expect(list.rows.value.map((r) => r.threadId)).not.toContain(gone);
    await letOneThrough();
    await letOneThrough();
    await Promise.all(asked);
    expect(reads() - before).toBe(4);
    expect(list.rows.value).toHaveLength(200);
  });

  it('a page loaded across a re-read is asked for again from its cursor', async () => {
    page = await openPage({ rows: makeRows(250).map((r) => ({ ...r, tab: 'personal' as const, pinned: false })) });
    const { core } = page;
    expect(list.rows.value).toHaveLength(100);
    // Every list read waits until the test lets it through by the row it reads after ('top' for
    // the first page), so the answers come in the order the test picks.
    const waiting: { after: string; release: () => void }[] = [];
    core.handle('mail_list_threads', async (args) => {
      if (args.input.view.kind === 'unified') {
        await new Promise<void>((release) => waiting.push({ after: args.input.after?.threadId ?? 'top', release }));
      }
      return core.defaultAnswer('mail_list_threads', args);
    });
    const letThrough = async (after: string) => {
      await waitFor(() => expect(waiting.map((w) => w.after)).toContain(after));
      waiting.splice(waiting.findIndex((w) => w.after === after), 1)[0].release();
    };

    const lastLoaded = list.rows.value[99].threadId;
    const more = list.loadMore();
    // A conversation arrives on top while the next page is on its way; the re-read it causes
    // answers first and ends one row earlier than the page asked for.
    core.rows.unshift({ ...makeRows(1, 'new')[0], lastDateMs: core.rows[0].lastDateMs + 1000, pinned: false });
    const reread = list.reread();
    await letThrough('top');
    await reread;
    const rereadEnd = list.rows.value[99].threadId;
    expect(list.rows.value[0].threadId).toBe('new1');
    expect(rereadEnd).not.toBe(lastLoaded);
    // The late page followed the old rows: it is read again from where the re-read ended, so the
    // row between the two cursors is not lost.
    await letThrough(lastLoaded);
    await letThrough(rereadEnd);
    await more;
    expect(list.rows.value.map((r) => r.threadId)).toEqual(core.rows.slice(0, 200).map((r) => r.threadId));
  });

  it('keeps the focused row on the page when the list is scrolled far from it, so the list names a row that is there', async () => {
    page = await openPage({ rows: makeRows(100).map((r) => ({ ...r, tab: 'personal' as const, pinned: false })) });
    const listbox = page.container.querySelector<HTMLElement>('#thread-list')!;
    list.focusAt(0);
    await waitFor(() => expect(listbox.getAttribute('aria-activedescendant')).toBe('row-t1'));
    // To the list's end.
    listbox.scrollTop = parseFloat(listbox.querySelector<HTMLElement>('.vlist-space')!.style.height);
    fireEvent.scroll(listbox);
    await waitFor(() => expect(rowIds(page!.container)).toContain('t100'));
    // The rows between are not drawn; the focused one is, first in the page's order.
    expect(rowIds(page.container)).not.toContain('t40');
    expect(rowIds(page.container)[0]).toBe('t1');
    expect(document.getElementById(listbox.getAttribute('aria-activedescendant')!)).not.toBeNull();
  });

  it('puts pinned rows first under their own heading', async () => {
    page = await openPage();
    const heads = [...page.container.querySelectorAll('.group-head')].map((h) => h.textContent);
    expect(heads).toEqual(['Pinned', 'Everything else']);
    expect(rowIds(page.container)[0]).toBe('t4');
  });

  it('shows the empty state and the error state with retry', async () => {
    page = await openPage({ rows: [] , accounts: true }).catch(() => null as unknown as Page);
    // With no rows the harness cannot wait for one; check the state directly.
    await waitFor(() => expect(document.body.textContent).toContain('Inbox zero.'));
    page?.stop();

    page = await openPage();
    page.core.failures.set('mail_list_threads', 'mail store: disk I/O error');
    await list.openView({ kind: 'unified', role: 'archive' });
    await waitFor(() => expect(page!.container.querySelector('.error-bar')?.textContent).toContain("Tevra couldn't read or write its mail database."));
    page.core.failures.delete('mail_list_threads');
    fireEvent.click(page.container.querySelector('.error-bar button')!);
    await waitFor(() => expect(page!.container.querySelector('.error-bar')).toBeNull());
  });
});
