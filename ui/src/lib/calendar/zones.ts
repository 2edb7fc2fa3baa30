// Wall-clock times in a named zone → instants, through Intl (the page has the zone database
// the system has). Used when a TZID names a zone the iCalendar text does not define.

const formatters = new Map<string, Intl.DateTimeFormat | null>();

function formatter(zone: string): Intl.DateTimeFormat | null {
  if (!formatters.has(zone)) {
    try {
      formatters.set(
        zone,
        new Intl.DateTimeFormat('en-US', {
          timeZone: zone,
          hourCycle: 'h23',
          year: 'numeric',
          month: '2-digit',
          day: '2-digit',
          hour: '2-digit',
          minute: '2-digit',
          second: '2-digit',
        }),
      );
    } catch {
      formatters.set(zone, null);
    }
  }
  return formatters.get(zone) ?? null;
}

export function isKnownZone(zone: string): boolean {
  return formatter(zone) !== null;
}

// Offset of the zone from UTC at an instant, in ms.
function offsetAt(f: Intl.DateTimeFormat, ms: number): number {
  const parts: Record<string, number> = {};
  for (const p of f.formatToParts(new Date(ms))) if (p.type !== 'literal') parts[p.type] = Number(p.value);
  const asUtc = Date.UTC(parts.year, parts.month - 1, parts.day, parts.hour % 24, parts.minute, parts.second);
  return asUtc - Math.floor(ms / 1000) * 1000;
}

export interface Wall {
  year: number;
  month: number;
  day: number;
  hour: number;
  minute: number;
  second: number;
}

// A wall time in the zone as an instant; null when the zone is unknown. A time that a DST jump
// skips lands after the jump, as calendar programs do.
export function zonedToMs(w: Wall, zone: string): number | null {
  const f = formatter(zone);
  if (!f) return null;
  const guess = Date.UTC(w.year, w.month - 1, w.day, w.hour, w.minute, w.second);
  const first = guess - offsetAt(f, guess);
  const second = guess - offsetAt(f, first);
  return offsetAt(f, second) === offsetAt(f, first) ? second : Math.max(first, second);
}

export function localToMs(w: Wall): number {
  return new Date(w.year, w.month - 1, w.day, w.hour, w.minute, w.second).getTime();
}
