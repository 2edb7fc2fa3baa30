import { afterEach, describe, expect, it } from 'vitest';
import { waitFor, fireEvent } from '@testing-library/preact';
import { openPage, key, type Page } from '../test/harness';
import { applyOp, recentPanelOpen } from '../stores/ops';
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

  it('offer Undo while its window is open, and no longer once it has closed', async () => {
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
    const undo = () => [...panelRows()[0].querySelectorAll('button')].find((b) => b.textContent === 'Undo');
    expect(undo()).toBeDefined();
    await waitFor(() => expect(undo()).toBeUndefined());
    expect(panelRows()[0].textContent).toContain('Undo window ended at');
  });

  it('Undo within the window takes the action back', async () => {
    page = await openPage();
    key('j');
    key('e');
    await waitFor(() => expect(page!.core.callsOf('mail_apply_op')).toHaveLength(1));
    await openPanel();
    fireEvent.click([...panelRows()[0].querySelectorAll('button')].find((b) => b.textContent === 'Undo')!);
    await waitFor(() => expect(page!.core.callsOf('mail_undo_op')).toEqual([{ opId: 'op-1' }]));
    await waitFor(() => expect(panelRows()).toHaveLength(0));
  });
});
