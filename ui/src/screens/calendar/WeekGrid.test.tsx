import { afterEach, describe, expect, it } from 'vitest';
import { render, cleanup } from '@testing-library/preact';
import { WeekGrid, MIN_EVENT_PX } from './WeekGrid';
import { weekStart, type WeekEvent } from '../../lib/calendar/event';

afterEach(() => cleanup());

const MONDAY = weekStart(new Date(2026, 11, 14, 12).getTime());
const at = (h: number, m: number) => new Date(2026, 11, 14, h, m).getTime();

function event(key: string, title: string, start: number, minutes: number): WeekEvent {
  return { key, sourceId: 's', calendarId: 'c', id: key, title, start, end: start + minutes * 60_000, allDay: false,
    cancelled: false, location: '', organizer: '', joinUrl: '', description: '' };
}

function drawn(events: WeekEvent[]): Map<string, HTMLElement> {
  const { container } = render(<WeekGrid start={MONDAY} events={events} colorOf={() => '#2f6fd6'} onOpen={() => undefined} />);
  return new Map([...container.querySelectorAll<HTMLElement>('.cal-event[data-event-key]')].map((e) => [e.dataset.eventKey!, e]));
}

describe('the week grid', () => {
  it('draws a short event tall enough for its title, with the whole of it in a tooltip', () => {
    const ev = drawn([event('standup', 'Stand-up with the whole platform team', at(9, 0), 15), event('review', 'Review', at(13, 0), 90)]);
    const short = ev.get('standup')!;
    expect(parseFloat(short.style.height)).toBeGreaterThanOrEqual(MIN_EVENT_PX);
    expect(short.classList.contains('short')).toBe(true);
    expect(short.title).toMatch(/^Stand-up with the whole platform team, /);
    expect(short.querySelector('.ev-title')?.textContent).toBe('Stand-up with the whole platform team');
    const long = ev.get('review')!;
    expect(long.classList.contains('short')).toBe(false);
    expect(parseFloat(long.style.height)).toBeCloseTo(1.5 * 44 - 2);
  });

  it('sets back-to-back short events side by side rather than over each other', () => {
    const ev = drawn([event('a', 'First', at(9, 0), 15), event('b', 'Second', at(9, 15), 15), event('c', 'Later', at(11, 0), 15)]);
    expect([ev.get('a')!.style.width, ev.get('b')!.style.width]).toEqual(['50%', '50%']);
    expect(ev.get('a')!.style.left).not.toBe(ev.get('b')!.style.left);
    expect(ev.get('c')!.style.width).toBe('100%');
  });
});
