// The week: day headers, the all-day lane, the hour grid with events side by side and the now line.
import { useEffect, useRef, useState } from 'preact/hooks';
import { t } from '../../i18n';
import { layoutWeek } from '../../lib/calendar/layout';
import { addDays, type WeekEvent } from '../../lib/calendar/event';

export const HOUR_PX = 44;
// One line of an event's title: the least height an event is drawn with.
export const MIN_EVENT_PX = 20;
const MIN_EVENT_MINUTES = Math.ceil(((MIN_EVENT_PX + 2) / HOUR_PX) * 60);
// Below this an event shows its title and time on one line.
const SHORT_EVENT_PX = 36;
const dayName = new Intl.DateTimeFormat(undefined, { weekday: 'short' });
const dayNum = new Intl.DateTimeFormat(undefined, { day: 'numeric' });
const longDay = new Intl.DateTimeFormat(undefined, { weekday: 'long', month: 'long', day: 'numeric' });
const hourFmt = new Intl.DateTimeFormat(undefined, { hour: 'numeric' });
export const timeFmt = new Intl.DateTimeFormat(undefined, { hour: '2-digit', minute: '2-digit' });

function label(e: WeekEvent): string {
  return e.title || t('cal.untitled');
}

function eventName(e: WeekEvent): string {
  const when = e.allDay ? t('cal.allDay') : `${timeFmt.format(e.start)}–${timeFmt.format(e.end)}`;
  return `${label(e)}, ${when}${e.cancelled ? `, ${t('cal.cancelled')}` : ''}`;
}

function useNow(): number {
  const [now, setNow] = useState(Date.now());
  useEffect(() => {
    const id = setInterval(() => setNow(Date.now()), 60_000);
    return () => clearInterval(id);
  }, []);
  return now;
}

export function WeekGrid({ start, events, colorOf, onOpen }: {
  start: number;
  events: WeekEvent[];
  colorOf: (e: WeekEvent) => string;
  onOpen: (e: WeekEvent) => void;
}) {
  const now = useNow();
  const scroller = useRef<HTMLDivElement>(null);
  const { timed, lane } = layoutWeek(events, start, MIN_EVENT_MINUTES);
  const days = Array.from({ length: 7 }, (_, i) => addDays(start, i));
  const todayIdx = days.findIndex((d, i) => now >= d && now < addDays(start, i + 1));

  useEffect(() => {
    // Open on the working day rather than at midnight.
    if (scroller.current) scroller.current.scrollTop = 7 * HOUR_PX;
  }, []);

  const chip = (e: WeekEvent) => ({ borderLeftColor: colorOf(e) });
  return (
    <div class="week" role="region" aria-label={t('cal.week', { date: new Date(start).toLocaleDateString() })}>
      <div class="week-head">
        <span class="week-gutter" />
        {days.map((d, i) => (
          <div key={d} class={`week-day${i === todayIdx ? ' today' : ''}`} aria-current={i === todayIdx ? 'date' : undefined}>
            <span class="muted">{dayName.format(d)}</span> <strong>{dayNum.format(d)}</strong>
          </div>
        ))}
      </div>
      <div class="week-lane" role="group" aria-label={t('cal.allDay')}>
        <span class="week-gutter muted small">{t('cal.allDay')}</span>
        <div class="lane-cells">
          {lane.map((l) => (
            <button
              key={l.event.key}
              class={`cal-event lane-event${l.event.cancelled ? ' cancelled' : ''}`}
              style={{ ...chip(l.event), gridColumn: `${l.firstDay + 1} / ${l.lastDay + 2}` }}
              data-event-key={l.event.key}
              aria-label={eventName(l.event)}
              onClick={() => onOpen(l.event)}
            >
              {label(l.event)}
            </button>
          ))}
        </div>
      </div>
      {/* Focusable itself: a week without timed events has nothing inside to reach it by, and the
          arrow and page keys scroll it once it holds the focus. */}
      <div class="week-scroll" ref={scroller} tabIndex={0} role="group" aria-label={t('cal.hours')}>
        <div class="week-body" style={{ height: `${24 * HOUR_PX}px` }}>
          <div class="week-hours" aria-hidden="true">
            {Array.from({ length: 24 }, (_, h) => (
              <span key={h} style={{ top: `${h * HOUR_PX}px` }}>{h ? hourFmt.format(new Date(2000, 0, 1, h)) : ''}</span>
            ))}
          </div>
          {days.map((d, i) => (
            <div key={d} class={`week-col${i === todayIdx ? ' today' : ''}`} role="group" aria-label={longDay.format(d)}>
              {timed
                .filter((p) => p.day === i)
                .map((p) => {
                  const height = Math.max(MIN_EVENT_PX, ((p.bottom - p.top) / 60) * HOUR_PX - 2);
                  return (
                    <button
                      key={p.event.key}
                      class={`cal-event${p.event.cancelled ? ' cancelled' : ''}${height < SHORT_EVENT_PX ? ' short' : ''}`}
                      data-event-key={p.event.key}
                      style={{
                        ...chip(p.event),
                        top: `${(p.top / 60) * HOUR_PX}px`,
                        height: `${height}px`,
                        left: `${(p.column / p.columns) * 100}%`,
                        width: `${100 / p.columns}%`,
                      }}
                      aria-label={eventName(p.event)}
                      title={eventName(p.event)}
                      onClick={() => onOpen(p.event)}
                    >
                      <span class="ev-title">{label(p.event)}</span>
                      <span class="ev-time">{timeFmt.format(p.event.start)}</span>
                    </button>
                  );
                })}
              {i === todayIdx && (
                <div class="now-line" role="presentation" style={{ top: `${((now - d) / 3_600_000) * HOUR_PX}px` }}>
                  <span class="sr-only">{t('cal.now')}</span>
                </div>
              )}
            </div>
          ))}
        </div>
      </div>
    </div>
  );
}
