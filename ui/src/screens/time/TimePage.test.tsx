import { afterEach, describe, expect, it } from 'vitest';
import { waitFor, fireEvent } from '@testing-library/preact';
import { openPage, type Page } from '../../test/harness';
import { installFakeTime, type FakeTime } from '../../test/fakeTime';
// Loaded up front so the page's own lazy import finds it ready.
import './TimePage';
import { navigate } from '../../stores/router';
import { resetTimeForTest } from '../../stores/time';
import { toasts } from '../../stores/toasts';
import type { TimeSnapshot } from '../../ipc/time';

let page: Page | null = null;
afterEach(() => {
  page?.stop();
  resetTimeForTest();
});

const WS = 'local-test';
const stamp = { workspaceId: WS, ownerId: WS, createdAt: '2026-12-01T00:00:00Z', updatedAt: '2026-12-01T00:00:00Z', deletedAt: null };

async function openTime(seed: Partial<TimeSnapshot> = {}): Promise<{ p: Page; fake: FakeTime }> {
  const p = await openPage();
  page = p;
  const fake = installFakeTime(p.core, seed);
  navigate('/time');
  await waitFor(() => expect(p.container.querySelector('.time-page .time-bar')?.querySelector('.focus-bar')).toBeTruthy());
  return { p, fake };
}

const q = <T extends Element = HTMLElement>(sel: string) => document.querySelector<T & Element>(sel)!;
const button = (text: string) =>
  [...document.querySelectorAll('button')].find((b) => b.textContent?.trim() === text) as HTMLButtonElement;

function fill(name: string, value: string) {
  const el = q<HTMLInputElement>(`[role="dialog"] [name="${name}"]`);
  fireEvent.input(el, { target: { value } });
  fireEvent.change(el, { target: { value } });
}

function todayAt(h: number, m = 0): string {
  const d = new Date();
  const p = (n: number) => String(n).padStart(2, '0');
  return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())}T${p(h)}:${p(m)}`;
}

describe('time tracking page', () => {
  it('shows the empty day, then adds, edits, deletes and undoes a manual entry', async () => {
    const { p, fake } = await openTime({ categories: [{ ...stamp, id: 'c1', name: 'Deep work', color: '#15803d', icon: '', productivityScore: 1, position: '0' }] });
    await waitFor(() => expect(p.container.textContent).toContain('Nothing tracked today. Turn tracking on or add an entry.'));
    fireEvent.click(button('+ Add entry'));
    fill('start', todayAt(9));
    fill('end', todayAt(8));
    fireEvent.submit(q('[role="dialog"] form'));
    await waitFor(() => expect(q('[role="dialog"] [role="alert"]').textContent).toBe('The end must be after the start.'));
    expect(p.core.callsOf('tt_upsert_entry')).toEqual([]);

    fill('end', todayAt(10, 30));
    fill('description', 'Planning');
    fill('category', 'c1');
    fireEvent.submit(q('[role="dialog"] form'));
    await waitFor(() => expect(p.container.querySelectorAll('[data-entry-id]').length).toBe(1));
    const sent = p.core.callsOf('tt_upsert_entry')[0].entry as Record<string, unknown>;
    expect(sent).toMatchObject({ isManual: true, durationSecs: 5400, categoryId: 'c1', workspaceId: WS, ownerId: WS, description: 'Planning', deletedAt: null });
    expect(p.container.querySelector('[data-entry-id] .chip:not(:first-child)')?.textContent ?? p.container.textContent).toContain('Deep work');

    fireEvent.click(button('Edit'));
    fill('end', todayAt(10));
    fireEvent.submit(q('[role="dialog"] form'));
    await waitFor(() => expect(fake.tables.entries[0].durationSecs).toBe(3600));
    expect(fake.tables.entries.length).toBe(1);

    fireEvent.click(button('Delete'));
    await waitFor(() => expect(p.container.querySelectorAll('[data-entry-id]').length).toBe(0));
    expect(fake.tables.entries[0].deletedAt).not.toBeNull();
    const undo = toasts.value.find((x) => x.text === 'Entry deleted')!.action!;
    undo.run();
    await waitFor(() => expect(p.container.querySelectorAll('[data-entry-id]').length).toBe(1));
    expect(fake.tables.entries[0].deletedAt).toBeNull();
  });

  it('turns tracking on for the workspace and says when no window is reported', async () => {
    const { p, fake } = await openTime();
    await waitFor(() => expect(p.container.textContent).toContain("No window detected (this desktop doesn't report it)"));
    const sw = q('[role="switch"]');
    expect(sw.getAttribute('aria-checked')).toBe('false');
    fireEvent.click(sw);
    await waitFor(() => expect(sw.getAttribute('aria-checked')).toBe('true'));
    expect(p.core.callsOf('tt_start_tracking')).toEqual([{ workspaceId: WS }]);
    expect(fake.tracking).toBe(true);
  });

  it('counts a focus session down and stops it', async () => {
    const { p, fake } = await openTime();
    fireEvent.input(q('[name="focusLabel"]'), { target: { value: 'Write report' } });
    fireEvent.submit(q('[name="focusLabel"]').closest('form')!);
    const timer = await waitFor(() => {
      const el = p.container.querySelector('[role="timer"]');
      expect(el).not.toBeNull();
      return el!;
    });
    expect(timer.textContent).toMatch(/Write report(25:00|24:5\d) left/);
    expect(fake.tables.focusSessions[0]).toMatchObject({ isActive: true, targetMinutes: 25, label: 'Write report', endTime: null });
    fireEvent.click(button('Stop focus'));
    await waitFor(() => expect(p.container.querySelector('[role="timer"]')).toBeNull());
    expect(fake.tables.focusSessions[0].isActive).toBe(false);
    expect(fake.tables.focusSessions[0].endTime).not.toBeNull();
  });

  it('shows entries of a deleted category as uncategorised after confirming the delete', async () => {
    const now = new Date();
    const start = new Date(now.getFullYear(), now.getMonth(), now.getDate(), 8).toISOString();
    const end = new Date(now.getFullYear(), now.getMonth(), now.getDate(), 9).toISOString();
    const { p } = await openTime({
      categories: [{ ...stamp, id: 'c1', name: 'Mail', color: '#2f6fd6', icon: '', productivityScore: 0, position: '0' }],
      entries: [{ ...stamp, id: 'e1', startTime: start, endTime: end, durationSecs: 3600, appName: 'Tevra', windowTitle: 'Inbox', url: null, categoryId: 'c1', projectId: null, isManual: false, isMeeting: false, description: '' }],
    });
    await waitFor(() => expect(q('[data-entry-id="e1"]').textContent).toContain('Mail'));
    fireEvent.click(q('[aria-label="Delete Mail"]'));
    fireEvent.click([...document.querySelectorAll('[role="dialog"] button')].find((b) => b.textContent === 'Delete')!);
    await waitFor(() => expect(q('[data-entry-id="e1"]').textContent).toContain('Uncategorised'));
    expect(p.core.callsOf('tt_delete_category')).toEqual([{ categoryId: 'c1' }]);
  });

  it.each([
    ['Not authenticated', 'Sign in to use this.'],
    ['EOF while parsing a value at line 1 column 0', "Time data on this computer can't be read."],
  ])('a listing failing with "%s" reads "%s"', async (raw, text) => {
    const p = await openPage();
    installFakeTime(p.core);
    p.core.failures.set('tt_list', raw);
    navigate('/time');
    await waitFor(() => expect(p.container.querySelector('.time-page [role="alert"]')?.textContent).toContain(text));
    page = p;
  });

  it('makes a rule from a tracked entry, proposing its app', async () => {
    const now = new Date();
    const at = (h: number) => new Date(now.getFullYear(), now.getMonth(), now.getDate(), h).toISOString();
    const { p, fake } = await openTime({
      categories: [{ ...stamp, id: 'c1', name: 'Coding', color: '#15803d', icon: '', productivityScore: 1, position: '0' }],
      entries: [{ ...stamp, id: 'e1', startTime: at(8), endTime: at(9), durationSecs: 3600, appName: 'Code', windowTitle: 'main.ts', url: null, categoryId: null, projectId: null, isManual: false, isMeeting: false, description: '' }],
    });
    await waitFor(() => expect(p.container.querySelector('[data-entry-id="e1"]')).not.toBeNull());
    fireEvent.click(button('Make rule from this entry'));
    expect(q<HTMLInputElement>('[role="dialog"] [name="matchValue"]').value).toBe('Code');
    fireEvent.submit(q('[role="dialog"] form'));
    await waitFor(() => expect(fake.tables.rules.length).toBe(1));
    expect(fake.tables.rules[0]).toMatchObject({ matchType: 'app', matchValue: 'Code', categoryId: 'c1', workspaceId: WS, isAiGenerated: false });
    await waitFor(() => expect(document.querySelector('[role="dialog"]')).toBeNull());
  });
});

