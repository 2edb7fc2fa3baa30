import { afterEach, describe, expect, it } from 'vitest';
import { waitFor, fireEvent } from '@testing-library/preact';
import { openPage, key, type Page } from '../../test/harness';
// Loaded up front so the page's own lazy import finds it ready.
import './CalendarPage';
import { navigate, route } from '../../stores/router';
import { resetSourcesForTest } from '../../stores/calendarSources';
import { resetCalendarForTest, refreshAllOutlook, eventsBySource, loadSource } from '../../stores/calendar';
import type { Source } from '../../stores/calendarSources';

let page: Page | null = null;
afterEach(() => {
  page?.stop();
  resetSourcesForTest();
  resetCalendarForTest();
});

const NS = 'u:local-test';
const CALDAV: Source = {
  kind: 'caldav', id: 'dav1', name: 'Work', color: '#2f6fd6', enabled: true,
  serverUrl: 'https://dav.example.org/', username: 'ada', calendarUrl: 'https://dav.example.org/ada/work/',
};
const ICS: Source = { kind: 'ics', id: 'ics1', name: 'Holidays', color: '#c2410c', enabled: true, feedId: 'feed-1' };
const OUTLOOK: Source = {
  kind: 'outlook', id: 'o1', name: 'Outlook', color: '#15803d', enabled: true, accountId: 'outlook:ada@example.org',
  email: 'ada@example.org', calendars: [{ id: 'outlook:ada@example.org:c1', name: 'Calendar', color: '' }], hidden: [],
};

function ics(summary: string, startUtc: string): string {
  return ['BEGIN:VCALENDAR', 'VERSION:2.0', 'BEGIN:VEVENT', `UID:${summary}`, 'DTSTAMP:20260101T000000Z',
    `SUMMARY:${summary}`, `DTSTART:${startUtc}`, 'DURATION:PT1H', 'RRULE:FREQ=WEEKLY', 'END:VEVENT', 'END:VCALENDAR'].join('\r\n');
}

async function openCalendar(sources: Source[], query: Record<string, string> = { week: '2026-12-14' }): Promise<Page> {
  const p = await openPage();
  p.core.store.set(`${NS}/calendar.sources`, sources);
  p.core.handle('calendar_caldav_events_sync', ({ calendarUrl }) => [
    { calendarId: calendarUrl, etag: '"1"', url: `${calendarUrl}standup.ics`, ics: ics('Standup', '20260105T090000Z') },
  ]);
  navigate('/calendar', query);
  return p;
}

const titles = (p: Page) => [...p.container.querySelectorAll('.cal-event .ev-title')].map((e) => e.textContent);

describe('calendar page', () => {
  it('shows one source\'s events while another fails with its own chip and Reconnect', async () => {
    page = await openCalendar([CALDAV, ICS]);
    page.core.failures.set('calendar_ics_fetch', 'ics_feed_missing:reconnect_feed');
    await waitFor(() => expect(titles(page!)).toEqual(['Standup']));
    const chip = await waitFor(() => {
      const el = page!.container.querySelector('[data-source-id="ics1"] [role="alert"]');
      expect(el).not.toBeNull();
      return el!;
    });
    expect(chip.textContent).toContain('Connect this calendar again.');
    expect(chip.querySelector('button')?.textContent).toBe('Reconnect');
    const sync = page.core.callsOf('calendar_caldav_events_sync')[0];
    expect([sync.timeMin, sync.timeMax]).toEqual([new Date(2026, 11, 14).toISOString(), new Date(2026, 11, 21).toISOString()]);
  });

  it.each([
    ['ics_fetch_failed:404', "The feed couldn't be loaded (404).", 'Retry'],
    ['caldav_auth_failed:check_username_password', 'Wrong user name or password.', 'Reconnect'],
    ['caldav_report_failed:500', 'The calendar server answered with an error.', 'Retry'],
    ['calendar_feed_too_large:ics', 'This calendar is too large to load.', 'Retry'],
    ['ics_fetch_failed:incomplete', "The feed didn't send a whole calendar.", 'Retry'],
    ['caldav_report_failed:not_xml', "The calendar server's answer couldn't be read.", 'Retry'],
  ])('%s reads "%s"', async (raw, text, action) => {
    page = await openCalendar([ICS]);
    page.core.failures.set('calendar_ics_fetch', raw);
    const chip = await waitFor(() => {
      const el = page!.container.querySelector('[data-source-id="ics1"] [role="alert"]');
      expect(el).not.toBeNull();
      return el!;
    });
    expect(chip.textContent).toContain(text);
    expect(chip.querySelector('button')?.textContent).toBe(action);
  });

  it('pages weeks with the arrow keys and comes back with t', async () => {
    page = await openCalendar([CALDAV]);
    await waitFor(() => expect(page!.core.callsOf('calendar_caldav_events_sync').length).toBe(1));
    key('ArrowRight');
    await waitFor(() => expect(page!.core.callsOf('calendar_caldav_events_sync').length).toBe(2));
    expect(page.core.callsOf('calendar_caldav_events_sync')[1].timeMin).toBe(new Date(2026, 11, 21).toISOString());
    key('t');
    await waitFor(() => expect(page!.core.callsOf('calendar_caldav_events_sync').length).toBe(3));
    const monday = new Date();
    monday.setHours(0, 0, 0, 0);
    monday.setDate(monday.getDate() - ((monday.getDay() + 6) % 7));
    expect(page.core.callsOf('calendar_caldav_events_sync')[2].timeMin).toBe(monday.toISOString());
  });

  it('takes the hour grid into the tab order, where ↑/↓ scroll it; elsewhere they step through the events', async () => {
    page = await openCalendar([CALDAV]);
    await waitFor(() => expect(titles(page!)).toEqual(['Standup']));
    const grid = page.container.querySelector<HTMLElement>('.week-scroll')!;
    expect(grid.tabIndex).toBe(0);
    expect(grid.getAttribute('aria-label')).toBe('Hours of the week');
    grid.focus();
    const down = new KeyboardEvent('keydown', { key: 'ArrowDown', bubbles: true, cancelable: true });
    grid.dispatchEvent(down);
    // Left to the browser, which scrolls the grid.
    expect(down.defaultPrevented).toBe(false);
    expect(document.activeElement).toBe(grid);
    // The page's keys know the events a frame after they are drawn; the one event is stepped to and
    // stayed on.
    await waitFor(() => {
      key('ArrowDown');
      expect(document.activeElement?.getAttribute('data-event-key')).not.toBeNull();
    });
  });

  it('opens an event\'s details and its join link through the core', async () => {
    page = await openCalendar([OUTLOOK]);
    page.core.handle('calendar_outlook_events_sync', () => [{
      id: 'e1', calendarId: 'outlook:ada@example.org:c1', subject: 'Sync', start: { dateTime: '2026-12-15T10:00:00.0000000' },
      end: { dateTime: '2026-12-15T11:00:00.0000000' }, onlineMeeting: { joinUrl: 'https://teams.example.org/j/1' },
    }]);
    const ev = await waitFor(() => {
      const b = page!.container.querySelector<HTMLElement>('[data-event-key]');
      expect(b).not.toBeNull();
      return b!;
    });
    fireEvent.click(ev);
    const join = await waitFor(() => {
      const b = [...document.querySelectorAll('[role="dialog"] button')].find((x) => x.textContent === 'Join meeting');
      expect(b).toBeDefined();
      return b as HTMLElement;
    });
    fireEvent.click(join);
    await waitFor(() => expect(page!.core.callsOf('open_external_url')).toEqual([{ url: 'https://teams.example.org/j/1' }]));
  });

  it('follows the Outlook change feed with the stored cursor and starts over when Graph forgot it', async () => {
    page = await openCalendar([OUTLOOK]);
    page.core.store.set(`${NS}/calendar.outlookCursors`, { 'outlook:ada@example.org': 'old-cursor' });
    page.core.handle('calendar_outlook_events_sync', () => []);
    await waitFor(() => expect(page!.core.callsOf('calendar_outlook_events_sync').length).toBe(1));
    page.core.handle('calendar_outlook_changes_sync', ({ cursor }) => {
      if (cursor) throw 'microsoft_delta_gone';
      return {
        events: [{ id: 'n1', calendarId: 'outlook:ada@example.org:c1', subject: 'New', start: { dateTime: '2026-12-16T08:00:00' }, end: { dateTime: '2026-12-16T09:00:00' } }],
        removed: [],
        scopes: [{ calendarId: 'outlook:ada@example.org:c1', timeMin: '2026-12-14T00:00:00.000Z', timeMax: '2027-01-20T00:00:00.000Z' }],
        cursor: 'new-cursor',
      };
    });
    await refreshAllOutlook();
    expect(page.core.callsOf('calendar_outlook_changes_sync').map((c) => c.cursor ?? null)).toEqual(['old-cursor', null]);
    expect(page.core.store.get(`${NS}/calendar.outlookCursors`)).toEqual({ 'outlook:ada@example.org': 'new-cursor' });
    expect(eventsBySource.value.o1.map((e) => e.id)).toEqual(['n1']);
  });

  it('offers the connect tiles when no calendar is connected, and adds an ICS feed by id and name only', async () => {
    page = await openCalendar([]);
    page.core.handle('calendar_ics_save_feed', () => 'feed-9');
    page.core.handle('calendar_ics_fetch', () => ({ ics: ics('Fair', '20261215T120000Z') }));
    const tile = await waitFor(() => {
      const b = [...page!.container.querySelectorAll('.tile')].find((x) => x.textContent === 'Calendar feed (ICS)');
      expect(b).toBeDefined();
      return b as HTMLElement;
    });
    fireEvent.click(tile);
    fireEvent.input(document.querySelector('input[name="feedUrl"]')!, { target: { value: 'https://feeds.example.org/fair.ics' } });
    fireEvent.input(document.querySelector('input[name="feedName"]')!, { target: { value: 'Fairs' } });
    fireEvent.submit(document.querySelector('input[name="feedUrl"]')!.closest('form')!);
    await waitFor(() => expect(titles(page!)).toEqual(['Fair']));
    const saved = page.core.store.get(`${NS}/calendar.sources`) as Record<string, unknown>[];
    expect(saved).toEqual([{ kind: 'ics', feedId: 'feed-9', name: 'Fairs', enabled: true, id: 'ics:feed-9', color: expect.any(String) }]);
  });

  it('is reached by g c, leaves by g t to Sent, and mail keys do nothing to the unseen thread list', async () => {
    page = await openPage();
    page.core.store.set(`${NS}/calendar.sources`, [CALDAV]);
    page.core.handle('calendar_caldav_events_sync', () => []);
    key('g');
    key('c');
    await waitFor(() => expect(page!.container.querySelector('.calendar-page')).not.toBeNull());
    for (const k of ['j', 'e', '#', '!', 's']) key(k);
    await new Promise((r) => setTimeout(r, 20));
    expect(page.core.callsOf('mail_apply_op')).toEqual([]);
    key('g');
    key('n');
    await waitFor(() => expect(route.value.path).toBe('/notes'));
    navigate('/calendar');
    key('g');
    key('t');
    await waitFor(() => expect(route.value.path).toBe('/mail/u/sent'));
  });

  it('reconnects a CalDAV source with a new password from its error chip', async () => {
    page = await openCalendar([CALDAV]);
    let password = 'old';
    page.core.handle('calendar_caldav_events_sync', ({ calendarUrl }) => {
      if (password !== 'new') throw 'caldav_missing_credentials:reconnect_account';
      return [{ calendarId: calendarUrl, etag: '"1"', url: `${calendarUrl}a.ics`, ics: ics('Standup', '20260105T090000Z') }];
    });
    page.core.handle('calendar_caldav_discover', () => [{ url: CALDAV.calendarUrl, name: 'Work', color: null }]);
    page.core.handle('calendar_caldav_save_credentials', (a) => ((password = a.password), 'key-1'));
    const reconnect = await waitFor(() => {
      const b = page!.container.querySelector<HTMLElement>('[data-source-id="dav1"] [role="alert"] button');
      expect(b?.textContent).toBe('Reconnect');
      return b!;
    });
    fireEvent.click(reconnect);
    expect(document.querySelector<HTMLInputElement>('[name="serverUrl"]')!.value).toBe(CALDAV.serverUrl);
    expect(document.querySelector<HTMLInputElement>('[name="username"]')!.value).toBe('ada');
    fireEvent.input(document.querySelector('[name="password"]')!, { target: { value: 'new' } });
    fireEvent.submit(document.querySelector('[name="password"]')!.closest('form')!);
    await waitFor(() => expect(titles(page!)).toEqual(['Standup']));
    expect(page.core.callsOf('calendar_caldav_save_credentials')).toEqual([{ serverUrl: CALDAV.serverUrl, username: 'ada', password: 'new' }]);
    expect((page.core.store.get(`${NS}/calendar.sources`) as Source[]).map((s) => s.id)).toEqual(['dav1']);
  });
});

describe('an answer that can\'t be read', () => {
  const chipOf = (p: Page, id: string) =>
    waitFor(() => {
      const el = p.container.querySelector(`[data-source-id="${id}"] [role="alert"]`);
      expect(el).not.toBeNull();
      return el!;
    });
  const QUARTER_HOUR_LATER = 16 * 60_000;

  it.each([
    ['an empty body', ''],
    ['an HTML page', '<!DOCTYPE html>\n<html><body>Sign in</body></html>'],
    ['a calendar cut mid-event', ics('Fair', '20261215T120000Z').split('SUMMARY')[0]],
  ])('an ICS feed that sends %s shows the error, keeps its events and is asked again', async (_what, body) => {
    page = await openPage();
    page.core.store.set(`${NS}/calendar.sources`, [ICS]);
    page.core.handle('calendar_ics_fetch', () => ({ ics: ics('Fair', '20261215T120000Z') }));
    navigate('/calendar', { week: '2026-12-14' });
    await waitFor(() => expect(titles(page!)).toEqual(['Fair']));

    page.core.handle('calendar_ics_fetch', () => ({ ics: body }));
    await loadSource(ICS, Date.now() + QUARTER_HOUR_LATER);
    expect(page.core.callsOf('calendar_ics_fetch').length).toBe(2);
    expect((await chipOf(page, 'ics1')).textContent).toContain("The feed didn't send a whole calendar.");
    expect(titles(page)).toEqual(['Fair']);
    // Not kept as a feed without events: the next load asks the core again.
    await loadSource(ICS, Date.now() + QUARTER_HOUR_LATER);
    expect(page.core.callsOf('calendar_ics_fetch').length).toBe(3);
    expect(titles(page)).toEqual(['Fair']);
  });

  it.each([
    ['microsoft_calendars_next_link_off_host', 'The calendar server answered with an error.'],
    ['microsoft_calendars_parse_failed:missing field `value`', "The calendar server's answer couldn't be read."],
    ['unreadable scopes', "The calendar server's answer couldn't be read."],
  ])('an Outlook change feed failing with %s keeps the account\'s events and its cursor', async (failure, text) => {
    page = await openPage();
    page.core.store.set(`${NS}/calendar.sources`, [OUTLOOK]);
    page.core.store.set(`${NS}/calendar.outlookCursors`, { 'outlook:ada@example.org': 'cursor-1' });
    page.core.handle('calendar_outlook_events_sync', () => [{
      id: 'e1', calendarId: 'outlook:ada@example.org:c1', subject: 'Sync', start: { dateTime: '2026-12-15T10:00:00' },
      end: { dateTime: '2026-12-15T11:00:00' },
    }]);
    navigate('/calendar', { week: '2026-12-14' });
    await waitFor(() => expect(titles(page!)).toEqual(['Sync']));

    if (failure === 'unreadable scopes') {
      page.core.handle('calendar_outlook_changes_sync', () => ({
        events: [], removed: [], cursor: 'cursor-2',
        scopes: [{ calendarId: 'outlook:ada@example.org:c1', timeMin: 'soon', timeMax: '9999-12-31T00:00:00.000Z' }],
      }));
    } else {
      page.core.failures.set('calendar_outlook_changes_sync', failure);
    }
    await refreshAllOutlook();
    expect((await chipOf(page, 'o1')).textContent).toContain(text);
    expect(titles(page)).toEqual(['Sync']);
    expect(page.core.store.get(`${NS}/calendar.outlookCursors`)).toEqual({ 'outlook:ada@example.org': 'cursor-1' });
  });
});
