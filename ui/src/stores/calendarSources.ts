// The calendar sources the page keeps for the user (the core keeps no calendar list). An ICS
// source holds only its feed id and a name: the address stays in the core's credential store.
import { signal } from '@preact/signals';
import { store } from '../ipc/mail';
import { userNamespace } from './session';

interface Base {
  id: string;
  name: string;
  color: string;
  enabled: boolean;
}
export interface OutlookSource extends Base {
  kind: 'outlook';
  accountId: string;
  email: string;
  calendars: { id: string; name: string; color: string }[];
  hidden: string[];
}
export interface GoogleSource extends Base {
  kind: 'google';
  accountId: string;
  email: string;
  booking: boolean;
}
export interface CaldavSource extends Base {
  kind: 'caldav';
  serverUrl: string;
  username: string;
  calendarUrl: string;
}
export interface IcsSource extends Base {
  kind: 'ics';
  feedId: string;
}
export type Source = OutlookSource | GoogleSource | CaldavSource | IcsSource;

const SOURCES_KEY = 'calendar.sources';
const CURSORS_KEY = 'calendar.outlookCursors';
export const PALETTE = ['#2f6fd6', '#c2410c', '#15803d', '#9333ea', '#be123c', '#0e7490', '#a16207', '#4d7c0f'];

export const sources = signal<Source[]>([]);
export const sourcesLoaded = signal(false);
let cursors: Record<string, string> = {};

function isSource(v: unknown): v is Source {
  const s = v as Source;
  return typeof s === 'object' && s !== null && typeof s.id === 'string' && ['outlook', 'google', 'caldav', 'ics'].includes(s.kind);
}

export async function loadSources(): Promise<void> {
  const ns = userNamespace();
  const [list, saved] = await Promise.all([
    store.get<unknown[]>(ns, SOURCES_KEY).catch(() => null),
    store.get<Record<string, string>>(ns, CURSORS_KEY).catch(() => null),
  ]);
  sources.value = Array.isArray(list) ? list.filter(isSource) : [];
  cursors = saved && typeof saved === 'object' ? { ...saved } : {};
  sourcesLoaded.value = true;
}

function saveSources(): Promise<unknown> {
  return store.set(userNamespace(), SOURCES_KEY, sources.value).catch(() => undefined);
}

export function nextColor(): string {
  return PALETTE[sources.value.length % PALETTE.length];
}

export async function addSources(added: Source[]): Promise<void> {
  const ids = new Set(added.map((s) => s.id));
  sources.value = [...sources.value.filter((s) => !ids.has(s.id)), ...added];
  await saveSources();
}

export async function updateSource(id: string, change: Partial<Source>): Promise<void> {
  sources.value = sources.value.map((s) => (s.id === id ? ({ ...s, ...change } as Source) : s));
  await saveSources();
}

export async function dropSource(id: string): Promise<void> {
  sources.value = sources.value.filter((s) => s.id !== id);
  await saveSources();
}

export function cursorFor(accountId: string): string | undefined {
  return cursors[accountId];
}

export async function setCursor(accountId: string, cursor: string | null): Promise<void> {
  if (cursor) cursors[accountId] = cursor;
  else delete cursors[accountId];
  await store.set(userNamespace(), CURSORS_KEY, cursors).catch(() => undefined);
}

export function resetSourcesForTest(): void {
  sources.value = [];
  sourcesLoaded.value = false;
  cursors = {};
}
