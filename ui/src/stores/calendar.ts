// The week on screen and the events each source gave for it. Each source loads on its own, so
// one failing server leaves the others on the grid.
import { signal, computed } from '@preact/signals';
import { cal } from '../ipc/calendar';
import { IpcError } from '../ipc/errors';
import { type WeekEvent, type TimeWindow, weekStart, weekWindow, utcText } from '../lib/calendar/event';
import { eventsFromIcs, readCalendars } from '../lib/calendar/ics';
import { eventFromGraph, applyChanges } from '../lib/calendar/graph';
import { sources, cursorFor, setCursor, type Source, type OutlookSource } from './calendarSources';

export interface SourceState {
  loading: boolean;
  error: IpcError | null;
}

export const week = signal<number>(weekStart(Date.now()));
export const eventsBySource = signal<Record<string, WeekEvent[]>>({});
export const sourceState = signal<Record<string, SourceState>>({});

// An ICS feed is fetched again at most every 15 minutes; its text serves every week meanwhile.
const ICS_REFETCH_MS = 15 * 60_000;
export const OUTLOOK_REFRESH_MS = 10 * 60_000;
const icsCache = new Map<string, { at: number; ics: string }>();
// A newer load of the same source wins over an older one still in flight.
const generation = new Map<string, number>();

export const visibleEvents = computed<WeekEvent[]>(() => {
  const out: WeekEvent[] = [];
  const w = weekWindow(week.value);
  for (const s of sources.value) {
    if (!s.enabled) continue;
    const hidden = s.kind === 'outlook' ? new Set(s.hidden) : null;
    for (const e of eventsBySource.value[s.id] ?? []) {
      if (hidden?.has(e.calendarId)) continue;
      if (e.start < w.end && (e.end > w.start || (e.end === e.start && e.start >= w.start))) out.push(e);
    }
  }
  return out;
});

export const colorOf = computed(() => {
  const m = new Map<string, string>();
  for (const s of sources.value) {
    m.set(s.id, s.color);
    if (s.kind === 'outlook') for (const c of s.calendars) if (c.color) m.set(`${s.id}|${c.id}`, c.color);
  }
  return m;
});

function setState(id: string, st: SourceState): void {
  sourceState.value = { ...sourceState.value, [id]: st };
}

function setEvents(id: string, events: WeekEvent[]): void {
  eventsBySource.value = { ...eventsBySource.value, [id]: events };
}

async function eventsFor(s: Source, w: TimeWindow, now: number): Promise<WeekEvent[] | null> {
  const min = utcText(w.start);
  const max = utcText(w.end);
  switch (s.kind) {
    case 'google':
      // The core reads no Google events: the source serves booking pages only.
      return null;
    case 'caldav': {
      const items = await cal.caldavEvents(s.serverUrl, s.username, s.calendarUrl, min, max);
      return items.flatMap((it) => eventsFromIcs(it.ics, { sourceId: s.id, calendarId: it.calendarId }, w));
    }
    case 'ics': {
      let cached = icsCache.get(s.feedId);
      if (!cached || now - cached.at >= ICS_REFETCH_MS) {
        const { ics } = await cal.icsFetch(s.feedId);
        // A text that is not whole calendars is an error on the source, and is not kept for the
        // next 15 minutes as a feed without events.
        readCalendars(ics);
        cached = { at: now, ics };
        icsCache.set(s.feedId, cached);
      }
      return eventsFromIcs(cached.ics, { sourceId: s.id, calendarId: s.feedId }, w);
    }
    case 'outlook': {
      const list = await cal.outlookEvents(s.accountId, min, max);
      return list.map((e) => eventFromGraph(e, s.id)).filter((e): e is WeekEvent => e !== null);
    }
  }
}

export async function loadSource(s: Source, now = Date.now()): Promise<void> {
  const gen = (generation.get(s.id) ?? 0) + 1;
  generation.set(s.id, gen);
  setState(s.id, { loading: true, error: null });
  try {
    const events = await eventsFor(s, weekWindow(week.value), now);
    if (generation.get(s.id) !== gen) return;
    if (events) setEvents(s.id, events);
    setState(s.id, { loading: false, error: null });
  } catch (e) {
    if (generation.get(s.id) !== gen) return;
    setState(s.id, { loading: false, error: IpcError.from(e) });
  }
}

export function loadWeek(now = Date.now()): Promise<void[]> {
  return Promise.all(sources.value.filter((s) => s.enabled).map((s) => loadSource(s, now)));
}

export function showWeek(startMs: number): Promise<void[]> {
  week.value = weekStart(startMs);
  return loadWeek();
}

// Outlook accounts follow the change feed between full loads; a cursor Graph no longer knows is
// dropped and the feed starts again without one.
export async function refreshOutlook(s: OutlookSource): Promise<void> {
  const w = weekWindow(week.value);
  const min = utcText(w.start);
  const max = utcText(w.end);
  const gen = (generation.get(s.id) ?? 0) + 1;
  generation.set(s.id, gen);
  try {
    let feed;
    try {
      feed = await cal.outlookChanges(s.accountId, min, max, cursorFor(s.accountId));
    } catch (e) {
      const err = IpcError.from(e);
      if (err.code !== 'microsoft_delta_gone' && err.code !== 'microsoft_bad_cursor') throw err;
      await setCursor(s.accountId, null);
      feed = await cal.outlookChanges(s.accountId, min, max);
    }
    if (generation.get(s.id) !== gen) return;
    setEvents(s.id, applyChanges(eventsBySource.value[s.id] ?? [], feed, s.id));
    await setCursor(s.accountId, feed.cursor);
    setState(s.id, { loading: false, error: null });
  } catch (e) {
    if (generation.get(s.id) !== gen) return;
    setState(s.id, { loading: false, error: IpcError.from(e) });
  }
}

export function refreshAllOutlook(): Promise<void[]> {
  return Promise.all(
    sources.value.filter((s): s is OutlookSource => s.kind === 'outlook' && s.enabled).map((s) => refreshOutlook(s)),
  );
}

export function forgetSourceEvents(id: string): void {
  const { [id]: _e, ...events } = eventsBySource.value;
  const { [id]: _s, ...states } = sourceState.value;
  eventsBySource.value = events;
  sourceState.value = states;
}

export function resetCalendarForTest(): void {
  week.value = weekStart(Date.now());
  eventsBySource.value = {};
  sourceState.value = {};
  icsCache.clear();
  generation.clear();
}
