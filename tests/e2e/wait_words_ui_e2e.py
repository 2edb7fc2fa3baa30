"""What the page says of a wait, in the real program under Xvfb driven through WebKitWebDriver, with real
X key events where keys matter, against Dovecot behind the IMAP proxy (which refuses to open Archive from
the start, quoting a sentence that ends with its own full stop), gnome-keyring and an SMTP peer that takes
each connection and says nothing. The history line says in a few words why the fetch of older mail waits
for Archive, and Tab and Enter from the X keyboard reach its Details, which hold the server's words with
one full stop; once the fetch is stopped, Archive's own view offers no older mail while the inbox does.
In the Outbox, a message the silent server never answered says so, a message being tried says it is
sending, and one due meanwhile says it goes after it, never that it is being tried now; once the server
greets, both go out. axe-core checks each screen; screenshots light and dark go to the build's
artifacts."""
import json
import shutil
import sys
import time
import pathlib
import unittest

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
from ui_case import BUILD, UiPageCase, web_app_built_in  # noqa: E402
from compose_ui_e2e import SmtpPeer  # noqa: E402
import e2e_peers as peers  # noqa: E402

DAY = 86400
KATHERINE = "Katherine Johnson <kj@nasa.example>"
INBOX = ["Orbit figures", "Launch window", "Crew roster"]
ARCHIVE = ["Mission log %02d" % i for i in range(12)]
REFUSAL = "[UNAVAILABLE] Archive is being moved. See https://help.example/move for more information."
# The whole reason, as the page words it: the server's sentence keeps its own stop and gets no other.
REFUSAL_SAID = "The server refused it, saying “Archive is being moved. See https://help.example/move for more information.”"
WAITS = "waiting for Archive: the server refused it"
NO_ANSWER = "The mail server didn't answer in time; Tevra will retry."
# How long the program waits for the SMTP server's answer here: each try on the silent server ends
# after it, so the Outbox goes through several tries within the test.
SMTP_TRY_MS = 20000
# The Outbox view reads the core every 3 s: a line is judged once the core's rows have stood still
# this long (and a message has been due this long), so the page has read them as they are.
SETTLED_S = 4.5
ROWS = "[...document.querySelectorAll('[role=option] .row-subject')].map(e => e.textContent)"
# Each Outbox entry as the page shows it, with the core's rows read in the same moment.
OUTBOX_NOW = """
const core = await window.__TEVRA__.invoke('mail_list_outbox', {});
const shown = [...document.querySelectorAll('[data-outbox-id]')].map((e) => ({
  id: e.dataset.outboxId, line: e.querySelector('.outbox-state').textContent,
  cause: e.querySelector('.outbox-cause span') ? e.querySelector('.outbox-cause span').textContent : null}));
return {at: Date.now(), core: core.map((o) => ({id: o.id, accountId: o.accountId, state: o.state, attempts: o.attempts,
  notBeforeMs: o.notBeforeMs, lastError: o.lastError})), shown};
"""


@unittest.skipUnless((BUILD / "tevra").exists(), "the desktop program is not built")
@unittest.skipUnless(web_app_built_in(), "only the fallback page is built in (run scripts/build-ui)")
@unittest.skipUnless(shutil.which("WebKitWebDriver"), "WebKitWebDriver is not installed")
@unittest.skipUnless(shutil.which("xdotool"), "xdotool is missing (scripts/install-deps installs it)")
class WaitWords(UiPageCase):
    SHOT_PREFIX = "wait-words"

    @classmethod
    def _start_peers(cls):
        cls.make_home("wait-words")
        cls.start_dovecot(cls.seed)
        cls.imap = cls.kept(peers.ImapProxy(cls.home, cls.ca, cls.dovecot.port, peers.ProxyOptions(
            refuse=r'\S+ (SELECT|EXAMINE|STATUS) "?Archive"?( .*)?', refuse_words=REFUSAL)))
        cls.logs.extend(cls.imap.logs())
        cls.silence = cls.home / "smtp-silent"
        cls.silence.write_text("while this file exists the SMTP peer says nothing\n")
        cls.smtp = cls.kept(SmtpPeer(cls.home, cls.ca, cls.dovecot.user, cls.dovecot.password, silent_file=cls.silence))
        cls.logs.extend(cls.smtp.logs())
        cls.start_keyring()
        cls.start_program(TEVRA_E2E_BUNDLE_PORT=str(cls.closed_port()), TEVRA_SMTP_TIMEOUT_MS=str(SMTP_TRY_MS))

    @classmethod
    def seed(cls):
        now = int(time.time())
        for i, subject in enumerate(INBOX):
            when = now - (i + 1) * 3600
            cls.dovecot.add(peers.message(subject, KATHERINE, "Body of %s." % subject, when), seen=True, when=when)
        for i, subject in enumerate(ARCHIVE):
            when = now - (30 + i * 20) * DAY
            cls.dovecot.add(peers.message(subject, KATHERINE, "Body of %s." % subject, when), mailbox="Archive",
                            seen=True, when=when)

    # Helpers ----------------------------------------------------------------------------------

    def focused(self, s):
        return s.js("const a = document.activeElement; return a ? a.tagName.toLowerCase() + (a.id ? '#' + a.id : '') : 'none';")

    def line(self, s):
        return s.js("const e = document.getElementById('list-sync'); return e && e.textContent;")

    def nav(self, s, css, label):
        items = "%s .nav-item .nav-label" % css
        s.wait("[...document.querySelectorAll(%s)].some(e => e.textContent.trim() === %s)"
               % (json.dumps(items), json.dumps(label)), timeout=120, message="the sidebar lists %s" % label)
        self.click_text(s, items, label)

    # The flow ---------------------------------------------------------------------------------

    def test_the_words_of_a_wait_say_its_reason(self):
        s = self.driver.session(BUILD / "tevra")
        try:
            self.connect_local_account(s, self.smtp.port, depth="twelveMonths", imap_port=self.imap.port)
            s.wait("%s.length === %d" % (ROWS, len(INBOX)), timeout=120, message="the inbox's conversations")
            self.history_line_says_why(s)
            self.no_older_mail_where_it_cant_run(s)
            self.outbox_says_what_the_server_did(s)
        finally:
            s.close()
        self.assert_axe_clean()

    def history_line_says_why(self, s):
        # Archive is refused from the first sync on: the fetch of older mail waits for it.
        s.wait("document.getElementById('list-sync') && document.getElementById('list-sync').textContent.endsWith(%s)"
               % json.dumps(WAITS), timeout=180, message="the history line says why it waits for Archive")
        self.assertRegex(self.line(s), r"^Fetching older mail( · \d+ %)? · " + WAITS + "$")
        self.assertIsNone(s.js("return document.getElementById('list-sync-why');"), "the whole reason waits for Details")
        # From the list pane, Tab from the X keyboard reaches Details and Enter opens it.
        self.focus_window()
        s.js("document.querySelector('.list-pane').focus(); return true;")
        s.wait("document.activeElement && document.activeElement.matches('.list-pane')", timeout=10,
               message="the list pane focused")
        path = []
        for _ in range(8):
            self.press("Tab")
            time.sleep(0.2)
            path.append(self.focused(s))
            if path[-1] == "button#list-sync-details":
                break
        self.assertEqual(path[-1], "button#list-sync-details", "Tab from the list pane went %s" % path)
        self.press("Return")
        said = s.wait("document.getElementById('list-sync-why') && document.getElementById('list-sync-why').innerText",
                      timeout=30, message="Enter opens the whole reason")
        self.assertIn(REFUSAL_SAID, said)
        self.assertNotIn("”.", said, "one full stop after the server's sentence")
        self.assertIn("SELECT refused: " + REFUSAL, said, "the core's own text under Details")
        self.assertEqual(s.js("return document.getElementById('list-sync-details').getAttribute('aria-expanded');"), "true")
        self.screen(s, "history-why")
        self.press("Return")
        s.wait("!document.getElementById('list-sync-why')", timeout=30, message="Enter again closes it")

    def no_older_mail_where_it_cant_run(self, s):
        # Stopped, the account lacks older mail, which the inbox offers; Archive, which can't be
        # opened, offers none.
        s.click("#stop-backfill")
        s.wait("document.getElementById('list-sync') && document.getElementById('list-sync').textContent"
               " === 'Stopped fetching older mail.'", timeout=60, message="the fetch stopped")
        self.nav(s, ".sidebar .account", "Archive")
        s.wait("document.getElementById('folder-refused')", timeout=60, message="Archive's banner")
        banner = s.js("return document.getElementById('folder-refused').innerText;")
        self.assertIn(REFUSAL_SAID + " ", banner)
        self.assertNotIn("”.", banner, "one full stop after the server's sentence")
        s.wait("document.querySelector('.list-pane .empty')", timeout=60, message="Archive's empty list")
        time.sleep(1)
        self.assertIsNone(s.js("return document.getElementById('load-older');"), "Archive offers no older mail")
        self.screen(s, "archive-refused")
        self.nav(s, ".sidebar .account", "Inbox")
        s.wait("document.getElementById('load-older')", timeout=60, message="the inbox offers older mail")

    def outbox_says_what_the_server_did(self, s):
        account = self.invoke(s, "mail_list_accounts")["ok"][0]["id"]
        subjects = ["First while silent", "Second while silent"]
        for subject in subjects:
            doc = {"fromAddr": self.dovecot.user, "to": ["Bob <bob@example.org>"], "subject": subject, "text": "Hi"}
            draft = self.invoke(s, "mail_save_draft", {"input": {"accountId": account, "doc": doc}})["ok"]["draftId"]
            self.assertIn("ok", self.invoke(s, "mail_queue_send", {"input": {"draftId": draft, "undoSeconds": 5}}))
        self.nav(s, ".sidebar", "Outbox")
        s.wait("document.querySelectorAll('[data-outbox-id]').length === 2", timeout=30, message="both in the Outbox")

        # Sampled while the silent server holds try after try: each line is judged once the core's rows
        # stood still long enough for the page to have read them.
        samples, judged, behind, no_answer = [], 0, 0, 0
        problems = set()
        end = time.monotonic() + 150
        while time.monotonic() < end and not (behind >= 3 and no_answer >= 3):
            now = s.js(OUTBOX_NOW)
            samples.append(now)
            key = json.dumps(now["core"], sort_keys=True)
            steady = [p for p in samples if p["at"] >= now["at"] - SETTLED_S * 1000]
            if steady[0]["at"] <= now["at"] - (SETTLED_S - 0.5) * 1000 and all(
                    json.dumps(p["core"], sort_keys=True) == key for p in steady):
                judged += 1
                shown = {e["id"]: e for e in now["shown"]}
                busy = {o["accountId"] for o in now["core"] if o["state"] == "in_flight"}
                for o in now["core"]:
                    e = shown.get(o["id"])
                    if e is None:
                        problems.add("%s not shown" % o["id"])
                        continue
                    if o["state"] == "in_flight" and e["line"] != "Sending…":
                        problems.add("in flight, shown %r" % e["line"])
                    # Due for as long as the rows stood still: the page's last reading saw it due too.
                    due = o["notBeforeMs"] <= now["at"] - SETTLED_S * 1000
                    waits = o["state"] == "pending" and due and o["accountId"] in busy
                    if waits:
                        # A message that failed and is due again, held up by the other's try.
                        behind += o["attempts"] > 0
                        if not e["line"].endswith("ends after the message being sent"):
                            problems.add("due behind a try, shown %r" % e["line"])
                    if "trying again now" in e["line"] and o["accountId"] in busy:
                        problems.add("shown %r while a try runs" % e["line"])
                    if o["lastError"] == "network error: timed out":
                        no_answer += 1
                        if e["cause"] != NO_ANSWER:
                            problems.add("no answer in time, said %r" % e["cause"])
            time.sleep(0.3)
        print("outbox: %d samples, %d judged, %d failed and due behind a try, %d not answered; %d silent connections"
              % (len(samples), judged, behind, no_answer, self.smtp.events().count("silent")))
        self.assertEqual(sorted(problems), [])
        self.assertGreaterEqual(behind, 3, "a message that failed was seen due again behind another's try")
        self.assertGreaterEqual(no_answer, 3, "a message was seen not answered")
        self.screen(s, "outbox-silent")

        # The server greets from now on: both go out, once each, and leave the view.
        self.silence.unlink()
        end = time.monotonic() + 300
        while len(self.smtp.messages()) < 2 and time.monotonic() < end:
            time.sleep(0.5)
        got = sorted(m["message"]["Subject"] for m in self.smtp.messages())
        if got != sorted(subjects):
            self.fail_with_log("the SMTP peer got %r" % got)
        s.wait("!document.querySelector('[data-outbox-id]')", timeout=60, message="both leave the Outbox")


if __name__ == "__main__":
    unittest.main(verbosity=2)
