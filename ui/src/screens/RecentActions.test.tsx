import { afterEach, describe, expect, it } from 'vitest';
import { waitFor, fireEvent } from '@testing-library/preact';
import { openPage, key, type Page } from '../test/harness';
import { applyOp, failedOps, recent, recentPanelOpen } from '../stores/ops';
import { navigate } from '../stores/router';
import { dayTime } from '../i18n';

let page: Page | null = null;
afterEach(() => {
  recentPanelOpen.value = false;
  page?.stop();
});

function panelRows(): HTMLElement[] {
  return [...document.querySelectorAll<HTMLElement>('#recent-actions [data-op-id]')];
}

async function openPanel(): Promise<void> {
  (document.getElementById('recent-actions-button') as HTMLButtonElement).click();
  await waitFor(() => expect(panelRows().length).toBeGreaterThan(0));
  // The panel takes focus a moment after it is drawn, as it does before a user can press anything.
  await waitFor(() => expect(document.activeElement?.closest('[role="dialog"]')).not.toBeNull());
}

describe('recent actions', () => {
  it('say what was done, in words, to which conversations', async () => {
    page = await openPage();
    const until = new Date(2031, 0, 7, 9, 0).getTime();
    key('j');
    key('e');
    await waitFor(() => expect(page!.core.callsOf('mail_apply_op')).toHaveLength(1));
    // Both rows leave the list with the snooze; the panel still names them.
    await applyOp('snooze', ['t5', 't7'], { args: { untilMs: until } });
    await openPanel();
    const [snooze, done] = panelRows();
    expect(snooze.querySelector('.recent-words')?.textContent).toBe(`Snoozed until ${dayTime(until)}`);
    expect(snooze.querySelector('.recent-subjects')?.textContent).toBe('Apollo guidance software, Lunch?');
    expect(done.querySelector('.recent-words')?.textContent).toBe('Archived');
    expect(done.querySelector('.recent-subjects')?.textContent).toBe('Patch series v3');
    expect(document.getElementById('recent-actions')?.textContent).not.toMatch(/\bdone\b|\bsnooze\b|\(no subject\)/);
  });

  it('name the weekday of a snooze within the coming week', async () => {
    page = await openPage();
    const in3 = new Date();
    in3.setDate(in3.getDate() + 3);
    in3.setHours(9, 0, 0, 0);
    await applyOp('snooze', ['t1'], { args: { untilMs: in3.getTime() } });
    await openPanel();
    const weekday = new Intl.DateTimeFormat(undefined, { weekday: 'short' }).format(in3);
    expect(panelRows()[0].querySelector('.recent-words')?.textContent).toMatch(new RegExp(`^Snoozed until ${weekday} 09:00`));
  });

  it('keep Undo once the window has closed, saying it now reverses the action on the server', async () => {
    page = await openPage();
    const { core } = page;
    core.handle('mail_apply_op', (args) => {
      const answer = core.defaultAnswer('mail_apply_op', args) as { opIds: string[]; undoUntilMs: number };
      return { ...answer, undoUntilMs: Date.now() + 1500 };
    });
    key('j');
    key('e');
    await waitFor(() => expect(core.callsOf('mail_apply_op')).toHaveLength(1));
    await openPanel();
    const when = () => panelRows()[0].querySelector('.recent-when')?.textContent;
    expect(when()).toMatch(/^Undo before .* and it never reaches the server$/);
    await waitFor(() => expect(when()).toMatch(/^Undo window ended at .* · Undo now reverses it on the server$/));
    fireEvent.click(panelRows()[0].querySelector<HTMLButtonElement>('.recent-undo')!);
    await waitFor(() => expect(core.callsOf('mail_undo_op')).toEqual([{ opId: 'op-1' }]));
    await waitFor(() => expect(document.querySelector('.toast')?.textContent).toContain('Undone · Tevra reverses it on the server'));
    await waitFor(() => expect(panelRows()).toHaveLength(0));
  });

  it('offer Undo for each of the last 20 actions for as long as the core keeps them', async () => {
    page = await openPage();
    const now = Date.now();
    const hour = 3600_000;
    const action = (opId: string, agoMs: number) => ({
      opId, kind: 'done' as const, threadIds: ['t1'], count: 1, accountIds: ['acc-work'], undoUntilMs: now - agoMs + 8000,
      words: 'Archived', subjects: ['Lunch?'], atMs: now - agoMs,
    });
    recent.value = [action('in-window', 0), action('a-minute-ago', 60_000), action('this-morning', 5 * hour),
      action('nearly-a-day', 23 * hour), action('over-a-day', 25 * hour)];
    await openPanel();
    const shown = panelRows().map((r) => [r.dataset.opId, !!r.querySelector('.recent-undo'), r.querySelector('.recent-when')?.textContent]);
    expect(shown).toEqual([
      ['in-window', true, expect.stringMatching(/^Undo before .* never reaches the server$/)],
      ['a-minute-ago', true, expect.stringMatching(/^Undo window ended at .* reverses it on the server$/)],
      ['this-morning', true, expect.stringMatching(/^Undo window ended at .* reverses it on the server$/)],
      ['nearly-a-day', true, expect.stringMatching(/^Undo window ended at .* reverses it on the server$/)],
      ['over-a-day', false, 'Too old to undo'],
    ]);
    // z takes the newest; one the core has forgotten is not sent to it.
    recent.value = [action('over-a-day', 25 * hour)];
    key('z');
    await waitFor(() => expect(document.querySelector('.toast')?.textContent).toContain('Too old to undo'));
    expect(page.core.callsOf('mail_undo_op')).toEqual([]);
  });

  it('Undo within the window takes the action back', async () => {
    page = await openPage();
    key('j');
    key('e');
    await waitFor(() => expect(page!.core.callsOf('mail_apply_op')).toHaveLength(1));
    await openPanel();
    // Pressed as a user does: the button takes focus first.
    const button = [...panelRows()[0].querySelectorAll('button')].find((b) => b.textContent === 'Undo')!;
    button.focus();
    fireEvent.click(button);
    await waitFor(() => expect(page!.core.callsOf('mail_undo_op')).toEqual([{ opId: 'op-1' }]));
    await waitFor(() => expect(document.querySelector('.toast')?.textContent).toMatch(/^Undone/));
    expect(document.querySelector('.toast')?.textContent).not.toContain('server');
    await waitFor(() => expect(panelRows()).toHaveLength(0));
    // Focus stays in the panel, so Esc still closes it.
    expect(document.activeElement?.closest('[role="dialog"]')).not.toBeNull();
    key('Escape', {}, document.activeElement!);
    await waitFor(() => expect(document.querySelector('[role="dialog"]')).toBeNull());
  });

  it('an undo the core refuses leaves the action on offer, and says why', async () => {
    page = await openPage();
    key('j');
    key('e');
    await waitFor(() => expect(page!.core.callsOf('mail_apply_op')).toHaveLength(1));
    page.core.failures.set('mail_undo_op', 'mail store: unknown mailbox acc-work|Archive');
    await openPanel();
    fireEvent.click(panelRows()[0].querySelector<HTMLButtonElement>('.recent-undo')!);
    await waitFor(() => expect(document.querySelector('.toast-error')?.textContent).toContain('That folder no longer exists.'));
    expect(panelRows().map((r) => r.dataset.opId)).toEqual(['op-1']);
    expect(panelRows()[0].querySelector('.recent-undo')).not.toBeNull();
  });
});

describe('recent actions across a restart', () => {
  const KEPT = 'u:local-test/mail.recentActions';
  type Kept = { opId: string; words: string; subjects: string[]; count: number; accountIds: string[]; atMs: number };
  const stored = (p: Page) => (p.core.store.get(KEPT) ?? []) as Kept[];

  it('are listed with Undo in the next run, and Undo leaves the kept list before the core takes the action back', async () => {
    page = await openPage();
    const first = page.core;
    key('j');
    key('e');
    await waitFor(() => expect(first.callsOf('mail_apply_op')).toHaveLength(1));
    await applyOp('snooze', ['t5', 't7'], { args: { untilMs: new Date(2031, 0, 7, 9, 0).getTime() } });
    await waitFor(() => expect(stored(page!).map((a) => a.opId)).toEqual(['op-2', 'op-1']));
    expect(stored(page)[0]).toMatchObject({ count: 2, accountIds: ['acc-work'], subjects: ['Apollo guidance software', 'Lunch?'] });
    page.stop();

    // The next run: the same local store, and the core still holding both actions.
    page = await openPage({
      setup: (core) => {
        for (const [k, v] of first.store) core.store.set(k, v);
        for (const [k, v] of first.ops) core.ops.set(k, v);
      },
    });
    let keptAtUndo: string[] = [];
    page.core.handle('mail_undo_op', (args) => {
      keptAtUndo = stored(page!).map((a) => a.opId);
      return page!.core.defaultAnswer('mail_undo_op', args);
    });
    await openPanel();
    expect(panelRows().map((r) => [r.dataset.opId, r.querySelector('.recent-words')?.textContent, r.querySelector('.recent-subjects')?.textContent, !!r.querySelector('.recent-undo')]))
      .toEqual([
        ['op-2', `Snoozed until ${dayTime(new Date(2031, 0, 7, 9, 0).getTime())}`, 'Apollo guidance software, Lunch?', true],
        ['op-1', 'Archived', 'Patch series v3', true],
      ]);
    const pressed = panelRows()[1].querySelector<HTMLButtonElement>('.recent-undo')!;
    pressed.focus();
    fireEvent.click(pressed);
    await waitFor(() => expect(page!.core.callsOf('mail_undo_op')).toEqual([{ opId: 'op-1' }]));
    // A third run must not offer it again: a second Undo would reverse the action once more.
    expect(keptAtUndo).toEqual(['op-2']);
    await waitFor(() => expect(document.querySelector('.toast')?.textContent).toMatch(/^Undone/));
    expect(panelRows().map((r) => r.dataset.opId)).toEqual(['op-2']);
    // Focus goes on to the Undo left in the panel, not out of it.
    expect(document.activeElement).toBe(panelRows()[0].querySelector('.recent-undo'));
  });

  it('keep only actions the core can still undo, at most 20', async () => {
    const now = Date.now();
    const hour = 3600_000;
    const kept = (opId: string, agoMs: number, accountIds: string[]) => ({
      opId, kind: 'done', count: 1, accountIds, undoUntilMs: now - agoMs + 8000, words: 'Archived', subjects: ['Lunch?'], atMs: now - agoMs,
    });
    const many = Array.from({ length: 22 }, (_, i) => kept(`old-${i}`, (3 + i) * 60_000, ['acc-home']));
    page = await openPage({
      setup: (core) => core.store.set(KEPT, [
        kept('this-morning', 5 * hour, ['acc-work']),
        kept('over-a-day', 25 * hour, ['acc-work']),
        kept('gone-account', hour, ['acc-gone']),
        kept('one-account-left', 2 * hour, ['acc-gone', 'acc-home']),
        { opId: 'unreadable', kind: 'done', atMs: now },
        'not a record',
        kept('a-minute-ago', 60_000, ['acc-work']),
        ...many,
      ]),
    });
    await openPanel();
    const shown = panelRows().map((r) => r.dataset.opId);
    expect(shown).toEqual(['a-minute-ago', ...many.slice(0, 19).map((a) => a.opId)]);
    // The kept list follows what is offered.
    await waitFor(() => expect(stored(page!).map((a) => a.opId)).toEqual(shown));

    // Only the newest fill the 20; older ones that can still be undone are offered once newer ones go.
    page.stop();
    page = await openPage({
      setup: (core) => core.store.set(KEPT, [kept('this-morning', 5 * hour, ['acc-work']), kept('over-a-day', 25 * hour, ['acc-work']),
        kept('gone-account', hour, ['acc-gone']), kept('one-account-left', 2 * hour, ['acc-gone', 'acc-home'])]),
    });
    await openPanel();
    expect(panelRows().map((r) => r.dataset.opId)).toEqual(['one-account-left', 'this-morning']);
  });

  it('an account disconnected takes its actions off the list', async () => {
    page = await openPage();
    key('j');
    key('e');
    await applyOp('pin', ['t3']);
    await waitFor(() => expect(stored(page!).map((a) => [a.opId, a.accountIds])).toEqual([['op-2', ['acc-home']], ['op-1', ['acc-work']]]));
    page.core.handle('mail_disconnect', () => ({ status: 'purged' as const }));
    navigate('/settings/accounts');
    const card = await waitFor(() => {
      const c = document.querySelector<HTMLElement>('section.settings-card[aria-label="ada@home.example"]');
      expect(c).not.toBeNull();
      return c!;
    });
    fireEvent.click([...card.querySelectorAll('button')].find((b) => b.textContent === 'Disconnect')!);
    fireEvent.click(await waitFor(() => {
      const b = [...document.querySelectorAll<HTMLButtonElement>('[role="dialog"] button.danger')][0];
      expect(b).toBeDefined();
      return b;
    }));
    await waitFor(() => expect(page!.core.callsOf('mail_disconnect')).toEqual([{ accountId: 'acc-home', confirmed: false }]));
    await waitFor(() => expect(stored(page!).map((a) => a.opId)).toEqual(['op-1']));
    expect(recent.value.map((a) => a.opId)).toEqual(['op-1']);
  });
});

describe('recent actions that failed for good', () => {
  const KEPT = 'u:local-test/mail.recentActions';
  const stored = (p: Page) => ((p.core.store.get(KEPT) ?? []) as { opId: string }[]).map((a) => a.opId);
  // The core's failed row for part of an action: its own row id, the action's kind and time.
  const failedRow = (over: Record<string, unknown>) => ({
    opId: 'row-77', kind: 'done', threadIds: ['t1'], state: 'failed', attempts: 20, lastError: 'mail store: unknown mailbox acc-work|Archive',
    createdAtMs: 0, subject: 'Patch series v3', targetName: null, ...over,
  });

  it('leave Recent actions when the core reports them failed; failed rows of other actions take nothing', async () => {
    page = await openPage();
    const { core } = page;
    // Each action answered a second apart, so their times tell them apart.
    const base = Date.now() + 8000;
    let n = 0;
    core.handle('mail_apply_op', (args) => {
      const answer = core.defaultAnswer('mail_apply_op', args) as { opIds: string[]; undoUntilMs: number };
      return { ...answer, undoUntilMs: base + 1000 * n++ };
    });
    key('j');
    key('e');
    await applyOp('pin', ['t3']);
    await waitFor(() => expect(stored(page!)).toEqual(['op-2', 'op-1']));
    const archived = recent.value.find((a) => a.opId === 'op-1')!;
    const at = base - 8000;
    const failed: unknown[] = [];
    core.handle('mail_list_failed_ops', () => failed as never);
    const others = [
      failedRow({ kind: 'pin', createdAtMs: at, threadIds: archived.threadIds }),
      failedRow({ kind: 'done', createdAtMs: at + 1, threadIds: archived.threadIds }),
      failedRow({ kind: 'done', createdAtMs: at, threadIds: ['t9'] }),
      failedRow({ kind: 'pin', createdAtMs: at, threadIds: ['t3'] }),
    ];
    for (const op of others) {
      failed.push(op);
      core.emit({ kind: 'op_failed', op });
    }
    await waitFor(() => expect(failedOps.value).toHaveLength(others.length));
    expect(recent.value.map((a) => a.opId)).toEqual(['op-2', 'op-1']);

    const mine = failedRow({ opId: 'row-1', createdAtMs: at, threadIds: archived.threadIds });
    failed.push(mine);
    core.emit({ kind: 'op_failed', op: mine });
    await openPanel();
    expect(panelRows().map((r) => r.dataset.opId)).toEqual(['op-2']);
    key('Escape', {}, document.activeElement!);
    await waitFor(() => expect(document.querySelector('[role="dialog"]')).toBeNull());
    await waitFor(() => expect(stored(page!)).toEqual(['op-2']));
  });

  it('one kept from an earlier run that failed meanwhile is not offered in the next', async () => {
    const now = Date.now();
    const kept = (opId: string, kind: string, agoMs: number) => ({
      opId, kind, count: 1, accountIds: ['acc-work'], undoUntilMs: now - agoMs + 8000, words: 'Archived', subjects: ['Lunch?'], atMs: now - agoMs,
    });
    page = await openPage({
      setup: (core) => {
        core.store.set(KEPT, [kept('still-pending', 'done', 60_000), kept('failed-since', 'done', 3600_000)]);
        core.handle('mail_list_failed_ops', () => [failedRow({ createdAtMs: now - 3600_000, threadIds: ['t4', 't5'] }) as never]);
      },
    });
    await waitFor(() => expect(failedOps.value).toHaveLength(1));
    await openPanel();
    expect(panelRows().map((r) => r.dataset.opId)).toEqual(['still-pending']);
    await waitFor(() => expect(stored(page!)).toEqual(['still-pending']));
  });
});

describe('a double click on Undo', () => {
  // A double click as the window delivers it: the second press comes at the same place, after the
  // list has changed under the pointer, as click number 2.
  function pressAndClick(target: Element, detail: number): void {
    fireEvent.mouseDown(target, { detail });
    fireEvent.mouseUp(target, { detail });
    fireEvent.click(target, { detail });
  }

  async function twoActions(): Promise<void> {
    key('j');
    key('e');
    await waitFor(() => expect(page!.core.callsOf('mail_apply_op')).toHaveLength(1));
    await applyOp('pin', ['t3']);
  }

  const landings: [string, () => Promise<void>, () => Element][] = [
    // The only entry leaves; the second click meets the backdrop around the shorter panel.
    ['outside the shorter list', async () => {
      key('j');
      key('e');
      await waitFor(() => expect(page!.core.callsOf('mail_apply_op')).toHaveLength(1));
    }, () => document.querySelector('.backdrop')!],
    // The next entry's Undo moves up into the place of the one pressed.
    ['on the next entry\'s Undo', twoActions, () => panelRows()[0].querySelector('.recent-undo')!],
  ];

  it.each(landings)('whose second click lands %s undoes the one action and leaves the panel open', async (_, act, landing) => {
    page = await openPage();
    await act();
    await openPanel();
    const listed = panelRows().map((r) => r.dataset.opId);
    pressAndClick(panelRows()[0].querySelector('.recent-undo')!, 1);
    await waitFor(() => expect(panelRows().map((r) => r.dataset.opId)).toEqual(listed.slice(1)));
    pressAndClick(landing(), 2);
    await waitFor(() => expect(document.querySelector('.toast')?.textContent).toMatch(/^Undone/));
    expect(page.core.callsOf('mail_undo_op')).toEqual([{ opId: listed[0] }]);
    expect(document.querySelector('[role="dialog"]')).not.toBeNull();
    expect(panelRows().map((r) => r.dataset.opId)).toEqual(listed.slice(1));
  });

  it('that reaches the same Undo twice before the list changes sends one undo', async () => {
    page = await openPage();
    await twoActions();
    await openPanel();
    const undo = panelRows()[0].querySelector<HTMLButtonElement>('.recent-undo')!;
    fireEvent.click(undo, { detail: 1 });
    fireEvent.click(undo, { detail: 1 });
    await waitFor(() => expect(document.querySelector('.toast')?.textContent).toMatch(/^Undone/));
    expect(page.core.callsOf('mail_undo_op')).toEqual([{ opId: 'op-2' }]);
    expect(panelRows().map((r) => r.dataset.opId)).toEqual(['op-1']);
  });
});
