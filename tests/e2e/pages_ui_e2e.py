"""The calendar, time-tracking, agent and notes pages in the real program under Xvfb, driven
through WebKitWebDriver: Radicale and an HTTPS ICS feed on loopback, gnome-keyring for the
secrets, a fake agent program, and notes written into the store between two runs. axe-core
checks every page; screenshots, light and dark, go to the build's artifacts folder."""
import datetime
import json
import os
import pathlib
import shutil
import sys
import time
import unittest
import uuid
import zoneinfo

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import e2e_peers as peers  # noqa: E402
import pages_peers  # noqa: E402
from ui_case import BUILD, SOURCE, UiPageCase, web_app_built_in  # noqa: E402

ZONE = "Europe/Berlin"
EVENT_ZONE = "America/New_York"
NY_VTIMEZONE = """BEGIN:VTIMEZONE
TZID:America/New_York
BEGIN:STANDARD
DTSTART:19701101T020000
RRULE:FREQ=YEARLY;BYMONTH=11;BYDAY=1SU
TZOFFSETFROM:-0400
TZOFFSETTO:-0500
END:STANDARD
BEGIN:DAYLIGHT
DTSTART:19700308T020000
RRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=2SU
TZOFFSETFROM:-0500
TZOFFSETTO:-0400
END:DAYLIGHT
END:VTIMEZONE"""


def calendar(*events):
    return "\r\n".join(["BEGIN:VCALENDAR", "VERSION:2.0", "PRODID:-//Tevra e2e//EN", *events, "END:VCALENDAR"]) + "\r\n"


def this_week_monday():
    now = datetime.datetime.now(zoneinfo.ZoneInfo(ZONE))
    return (now - datetime.timedelta(days=now.weekday())).date()


@unittest.skipUnless((BUILD / "tevra").exists(), "the desktop program is not built")
@unittest.skipUnless(web_app_built_in(), "only the fallback page is built in (run scripts/build-ui)")
@unittest.skipUnless(shutil.which("WebKitWebDriver"), "WebKitWebDriver is not installed")
@unittest.skipUnless(os.path.exists("/usr/bin/radicale"), "radicale is not installed")
class WorkspacePages(UiPageCase):
    RESTORED_THEME = "'light'"

    @classmethod
    def _start_peers(cls):
        cls.make_home("pages")
        cls.radicale = cls.kept(pages_peers.Radicale(cls.home, cls.ca))
        cls.seed_calendars()
        cls.radicale.start()
        cls.ics = pages_peers.IcsServer(cls.ca, calendar(
            "BEGIN:VEVENT", "UID:fair@e2e", "DTSTAMP:20260101T000000Z", "SUMMARY:Book fair",
            "DTSTART;VALUE=DATE:%s" % cls.monday.strftime("%Y%m%d"),
            "DTEND;VALUE=DATE:%s" % (cls.monday + datetime.timedelta(days=2)).strftime("%Y%m%d"), "END:VEVENT"))
        cls.cleanups.append(cls.ics.stop)
        cls.start_keyring()
        cls.agent = pages_peers.install_fake_agent(cls.home)
        cls.start_program(TZ=ZONE, PATH="/usr/bin:/bin",
                          # Gives runs a connector address; the fake agent never contacts it.
                          TEVRA_SUPABASE_URL="https://tevra-e2e.supabase.co")

    @classmethod
    def seed_calendars(cls):
        cls.monday = this_week_monday()
        cls.radicale.add_calendar("work", "Work", "#2F6FD6FF")
        # A weekly Wednesday meeting at 09:00 New York time, begun eight weeks ago.
        first = cls.monday + datetime.timedelta(days=2 - 56)
        cls.radicale.add_event("work", "sync.ics", calendar(
            NY_VTIMEZONE, "BEGIN:VEVENT", "UID:sync@e2e", "DTSTAMP:20260101T000000Z", "SUMMARY:Team sync",
            "DTSTART;TZID=%s:%sT090000" % (EVENT_ZONE, first.strftime("%Y%m%d")),
            "DTEND;TZID=%s:%sT093000" % (EVENT_ZONE, first.strftime("%Y%m%d")), "RRULE:FREQ=WEEKLY;BYDAY=WE",
            "END:VEVENT"))
        wednesday = datetime.datetime.combine(cls.monday + datetime.timedelta(days=2), datetime.time(9),
                                              zoneinfo.ZoneInfo(EVENT_ZONE))
        local = wednesday.astimezone(zoneinfo.ZoneInfo(ZONE))
        cls.sync_day = (local.date() - cls.monday).days
        cls.sync_minutes = local.hour * 60 + local.minute

    # Helpers ----------------------------------------------------------------------------------

    def go(self, s, path):
        s.js("history.pushState(null, '', arguments[0]); dispatchEvent(new PopStateEvent('popstate')); return true;",
             path)

    def text(self, s):
        return s.js("return document.body.innerText;")

    # The flows: one window for the calendar, time and agent pages, one after seeding notes ------

    def test_pages(self):
        s = self.driver.session(BUILD / "tevra")
        try:
            s.wait("document.documentElement.dataset.ready === '1'", timeout=30)
            s.wait("document.getElementById('use-local')", message="sign-in screen")
            s.click("#use-local")
            s.wait("document.getElementById('connect-submit')", message="local profile signed in")
            self.user = self.invoke(s, "local_store_get", {"namespace": "auth", "key": "session-cache"})["ok"]["user"]["id"]
            self.calendar_flow(s)
            self.time_flow(s)
            self.agent_flow(s)
        finally:
            s.close()
        self.notes_flow()
        if self.axe_source:
            self.assertEqual(len(self.axe_findings), 5, "axe-core ran on every page")
        self.assert_axe_clean()

    def calendar_flow(self, s):
        self.go(s, "/calendar")
        s.wait("document.querySelector('.calendar-page .connect-tiles')", timeout=30, message="connect tiles")
        self.click_text(s, ".tile", "CalDAV (iCloud, Fastmail, Nextcloud…)")
        self.set_value(s, "[name=serverUrl]", self.radicale.origin + "/")
        self.set_value(s, "[name=username]", self.radicale.user)
        self.set_value(s, "[name=password]", "wrong")
        s.js("document.querySelector('[name=serverUrl]').form.requestSubmit(); return true;")
        s.wait("document.querySelector('[role=dialog] [role=alert]')", timeout=60, message="wrong password refused")
        self.assertIn("Wrong user name or password.", self.text(s))
        self.set_value(s, "[name=password]", self.radicale.password)
        s.js("document.querySelector('[name=serverUrl]').form.requestSubmit(); return true;")
        s.wait("document.querySelector('[role=dialog] .check-row')", timeout=60, message="discovered calendars")
        self.assertIn("Work", s.js("return document.querySelector('[role=dialog]').innerText;"))
        self.click_text(s, "[role=dialog] button", "Add calendars")
        s.wait("[...document.querySelectorAll('.cal-event')].some(e => e.textContent.includes('Team sync'))",
               timeout=60, message="the seeded recurring event in the week")
        placed = s.js("""const b = [...document.querySelectorAll('.cal-event')].find(e => e.textContent.includes('Team sync'));
          const col = b.closest('.week-col'); const cols = [...document.querySelectorAll('.week-col')];
          return {day: cols.indexOf(col), top: parseFloat(b.style.top), hour: parseFloat(getComputedStyle(document.querySelector('.week-body')).backgroundSize.split(' ')[1])};""")
        self.assertEqual(placed["day"], self.sync_day)
        self.assertAlmostEqual(placed["top"] / placed["hour"] * 60, self.sync_minutes, delta=1)

        self.click_text(s, ".sources button", "+ Add a calendar")
        self.click_text(s, "[role=dialog] .tile", "Calendar feed (ICS)")
        self.set_value(s, "[name=feedUrl]", self.ics.url)
        self.set_value(s, "[name=feedName]", "Fairs")
        s.js("document.querySelector('[name=feedUrl]').form.requestSubmit(); return true;")
        s.wait("[...document.querySelectorAll('.lane-event')].some(e => e.textContent.includes('Book fair'))",
               timeout=60, message="the feed's all-day event in the lane")
        self.assertGreaterEqual(self.ics.fetches, 1)
        kept = json.dumps(self.invoke(s, "local_store_get", {"namespace": "u:" + self.user, "key": "calendar.sources"}))
        self.assertIn("Fairs", kept)
        self.assertNotIn(self.ics.url, kept)
        self.screen(s, "calendar")
        # Enter on a focused event opens its details; Esc closes them.
        s.js("[...document.querySelectorAll('.cal-event')].find(e => e.textContent.includes('Team sync')).focus(); return true;")
        s.keys("\ue007")
        s.wait("document.querySelector('[role=dialog]') && document.querySelector('[role=dialog]').innerText.includes('Team sync')",
               message="event details")
        s.keys("\ue00c")
        self.empty_week(s)

    def empty_week(self, s):
        # Ten weeks back, before the weekly meeting began: nothing in the hour grid to reach it by. The
        # grid itself is in the tab order after the week's buttons, and the arrow keys scroll it.
        week = (self.monday - datetime.timedelta(days=70)).isoformat()
        self.go(s, "/calendar?week=" + week)
        s.wait("new URLSearchParams(location.search).get('week') === %s && !document.querySelector('.sources .shimmer')"
               " && document.querySelector('.calendar-bar .muted.small').textContent === '0 events'" % json.dumps(week),
               timeout=60, message="the week of %s loaded, without events" % week)
        self.assertEqual(s.js("return document.querySelectorAll('.week-scroll .cal-event').length;"), 0)
        self.assertTrue(s.js("const g = document.querySelector('.week-scroll'); return g.scrollHeight > g.clientHeight;"),
                        "the hour grid scrolls")
        self.screen(s, "calendar-empty-week")
        self.assertEqual(self.axe_findings.get("calendar-empty-week", []), [], "axe-core on the week without events")
        s.js("document.querySelector('.calendar-bar [aria-label=\"Next week\"]').focus(); return true;")
        s.keys("\ue004")
        s.wait("document.activeElement === document.querySelector('.week-scroll')", timeout=10,
               message="Tab from the week's buttons reaches the hour grid")
        top = s.js("return document.querySelector('.week-scroll').scrollTop;")
        s.keys("\ue015")
        s.wait("document.querySelector('.week-scroll').scrollTop > %d" % top, timeout=10, message="↓ scrolls the hour grid")
        self.assertEqual(s.js("return new URLSearchParams(location.search).get('week');"), week, "↓ left the week as it was")

    def time_flow(self, s):
        self.go(s, "/time")
        s.wait("document.querySelector('.time-page .focus-bar')", timeout=30, message="time page loaded")
        self.assertIn("Nothing tracked today. Turn tracking on or add an entry.", self.text(s))
        s.click("[role=switch]")
        s.wait("document.querySelector('[role=switch]').getAttribute('aria-checked') === 'true'", message="tracking on")
        self.assertEqual(self.invoke(s, "tt_get_tracking_status")["ok"], {"isTracking": True})
        s.click("[role=switch]")
        s.wait("document.querySelector('[role=switch]').getAttribute('aria-checked') === 'false'", message="tracking off")

        self.click_text(s, "button", "+ Add entry")
        # The page's own day, as the new entry's start offers it: the clock's may have passed midnight since the page loaded.
        s.wait("document.querySelector('[role=dialog] [name=start]')", message="the new entry's dialog")
        today = s.js("return document.querySelector('[role=dialog] [name=start]').value;")[:10]
        self.set_value(s, "[role=dialog] [name=start]", today + "T09:00")
        self.set_value(s, "[role=dialog] [name=end]", today + "T10:30")
        self.set_value(s, "[role=dialog] [name=description]", "Quarterly planning")
        s.js("document.querySelector('[role=dialog] form').requestSubmit(); return true;")
        s.wait("[...document.querySelectorAll('[data-entry-id]')].some(e => e.textContent.includes('Quarterly planning'))",
               message="manual entry added")
        self.click_text(s, "[data-entry-id] button", "Edit")
        self.set_value(s, "[role=dialog] [name=description]", "Quarterly planning, part 1")
        s.js("document.querySelector('[role=dialog] form').requestSubmit(); return true;")
        s.wait("[...document.querySelectorAll('[data-entry-id]')].some(e => e.textContent.includes('part 1'))",
               message="entry edited")
        stored = self.invoke(s, "tt_list", {"workspaceId": self.user})["ok"]["entries"]
        self.assertEqual([(e["description"], e["durationSecs"], e["isManual"]) for e in stored],
                         [("Quarterly planning, part 1", 5400, True)])

        self.set_value(s, "[name=focusLabel]", "Deep work")
        s.js("document.querySelector('[name=focusLabel]').form.requestSubmit(); return true;")
        s.wait("document.querySelector('[role=timer]') && /\\d+:\\d\\d left/.test(document.querySelector('[role=timer]').innerText)",
               message="focus countdown")
        self.screen(s, "time")
        self.click_text(s, "[role=timer] button", "Stop focus")
        s.wait("!document.querySelector('[role=timer]')", message="focus stopped")
        focus = self.invoke(s, "tt_list", {"workspaceId": self.user})["ok"]["focusSessions"]
        self.assertEqual([(f["label"], f["isActive"], f["endTime"] is not None) for f in focus], [("Deep work", False, True)])

        self.click_text(s, "[data-entry-id] button", "Delete")
        s.wait("!document.querySelector('[data-entry-id]')", message="entry deleted")
        stored = self.invoke(s, "tt_list", {"workspaceId": self.user})["ok"]["entries"]
        self.assertIsNotNone(stored[0]["deletedAt"])

    def agent_flow(self, s):
        self.go(s, "/agent")
        s.wait("document.querySelector('.agent-page [name=diId]')", timeout=30, message="no D.I. yet")
        self.assertIn("Add a D.I. to run its agent here.", self.text(s))
        di = str(uuid.uuid4())
        self.set_value(s, "[name=diId]", di)
        self.set_value(s, "[name=diName]", "Inbox helper")
        self.set_value(s, "[name=runnerKey]", "not a key")
        s.js("document.querySelector('[name=diId]').form.requestSubmit(); return true;")
        s.wait("document.querySelector('.agent-card [role=alert]')", message="bad key refused")
        self.assertIn("That isn't a runner key.", self.text(s))
        self.set_value(s, "[name=runnerKey]", "rk_e2e_0123456789")
        s.js("document.querySelector('[name=diId]').form.requestSubmit(); return true;")
        s.wait("document.querySelector('[name=prompt]')", timeout=30, message="runner after the key is set")
        self.assertEqual(self.invoke(s, "di_runner_has_key", {"diId": di})["ok"], True)
        self.assertNotIn("rk_e2e_0123456789", s.js("return document.documentElement.outerHTML;"))
        s.wait("document.querySelector('.agent-setup [role=alert]')", timeout=30, message="agent missing")
        self.assertIn("Claude Code isn't installed on this computer.", self.text(s))
        self.set_value(s, "[name=claudePath]", str(self.agent))
        s.js("document.querySelector('[name=claudePath]').form.requestSubmit(); return true;")
        s.wait("document.body.innerText.includes('agent 9.9.9 (Fake Agent)')", timeout=30, message="agent version")

        self.set_value(s, "[name=prompt]", "Say hello")
        s.js("document.querySelector('[name=prompt]').form.requestSubmit(); return true;")
        s.wait("document.querySelector('.ln-assistant') && document.querySelector('.ln-assistant').innerText.includes('Working on: Say hello')",
               timeout=30, message="streamed assistant line")
        s.wait("document.querySelector('[data-exit]') && document.querySelector('[data-exit]').innerText === 'Finished'",
               timeout=30, message="run finished")
        self.assertIn("plain progress line", self.text(s))
        self.screen(s, "agent")

        self.set_value(s, "[name=prompt]", "please wait")
        self.click_text(s, "button", "Continue")
        s.wait("document.querySelector('.ln-assistant') && document.querySelector('.ln-assistant').innerText.includes('please wait')",
               timeout=30, message="second run streams")
        self.click_text(s, "button", "Stop")
        s.wait("document.querySelector('[data-exit]') && document.querySelector('[data-exit]').innerText === 'Stopped'",
               timeout=30, message="stopped run")

        self.set_value(s, "[name=timeoutMinutes]", "1")
        self.set_value(s, "[name=prompt]", "wait for the time-out")
        self.click_text(s, "button", "Start")
        s.wait("document.querySelector('.ln-assistant') && document.querySelector('.ln-assistant').innerText.includes('time-out')",
               timeout=30, message="third run streams")
        s.wait("document.querySelector('[data-exit]') && document.querySelector('[data-exit]').innerText === 'Timed out'",
               timeout=180, message="run timed out")

    def notes_flow(self):
        snapshot = pages_peers.yjs_snapshot(SOURCE)
        deadline = time.monotonic() + 30
        while True:
            try:
                pages_peers.seed_notes(self.home / "data", self.user, snapshot)
                break
            except Exception:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.5)
        s = self.driver.session(BUILD / "tevra")
        try:
            s.wait("document.documentElement.dataset.ready === '1'", timeout=30)
            self.go(s, "/notes")
            s.wait("document.querySelector('[data-note-id=\"note-launch\"]')", timeout=60, message="seeded notes tree")
            tree = s.js("return document.querySelector('.notes-tree [role=tree]').innerText;")
            self.assertLess(tree.index("Project plan"), tree.index("Launch checklist"))
            s.click("[data-note-id=\"note-launch\"]")
            s.wait("document.querySelector('.note-doc') && document.querySelector('.note-doc').innerText.includes('Seeded from the store')",
                   timeout=30, message="the note's document")
            self.assertIn("Launch checklist", s.js("return document.querySelector('.note-doc h2').innerText;"))
            self.screen(s, "notes")
        finally:
            s.close()


if __name__ == "__main__":
    unittest.main(verbosity=2)
