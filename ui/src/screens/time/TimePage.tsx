// Time tracking: the switch and live window, a day's timeline, totals and entries, focus sessions.
import './time.css';
import { useEffect, useState } from 'preact/hooks';
import { t } from '../../i18n';
import { ErrorBar } from '../../components/ErrorBar';
import { TIME_ERRORS } from '../../i18n/pageErrors';
import { spansIn, totalsBy, groupByApp, type Span } from '../../lib/time/entries';
import { addDays, weekStart } from '../../lib/calendar/event';
import type { TimeEntryRecord } from '../../ipc/time';
import {
  timeData, timeLoading, timeError, tracking, activeWindow, loadTime, readStatus, readActiveWindow, setTracking, deleteEntry,
} from '../../stores/time';
import { EntryDialog } from './EntryDialog';
import { RuleDialog } from './RuleDialog';
import { FocusBar } from './FocusBar';
import { TimeSetup } from './TimeSetup';
import { duration, clock } from './format';

const STATUS_MS = 30_000;
const WINDOW_MS = 5_000;
const dayFmt = new Intl.DateTimeFormat(undefined, { weekday: 'long', month: 'long', day: 'numeric' });

function midnight(ms: number): number {
  const d = new Date(ms);
  d.setHours(0, 0, 0, 0);
  return d.getTime();
}

function Totals({ title, spans }: { title: string; spans: Span[] }) {
  const { categories, projects } = timeData.value;
  const cats = new Map(categories.filter((c) => !c.deletedAt).map((c) => [c.id, c]));
  const projs = new Map(projects.filter((p) => !p.deletedAt).map((p) => [p.id, p]));
  const byCat = totalsBy(spans, (e) => e.categoryId, new Set(cats.keys()));
  const byProj = totalsBy(spans, (e) => e.projectId, new Set(projs.keys()));
  const rows = (m: Map<string, number>, name: (k: string) => string, color: (k: string) => string) =>
    [...m.entries()].sort((a, b) => b[1] - a[1]).map(([k, secs]) => (
      <li key={k}><span class="chip-dot" style={{ background: color(k) }} aria-hidden="true" /><span class="grow">{name(k)}</span><span>{duration(secs)}</span></li>
    ));
  return (
    <section class="totals" aria-label={title}>
      <h3>{title}</h3>
      <h4 class="muted small">{t('time.byCategory')}</h4>
      <ul class="plain-list">{rows(byCat, (k) => cats.get(k)?.name ?? t('time.uncategorised'), (k) => cats.get(k)?.color ?? 'var(--line)')}</ul>
      <h4 class="muted small">{t('time.byProject')}</h4>
      <ul class="plain-list">{rows(byProj, (k) => projs.get(k)?.name ?? t('time.noProject'), (k) => projs.get(k)?.color ?? 'var(--line)')}</ul>
    </section>
  );
}

function Timeline({ day, spans }: { day: number; spans: Span[] }) {
  const cats = new Map(timeData.value.categories.map((c) => [c.id, c]));
  const len = addDays(day, 1) - day;
  return (
    <div class="timeline" role="img" aria-label={t('time.day')}>
      {spans.map((s) => (
        <span
          key={s.entry.id}
          class="tl-span"
          title={`${clock.format(s.start)}–${clock.format(s.end)} ${s.entry.appName ?? s.entry.description}`}
          style={{
            left: `${((s.start - day) / len) * 100}%`,
            width: `${Math.max(0.2, ((s.end - s.start) / len) * 100)}%`,
            background: (s.entry.categoryId && !cats.get(s.entry.categoryId)?.deletedAt && cats.get(s.entry.categoryId)?.color) || 'var(--muted)',
          }}
        />
      ))}
      {[6, 12, 18].map((h) => <span key={h} class="tl-tick" style={{ left: `${(h / 24) * 100}%` }}>{h}</span>)}
    </div>
  );
}

function EntryRow({ s, onEdit, onRule }: { s: Span; onEdit: () => void; onRule: () => void }) {
  const e = s.entry;
  const cat = timeData.value.categories.find((c) => c.id === e.categoryId && !c.deletedAt);
  const what = e.description || e.windowTitle || e.appName || '';
  return (
    <li class="entry" data-entry-id={e.id}>
      <span class="entry-time">{clock.format(s.start)}–{clock.format(s.end)}</span>
      <span class="entry-what ellipsis" title={what}>{what}{e.isManual && <span class="chip">{t('time.manual')}</span>}</span>
      <span class="chip">{cat?.name ?? t('time.uncategorised')}</span>
      <span class="entry-dur">{duration((s.end - s.start) / 1000)}</span>
      <span class="row-actions">
        <button class="link-button" onClick={onEdit}>{t('time.edit')}</button>
        <button class="link-button" onClick={onRule}>{t('time.makeRule')}</button>
        <button class="link-button" onClick={() => void deleteEntry(e)}>{t('time.delete')}</button>
      </span>
    </li>
  );
}

export default function TimePage() {
  const [day, setDay] = useState(midnight(Date.now()));
  const [editing, setEditing] = useState<TimeEntryRecord | null | undefined>(undefined);
  const [ruleFor, setRuleFor] = useState<TimeEntryRecord | null>(null);

  useEffect(() => {
    void loadTime();
    void readStatus();
    void readActiveWindow();
    const status = setInterval(() => void readStatus(), STATUS_MS);
    const win = setInterval(() => void readActiveWindow(), WINDOW_MS);
    return () => {
      clearInterval(status);
      clearInterval(win);
    };
  }, []);

  const entries = timeData.value.entries;
  const daySpans = spansIn(entries, day, addDays(day, 1));
  const wk = weekStart(day);
  const weekSpans = spansIn(entries, wk, addDays(wk, 7));
  const w = activeWindow.value;

  return (
    <div class="time-page">
      <section class="time-main" aria-labelledby="time-heading">
        <header class="time-bar">
          <h1 id="time-heading" class="page-title">{t('time.title')}</h1>
          <button
            role="switch"
            class={`switch${tracking.value ? ' on' : ''}`}
            aria-checked={tracking.value === true}
            disabled={tracking.value === null && timeLoading.value}
            onClick={() => void setTracking(!tracking.value)}
          >
            <span class="switch-knob" aria-hidden="true" />{t('time.tracking')}
          </button>
          <span class="live-window muted ellipsis" role="status">
            {w === undefined ? '' : w ? t('time.now', { app: w.appName, title: w.windowTitle }) : t('time.noWindow')}
          </span>
          <span class="grow" />
          {!timeLoading.value && <FocusBar />}
        </header>
        <div class="day-bar">
          <button class="icon-button" aria-label={t('time.prevDay')} onClick={() => setDay(addDays(day, -1))}>‹</button>
          <button class="button small" onClick={() => setDay(midnight(Date.now()))}>{t('time.today')}</button>
          <button class="icon-button" aria-label={t('time.nextDay')} onClick={() => setDay(addDays(day, 1))}>›</button>
          <h2 class="day-title">{dayFmt.format(day)}</h2>
          <span class="grow" />
          <button class="button primary small" disabled={timeLoading.value} onClick={() => setEditing(null)}>+ {t('time.addEntry')}</button>
        </div>
        {timeError.value ? (
          <ErrorBar error={timeError.value} table={TIME_ERRORS} onRetry={() => void loadTime()} />
        ) : timeLoading.value ? (
          <div class="timeline skeleton" aria-busy="true" aria-label={t('common.loading')} />
        ) : (
          <>
            <Timeline day={day} spans={daySpans} />
            {daySpans.length === 0 ? (
              <p class="empty">{t('time.empty')}</p>
            ) : (
              <div class="by-app">
                {groupByApp(daySpans).map(([app, spans]) => (
                  <section key={app} aria-label={app || t('time.manual')}>
                    <h3 class="app-head">{app || t('time.manual')} <span class="muted small">{duration(spans.reduce((n, s) => n + (s.end - s.start), 0) / 1000)}</span></h3>
                    <ul class="entries">
                      {spans.map((s) => <EntryRow key={s.entry.id} s={s} onEdit={() => setEditing(s.entry)} onRule={() => setRuleFor(s.entry)} />)}
                    </ul>
                  </section>
                ))}
              </div>
            )}
            <div class="totals-row">
              <Totals title={t('time.today')} spans={daySpans} />
              <Totals title={t('time.weekTotal')} spans={weekSpans} />
            </div>
          </>
        )}
      </section>
      <TimeSetup />
      {editing !== undefined && <EntryDialog entry={editing} day={day} onClose={() => setEditing(undefined)} />}
      {ruleFor && <RuleDialog entry={ruleFor} onClose={() => setRuleFor(null)} />}
    </div>
  );
}
