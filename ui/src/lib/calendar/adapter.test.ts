import { describe, expect, it } from 'vitest';
import { eventsFromIcs, readCalendars } from './ics';
import { eventFromGraph, applyChanges } from './graph';
import { layoutWeek } from './layout';
import { weekWindow, type WeekEvent } from './event';

// Monday 2026-12-14 00:00 local time.
const MONDAY = new Date(2026, 11, 14).getTime();
const WEEK = weekWindow(MONDAY);
const SRC = { sourceId: 's1', calendarId: 'cal-a' };

const NY_ZONE = `BEGIN:VTIMEZONE
TZID:America/New_York
BEGIN:STANDARD
DTSTART:19701101T020000
RRULE:FREQ=YEARLY;BYMONTH=11;BYDAY=1SU
TZOFFSETFROM:-0400
TZOFFSETTO:-0500
END:STANDARD
BEGIN:DAYLIGHT
DTSTART:19700308T020000
RRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=2SU
TZOFFSETFROM:-0500
TZOFFSETTO:-0400
END:DAYLIGHT
END:VTIMEZONE`;

function cal(...parts: string[]): string {
  return ['BEGIN:VCALENDAR', 'VERSION:2.0', 'PRODID:-//test//EN', ...parts, 'END:VCALENDAR'].join('\r\n');
}

function vevent(lines: string[]): string {
  return ['BEGIN:VEVENT', 'DTSTAMP:20261201T000000Z', ...lines, 'END:VEVENT'].join('\r\n');
}

describe('iCalendar events in the week', () => {
  it('expands a daily series with its own VTIMEZONE, skipping EXDATEs and moving an exception', () => {
    const ics = cal(
      NY_ZONE,
      vevent([
        'UID:standup',
        'SUMMARY:Standup',
        'DTSTART;TZID=America/New_York:20261201T090000',
        'DTEND;TZID=America/New_York:20261201T091500',
        'RRULE:FREQ=DAILY;COUNT=30',
        'EXDATE;TZID=America/New_York:20261216T090000',
      ]),
      vevent([
        'UID:standup',
        'SUMMARY:Standup (moved)',
        'RECURRENCE-ID;TZID=America/New_York:20261217T090000',
        'DTSTART;TZID=America/New_York:20261217T110000',
        'DTEND;TZID=America/New_York:20261217T111500',
      ]),
    );
    const got = eventsFromIcs(ics, SRC, WEEK).sort((a, b) => a.start - b.start);
    // 09:00 in New York in December is 14:00 UTC.
    const days = [14, 15, 17, 18, 19, 20];
    expect(got.map((e) => e.start)).toEqual(days.map((d) => Date.UTC(2026, 11, d, d === 17 ? 16 : 14)));
    expect(got.find((e) => e.title === 'Standup (moved)')?.end).toBe(Date.UTC(2026, 11, 17, 16, 15));
    expect(new Set(got.map((e) => e.key)).size).toBe(got.length);
  });

  it.each([
    ['zone known by name only', 'DTSTART;TZID=Europe/Berlin:20261215T100000', Date.UTC(2026, 11, 15, 9)],
    ['UTC', 'DTSTART:20261215T100000Z', Date.UTC(2026, 11, 15, 10)],
    ['floating (local)', 'DTSTART:20261215T100000', new Date(2026, 11, 15, 10).getTime()],
  ])('places a %s start', (_name, dtstart, expected) => {
    const ics = cal(vevent(['UID:x', 'SUMMARY:Review', dtstart, 'DURATION:PT1H']));
    const [e] = eventsFromIcs(ics, SRC, WEEK);
    expect(e.start).toBe(expected);
    expect(e.end - e.start).toBe(3_600_000);
    expect(e.allDay).toBe(false);
  });

  it('keeps an all-day event on its local dates and marks a cancelled one', () => {
    const ics = cal(
      vevent(['UID:trip', 'SUMMARY:Trip', 'DTSTART;VALUE=DATE:20261216', 'DTEND;VALUE=DATE:20261218']),
      vevent(['UID:gone', 'SUMMARY:Party', 'STATUS:CANCELLED', 'DTSTART:20261218T180000Z', 'DTEND:20261218T200000Z']),
      vevent(['UID:old', 'SUMMARY:Last week', 'DTSTART:20261207T180000Z', 'DTEND:20261207T200000Z']),
    );
    const got = eventsFromIcs(ics, SRC, WEEK);
    expect(got.map((e) => e.id).sort()).toEqual(['gone', 'trip']);
    const trip = got.find((e) => e.id === 'trip')!;
    expect([trip.allDay, trip.start, trip.end]).toEqual([true, new Date(2026, 11, 16).getTime(), new Date(2026, 11, 18).getTime()]);
    expect(got.find((e) => e.id === 'gone')!.cancelled).toBe(true);
  });

  it('reads organizer, place and a join link, and gives nothing for text that is not iCalendar', () => {
    const ics = cal(
      vevent([
        'UID:m',
        'SUMMARY:Planning',
        'DTSTART:20261216T100000Z',
        'DTEND:20261216T110000Z',
        'LOCATION:Room 4',
        'ORGANIZER;CN=Ada Lovelace:mailto:ada@example.org',
        'DESCRIPTION:Join at https://meet.example.org/abc please',
      ]),
    );
    const [e] = eventsFromIcs(ics, SRC, WEEK);
    expect([e.location, e.organizer, e.joinUrl]).toEqual(['Room 4', 'Ada Lovelace', 'https://meet.example.org/abc']);
    expect(eventsFromIcs('<html>not a calendar</html>', SRC, WEEK)).toEqual([]);
  });

  it.each([
    ['an empty text', '', 'empty_body'],
    ['white space', ' \r\n', 'empty_body'],
    ['an HTML page', '<!DOCTYPE html>\n<html><body>Sign in</body></html>', 'not_icalendar'],
    ['plain text', 'Service unavailable', 'not_icalendar'],
    ['an event without its calendar', vevent(['UID:x', 'DTSTART:20261215T100000Z']), 'not_icalendar'],
    ['a calendar cut mid-event', cal(vevent(['UID:x', 'DTSTART:20261215T100000Z'])).split('DTSTART')[0], 'incomplete'],
    ['a calendar cut after its last event', cal(vevent(['UID:x'])).replace(/END:VCALENDAR$/, ''), 'incomplete'],
    ['a calendar with a broken line', cal('this line has no colon'), 'malformed'],
  ])('a feed text that is %s is refused with its cause', (_what, text, cause) => {
    expect(() => readCalendars(text)).toThrow(`ics_fetch_failed:${cause}`);
  });

  it('reads a feed of whole calendars, also several in one stream and behind a byte-order mark', () => {
    const one = cal(vevent(['UID:a', 'SUMMARY:A', 'DTSTART:20261215T100000Z', 'DURATION:PT1H']));
    const two = cal(vevent(['UID:b', 'SUMMARY:B', 'DTSTART:20261216T100000Z', 'DURATION:PT1H']));
    expect(readCalendars(cal()).length).toBe(1);
    expect(readCalendars(`\uFEFF${one}\r\n${two}\r\n`).length).toBe(2);
    expect(eventsFromIcs(`${one}\r\n${two}`, SRC, WEEK).map((e) => e.title).sort()).toEqual(['A', 'B']);
  });

  it('reaches the window from a series begun decades ago, and gives up on a runaway rule', () => {
    const old = cal(vevent(['UID:daily', 'DTSTART:19800101T120000Z', 'DURATION:PT1H', 'RRULE:FREQ=DAILY']));
    expect(eventsFromIcs(old, SRC, WEEK).length).toBe(7);
    const runaway = cal(vevent(['UID:tick', 'DTSTART:19800101T000000Z', 'DURATION:PT1S', 'RRULE:FREQ=SECONDLY']));
    expect(eventsFromIcs(runaway, SRC, WEEK)).toEqual([]);
  });
});

function graph(id: string, calendarId: string, start: string, end: string, extra: Record<string, unknown> = {}) {
  return { id, calendarId, subject: id, start: { dateTime: start, timeZone: 'UTC' }, end: { dateTime: end, timeZone: 'UTC' }, ...extra };
}

describe('Graph events', () => {
  it.each([
    ['timed, UTC without a zone mark', graph('a', 'c', '2026-12-15T09:00:00.0000000', '2026-12-15T09:30:00.0000000'),
      { start: Date.UTC(2026, 11, 15, 9), end: Date.UTC(2026, 11, 15, 9, 30), allDay: false, cancelled: false }],
    ['all-day on local dates', graph('b', 'c', '2026-12-16T00:00:00.0000000', '2026-12-17T00:00:00.0000000', { isAllDay: true }),
      { start: new Date(2026, 11, 16).getTime(), end: new Date(2026, 11, 17).getTime(), allDay: true, cancelled: false }],
    ['cancelled', graph('c', 'c', '2026-12-15T09:00:00', '2026-12-15T10:00:00', { isCancelled: true }),
      { start: Date.UTC(2026, 11, 15, 9), end: Date.UTC(2026, 11, 15, 10), allDay: false, cancelled: true }],
  ])('%s', (_name, raw, want) => {
    const e = eventFromGraph(raw, 'o1')!;
    expect({ start: e.start, end: e.end, allDay: e.allDay, cancelled: e.cancelled }).toEqual(want);
  });

  it('skips what is not an event', () => {
    expect([null, 'x', {}, { id: '' }, { id: 'x', start: {} }].map((r) => eventFromGraph(r, 'o1'))).toEqual([null, null, null, null, null]);
  });

  it('reads place, organizer and the meeting link', () => {
    const e = eventFromGraph(
      graph('m', 'c', '2026-12-15T09:00:00', '2026-12-15T10:00:00', {
        location: { displayName: 'Room 1' },
        organizer: { emailAddress: { name: 'Grace', address: 'grace@example.org' } },
        onlineMeeting: { joinUrl: 'https://teams.example.org/j/1' },
      }),
      'o1',
    )!;
    expect([e.location, e.organizer, e.joinUrl]).toEqual(['Room 1', 'Grace', 'https://teams.example.org/j/1']);
  });
});

describe('the Outlook change feed', () => {
  const held = (): WeekEvent[] =>
    [
      graph('a1', 'acct:A', '2026-12-15T09:00:00', '2026-12-15T10:00:00'),
      graph('a2', 'acct:A', '2026-12-16T09:00:00', '2026-12-16T10:00:00'),
      graph('a-old', 'acct:A', '2026-10-01T09:00:00', '2026-10-01T10:00:00'),
      graph('b1', 'acct:B', '2026-12-15T09:00:00', '2026-12-15T10:00:00'),
      graph('c1', 'acct:C', '2026-12-15T09:00:00', '2026-12-15T10:00:00'),
    ].map((g) => eventFromGraph(g, 'o1')!);

  it('replaces a scope\'s window, keeps other calendars and older events, applies changes and removals', () => {
    const next = applyChanges(
      held(),
      {
        events: [
          graph('a2', 'acct:A', '2026-12-16T11:00:00', '2026-12-16T12:00:00'),
          graph('b2', 'acct:B', '2026-12-17T09:00:00', '2026-12-17T10:00:00'),
        ],
        removed: [{ calendarId: 'acct:B', id: 'b1' }, { calendarId: 'acct:A', id: 'never-held' }],
        scopes: [
          { calendarId: 'acct:A', timeMin: '2026-12-14T00:00:00.000Z', timeMax: '2027-01-20T00:00:00.000Z' },
          { calendarId: 'acct:C', timeMin: '1970-01-01T00:00:00.000Z', timeMax: '9999-12-31T00:00:00.000Z' },
        ],
        cursor: 'c2',
      },
      'o1',
    );
    const byId = Object.fromEntries(next.map((e) => [e.id, e]));
    // a1 was not listed again inside its scope, so it is gone; a-old lies before the scope.
    expect(Object.keys(byId).sort()).toEqual(['a-old', 'a2', 'b2']);
    expect(byId.a2.start).toBe(Date.UTC(2026, 11, 16, 11));
  });

  it.each([
    ['scopes missing', { events: [], removed: [], cursor: null }],
    ['removed not a list', { events: [], removed: null, scopes: [], cursor: null }],
    ['a scope with an unreadable bound', { events: [], removed: [], cursor: 'c',
      scopes: [{ calendarId: 'acct:A', timeMin: 'yesterday', timeMax: '2027-01-20T00:00:00.000Z' }] }],
    ['a scope without its calendar', { events: [], removed: [], cursor: 'c',
      scopes: [{ timeMin: '1970-01-01T00:00:00.000Z', timeMax: '9999-12-31T00:00:00.000Z' }] }],
    ['a scope ending before it starts', { events: [], removed: [], cursor: 'c',
      scopes: [{ calendarId: 'acct:A', timeMin: '2027-01-20T00:00:00.000Z', timeMax: '2026-12-14T00:00:00.000Z' }] }],
  ])('an answer with %s is refused, and empties nothing', (_what, feed) => {
    const before = held();
    expect(() => applyChanges(before, feed as never, 'o1')).toThrow(/^microsoft_changes_parse_failed:/);
    expect(before.map((e) => e.id)).toEqual(['a1', 'a2', 'a-old', 'b1', 'c1']);
  });

  it('an answer with no scopes only adds, changes and removes', () => {
    const next = applyChanges(held(), { events: [], removed: [{ calendarId: 'acct:A', id: 'a1' }], scopes: [], cursor: 'c3' }, 'o1');
    expect(next.map((e) => e.id).sort()).toEqual(['a-old', 'a2', 'b1', 'c1']);
  });
});

describe('week layout', () => {
  const ev = (id: string, startH: number, endH: number, day = 15, extra: Partial<WeekEvent> = {}): WeekEvent => ({
    key: id, sourceId: 's', calendarId: 'c', id, title: id, allDay: false, cancelled: false, location: '', organizer: '',
    joinUrl: '', description: '', start: new Date(2026, 11, day, startH).getTime(), end: new Date(2026, 11, day, endH).getTime(), ...extra,
  });

  it('puts overlapping events side by side and a later one back in full width', () => {
    const { timed } = layoutWeek([ev('a', 9, 11), ev('b', 10, 12), ev('c', 10, 11), ev('d', 13, 14)], MONDAY);
    const at = Object.fromEntries(timed.map((p) => [p.event.id, [p.day, p.column, p.columns]]));
    expect(at).toEqual({ a: [1, 0, 3], b: [1, 1, 3], c: [1, 2, 3], d: [1, 0, 1] });
  });

  it('sends all-day and multi-day events to the lane, clipped to the week', () => {
    const allDay = ev('x', 0, 0, 13, { allDay: true, end: new Date(2026, 11, 16).getTime() });
    const { lane, timed } = layoutWeek([allDay, ev('y', 22, 23, 20)], MONDAY);
    expect(lane.map((l) => [l.event.id, l.firstDay, l.lastDay])).toEqual([['x', 0, 1]]);
    expect(timed.map((p) => [p.event.id, p.day])).toEqual([['y', 6]]);
  });
});
