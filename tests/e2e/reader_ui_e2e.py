"""The reader in the real program under Xvfb, driven through WebKitWebDriver, against Dovecot holding
about a thousand messages in the history window, gnome-keyring and the SMTP submission peer: the
window fills without anything pressed while its progress shows; an invitation is accepted and the
reply reaches the peer; a newsletter's Unsubscribe sends its mailto to the peer; the Reply button
sends under the name set in Settings; an attachment saved through the save dialog equals the
original. The test build of the program answers its file dialogs from a script. Screenshots light
and dark of the reader with the invitation and with the newsletter go to the build's artifacts."""
import base64
import json
import pathlib
import random
import shutil
import sys
import time
import unittest

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
from ui_case import BUILD, UiPageCase, web_app_built_in  # noqa: E402
from compose_ui_e2e import SmtpPeer  # noqa: E402
import e2e_peers as peers  # noqa: E402

PROGRAM = BUILD / "tevra-e2e-bundles"
DAY = 86400
BULK = 1000
BULK_UNREAD = [i for i in range(BULK) if i % 4 == 0]
OUTSIDE = 3
ATTACHMENT = bytes(random.Random(7).getrandbits(8) for _ in range(40_000))
SENDER_NAME = "Ada Lovelace"


def multipart(subject, sender, when, msgid, parts, extra=""):
    """A multipart/mixed message from (headers, body) parts."""
    head = peers.message(subject, sender, "", when, msgid=msgid, extra=extra).split("Content-Type:")[0]
    body = "".join("--mix\r\n%s\r\n\r\n%s\r\n" % (h, b) for h, b in parts)
    return head + 'Content-Type: multipart/mixed; boundary="mix"\r\n\r\n' + body + "--mix--\r\n"


def invitation(when):
    start = time.strftime("%Y%m%dT150000Z", time.gmtime(when + 2 * DAY))
    end = time.strftime("%Y%m%dT160000Z", time.gmtime(when + 2 * DAY))
    ics = "\r\n".join([
        "BEGIN:VCALENDAR", "VERSION:2.0", "PRODID:-//Navy//Planner//EN", "METHOD:REQUEST", "BEGIN:VEVENT",
        "UID:design-review-42@navy.example", "DTSTAMP:20261201T090000Z", "DTSTART:" + start, "DTEND:" + end,
        "SUMMARY:Design review", "LOCATION:Room 4", "ORGANIZER;CN=Grace Hopper:mailto:grace@navy.example",
        "ATTENDEE;CN=Ada;PARTSTAT=NEEDS-ACTION;RSVP=TRUE:mailto:ada@example.test", "SEQUENCE:0",
        "END:VEVENT", "END:VCALENDAR"])
    return multipart("Design review Thursday", "Grace Hopper <grace@navy.example>", when, "<invite-42@navy.example>", [
        ("Content-Type: text/plain; charset=utf-8", "You are invited to the design review."),
        ('Content-Type: text/calendar; method=REQUEST; charset=utf-8; name="invite.ics"', ics),
    ])


def with_file(when):
    data = base64.encodebytes(ATTACHMENT).decode().replace("\n", "\r\n")
    return multipart("Q3 figures", "Katherine Johnson <kj@nasa.example>", when, "<q3-figures@nasa.example>", [
        ("Content-Type: text/plain; charset=utf-8", "The figures are attached."),
        ('Content-Type: application/octet-stream; name="q3-figures.bin"\r\nContent-Transfer-Encoding: base64\r\n'
         'Content-Disposition: attachment; filename="q3-figures.bin"', data),
    ])


@unittest.skipUnless(PROGRAM.exists(), "the test build of the desktop program is not built")
@unittest.skipUnless(web_app_built_in(), "only the fallback page is built in (run scripts/build-ui)")
@unittest.skipUnless(shutil.which("WebKitWebDriver"), "WebKitWebDriver is not installed")
class ReaderPage(UiPageCase):
    SHOT_PREFIX = "reader"

    @classmethod
    def _start_peers(cls):
        cls.make_home("reader")
        cls.start_dovecot(cls.seed)
        cls.smtp = cls.kept(SmtpPeer(cls.home, cls.ca, cls.dovecot.user, cls.dovecot.password))
        cls.start_keyring()
        cls.saved = cls.home / "Downloads" / "q3-figures.bin"
        cls.saved.parent.mkdir()
        script = cls.home / "dialog-answers.txt"
        script.write_text("%s\n" % cls.saved)
        # The update checks of the test build go to a loopback port nothing listens on.
        cls.start_program(TEVRA_IPC_DIALOG_SCRIPT=str(script), TEVRA_E2E_BUNDLE_PORT=str(cls.closed_port()))

    @classmethod
    def seed(cls):
        now = int(time.time())
        step = (355 * DAY) // BULK
        for i in range(BULK):
            when = now - DAY - i * step
            cls.dovecot.add(peers.message("Bulk %04d report" % i, "Grace Hopper <grace@navy.example>",
                                          "Body of bulk message %d." % i, when, msgid="<bulk-%d@example.test>" % i),
                            seen=i not in BULK_UNREAD, when=when)
        for i in range(OUTSIDE):
            when = now - (400 + i) * DAY
            cls.dovecot.add(peers.message("Ancient %d" % i, "Alan Turing <alan@bletchley.example>", "Old.", when,
                                          msgid="<ancient-%d@example.test>" % i), seen=True, when=when)
        hand = [
            invitation(now - 600),
            peers.message("Weekly digest 51", "Letters <news@letters.example>", "This week in letters.", now - 500,
                          msgid="<digest-51@letters.example>",
                          extra="List-Unsubscribe: <mailto:leave@letters.example?subject=unsubscribe>\r\n"
                                "List-Id: Letters <letters.example>\r\nPrecedence: bulk\r\n"),
            with_file(now - 400),
            peers.message("Lunch on Friday?", "Alan Turing <alan@bletchley.example>", "Shall we?", now - 300,
                          msgid="<lunch-friday@bletchley.example>"),
        ]
        for raw in hand:
            cls.dovecot.add(raw, seen=False, when=now - 300)
        cls.in_window = BULK + len(hand)
        cls.unread = len(BULK_UNREAD) + len(hand)

    # Helpers ----------------------------------------------------------------------------------

    def wait_peer(self, pred, message, timeout=120):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            found = [m for m in self.smtp.messages() if pred(m)]
            if found:
                return found[0]
            time.sleep(0.2)
        self.fail("%s\n%s" % (message, self.driver.output()[-3000:]))

    def open_by_search(self, s, subject):
        """Finds a conversation as a user would, by searching its subject, and opens it."""
        s.js("document.querySelectorAll('.toast .icon-button').forEach((b) => b.click()); return true;")
        self.set_value(s, "#search-input", subject)
        # The search route comes after a short pause in typing; a row clicked before it is the folder's
        # row, and the route change then closes its reader.
        s.wait("location.pathname === '/mail/search' && new URLSearchParams(location.search).get('q') === %s"
               % json.dumps(subject), timeout=30, message="the search route for %r" % subject)
        s.wait("[...document.querySelectorAll('[role=option] .row-subject')].some(e => e.textContent === %s)"
               % json.dumps(subject), timeout=30, message="search finds %r" % subject)
        shown = ("document.getElementById('reader-subject') && document.getElementById('reader-subject').textContent"
                 " === %s" % json.dumps(subject))
        # The list may still redraw as search answers arrive, and a click on a row it just replaced opens
        # nothing: click the row as it is now until the reader shows it.
        end = time.monotonic() + 90
        while True:
            s.js("const row = [...document.querySelectorAll('[role=option]')].find(e =>"
                 " e.querySelector('.row-subject') && e.querySelector('.row-subject').textContent === arguments[0]);"
                 " if (row) row.click(); return true;", subject)
            try:
                s.wait(shown, timeout=10, message="reader shows %r" % subject)
                return
            except AssertionError:
                if time.monotonic() > end:
                    raise

    def mailbox(self, s, role):
        """The account's mailbox of this role; None until the first sync has listed it."""
        accounts = self.invoke(s, "mail_list_accounts")["ok"]
        boxes = self.invoke(s, "mail_list_mailboxes", {"accountId": accounts[0]["id"]})["ok"]
        return next((b for b in boxes if b["role"] == role), None)

    # The flows, in one window ------------------------------------------------------------------

    def test_flows(self):
        s = self.driver.session(PROGRAM)
        try:
            self.history_flow(s)
            self.invitation_flow(s)
            self.newsletter_flow(s)
            self.reply_flow(s)
            self.attachment_flow(s)
        finally:
            s.close()
        self.assert_axe_clean()

    def history_flow(self, s):
        s.wait("document.documentElement.dataset.ready === '1'", timeout=30)
        # Everything the page says about fetching, as it says it.
        s.js("window.__syncTexts = new Set();"
             "new MutationObserver(() => document.querySelectorAll('#list-sync, [data-account-sync]')"
             ".forEach((e) => window.__syncTexts.add(e.textContent)))"
             ".observe(document.body, {subtree: true, childList: true, characterData: true}); return true;")
        self.connect_local_account(s, self.smtp.port, depth="twelveMonths")
        end = time.monotonic() + 300
        inbox = None
        while time.monotonic() < end:
            inbox = self.mailbox(s, "inbox")
            if inbox and inbox["total"] >= self.in_window:
                break
            time.sleep(1)
        self.assertIsNotNone(inbox, "the inbox is listed")
        self.assertEqual(inbox["total"], self.in_window, "every message of the window is held, nothing pressed")
        texts = s.js("return [...window.__syncTexts];")
        self.assertTrue(any(t.startswith("Fetching older mail · ") and t.endswith(" %") for t in texts), texts)
        end = time.monotonic() + 60
        while time.monotonic() < end and self.mailbox(s, "inbox")["unread"] != self.unread:
            time.sleep(1)
        self.assertEqual(self.mailbox(s, "inbox")["unread"], self.unread)
        # Once held, the progress line goes away.
        s.wait("!document.getElementById('list-sync')", timeout=120, message="no fetching line once the window is held")

    def invitation_flow(self, s):
        self.open_by_search(s, "Design review Thursday")
        s.wait("document.querySelector('.invite') && document.querySelector('.invite').innerText.includes('Design review')",
               timeout=60, message="the invitation card")
        self.screen(s, "invitation")
        self.click_text(s, ".invite button", "Accept")
        got = self.wait_peer(lambda m: any(p.get_content_type() == "text/calendar" and "METHOD:REPLY" in p.get_content()
                                           for p in m["message"].walk()),
                             "the acceptance reaches the SMTP peer", timeout=180)
        self.assertIn("grace@navy.example", got["rcpt_tos"])
        cal = next(p.get_content() for p in got["message"].walk() if p.get_content_type() == "text/calendar")
        self.assertIn("PARTSTAT=ACCEPTED", cal.replace("\r\n ", ""))

    def newsletter_flow(self, s):
        self.open_by_search(s, "Weekly digest 51")
        s.wait("[...document.querySelectorAll('.reader-head button')].some(b => b.textContent === 'Unsubscribe')",
               timeout=60, message="the newsletter's Unsubscribe control")
        self.screen(s, "newsletter")
        self.click_text(s, ".reader-head button", "Unsubscribe")
        s.wait("document.querySelector('[role=dialog]') && document.querySelector('[role=dialog]').innerText.includes('leave@letters.example')",
               message="the dialog names the mailto route")
        self.click_text(s, "[role=dialog] button", "Unsubscribe")
        got = self.wait_peer(lambda m: "leave@letters.example" in m["rcpt_tos"], "the unsubscribe mail reaches the SMTP peer",
                             timeout=180)
        self.assertEqual(got["message"]["Subject"], "unsubscribe")

    def reply_flow(self, s):
        account = self.invoke(s, "mail_list_accounts")["ok"][0]["id"]
        s.click("#settings-button")
        s.wait("document.getElementById('name-%s')" % account, timeout=30, message="the account's name field")
        s.js("const el = document.getElementById(arguments[0]);"
             "Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(el, arguments[1]);"
             "el.dispatchEvent(new Event('change', {bubbles: true})); return true;", "name-" + account, SENDER_NAME)
        s.wait("document.getElementById('name-%s').value === %s" % (account, json.dumps(SENDER_NAME)))
        time.sleep(0.5)
        self.click_text(s, "button.link-button", "Back to mail")
        s.wait("location.pathname.startsWith('/mail')", timeout=30, message="back to mail")
        self.open_by_search(s, "Lunch on Friday?")
        # The subject shows from the list row at once; the reply buttons come with the loaded thread.
        s.wait("document.querySelector('.reader-actions [data-action=reply]')", timeout=30,
               message="the reader's Reply button")
        s.click(".reader-actions [data-action=reply]")
        s.wait("document.querySelector('[data-composer] input[id$=\"-subject\"]') &&"
               " document.querySelector('[data-composer] input[id$=\"-subject\"]').value === 'Re: Lunch on Friday?'",
               timeout=30, message="the Reply button opens a composer with Re:")
        s.js("document.querySelector('[data-composer] textarea').focus(); return true;")
        s.keys("Friday works.")
        self.click_text(s, "[data-composer] button", "Send")
        got = self.wait_peer(lambda m: m["message"]["Subject"] == "Re: Lunch on Friday?", "the reply reaches the SMTP peer",
                             timeout=180)
        self.assertIn("alan@bletchley.example", got["rcpt_tos"])
        self.assertEqual(got["message"]["In-Reply-To"], "<lunch-friday@bletchley.example>")
        self.assertIn(SENDER_NAME, str(got["message"]["From"]))
        s.wait("[...document.querySelectorAll('.toast')].some(t => t.innerText.includes('Sent \"Re: Lunch on Friday?\"'))",
               timeout=120, message="the sent reply is confirmed")

    def attachment_flow(self, s):
        self.open_by_search(s, "Q3 figures")
        s.wait("[...document.querySelectorAll('.attachment-chip')].some(b => b.innerText.includes('q3-figures.bin'))",
               timeout=60, message="the attachment chip")
        s.js("[...document.querySelectorAll('.attachment-chip')].find(b => b.innerText.includes('q3-figures.bin')).click();"
             " return true;")
        s.wait("[...document.querySelectorAll('.toast')].some(t => t.innerText.includes('Saved to %s'))" % self.saved,
               timeout=120, message="the save dialog's choice is confirmed")
        self.assertEqual(self.saved.read_bytes(), ATTACHMENT)


if __name__ == "__main__":
    unittest.main(verbosity=2)
