// The one event shape the week view draws, whatever source it came from, and the week arithmetic.

export interface WeekEvent {
  // Unique within the page: source, calendar, event id and occurrence start.
  key: string;
  sourceId: string;
  calendarId: string;
  id: string;
  title: string;
  // Timed events: instants in ms. All-day events: local midnights of the first and the day after the last.
  start: number;
  end: number;
  allDay: boolean;
  cancelled: boolean;
  location: string;
  organizer: string;
  joinUrl: string;
  description: string;
}

export interface TimeWindow {
  start: number;
  end: number;
}

export const DAY_MS = 86_400_000;

// Monday 00:00 local time of the week holding ms.
export function weekStart(ms: number): number {
  const d = new Date(ms);
  d.setHours(0, 0, 0, 0);
  const back = (d.getDay() + 6) % 7;
  d.setDate(d.getDate() - back);
  return d.getTime();
}

// Local midnight n days after a local midnight (DST-safe, unlike adding n * DAY_MS).
export function addDays(ms: number, n: number): number {
  const d = new Date(ms);
  d.setDate(d.getDate() + n);
  return d.getTime();
}

export function weekWindow(startMs: number): TimeWindow {
  return { start: startMs, end: addDays(startMs, 7) };
}

export function overlaps(e: { start: number; end: number }, w: TimeWindow): boolean {
  // A zero-length event still shows on its instant.
  return e.start < w.end && (e.end > w.start || (e.end === e.start && e.start >= w.start));
}

// "2026-12-14" for the week query parameter.
export function dayKey(ms: number): string {
  const d = new Date(ms);
  const p = (n: number) => String(n).padStart(2, '0');
  return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())}`;
}

export function parseDayKey(s: string | undefined): number | null {
  const m = s?.match(/^(\d{4})-(\d{2})-(\d{2})$/);
  if (!m) return null;
  const d = new Date(Number(m[1]), Number(m[2]) - 1, Number(m[3]));
  return Number.isNaN(d.getTime()) ? null : d.getTime();
}

// RFC 3339 in UTC with "Z", as the calendar commands want their bounds.
export function utcText(ms: number): string {
  return new Date(ms).toISOString();
}
