// Places the week's events: all-day ones in the lane above the grid, timed ones in their day
// column, events that overlap side by side.
import { type WeekEvent, addDays } from './event';

export interface Placed {
  event: WeekEvent;
  day: number;
  // Minutes from the day's midnight, clipped to the day.
  top: number;
  bottom: number;
  column: number;
  columns: number;
}

export interface LaneItem {
  event: WeekEvent;
  firstDay: number;
  lastDay: number;
}

// minMinutes: the least height an event takes, so a short one keeps room for its title (and events
// that would overlap on screen sit side by side).
export function layoutWeek(events: WeekEvent[], weekStartMs: number, minMinutes = 15): { timed: Placed[]; lane: LaneItem[] } {
  const days = Array.from({ length: 8 }, (_, i) => addDays(weekStartMs, i));
  const lane: LaneItem[] = [];
  const timed: Placed[] = [];
  const sorted = [...events].sort((a, b) => a.start - b.start || b.end - a.end || a.key.localeCompare(b.key));
  for (const e of sorted) {
    if (e.allDay || e.end - e.start >= 86_400_000) {
      let first = -1;
      let last = -1;
      for (let d = 0; d < 7; d++) {
        if (e.start < days[d + 1] && Math.max(e.end, e.start + 1) > days[d]) {
          if (first < 0) first = d;
          last = d;
        }
      }
      if (first >= 0) lane.push({ event: e, firstDay: first, lastDay: last });
      continue;
    }
    for (let d = 0; d < 7; d++) {
      const from = days[d];
      const to = days[d + 1];
      if (!(e.start < to && (e.end > from || (e.end === e.start && e.start >= from)))) continue;
      const top = Math.max(0, (e.start - from) / 60000);
      const bottom = Math.min((to - from) / 60000, (e.end - from) / 60000);
      timed.push({ event: e, day: d, top, bottom: Math.max(bottom, top + minMinutes), column: 0, columns: 1 });
    }
  }
  for (let d = 0; d < 7; d++) assignColumns(timed.filter((p) => p.day === d));
  return { timed, lane };
}

// Greedy columns within each cluster of mutually overlapping events.
function assignColumns(items: Placed[]): void {
  items.sort((a, b) => a.top - b.top || b.bottom - a.bottom);
  let cluster: Placed[] = [];
  let clusterEnd = -1;
  const flush = () => {
    const n = cluster.reduce((m, p) => Math.max(m, p.column + 1), 1);
    for (const p of cluster) p.columns = n;
    cluster = [];
  };
  for (const p of items) {
    if (p.top >= clusterEnd) {
      flush();
      clusterEnd = -1;
    }
    const ends: number[] = [];
    for (const q of cluster) ends[q.column] = Math.max(ends[q.column] ?? -1, q.bottom);
    let col = 0;
    while (ends[col] !== undefined && ends[col] > p.top) col++;
    p.column = col;
    cluster.push(p);
    clusterEnd = Math.max(clusterEnd, p.bottom);
  }
  flush();
}
