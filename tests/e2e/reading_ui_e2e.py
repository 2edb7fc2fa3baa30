"""The reader as a daily user meets it, in the real program under Xvfb driven through WebKitWebDriver,
against Dovecot, gnome-keyring and the SMTP submission peer: Done pressed with the mouse opens the
next conversation; the focused element is never the page body after an action; a Polish plain-text
reply shows whole with its quote folded, and an HTML reply's quote folds too; Esc and clearing the
search box leave a search for the view it started from, and server search looks for the words
without the filters; a reply is written below the conversation it answers at 1280x800, and a click
into its body starts the text above the quote. Screenshots light and dark of the reader, the reply
and the 800x600 window go to the build's artifacts."""
import json
import pathlib
import shutil
import sys
import time
import unittest

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
from ui_case import BUILD, UiPageCase, web_app_built_in  # noqa: E402
from compose_ui_e2e import SmtpPeer  # noqa: E402
import e2e_peers as peers  # noqa: E402

PROGRAM = BUILD / "tevra"
GRACE = "Grace Hopper <grace@navy.example>"
TRIAGE = ["Triage %d" % i for i in range(1, 6)]

POLISH_OWN = ("Cześć Ado,\n\nświetnie — środa o dziesiątej mi pasuje. Zabiorę ze sobą szkic budżetu\n"
              "i notatki z zeszłotygodniowego spotkania, żebyśmy mogli od razu zacząć.\n\nPozdrawiam,\nŁukasz\n")
POLISH_QUOTE = "> Czy środa o dziesiątej ci pasuje?\n> Ada\n"

HTML_OWN = "Dzięki, Żaneta! Liczby się zgadzają."
HTML_QUOTED = "Stara wiadomość o budżecie"
HTML_REPLY = ('<html><head><style>p { margin: 0 }</style></head><body><div dir="ltr"><p>%s</p></div>'
              '<div class="gmail_quote"><div class="gmail_attr">W dniu pon., Ada napisała:</div>'
              '<blockquote class="gmail_quote" style="margin:0 0 0 .8ex"><p>%s</p></blockquote></div></body></html>'
              % (HTML_OWN, HTML_QUOTED))

LUNCH_BODY = "\n".join(["Shall we meet for lunch on Friday?", "", "The usual place has a new menu:"] +
                       ["- dish number %d" % i for i in range(1, 13)] + ["", "Alan"])
REPLY_TEXT = "Friday suits me."


@unittest.skipUnless(PROGRAM.exists(), "the desktop program is not built")
@unittest.skipUnless(web_app_built_in(), "only the fallback page is built in (run scripts/build-ui)")
@unittest.skipUnless(shutil.which("WebKitWebDriver"), "WebKitWebDriver is not installed")
class ReadingPage(UiPageCase):
    SHOT_PREFIX = "reading"

    @classmethod
    def _start_peers(cls):
        cls.make_home("reading")
        cls.start_dovecot(cls.seed)
        cls.smtp = cls.kept(SmtpPeer(cls.home, cls.ca, cls.dovecot.user, cls.dovecot.password))
        cls.start_keyring()
        cls.start_program()

    @classmethod
    def seed(cls):
        now = int(time.time())
        # Newest first in the list: Triage 1 on top, then 2, 3, …
        for i, subject in enumerate(TRIAGE):
            when = now - 600 - i * 60
            cls.dovecot.add(peers.message(subject, GRACE, "Item %d to deal with." % (i + 1), when,
                                          msgid="<triage-%d@navy.example>" % (i + 1)), seen=True, when=when)
        older = now - 7200
        cls.dovecot.add(peers.message("Re: Spotkanie w środę", "Łukasz Wróbel <lukasz@firma.example>",
                                      POLISH_OWN + "\n" + POLISH_QUOTE, older, msgid="<sroda@firma.example>"),
                        seen=True, when=older)
        cls.dovecot.add(peers.message("Re: Budżet na 2027", "Żaneta Kowalska <zaneta@firma.example>",
                                      HTML_OWN + "\n\n> " + HTML_QUOTED, older - 60, html=HTML_REPLY,
                                      msgid="<budzet@firma.example>"), seen=True, when=older - 60)
        cls.dovecot.add(peers.message("Lunch on Friday?", "Alan Turing <alan@bletchley.example>", LUNCH_BODY,
                                      older - 120, msgid="<lunch@bletchley.example>"), seen=True, when=older - 120)
        cls.dovecot.add(peers.message("Archived plans", GRACE, "Kept for later.", older - 180,
                                      msgid="<archived-plans@navy.example>"), mailbox="Archive", seen=True,
                        when=older - 180)

    # Helpers ----------------------------------------------------------------------------------

    def subjects(self, s):
        return s.js("return [...document.querySelectorAll('[role=option][data-thread-id] .row-subject')]"
                    ".map(e => e.textContent);")

    def wait_reader(self, s, subject, timeout=30):
        s.wait("document.getElementById('reader-subject') && document.getElementById('reader-subject').textContent"
               " === %s" % json.dumps(subject), timeout=timeout, message="the reader shows %r" % subject)

    def focus_not_body(self, s, after):
        # The page settles focus once it has drawn the action's effect; give it a moment first.
        time.sleep(0.3)
        focused = s.js("const a = document.activeElement;"
                       "return a && a !== document.body && a.isConnected ?"
                       " (a.id || a.className || a.tagName) : null;")
        self.assertIsNotNone(focused, "focus fell to the page body after %s" % after)
        return focused

    def wait_peer(self, pred, message, timeout=180):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            found = [m for m in self.smtp.messages() if pred(m)]
            if found:
                return found[0]
            time.sleep(0.2)
        self.fail("%s\n%s" % (message, self.driver.output()[-3000:]))

    # The flows, in one window ------------------------------------------------------------------

    def test_flows(self):
        s = self.driver.session(PROGRAM)
        try:
            self.resize(s, 1280, 800)
            self.connect_local_account(s, self.smtp.port)
            s.wait("document.querySelectorAll('[role=option][data-thread-id]').length >= %d" % (len(TRIAGE) + 3),
                   timeout=120, message="the seeded conversations in the inbox")
            self.moves_on_flow(s)
            self.quote_flow(s)
            self.search_flow(s)
            self.reply_flow(s)
            self.narrow_flow(s)
        finally:
            s.close()
        self.assert_axe_clean()

    def moves_on_flow(self, s):
        self.open_row(s, TRIAGE[0])
        self.screen(s, "reader")
        # Done with the mouse: the next conversation opens.
        start = time.monotonic()
        s.click("#reader [data-action=done]")
        self.wait_reader(s, TRIAGE[1], timeout=10)
        self.opened_next_after = time.monotonic() - start
        print("Done to the next conversation: %.2f s" % self.opened_next_after)
        self.assertNotIn(TRIAGE[0], self.subjects(s))
        self.focus_not_body(s, "Done with the mouse")
        # Delete and Snooze with the mouse; Snooze picks its first choice in its dialog.
        s.click("#reader [data-action=delete]")
        self.wait_reader(s, TRIAGE[2], timeout=10)
        self.focus_not_body(s, "Delete with the mouse")
        s.click("#reader [data-action=snooze]")
        s.wait("document.querySelector('[role=dialog] .menu-item')", message="the snooze choices")
        s.click("[role=dialog] .menu-item")
        self.wait_reader(s, TRIAGE[3], timeout=10)
        self.focus_not_body(s, "Snooze from its dialog")
        # The toast's Undo: the toast goes, focus stays on the page.
        s.wait("[...document.querySelectorAll('.toast .link-button')].some(b => b.textContent === 'Undo')",
               message="the snooze toast's Undo")
        self.click_text(s, ".toast .link-button", "Undo")
        s.wait("[...document.querySelectorAll('.row-subject')].some(e => e.textContent === %s)" % json.dumps(TRIAGE[2]),
               timeout=30, message="the snoozed conversation back after Undo")
        self.focus_not_body(s, "Undo in the toast")
        # The key does the same from the reader.
        s.js("document.getElementById('reader').focus(); return true;")
        s.keys("e")
        s.wait("document.getElementById('reader-subject') && document.getElementById('reader-subject').textContent"
               " !== %s" % json.dumps(TRIAGE[3]), timeout=10, message="e moves the reader on")
        self.focus_not_body(s, "e in the reader")
        # The row the keys act on wears a focus ring while the list holds focus, also when a mouse
        # click gave it (the browser's own focus-visible rule would leave it bare then).
        s.click("#thread-list [role=option][data-thread-id]")
        s.wait("document.activeElement && document.activeElement.id === 'thread-list'", timeout=10,
               message="the list takes focus from the click")
        ring = s.js("const r = document.querySelector('#thread-list .row.focused');"
                    "if (!r) return null; const st = getComputedStyle(r);"
                    "return {style: st.outlineStyle, width: st.outlineWidth};")
        self.assertEqual(ring, {"style": "solid", "width": "2px"})

    def quote_flow(self, s):
        self.open_row(s, "Re: Spotkanie w środę")
        text = s.wait("document.querySelector('#reader .message.expanded .text-body') &&"
                      " document.querySelector('#reader .message.expanded .text-body').innerText", timeout=60,
                      message="the Polish reply's text")
        shown = text.replace("\r", "").replace("•••", "").strip()
        self.assertEqual(shown, POLISH_OWN.strip(), "the reply's own part, whole, and nothing of the quote")
        self.click_text(s, "#reader .quote-toggle", "•••")
        s.wait("document.querySelector('#reader .quoted') && document.querySelector('#reader .quoted').innerText"
               ".includes('Czy środa o dziesiątej ci pasuje?')", message="the quote unfolds")
        self.open_row(s, "Re: Budżet na 2027")
        frame_text = ("(() => { const f = document.querySelector('#reader iframe.mail-frame');"
                      " return f && f.contentDocument && f.contentDocument.body ? f.contentDocument.body.innerText : ''; })()")
        s.wait("%s.includes(%s)" % (frame_text, json.dumps(HTML_OWN)), timeout=60, message="the HTML reply's own part")
        self.assertNotIn(HTML_QUOTED, s.js("return %s;" % frame_text))
        self.screen(s, "html-quote-folded")
        self.click_text(s, "#reader .quote-toggle", "•••")
        s.wait("%s.includes(%s)" % (frame_text, json.dumps(HTML_QUOTED)), timeout=30, message="the HTML quote unfolds")

    def search_flow(self, s):
        self.click_text(s, ".nav-item .nav-label", "Archive")
        s.wait("location.pathname === '/mail/u/archive' && document.querySelector('.pane-title').textContent === 'Archive'",
               timeout=30, message="the Archive view")
        s.wait("[...document.querySelectorAll('.row-subject')].some(e => e.textContent === 'Archived plans')",
               timeout=60, message="the archived conversation")
        # Esc in the box.
        s.js("document.getElementById('search-input').focus(); return true;")
        s.keys("Triage")
        s.wait("location.pathname === '/mail/search'", timeout=30, message="the search view")
        s.keys("\ue00c")
        s.wait("location.pathname === '/mail/u/archive'", timeout=10, message="Esc returns to the Archive")
        s.wait("[...document.querySelectorAll('.row-subject')].some(e => e.textContent === 'Archived plans')",
               timeout=30, message="the Archive's rows again")
        self.focus_not_body(s, "Esc in the search box")
        # Clearing the box.
        s.js("document.getElementById('search-input').focus(); return true;")
        s.keys("Triage")
        s.wait("location.pathname === '/mail/search'", timeout=30, message="the search view")
        s.keys("\ue003" * len("Triage"))
        s.wait("location.pathname === '/mail/u/archive'", timeout=10, message="clearing the box returns to the Archive")
        # The server gets the words, not the filter: Dovecot finds the triage messages by their text.
        s.js("document.getElementById('search-input').focus(); return true;")
        s.keys("from:grace Item")
        s.wait("location.pathname === '/mail/search'", timeout=30, message="the search view")
        s.click("#search-server")
        s.wait("document.querySelector('.server-results') && document.querySelectorAll('.server-results [data-server-hit]')"
               ".length > 0", timeout=60, message="the server finds the words of a query with a filter")
        self.assertIn("only", s.js("return document.querySelector('.server-note').innerText;"))
        self.set_value(s, "#search-input", "from:grace")
        s.wait("new URLSearchParams(location.search).get('q') === 'from:grace'", timeout=30)
        s.click("#search-server")
        s.wait("document.querySelector('.server-note') &&"
               " document.querySelector('.server-note').innerText.includes('Servers search for words')",
               timeout=30, message="a query of filters only says why the server is not asked")
        self.assertEqual(s.js("return document.querySelectorAll('.server-results [data-server-hit]').length;"), 0)
        s.js("document.getElementById('search-input').focus(); return true;")
        s.keys("\ue00c")
        s.wait("location.pathname === '/mail/u/archive'", timeout=10, message="Esc returns to the Archive")
        self.click_text(s, ".nav-item .nav-label", "Inbox")
        s.wait("location.pathname === '/mail/u/inbox'", timeout=30)

    def reply_flow(self, s):
        self.open_row(s, "Lunch on Friday?")
        s.wait("document.querySelector('#reader .reader-actions [data-action=reply]')", timeout=30,
               message="the Reply button")
        s.click("#reader .reader-actions [data-action=reply]")
        s.wait("document.querySelector('#reader [data-composer] textarea')", timeout=30,
               message="the reply is written in the reader")
        self.assertFalse(s.js("return !!document.querySelector('.compose-dock [data-composer]');"))
        time.sleep(0.5)
        geometry = s.js("""
          const box = (e) => { const r = e.getBoundingClientRect(); return {l: r.left, t: r.top, r: r.right, b: r.bottom}; };
          const reader = document.getElementById('reader');
          return {reader: box(reader), composer: box(reader.querySelector('[data-composer]')),
                  messages: [...reader.querySelectorAll('.message')].map(box),
                  width: innerWidth, height: innerHeight};""")
        self.assertEqual((geometry["width"], geometry["height"]), (1280, 800))
        c = geometry["composer"]
        for m in geometry["messages"]:
            overlap = min(c["r"], m["r"]) > max(c["l"], m["l"]) and min(c["b"], m["b"]) > max(c["t"], m["t"])
            self.assertFalse(overlap, "the reply covers a message of the conversation: %r" % geometry)
        self.assertGreaterEqual(c["l"], geometry["reader"]["l"])
        self.assertLessEqual(c["r"], geometry["reader"]["r"] + 1)
        self.screen(s, "reply")
        # A click into the middle of the body, where the quoted original is.
        s.click("#reader [data-composer] textarea")
        s.keys(REPLY_TEXT)
        self.click_text(s, "#reader [data-composer] button", "Send")
        got = self.wait_peer(lambda m: m["message"]["Subject"] == "Re: Lunch on Friday?", "the reply reaches the SMTP peer")
        body = got["message"].get_body(preferencelist=("plain",)).get_content().replace("\r\n", "\n")
        self.assertTrue(body.startswith(REPLY_TEXT), body[:300])
        self.assertIn("> Shall we meet for lunch on Friday?", body)
        self.assertLess(body.index(REPLY_TEXT), body.index("> Shall we"))
        self.focus_not_body(s, "sending the reply")

    def narrow_flow(self, s):
        self.resize(s, 800, 600)
        s.js("document.querySelectorAll('.toast .icon-button').forEach((b) => b.click()); return true;")
        self.screen(s, "800x600-reader")
        s.js("document.getElementById('reader').focus(); return true;")
        s.keys("u")
        s.wait("document.getElementById('thread-list')", timeout=30, message="the list at 800x600")
        self.screen(s, "800x600-list")


if __name__ == "__main__":
    unittest.main(verbosity=2)
