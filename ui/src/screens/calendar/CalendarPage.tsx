// Calendars: the sources panel and the week. ←/→ page weeks, t goes to today, ↑/↓ step through
// the events (on the hour grid itself they scroll it), Enter opens one.
import './calendar.css';
import { useEffect, useRef, useState } from 'preact/hooks';
import { t } from '../../i18n';
import { route, setQuery } from '../../stores/router';
import { sources, sourcesLoaded, loadSources, type Source } from '../../stores/calendarSources';
import { week, visibleEvents, colorOf, loadWeek, showWeek, refreshAllOutlook, OUTLOOK_REFRESH_MS } from '../../stores/calendar';
import { addDays, dayKey, parseDayKey, weekStart, type WeekEvent } from '../../lib/calendar/event';
import { WeekGrid } from './WeekGrid';
import { SourcesPanel } from './SourcesPanel';
import { AddCalendar, type ConnectKind } from './AddCalendar';
import { EventDetails } from './EventDetails';

const rangeFmt = new Intl.DateTimeFormat(undefined, { month: 'long', day: 'numeric', year: 'numeric' });

function goWeek(startMs: number): void {
  setQuery({ week: dayKey(weekStart(startMs)) });
}

export default function CalendarPage() {
  const [connect, setConnect] = useState<{ kind: ConnectKind; source?: Source } | null>(null);
  const [open, setOpen] = useState<WeekEvent | null>(null);
  const root = useRef<HTMLDivElement>(null);
  const lastPrefix = useRef(0);
  const wanted = parseDayKey(route.value.query.week) ?? Date.now();

  useEffect(() => {
    void loadSources().then(() => showWeek(wanted));
    const timer = setInterval(() => void refreshAllOutlook(), OUTLOOK_REFRESH_MS);
    const onFocus = () => void refreshAllOutlook();
    window.addEventListener('focus', onFocus);
    return () => {
      clearInterval(timer);
      window.removeEventListener('focus', onFocus);
    };
  }, []);

  useEffect(() => {
    if (sourcesLoaded.value && weekStart(wanted) !== week.value) void showWeek(wanted);
  }, [route.value.query.week]);

  const events = visibleEvents.value;
  const colors = colorOf.value;

  const stepEvent = (delta: number) => {
    const buttons = [...(root.current?.querySelectorAll<HTMLElement>('[data-event-key]') ?? [])];
    const order = [...events].sort((a, b) => a.start - b.start || a.key.localeCompare(b.key)).map((e) => e.key);
    const current = (document.activeElement as HTMLElement | null)?.getAttribute?.('data-event-key');
    const i = current ? order.indexOf(current) : -1;
    const next = order[Math.max(0, Math.min(order.length - 1, i + delta))];
    buttons.find((b) => b.getAttribute('data-event-key') === next)?.focus();
  };

  const onKey = (e: KeyboardEvent) => {
    // "g t" and the like belong to the app's sequences, not to this page.
    const afterPrefix = Date.now() - lastPrefix.current < 1000;
    lastPrefix.current = e.key === 'g' || e.key === '*' ? Date.now() : 0;
    if (connect || open || afterPrefix || e.ctrlKey || e.metaKey || e.altKey) return;
    if ((e.target as HTMLElement).closest?.('input,textarea,select')) return;
    // The hour grid holding the focus scrolls with ↑/↓ as any scrolled region does.
    if ((e.key === 'ArrowUp' || e.key === 'ArrowDown') && (e.target as HTMLElement).classList?.contains('week-scroll')) return;
    const act: Record<string, () => void> = {
      ArrowLeft: () => goWeek(addDays(week.value, -7)),
      ArrowRight: () => goWeek(addDays(week.value, 7)),
      t: () => goWeek(Date.now()),
      ArrowDown: () => stepEvent(1),
      ArrowUp: () => stepEvent(-1),
    };
    if (act[e.key]) {
      act[e.key]();
      e.preventDefault();
    }
  };

  useEffect(() => {
    window.addEventListener('keydown', onKey, true);
    return () => window.removeEventListener('keydown', onKey, true);
  });

  const start = week.value;
  return (
    <div class="calendar-page" ref={root}>
      <aside class="calendar-side">
        <SourcesPanel onAdd={() => setConnect({ kind: 'menu' })} onReconnect={(s) => setConnect({
          kind: s.kind === 'caldav' ? 'caldav' : s.kind === 'ics' ? 'ics' : 'menu', source: s,
        })} />
      </aside>
      <section class="calendar-main" aria-labelledby="calendar-heading">
        <header class="calendar-bar">
          <h1 id="calendar-heading" class="page-title">{t('cal.title')}</h1>
          <button class="icon-button" aria-label={t('cal.prevWeek')} title={`${t('cal.prevWeek')} (←)`} aria-keyshortcuts="ArrowLeft" onClick={() => goWeek(addDays(start, -7))}>‹</button>
          <button class="button small" aria-keyshortcuts="t" title={`${t('cal.today')} (t)`} onClick={() => goWeek(Date.now())}>{t('cal.today')}</button>
          <button class="icon-button" aria-label={t('cal.nextWeek')} title={`${t('cal.nextWeek')} (→)`} aria-keyshortcuts="ArrowRight" onClick={() => goWeek(addDays(start, 7))}>›</button>
          <span class="week-range" aria-live="polite">{rangeFmt.formatRange(start, addDays(start, 6))}</span>
          <span class="muted small">{t('cal.eventsCount', { n: events.length })}</span>
        </header>
        {sourcesLoaded.value && sources.value.length === 0 ? (
          <div class="empty">
            <p>{t('cal.connectLead')}</p>
            <div class="connect-tiles">
              {(['google', 'outlook', 'caldav', 'ics'] as const).map((k) => (
                <button key={k} class="button tile" onClick={() => setConnect({ kind: k === 'caldav' || k === 'ics' ? k : 'menu' })}>
                  {t(`cal.kind.${k}`)}
                </button>
              ))}
            </div>
          </div>
        ) : (
          <WeekGrid
            start={start}
            events={events}
            colorOf={(e) => colors.get(`${e.sourceId}|${e.calendarId}`) ?? colors.get(e.sourceId) ?? 'var(--accent)'}
            onOpen={setOpen}
          />
        )}
      </section>
      {connect && (
        <AddCalendar
          initial={connect.kind}
          reconnect={connect.source}
          onClose={() => setConnect(null)}
          onDone={() => {
            setConnect(null);
            void loadWeek();
          }}
        />
      )}
      {open && <EventDetails event={open} onClose={() => setOpen(null)} />}
    </div>
  );
}
