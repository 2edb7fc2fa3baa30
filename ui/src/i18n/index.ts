// t(key, params): the one way text reaches the screen; dates and sizes through Intl.
import { en } from './en';
import { pagesEn } from './pages';
import { enCompose } from './compose';
import { enMailState } from './mailState';
import { enServerCopy } from './serverCopy';

const texts = { ...en, ...pagesEn, ...enCompose, ...enMailState, ...enServerCopy };
export type TextKey = keyof typeof texts;

type Params = Record<string, string | number>;
const plural = new Intl.PluralRules(undefined);

export function t(key: TextKey, params: Params = {}): string {
  const entry = texts[key] as string | { one: string; other: string };
  const text =
    typeof entry === 'string' ? entry : plural.select(Number(params.n ?? 0)) === 'one' ? entry.one : entry.other;
  return text.replace(/\{(\w+)\}/g, (m, name: string) => (name in params ? String(params[name]) : m));
}

const timeFmt = new Intl.DateTimeFormat(undefined, { hour: '2-digit', minute: '2-digit' });
const dayFmt = new Intl.DateTimeFormat(undefined, { month: 'short', day: 'numeric' });
const yearFmt = new Intl.DateTimeFormat(undefined, { year: 'numeric', month: 'short', day: 'numeric' });
const fullFmt = new Intl.DateTimeFormat(undefined, { dateStyle: 'medium', timeStyle: 'short' });

// Today: time; this year: day and month; older: with the year.
// Empty for an unknown time (a server search hit with neither a Date nor an arrival time).
export function listDate(ms: number | null, now = Date.now()): string {
  if (ms === null) return '';
  const d = new Date(ms);
  const n = new Date(now);
  if (d.toDateString() === n.toDateString()) return timeFmt.format(d);
  if (d.getFullYear() === n.getFullYear()) return dayFmt.format(d);
  return yearFmt.format(d);
}

// The machine-readable moment behind a shown date; none when the time is unknown or out of range.
export function isoDate(ms: number | null): string | undefined {
  if (ms === null) return undefined;
  const d = new Date(ms);
  return Number.isNaN(d.getTime()) ? undefined : d.toISOString();
}

export function fullDate(ms: number): string {
  return fullFmt.format(new Date(ms));
}

export function shortTime(ms: number): string {
  const d = new Date(ms);
  const sameDay = d.toDateString() === new Date().toDateString();
  return sameDay ? timeFmt.format(d) : `${dayFmt.format(d)} ${timeFmt.format(d)}`;
}

const weekdayFmt = new Intl.DateTimeFormat(undefined, { weekday: 'short' });
const secondsFmt = new Intl.DateTimeFormat(undefined, { hour: '2-digit', minute: '2-digit', second: '2-digit' });

// A moment ahead, as people name it: the time today, the weekday and time within a week ("Tue 09:00"),
// else the day and time.
export function dayTime(ms: number, now = Date.now()): string {
  const d = new Date(ms);
  if (d.toDateString() === new Date(now).toDateString()) return timeFmt.format(d);
  if (ms > now && ms - now < 6 * 86_400_000) return `${weekdayFmt.format(d)} ${timeFmt.format(d)}`;
  return `${dayFmt.format(d)} ${timeFmt.format(d)}`;
}

// The time with seconds, for what happens within the minute (a send's next try).
export function secondsTime(ms: number): string {
  return secondsFmt.format(new Date(ms));
}

const units = ['B', 'KB', 'MB', 'GB'];
export function size(bytes: number): string {
  let v = bytes;
  let u = 0;
  while (v >= 1024 && u < units.length - 1) {
    v /= 1024;
    u++;
  }
  return `${new Intl.NumberFormat(undefined, { maximumFractionDigits: u === 0 ? 0 : 1 }).format(v)} ${units[u]}`;
}

