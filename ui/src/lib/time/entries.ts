// Time entries: new records, the manual-entry form's checks, and the sums the page shows.
import type { TimeEntryRecord, CategoryRule } from '../../ipc/time';

export function uuid(): string {
  return crypto.randomUUID();
}

export function stamps(ownerId: string, workspaceId: string, now: number) {
  const at = new Date(now).toISOString();
  return { id: uuid(), workspaceId, ownerId, createdAt: at, updatedAt: at, deletedAt: null };
}

export interface EntryForm {
  start: string;
  end: string;
  description: string;
  categoryId: string;
  projectId: string;
}

export type FormProblem = 'time.needsTimes' | 'time.endBeforeStart';

// "2026-12-14T09:30" from a datetime-local field, read as local time.
export function parseLocal(value: string): number | null {
  const m = value.match(/^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2})(?::(\d{2}))?$/);
  if (!m) return null;
  return new Date(+m[1], +m[2] - 1, +m[3], +m[4], +m[5], +(m[6] ?? 0)).getTime();
}

export function toLocalInput(ms: number): string {
  const d = new Date(ms);
  const p = (n: number) => String(n).padStart(2, '0');
  return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())}T${p(d.getHours())}:${p(d.getMinutes())}`;
}

export function checkForm(f: EntryForm): FormProblem | null {
  const s = parseLocal(f.start);
  const e = parseLocal(f.end);
  if (s === null || e === null) return 'time.needsTimes';
  if (e <= s) return 'time.endBeforeStart';
  return null;
}

// The manual entry a form describes; an edit keeps the record's identity and what the form lacks.
export function entryFromForm(f: EntryForm, base: TimeEntryRecord | { id: string; workspaceId: string; ownerId: string; createdAt: string; updatedAt: string; deletedAt: null }): TimeEntryRecord {
  const s = parseLocal(f.start)!;
  const e = parseLocal(f.end)!;
  const prior = 'startTime' in base ? base : null;
  return {
    id: base.id,
    workspaceId: base.workspaceId,
    ownerId: base.ownerId,
    startTime: new Date(s).toISOString(),
    endTime: new Date(e).toISOString(),
    durationSecs: Math.round((e - s) / 1000),
    appName: prior?.appName ?? null,
    windowTitle: prior?.windowTitle ?? null,
    url: prior?.url ?? null,
    categoryId: f.categoryId || null,
    projectId: f.projectId || null,
    isManual: prior ? prior.isManual : true,
    isMeeting: prior?.isMeeting ?? false,
    description: f.description,
    createdAt: base.createdAt,
    updatedAt: base.updatedAt,
    deletedAt: null,
  };
}

export interface Span {
  entry: TimeEntryRecord;
  start: number;
  end: number;
}

// Live entries clipped to [from, to); deleted ones and unreadable times are left out.
export function spansIn(entries: TimeEntryRecord[], from: number, to: number): Span[] {
  const out: Span[] = [];
  for (const entry of entries) {
    if (entry.deletedAt) continue;
    const s = Date.parse(entry.startTime);
    const e = Date.parse(entry.endTime);
    if (Number.isNaN(s) || Number.isNaN(e) || e <= from || s >= to) continue;
    out.push({ entry, start: Math.max(s, from), end: Math.min(e, to) });
  }
  return out.sort((a, b) => a.start - b.start);
}

// Seconds per key; a key the lookup does not know (a deleted category) falls under ''.
export function totalsBy(spans: Span[], keyOf: (e: TimeEntryRecord) => string | null, known: Set<string>): Map<string, number> {
  const m = new Map<string, number>();
  for (const s of spans) {
    const k = keyOf(s.entry);
    const key = k && known.has(k) ? k : '';
    m.set(key, (m.get(key) ?? 0) + Math.round((s.end - s.start) / 1000));
  }
  return m;
}

export function groupByApp(spans: Span[]): [string, Span[]][] {
  const m = new Map<string, Span[]>();
  for (const s of spans) {
    const k = s.entry.appName ?? '';
    m.set(k, [...(m.get(k) ?? []), s]);
  }
  return [...m.entries()].sort((a, b) => total(b[1]) - total(a[1]));
}

function total(spans: Span[]): number {
  return spans.reduce((n, s) => n + (s.end - s.start), 0);
}

export function splitDuration(secs: number): { h: number; m: number } {
  const mins = Math.round(secs / 60);
  return { h: Math.floor(mins / 60), m: mins % 60 };
}

// The rule "make a rule from this entry" proposes: the app when there is one, else the title.
export function ruleFromEntry(e: TimeEntryRecord): Pick<CategoryRule, 'matchType' | 'matchValue'> | null {
  if (e.appName) return { matchType: 'app', matchValue: e.appName };
  if (e.windowTitle) return { matchType: 'window_title', matchValue: e.windowTitle };
  if (e.description.trim()) return { matchType: 'keyword', matchValue: e.description.trim() };
  return null;
}
