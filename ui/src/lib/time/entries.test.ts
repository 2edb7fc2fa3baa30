import { describe, expect, it } from 'vitest';
import { checkForm, entryFromForm, spansIn, totalsBy, ruleFromEntry, splitDuration } from './entries';
import type { TimeEntryRecord } from '../../ipc/time';

const base = { id: 'e1', workspaceId: 'w', ownerId: 'u', createdAt: '2026-12-01T00:00:00Z', updatedAt: '2026-12-01T00:00:00Z', deletedAt: null };

function entry(id: string, start: Date, end: Date, extra: Partial<TimeEntryRecord> = {}): TimeEntryRecord {
  return {
    ...base, id, startTime: start.toISOString(), endTime: end.toISOString(), durationSecs: (end.getTime() - start.getTime()) / 1000,
    appName: null, windowTitle: null, url: null, categoryId: null, projectId: null, isManual: false, isMeeting: false, description: '', ...extra,
  };
}

describe('manual entry form', () => {
  it.each([
    ['no start', { start: '', end: '2026-12-14T10:00' }, 'time.needsTimes'],
    ['end equal to start', { start: '2026-12-14T10:00', end: '2026-12-14T10:00' }, 'time.endBeforeStart'],
    ['end before start', { start: '2026-12-14T10:00', end: '2026-12-14T09:59' }, 'time.endBeforeStart'],
    ['a valid span over midnight', { start: '2026-12-14T23:30', end: '2026-12-15T00:45' }, null],
  ])('%s', (_n, times, want) => {
    expect(checkForm({ ...times, description: '', categoryId: '', projectId: '' })).toBe(want);
  });

  it('makes a manual entry with its duration and leaves unset choices null', () => {
    const e = entryFromForm({ start: '2026-12-14T09:00', end: '2026-12-14T10:30', description: 'Review', categoryId: '', projectId: 'p1' }, base);
    expect(e).toMatchObject({ id: 'e1', isManual: true, durationSecs: 5400, categoryId: null, projectId: 'p1', deletedAt: null, description: 'Review' });
    expect(Date.parse(e.startTime)).toBe(new Date(2026, 11, 14, 9).getTime());
  });

  it('editing a tracked entry keeps what the tracker recorded', () => {
    const tracked = entry('t1', new Date(2026, 11, 14, 9), new Date(2026, 11, 14, 10), { appName: 'Firefox', windowTitle: 'Docs' });
    const e = entryFromForm({ start: '2026-12-14T09:00', end: '2026-12-14T09:20', description: '', categoryId: 'c1', projectId: '' }, tracked);
    expect(e).toMatchObject({ id: 't1', appName: 'Firefox', windowTitle: 'Docs', isManual: false, durationSecs: 1200, categoryId: 'c1' });
  });
});

describe('day sums', () => {
  const day = new Date(2026, 11, 14).getTime();
  const next = new Date(2026, 11, 15).getTime();
  const entries = [
    entry('late', new Date(2026, 11, 13, 23), new Date(2026, 11, 14, 1), { categoryId: 'work' }),
    entry('gone', new Date(2026, 11, 14, 9), new Date(2026, 11, 14, 10), { deletedAt: '2026-12-14T11:00:00Z', categoryId: 'work' }),
    entry('orphan', new Date(2026, 11, 14, 12), new Date(2026, 11, 14, 12, 30), { categoryId: 'deleted-cat' }),
    entry('bad', new Date(2026, 11, 14, 12), new Date(2026, 11, 14, 13), { startTime: 'not a time' }),
  ];

  it('clips to the day, hides deleted entries and puts unknown categories under uncategorised', () => {
    const spans = spansIn(entries, day, next);
    expect(spans.map((s) => [s.entry.id, (s.end - s.start) / 60000])).toEqual([['late', 60], ['orphan', 30]]);
    expect([...totalsBy(spans, (e) => e.categoryId, new Set(['work']))]).toEqual([['work', 3600], ['', 1800]]);
  });

  it.each([[59, { h: 0, m: 1 }], [3600, { h: 1, m: 0 }], [5430, { h: 1, m: 31 }]])('%i s is %o', (secs, want) => {
    expect(splitDuration(secs)).toEqual(want);
  });
});

describe('rule from an entry', () => {
  const at = new Date(2026, 11, 14, 9);
  it.each([
    [{ appName: 'Code', windowTitle: 'main.ts' }, { matchType: 'app', matchValue: 'Code' }],
    [{ windowTitle: 'Budget.xlsx' }, { matchType: 'window_title', matchValue: 'Budget.xlsx' }],
    [{ description: ' Call with Ana ' }, { matchType: 'keyword', matchValue: 'Call with Ana' }],
    [{}, null],
  ])('%o', (extra, want) => {
    expect(ruleFromEntry(entry('x', at, at, extra))).toEqual(want);
  });
});
