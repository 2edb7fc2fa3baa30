// iCalendar text (CalDAV objects, ICS feeds) → week events, recurrences expanded inside the window.
import ICAL from 'ical.js';
import type { WeekEvent, TimeWindow } from './event';
import { zonedToMs, localToMs } from './zones';

export interface IcsSource {
  sourceId: string;
  calendarId: string;
}

// Occurrences walked per series: a daily series begun fifty years ago still reaches today, and a
// runaway rule (FREQ=SECONDLY without end) cannot freeze the page.
const MAX_STEPS = 20000;

type IcalTime = InstanceType<typeof ICAL.Time>;
type IcalEvent = InstanceType<typeof ICAL.Event>;

function text(v: unknown): string {
  return typeof v === 'string' ? v : v == null ? '' : String(v);
}

// An ical.js time as an instant. Zones defined in the text (and UTC) are ical.js's own; a TZID
// without a definition is looked up by name; floating times are local.
function instant(t: IcalTime, tzid: string | null): number {
  const zone = t.zone?.tzid;
  if (t.isDate) return localToMs({ year: t.year, month: t.month, day: t.day, hour: 0, minute: 0, second: 0 });
  if (zone && zone !== 'floating') return t.toUnixTime() * 1000;
  const wall = { year: t.year, month: t.month, day: t.day, hour: t.hour, minute: t.minute, second: t.second };
  return (tzid ? zonedToMs(wall, tzid) : null) ?? localToMs(wall);
}

function organizerOf(ev: IcalEvent): string {
  const p = ev.component.getFirstProperty('organizer');
  if (!p) return '';
  const cn = p.getParameter('cn');
  return text(cn) || text(p.getFirstValue()).replace(/^mailto:/i, '');
}

function joinUrlOf(ev: IcalEvent): string {
  const url = text(ev.component.getFirstPropertyValue('url'));
  if (/^https:\/\//i.test(url)) return url;
  const found = `${ev.location} ${ev.description}`.match(/https:\/\/[^\s<>"]+/);
  return found ? found[0] : '';
}

function make(
  ev: IcalEvent,
  src: IcsSource,
  start: IcalTime,
  end: IcalTime,
  tzid: string | null,
  cancelled: boolean,
): WeekEvent {
  const s = instant(start, tzid);
  const e = Math.max(s, instant(end, tzid));
  return {
    key: `${src.sourceId}|${src.calendarId}|${ev.uid}|${s}`,
    sourceId: src.sourceId,
    calendarId: src.calendarId,
    id: text(ev.uid),
    title: text(ev.summary),
    start: s,
    end: start.isDate && e === s ? s + 86_400_000 : e,
    allDay: start.isDate,
    cancelled,
    location: text(ev.location),
    organizer: organizerOf(ev),
    joinUrl: joinUrlOf(ev),
    description: text(ev.description),
  };
}

function isCancelled(ev: IcalEvent): boolean {
  return text(ev.component.getFirstPropertyValue('status')).toUpperCase() === 'CANCELLED';
}

function tzidOf(ev: IcalEvent): string | null {
  const p = ev.component.getFirstProperty('dtstart');
  const id = p?.getParameter('tzid');
  return typeof id === 'string' && id ? id : null;
}

type IcalComponent = InstanceType<typeof ICAL.Component>;

// The calendars of a feed's text (a stream may hold several). Text that is not whole calendars
// throws, with the cause the core names for the same fault: "ics_fetch_failed:empty_body",
// ":not_icalendar", ":incomplete" (cut short) or ":malformed". A feed is never read as empty
// because its text could not be read.
export function readCalendars(ics: string): IcalComponent[] {
  const text = ics.replace(/^\uFEFF/, '');
  const fault = (cause: string) => new Error(`ics_fetch_failed:${cause}`);
  if (!text.trim()) throw fault('empty_body');
  const begins = /^\s*BEGIN:VCALENDAR/i.test(text);
  let roots: IcalComponent[];
  try {
    const parsed: unknown = ICAL.parse(text);
    const list = Array.isArray(parsed) && Array.isArray(parsed[0]) ? (parsed as unknown[]) : [parsed];
    roots = list.map((j) => new ICAL.Component(j as never));
  } catch (e) {
    // ical.js's own words for a component left open at the end of the text.
    if (/did not end/i.test(String((e as Error)?.message))) throw fault('incomplete');
    throw fault(begins ? 'malformed' : 'not_icalendar');
  }
  if (!roots.length || roots.some((r) => r.name !== 'vcalendar')) throw fault('not_icalendar');
  return roots;
}

// Every occurrence of every VEVENT that touches the window. Text that does not parse gives
// nothing: one CalDAV object the server can't give whole must not hide the others. A feed is
// checked with readCalendars first.
export function eventsFromIcs(ics: string, src: IcsSource, window: TimeWindow): WeekEvent[] {
  let roots: IcalComponent[];
  try {
    roots = readCalendars(ics);
  } catch {
    return [];
  }
  const masters = new Map<string, IcalEvent>();
  const exceptions: IcalEvent[] = [];
  for (const c of roots.flatMap((root) => root.getAllSubcomponents('vevent'))) {
    let ev: IcalEvent;
    try {
      ev = new ICAL.Event(c);
    } catch {
      continue;
    }
    if (!ev.startDate) continue;
    if (ev.isRecurrenceException()) exceptions.push(ev);
    else masters.set(text(ev.uid), ev);
  }
  for (const ex of exceptions) {
    const master = masters.get(text(ex.uid));
    if (master) master.relateException(ex);
    else masters.set(`${text(ex.uid)}|${ex.recurrenceId}`, ex);
  }

  const out: WeekEvent[] = [];
  const inWindow = (e: WeekEvent) => e.start < window.end && (e.end > window.start || (e.end === e.start && e.start >= window.start));
  for (const ev of masters.values()) {
    const tzid = tzidOf(ev);
    try {
      if (!ev.isRecurring()) {
        const e = make(ev, src, ev.startDate, ev.endDate ?? ev.startDate, tzid, isCancelled(ev));
        if (inWindow(e)) out.push(e);
        continue;
      }
      const it = ev.iterator();
      for (let i = 0; i < MAX_STEPS; i++) {
        const next = it.next();
        if (!next) break;
        const d = ev.getOccurrenceDetails(next);
        const item = d.item as IcalEvent;
        const occTzid = tzidOf(item) ?? tzid;
        const e = make(item, src, d.startDate, d.endDate ?? d.startDate, occTzid, isCancelled(item) || isCancelled(ev));
        e.key = `${src.sourceId}|${src.calendarId}|${text(ev.uid)}|${instant(d.recurrenceId, tzid)}`;
        // Occurrences come in start order; a moved exception can still land inside later.
        if (instant(next, tzid) >= window.end + 7 * 86_400_000) break;
        if (inWindow(e)) out.push(e);
      }
    } catch {
      // One malformed event must not hide the rest of the calendar.
      continue;
    }
  }
  return out;
}
