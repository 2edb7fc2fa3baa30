// Microsoft Graph events (Outlook) → week events, and the change feed folded into what the page holds.
import type { WeekEvent } from './event';
import { localToMs } from './zones';

interface GraphTime {
  dateTime?: string;
  timeZone?: string;
}

export interface GraphEvent {
  id?: string;
  calendarId?: string;
  subject?: string;
  start?: GraphTime;
  end?: GraphTime;
  isAllDay?: boolean;
  isCancelled?: boolean;
  bodyPreview?: string;
  location?: { displayName?: string };
  organizer?: { emailAddress?: { name?: string; address?: string } };
  onlineMeeting?: { joinUrl?: string } | null;
  webLink?: string;
}

export interface ChangeFeed {
  events: unknown[];
  removed: { calendarId: string; id: string }[] | unknown[];
  scopes: { calendarId: string; timeMin: string; timeMax: string }[] | unknown[];
  cursor: string | null;
}

interface Scope {
  calendarId: string;
  from: number;
  to: number;
}

// The scopes of an answer, each with a calendar and a readable window. A scope empties its window,
// so an answer whose scopes can't be read throws instead of emptying anything:
// "microsoft_changes_parse_failed:<member>".
function readScopes(feed: ChangeFeed): Scope[] {
  const fault = (member: string) => new Error(`microsoft_changes_parse_failed:${member}`);
  if (typeof feed !== 'object' || feed === null) throw fault('answer');
  if (!Array.isArray(feed.events)) throw fault('events');
  if (!Array.isArray(feed.removed)) throw fault('removed');
  if (!Array.isArray(feed.scopes)) throw fault('scopes');
  return (feed.scopes as { calendarId?: unknown; timeMin?: unknown; timeMax?: unknown }[]).map((s) => {
    const from = Date.parse(String(s?.timeMin));
    const to = Date.parse(String(s?.timeMax));
    if (typeof s?.calendarId !== 'string' || Number.isNaN(from) || Number.isNaN(to) || from > to) throw fault('scopes');
    return { calendarId: s.calendarId, from, to };
  });
}

// The core asks Graph for UTC, and Graph writes "2026-12-14T09:00:00.0000000" without a zone mark.
function utcMs(t: GraphTime | undefined): number | null {
  const m = t?.dateTime?.match(/^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2})(?::(\d{2})(?:\.(\d{1,3}))?)?/);
  if (!m) return null;
  return Date.UTC(+m[1], +m[2] - 1, +m[3], +m[4], +m[5], +(m[6] ?? 0), +(m[7] ?? '0').padEnd(3, '0'));
}

// All-day events are whole dates whatever zone Graph wrote them in: local midnights.
function dateMs(t: GraphTime | undefined): number | null {
  const m = t?.dateTime?.match(/^(\d{4})-(\d{2})-(\d{2})/);
  return m ? localToMs({ year: +m[1], month: +m[2], day: +m[3], hour: 0, minute: 0, second: 0 }) : null;
}

export function eventFromGraph(raw: unknown, sourceId: string): WeekEvent | null {
  if (typeof raw !== 'object' || raw === null) return null;
  const g = raw as GraphEvent;
  if (typeof g.id !== 'string' || !g.id) return null;
  const allDay = g.isAllDay === true;
  const start = allDay ? dateMs(g.start) : utcMs(g.start);
  const end = allDay ? dateMs(g.end) : utcMs(g.end);
  if (start === null) return null;
  const calendarId = typeof g.calendarId === 'string' ? g.calendarId : '';
  const who = g.organizer?.emailAddress;
  return {
    key: `${sourceId}|${calendarId}|${g.id}`,
    sourceId,
    calendarId,
    id: g.id,
    title: g.subject ?? '',
    start,
    end: Math.max(start, end ?? start),
    allDay,
    cancelled: g.isCancelled === true,
    location: g.location?.displayName ?? '',
    organizer: who?.name || who?.address || '',
    joinUrl: g.onlineMeeting?.joinUrl ?? '',
    description: g.bodyPreview ?? '',
  };
}

const eventKey = (calendarId: string, id: string) => `${calendarId}\u0000${id}`;

// One answer of the change feed applied to an account's events: each scope's window is replaced
// by the listing the answer carries, changed events replace their old copies, removed ids go.
// An answer that can't be read throws before anything changes.
export function applyChanges(current: WeekEvent[], feed: ChangeFeed, sourceId: string): WeekEvent[] {
  const scopes = readScopes(feed);
  const byKey = new Map<string, WeekEvent>();
  for (const e of current) byKey.set(eventKey(e.calendarId, e.id), e);
  for (const s of scopes) {
    for (const [k, e] of byKey) {
      if (e.calendarId === s.calendarId && e.start < s.to && e.end >= s.from) byKey.delete(k);
    }
  }
  for (const raw of feed.events) {
    const e = eventFromGraph(raw, sourceId);
    if (e) byKey.set(eventKey(e.calendarId, e.id), e);
  }
  for (const r of feed.removed as { calendarId?: unknown; id?: unknown }[]) {
    if (typeof r?.calendarId === 'string' && typeof r.id === 'string') byKey.delete(eventKey(r.calendarId, r.id));
  }
  return [...byKey.values()];
}
