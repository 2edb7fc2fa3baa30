"""The page's contract with the core, checked against a real core: tevra-ipc connected to Dovecot,
the SMTP peer, Radicale and an HTTPS peer answers every command of ui/src/ipc/commands.ts that
answers data, and each answer must match the type the page declares for it (JSON Schemas made
from the TypeScript declarations by page_contract.mjs, checked with ajv). Each argument record
sent is one the page could send (it matches the page's declared argument type, closed to other
keys) and one the core reads: the core takes it without an "invalid args" answer, takes it with
the page's optional keys left out, and for the reading commands every key the page sends changes
the answer when it is misspelt (a key the core never reads would not)."""
import base64
import copy
import json
import os
import pathlib
import queue
import shutil
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.parse
import http.server

HERE = pathlib.Path(__file__).resolve().parent
SOURCE = pathlib.Path(os.environ.get("TEVRA_SOURCE_DIR", HERE.parent.parent))
BUILD = pathlib.Path(os.environ.get("TEVRA_BUILD_DIR", SOURCE / "build"))
sys.path.insert(0, str(SOURCE / "tests" / "e2e"))
import e2e_peers as peers  # noqa: E402

CHECKER = HERE / "page_contract.mjs"
NODE = shutil.which("node")
UUID = "123e4567-e89b-42d3-a456-426614174000"
DAY = 86400
OTHER = "acct-without-mail"
ATTACHMENT = b"%PDF-1.4\n% a small file the reader saves\n" + bytes(range(256))

# Commands that answer data but that no peer here can bring to an answer, with the reason.
NOT_REACHED = {
    "mail_connect_oauth": "needs a provider's browser sign-in",
    "calendar_google_oauth_start": "needs a provider's browser sign-in",
    "calendar_outlook_oauth_start": "needs a provider's browser sign-in",
    "calendar_google_publish_booking_token": "needs a connected Google calendar account",
    "calendar_outlook_events_sync": "needs a connected Outlook calendar account",
    "calendar_outlook_changes_sync": "needs a connected Outlook calendar account",
    "notes_list": "needs a signed-in shared workspace",
    "notes_get_doc_state": "needs a signed-in shared workspace",
    "mail_apply_rule_existing": "needs a rule set up through the settings page's stored items",
    "di_runner_check": "needs the agent's command-line program installed",
    "open_default_mail_app": "starts another program",
    "window_toggle_fullscreen": "needs the window",
}


def run_node(*args, timeout=180):
    return subprocess.run([NODE, str(CHECKER), *args], capture_output=True, text=True, timeout=timeout,
                          env=dict(os.environ, TEVRA_UI_DIR=str(SOURCE / "ui")))


class CoreSession:
    """tevra-ipc on pipes: one request at a time, answers matched by id; other lines are kept as events."""

    def __init__(self, env):
        self.proc = subprocess.Popen([str(BUILD / "tevra-ipc")], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=open(pathlib.Path(env["HOME"]) / "ipc.log", "ab"), text=True, env=env,
                                     start_new_session=True)
        self.lines = queue.Queue()
        self.events = []
        self.answers = {}
        self.next_id = 0
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            if line.strip():
                self.lines.put(json.loads(line))
        self.lines.put(None)

    def call(self, cmd, args, timeout=60):
        self.next_id += 1
        rid = self.next_id
        self.proc.stdin.write(json.dumps({"id": rid, "cmd": cmd, "args": args}) + "\n")
        self.proc.stdin.flush()
        end = time.monotonic() + timeout
        while rid not in self.answers:
            left = end - time.monotonic()
            if left <= 0:
                raise AssertionError("%s: no answer within %ds" % (cmd, timeout))
            try:
                line = self.lines.get(timeout=left)
            except queue.Empty:
                continue
            if line is None:
                raise AssertionError("%s: tevra-ipc ended (code %s)" % (cmd, self.proc.wait()))
            if "id" in line and ("ok" in line or "err" in line):
                self.answers[line["id"]] = line
            else:
                self.events.append(line)
        return self.answers.pop(rid)

    def close(self):
        if self.proc.poll() is None:
            try:
                self.proc.stdin.close()
                self.proc.wait(timeout=30)
            except (subprocess.TimeoutExpired, BrokenPipeError):
                peers.stop_group(self.proc)


class HttpsPeer:
    """HTTPS on loopback with the test CA's certificate: records requests, serves a calendar feed."""

    FEED = ("BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Tevra test//EN\r\nBEGIN:VEVENT\r\nUID:feed-1@example.test\r\n"
            "DTSTAMP:20260101T000000Z\r\nDTSTART:20260105T090000Z\r\nDTEND:20260105T100000Z\r\nSUMMARY:Feed event\r\n"
            "END:VEVENT\r\nEND:VCALENDAR\r\n")

    def __init__(self, ca):
        self.requests = []
        peer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def _answer(self, body, ctype):
                self.send_response(200)
                self.send_header("Content-Type", ctype)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def do_GET(self):
                peer.requests.append(("GET", self.path, b""))
                if self.path.endswith(".ics"):
                    return self._answer(peer.FEED.encode(), "text/calendar")
                self._answer(b"<p>ok</p>", "text/html")

            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length") or 0))
                peer.requests.append(("POST", self.path, body))
                self._answer(b"", "text/plain")

            def log_message(self, *a):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        ctx.load_cert_chain(str(ca.server_cert), str(ca.server_key))
        self.httpd.socket = ctx.wrap_socket(self.httpd.socket, server_side=True)
        self.port = self.httpd.server_address[1]
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def stop(self):
        self.httpd.shutdown()
        self.httpd.server_close()


class Radicale:
    """Radicale over TLS with one user and one calendar holding one event."""

    user, password = "alice", "alice-pw"

    def __init__(self, root, ca):
        self.dir = root / "radicale"
        cal = self.dir / "collections" / "collection-root" / self.user / "work"
        cal.mkdir(parents=True)
        (self.dir / "users").write_text("%s:%s\n" % (self.user, self.password))
        (cal / ".Radicale.props").write_text(json.dumps(
            {"tag": "VCALENDAR", "D:displayname": "Work", "ICAL:calendar-color": "#3366ff",
             "C:supported-calendar-component-set": "VEVENT"}))
        (cal / "standup.ics").write_text(
            "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Tevra test//EN\r\nBEGIN:VEVENT\r\nUID:standup@example.test\r\n"
            "DTSTAMP:20260101T000000Z\r\nDTSTART:%s\r\nDTEND:%s\r\nSUMMARY:Standup\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n"
            % (time.strftime("%Y%m%dT090000Z", time.gmtime(time.time() + DAY)),
               time.strftime("%Y%m%dT093000Z", time.gmtime(time.time() + DAY))))
        (self.dir / "config").write_text(
            "[server]\nhosts = 127.0.0.1:0\nssl = True\ncertificate = %s\nkey = %s\n\n[auth]\ntype = htpasswd\n"
            "htpasswd_filename = %s\nhtpasswd_encryption = plain\ndelay = 0\n\n[rights]\ntype = owner_only\n\n"
            "[storage]\nfilesystem_folder = %s\n\n[web]\ntype = none\n\n[logging]\nlevel = info\n"
            % (ca.server_cert, ca.server_key, self.dir / "users", self.dir / "collections"))
        self.proc, self.port = peers.start_radicale(self.dir / "config", self.dir / "log")
        self.url = "https://127.0.0.1:%d/" % self.port

    def stop(self):
        peers.stop_group(self.proc)


def invitation(now, uid):
    start = time.strftime("%Y%m%dT100000Z", time.gmtime(now + 3 * DAY))
    end = time.strftime("%Y%m%dT110000Z", time.gmtime(now + 3 * DAY))
    ics = ("BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Tevra test//EN\r\nMETHOD:REQUEST\r\nBEGIN:VEVENT\r\n"
           "UID:%s\r\nDTSTAMP:20260101T000000Z\r\nDTSTART:%s\r\nDTEND:%s\r\nSUMMARY:Design review\r\n"
           "LOCATION:Room 4\r\nORGANIZER;CN=Grace Hopper:mailto:grace@navy.example\r\n"
           "ATTENDEE;CN=Ada;PARTSTAT=NEEDS-ACTION;RSVP=TRUE:mailto:ada@example.test\r\n"
           "END:VEVENT\r\nEND:VCALENDAR\r\n" % (uid, start, end))
    head = ("From: Grace Hopper <grace@navy.example>\r\nTo: Ada <ada@example.test>\r\nSubject: Invitation: Design review\r\n"
            "Date: %s\r\nMessage-ID: <invite-1@navy.example>\r\nMIME-Version: 1.0\r\n"
            'Content-Type: multipart/mixed; boundary="inv"\r\n\r\n' % peers.email.utils.formatdate(now - 7200))
    return (head + "--inv\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nPlease join the design review.\r\n"
            "--inv\r\nContent-Type: text/calendar; charset=utf-8; method=REQUEST\r\n\r\n" + ics + "--inv--\r\n")


def with_attachment(now):
    data = base64.encodebytes(ATTACHMENT).decode().replace("\n", "\r\n")
    head = ("From: Alan Turing <alan@bletchley.example>\r\nTo: Ada <ada@example.test>\r\nSubject: The report\r\n"
            "Date: %s\r\nMessage-ID: <report-1@bletchley.example>\r\nMIME-Version: 1.0\r\n"
            'Content-Type: multipart/mixed; boundary="att"\r\n\r\n' % peers.email.utils.formatdate(now - 9000))
    return (head + "--att\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nThe report is attached.\r\n"
            '--att\r\nContent-Type: application/pdf; name="report.pdf"\r\nContent-Disposition: attachment; '
            'filename="report.pdf"\r\nContent-Transfer-Encoding: base64\r\n\r\n' + data + "--att--\r\n")


def deref(schema, definitions):
    while "$ref" in schema:
        schema = definitions[urllib.parse.unquote(schema["$ref"].split("/")[-1])]
    return schema


def stripped(value, schema, definitions):
    """`value` with every key its schema marks optional left out (at every depth)."""
    schema = deref(schema, definitions)
    if isinstance(value, dict):
        for option in schema.get("anyOf", [schema]):
            option = deref(option, definitions)
            props = option.get("properties")
            if props is None or not set(value) <= set(props):
                continue
            consts = {k: p["const"] for k, p in props.items() if "const" in p}
            if any(value.get(k) != c for k, c in consts.items()):
                continue
            required = set(option.get("required", []))
            return {k: stripped(v, props[k], definitions) for k, v in value.items() if k in required}
        return value
    if isinstance(value, list) and isinstance(schema.get("items"), dict):
        return [stripped(v, schema["items"], definitions) for v in value]
    return value


def key_paths(value, prefix=()):
    """Every object key inside `value`, as a path of keys and list positions."""
    if isinstance(value, dict):
        for k, v in value.items():
            yield prefix + (k,)
            yield from key_paths(v, prefix + (k,))
    elif isinstance(value, list):
        for i, v in enumerate(value):
            yield from key_paths(v, prefix + (i,))


def misspelt(value, path):
    out = copy.deepcopy(value)
    holder = out
    for step in path[:-1]:
        holder = holder[step]
    holder[path[-1] + "Misspelt"] = holder.pop(path[-1])
    return out


@unittest.skipUnless((BUILD / "tevra-ipc").exists(), "tevra-ipc is not built")
@unittest.skipUnless(NODE and (SOURCE / "ui" / "node_modules" / "ts-json-schema-generator").exists(),
                     "the page's packages are not installed (run scripts/build-ui)")
class PageContract(peers.LogsOnFailure, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.cleanups = []
        cls.logs = []
        try:
            cls._start()
        except BaseException:
            cls.show_logs()
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        for fn in reversed(cls.cleanups):
            try:
                fn()
            except Exception:
                pass

    @classmethod
    def _start(cls):
        from compose_ui_e2e import SmtpPeer
        cls.home = pathlib.Path(tempfile.mkdtemp(prefix="tevra-contract-"))
        cls.cleanups.append(lambda: shutil.rmtree(cls.home, ignore_errors=True))
        schemas = run_node("schemas")
        if schemas.returncode != 0:
            raise RuntimeError("schema generation failed: " + schemas.stderr[-2000:])
        cls.schemas = json.loads(schemas.stdout)
        cls.ca = peers.TestCa(cls.home)
        cls.https = HttpsPeer(cls.ca)
        cls.cleanups.append(cls.https.stop)
        cls.radicale = Radicale(cls.home, cls.ca)
        cls.cleanups.append(cls.radicale.stop)
        cls.logs.append(("Radicale's log", cls.radicale.dir / "log"))
        cls.dovecot = peers.Dovecot(cls.home, cls.ca)
        cls.cleanups.append(cls.dovecot.stop)
        cls.logs.extend(cls.dovecot.logs())
        cls.seed()
        cls.dovecot.start()
        cls.smtp = SmtpPeer(cls.home, cls.ca, cls.dovecot.user, cls.dovecot.password)
        cls.cleanups.append(cls.smtp.stop)
        cls.logs.extend(cls.smtp.logs())
        cls.keyring = peers.Keyring(cls.home)
        cls.cleanups.append(cls.keyring.stop)
        cls.picked = cls.home / "notes.txt"
        cls.picked.write_text("picked for the draft\n")
        cls.project = cls.home / "project"
        cls.project.mkdir()
        (cls.home / "dialogs.txt").write_text("%s\n%s\n" % (cls.picked, cls.project))
        run_dir = cls.home / "run"
        run_dir.mkdir(mode=0o700, exist_ok=True)
        env = dict(os.environ, HOME=str(cls.home), XDG_DATA_HOME=str(cls.home / "data"),
                   XDG_CONFIG_HOME=str(cls.home / "config"), XDG_CACHE_HOME=str(cls.home / "cache"),
                   XDG_RUNTIME_DIR=str(run_dir), DBUS_SESSION_BUS_ADDRESS=cls.keyring.address,
                   SSL_CERT_FILE=str(cls.ca.cert), TEVRA_IPC_DIALOG_SCRIPT=str(cls.home / "dialogs.txt"),
                   TEVRA_IPC_DRAIN_SECONDS="10")
        cls.logs.append(("the program's standard error", cls.home / "ipc.log"))
        cls.core = CoreSession(env)
        cls.cleanups.append(cls.core.close)

    @classmethod
    def seed(cls):
        now = int(time.time())
        people = [("Grace Hopper", "grace@navy.example"), ("Alan Turing", "alan@bletchley.example"),
                  ("Katherine Johnson", "kj@nasa.example")]
        for i in range(12):
            name, addr = people[i % len(people)]
            when = now - (i + 1) * 3 * 3600
            cls.dovecot.add(peers.message("Seeded %02d plans" % i, "%s <%s>" % (name, addr),
                                          "Body of seeded message %d." % i, when), seen=i % 2 == 0, when=when)
        reply_when = now - 30 * 3600
        cls.dovecot.add(peers.message("Re: Seeded 09 plans", "Ada <ada@example.test>", "My answer.", reply_when,
                                      to="Grace Hopper <grace@navy.example>", msgid="<reply-9@example.test>",
                                      extra="In-Reply-To: <seeded-9@example.test>\r\n"),
                        mailbox="Sent", seen=True, when=reply_when)
        cls.dovecot.add(invitation(now, "review-1@navy.example"), when=now - 7200)
        cls.dovecot.add(with_attachment(now), seen=True, when=now - 9000)
        cls.dovecot.add(peers.message(
            "Weekly digest", "The Digest <news@digest.example>", "This week in print.", now - 5000,
            html="<p>This week in print.</p>", msgid="<digest-1@digest.example>",
            extra="List-Unsubscribe: <mailto:leave@digest.example?subject=unsubscribe>\r\n"
                  "List-Id: Digest <digest.example>\r\nPrecedence: list\r\n"), when=now - 5000)
        cls.dovecot.add(peers.message(
            "Product news", "Shop <news@shop.example>", "New things.", now - 6000,
            html="<p>New things.</p>", msgid="<shop-1@shop.example>",
            extra="List-Unsubscribe: <https://127.0.0.1:%d/unsub?u=ada>\r\n"
                  "List-Unsubscribe-Post: List-Unsubscribe=One-Click\r\nList-Id: Shop <shop.example>\r\n"
                  "Precedence: bulk\r\n" % cls.https.port), when=now - 6000)
        # No Message-ID: server search answers it without a key.
        no_id = peers.message("Seeded note without an id", "Grace Hopper <grace@navy.example>", "No id.", now - 8000)
        cls.dovecot.add(no_id.replace("Message-ID: %s\r\n" % no_id.split("Message-ID: ")[1].split("\r\n")[0], ""),
                        seen=True, when=now - 8000)
        cls.dovecot.add(peers.message("Ancient relic", "Alan Turing <alan@bletchley.example>", "Old.",
                                      now - 200 * DAY), seen=True, when=now - 200 * DAY)
        cls.inbox_count = 12 + 4 + 1 + 1

    # The exchange log ---------------------------------------------------------------------------

    def setUp(self):
        self.records = []
        self.refused = []
        self.ignored = []
        self.reached = set()

    def send(self, cmd, args, label=None, timeout=60, expect_ok=True):
        """Sends one request the page could send; records it and the answer for the check."""
        answer = self.core.call(cmd, args, timeout=timeout)
        record = {"cmd": cmd, "args": args, "label": label}
        if "ok" in answer:
            record["answer"] = answer["ok"]
            self.reached.add(cmd)
        elif answer["err"].startswith("invalid args") or answer["err"].startswith("state not managed"):
            self.refused.append("%s%s: %s" % (cmd, " [%s]" % label if label else "", answer["err"]))
        elif expect_ok:
            self.fail("%s %s answered %r" % (cmd, json.dumps(args)[:200], answer["err"]))
        self.records.append(record)
        return answer.get("ok")

    def read(self, cmd, args, label=None, timeout=60, unseen=()):
        """A reading command: also sent with the page's optional keys left out, and with each key
        misspelt in turn; a misspelt key that changes nothing is one the core does not read."""
        answer = self.core.call(cmd, args, timeout=timeout)
        self.assertIn("ok", answer, "%s %s: %s" % (cmd, json.dumps(args)[:200], answer.get("err")))
        self.records.append({"cmd": cmd, "args": args, "answer": answer["ok"], "label": label})
        self.reached.add(cmd)
        minimal = stripped(args, self.schemas["commands"][cmd]["args"], self.schemas["definitions"])
        if minimal != args:
            other = self.core.call(cmd, minimal, timeout=timeout)
            if "err" in other and other["err"].startswith("invalid args"):
                self.refused.append("%s without the optional keys: %s" % (cmd, other["err"]))
        for path in key_paths(args):
            if path in unseen:  # this call's answer cannot show the key (an empty one either way)
                continue
            other = self.core.call(cmd, misspelt(args, path), timeout=timeout)
            if other == {**answer, "id": other["id"]}:
                self.ignored.append("%s%s: %s" % (cmd, " [%s]" % label if label else "",
                                                  ".".join(map(str, path))))
        return answer["ok"]

    def wait_for(self, pred, message, timeout=120):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            got = pred()
            if got:
                return got
            time.sleep(0.5)
        self.fail(message)

    # The flow -----------------------------------------------------------------------------------

    def test_every_answer_and_argument_matches_the_page(self):
        self.mail_flow()
        self.compose_flow()
        self.calendar_flow()
        self.other_flow()
        self.account_end_flow()

        events = [line["payload"] for line in self.core.events if line.get("channel") == 1]
        self.assertLessEqual({"sync_status", "threads_changed", "counts"}, {e.get("kind") for e in events},
                             "the mail events the page shows progress and changes from")
        records = self.home / "records.json"
        records.write_text(json.dumps(self.records + [{"event": e} for e in events]))
        if os.environ.get("TEVRA_CONTRACT_KEEP"):
            # Kept to check the same exchanges against other declarations.
            shutil.copy(records, os.environ["TEVRA_CONTRACT_KEEP"])
        checked = run_node("check", str(records))
        problems = [line for line in checked.stdout.splitlines() if line.strip()]
        if checked.returncode not in (0, 1):
            self.fail("the check did not run: " + checked.stderr[-2000:])
        report = "\n".join(
            ["Answers or arguments unlike the page's declarations:"] + problems
            + ["Argument records the core refused:"] + self.refused
            + ["Keys the page sends that the core does not read:"] + self.ignored)
        self.assertEqual((problems, self.refused, self.ignored), ([], [], []), report)

        answering = {name for name, s in self.schemas["commands"].items() if s["answer"] != {"type": "null"}}
        self.assertEqual(sorted(answering - self.reached - set(NOT_REACHED)), [],
                         "commands that answer data but were never answered here")
        self.assertEqual(sorted(set(NOT_REACHED) & self.reached), [], "reached: drop them from NOT_REACHED")

    def mail_flow(self):
        core = self.core
        self.assertEqual(core.call("mail_subscribe", {"onEvent": "__CHANNEL__:1"}), {"id": core.next_id, "ok": None})
        # The local profile, as the sign-in screen hands it over: the mail host starts for its user.
        self.send("auth_set_cloud_session", {"session": {"accessToken": "local", "refreshToken": None,
                                                         "user": {"id": "local-" + UUID, "email": None},
                                                         "expiresAt": None}})
        account = self.send("mail_connect_password", {"input": {
            "provider": "imap", "email": self.dovecot.user, "password": self.dovecot.password,
            "imapHost": "127.0.0.1", "imapPort": self.dovecot.port, "smtpHost": "127.0.0.1",
            "smtpPort": self.smtp.port, "historyDepth": "twelveMonths"}}, timeout=120)
        self.account = account["id"]

        def synced():
            accounts = core.call("mail_list_accounts", {}).get("ok") or []
            rows = core.call("mail_list_threads", {"input": {"view": {"kind": "unified", "role": "inbox"},
                                                             "limit": 100}}).get("ok", {}).get("rows", [])
            return accounts and accounts[0]["syncState"] == "idle" and len(rows) >= self.inbox_count
        self.wait_for(synced, "the inbox did not fill", timeout=180)

        # No sender logos: the check needs no network.
        self.send("mail_set_reader_prefs", {"prefs": {"undoSendSeconds": 5, "senderLogos": False}})
        self.send("mail_list_accounts", {})
        boxes = self.read("mail_list_mailboxes", {"accountId": self.account})
        inbox = next(b for b in boxes if b["role"] == "inbox")
        page = self.read("mail_list_threads", {"input": {"view": {"kind": "unified", "role": "inbox"},
                                                         "tab": {"kind": "personal"}, "limit": 5}})
        self.read("mail_list_threads", {"input": {"view": {"kind": "mailbox", "mailboxId": inbox["id"]},
                                                  "after": page["next"], "limit": 5}}, label="second page")
        for view in ({"kind": "snoozed"}, {"kind": "followups"}, {"kind": "new_senders"}, {"kind": "outbox"}):
            self.send("mail_list_threads", {"input": {"view": view, "limit": 20}}, label=view["kind"])
        self.send("mail_list_threads", {"input": {"view": {"kind": "unified", "role": "inbox"},
                                                  "tab": {"kind": "newsletters"}, "limit": 20}}, label="newsletters")
        rows = core.call("mail_list_threads", {"input": {"view": {"kind": "unified", "role": "inbox"},
                                                         "limit": 100}})["ok"]["rows"]
        self.send("mail_counts", {})

        self.threads = {}
        for row in rows:
            detail = self.send("mail_get_thread", {"threadId": row["threadId"]}, label=row["subject"])
            self.threads[row["subject"]] = detail
        self.read("mail_get_thread", {"threadId": rows[0]["threadId"]})

        def message(subject):
            detail = self.threads[subject]
            return detail["row"]["threadId"], detail["messages"][-1]

        self.read("mail_search", {"input": {"query": {"words": ["seeded"], "from": ["grace"]}, "limit": 3}})
        # An account holding none of it: a filter the core skipped would show the account's mail.
        self.read("mail_search", {"input": {"query": {"words": ["seeded"]}, "limit": 3, "accountId": OTHER}},
                  label="other account", unseen={("input", "query", "words")})
        self.read("mail_search", {"input": {"query": {"hasAttachment": True}, "limit": 10}}, label="attachment")
        self.read("mail_explain", {"threadId": message("Weekly digest")[0]})

        digest, digest_msg = message("Weekly digest")
        shop, shop_msg = message("Product news")
        invite, invite_msg = message("Invitation: Design review")
        report, report_msg = message("The report")
        for thread, msg in ((digest, digest_msg), (shop, shop_msg)):
            self.read("mail_unsubscribe_plan", {"threadId": thread, "messageId": msg["id"]}, label=msg["subject"])
        self.read("mail_get_invite", {"threadId": invite, "messageId": invite_msg["id"]})
        self.read("mail_get_raw_message", {"threadId": report, "messageId": report_msg["id"]})
        attachment = report_msg["attachments"][0]
        self.read("mail_attachment_file", {"threadId": report, "attachmentId": attachment["id"]})
        self.read("mail_avatar", {"email": "grace@navy.example", "name": "Grace Hopper"})
        self.read("mail_correspondents", {"input": {"prefix": "gr", "limit": 5}})
        found = self.send("mail_search_server", {"input": {"accountId": self.account, "query": "Seeded",
                                                           "limit": 50}}, timeout=90)
        self.assertIn("Seeded note without an id", [e["subject"] for e in found["envelopes"]])
        self.send("mail_unsubscribe", {"threadId": digest, "messageId": digest_msg["id"], "allowMailto": True},
                  timeout=90)
        # The one-click address is a loopback literal, which the guarded client refuses: the answer
        # falls back to the web page.
        self.send("mail_unsubscribe", {"threadId": shop, "messageId": shop_msg["id"], "allowMailto": False},
                  label="one click", timeout=90)
        self.send("mail_rsvp", {"threadId": invite, "messageId": invite_msg["id"], "answer": "accept"}, timeout=90)
        applied = self.send("mail_apply_op", {"input": {"kind": "snooze", "threadIds": [report],
                                                        "args": {"untilMs": int(time.time() + DAY) * 1000}}})
        self.send("mail_list_threads", {"input": {"view": {"kind": "snoozed"}, "limit": 20}}, label="snoozed")
        self.send("mail_undo_op", {"opId": applied["opIds"][0]})
        self.send("mail_list_failed_ops", {})
        self.read("mail_storage_stats", {})
        self.read("mail_size_limit", {"accountId": self.account})
        self.send("mail_set_history_depth", {"accountId": self.account, "depth": "twelveMonths"})
        self.wait_for(lambda: len(self.smtp.messages()) >= 2, "the unsubscribe mail and the reply reached the peer",
                      timeout=120)

    def compose_flow(self):
        doc = {"messageId": "<draft-1@example.test>", "fromName": "Ada", "fromAddr": self.dovecot.user,
               "to": ["Grace Hopper <grace@navy.example>"], "cc": [], "bcc": [], "subject": "Numbers",
               "text": "The numbers.", "html": None, "inReplyTo": None, "references": [], "attachments": [],
               "calendarReply": None, "lastError": None}
        staged = self.send("mail_stage_attachment_bytes", {"bytes": list(b"q1,q2\n1,2\n")})
        picked = self.send("mail_pick_attachments", {})
        self.assertEqual(len(picked), 1, "the dialog script's file was picked")
        doc["attachments"] = [{"filename": "numbers.csv", "contentType": "text/csv", "id": staged},
                              {"filename": picked[0]["filename"], "contentType": "text/plain", "id": picked[0]["id"]}]
        saved = self.send("mail_save_draft", {"input": {"accountId": self.account, "doc": doc}})
        self.read("mail_get_draft", {"draftId": saved["draftId"]})
        self.send("mail_list_drafts", {"accountId": self.account})
        self.read("mail_list_drafts", {"accountId": OTHER}, label="other account")
        queued = self.send("mail_queue_send", {"input": {"draftId": saved["draftId"], "undoSeconds": 60}})
        self.send("mail_list_outbox", {"accountId": self.account})
        self.read("mail_list_outbox", {"accountId": OTHER}, label="other account")
        self.send("mail_undo_send", {"outboxId": queued["outboxId"]})
        self.send("mail_resend_unconfirmed", {"outboxId": queued["outboxId"]}, expect_ok=False)
        self.send("mail_discard_unconfirmed", {"outboxId": queued["outboxId"]}, expect_ok=False)

    def calendar_flow(self):
        r = self.radicale
        creds = {"serverUrl": r.url, "username": r.user, "password": r.password}
        self.send("calendar_caldav_save_credentials", creds)
        calendars = self.send("calendar_caldav_discover", creds, timeout=90)
        now = time.time()
        self.send("calendar_caldav_events_sync", {
            "serverUrl": r.url, "username": r.user, "calendarUrl": calendars[0]["url"],
            "timeMin": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(now - DAY)),
            "timeMax": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(now + 7 * DAY))}, timeout=90)
        feed = self.send("calendar_ics_save_feed", {"url": "https://127.0.0.1:%d/team.ics" % self.https.port})
        self.send("calendar_ics_fetch", {"feedId": feed}, timeout=90)

    def other_flow(self):
        ws = "ws-1"
        stamps = {"workspaceId": ws, "ownerId": "local", "createdAt": "2026-01-05T09:00:00Z",
                  "updatedAt": "2026-01-05T09:00:00Z", "deletedAt": None}
        self.send("tt_get_tracking_status", {})
        self.send("tt_get_active_window", {})
        self.send("tt_upsert_category", {"category": {"id": "cat-1", **stamps, "name": "Writing", "color": "#aa3300",
                                                      "icon": "pen", "productivityScore": 2, "position": "a0"}})
        self.send("tt_upsert_project", {"project": {"id": "prj-1", **stamps, "name": "Book", "color": "#0033aa",
                                                    "clientName": "", "budgetHours": None,
                                                    "linkedTaskProjectId": None}})
        self.send("tt_upsert_rule", {"rule": {"id": "rule-1", **stamps, "categoryId": "cat-1", "matchType": "app",
                                              "matchValue": "gedit", "isAiGenerated": False, "confidence": 1}})
        self.send("tt_upsert_entry", {"entry": {
            "id": "entry-1", **stamps, "startTime": "2026-01-05T09:00:00Z", "endTime": "2026-01-05T10:00:00Z",
            "durationSecs": 3600, "appName": "gedit", "windowTitle": "draft.txt", "url": None,
            "categoryId": "cat-1", "projectId": "prj-1", "isManual": True, "isMeeting": False,
            "description": "Chapter one"}})
        self.send("tt_upsert_focus_session", {"session": {
            "id": "focus-1", **stamps, "startTime": "2026-01-05T09:00:00Z", "endTime": None, "targetMinutes": 25,
            "categoryId": None, "label": "Deep work", "isActive": True}})
        self.read("tt_list", {"workspaceId": ws})
        self.send("local_store_set", {"namespace": "settings", "key": "density", "value": {"rows": "compact"}})
        self.read("local_store_get", {"namespace": "settings", "key": "density"})
        self.send("migration_import_legacy", {"payload": {"notes": []}})
        self.send("di_runner_device", {})
        self.send("di_runner_check", {"claudePath": "/bin/true"}, expect_ok=False)
        self.read("di_runner_has_key", {"diId": UUID})
        self.send("di_runner_pick_folder", {"diId": UUID})
        self.read("di_runner_folder", {"diId": UUID})
        self.send("di_runner_stop", {"runId": UUID})
        self.send("di_terminal_close", {"runId": UUID}, expect_ok=False)
        self.send("bundle_check", {}, timeout=90)
        self.send("bundle_apply", {})
        self.send("bundle_ack", {"build": 1})
        self.send("default_mail_app", {}, expect_ok=False)
        self.send("open_default_mail_app", {}, expect_ok=False)
        self.send("window_toggle_fullscreen", {}, expect_ok=False)
        self.send("mail_is_default_app", {})
        self.send("mail_make_default_app", {}, expect_ok=False)
        self.send("mail_take_mailto", {})

    def account_end_flow(self):
        self.send("mail_clear_attachments", {"accountId": self.account})
        self.send("mail_clear_downloaded", {"accountId": self.account})
        self.send("mail_disconnect", {"accountId": self.account, "confirmed": False})
        # Without unsent mail the first call already purges; the second then finds no account.
        self.send("mail_disconnect", {"accountId": self.account, "confirmed": True}, label="confirmed",
                  expect_ok=False)
        self.send("mail_forget_signed_in_user", {})


class Checker(unittest.TestCase):
    """The check itself finds what it is for: a wrong type, a key the page does not declare,
    a missing field, and an argument key the page would not send."""

    @unittest.skipUnless(NODE and (SOURCE / "ui" / "node_modules" / "ajv").exists(), "the page's packages are not installed")
    def test_mismatches_are_reported(self):
        account = {"id": "a1", "address": "ada@example.test", "displayName": "Ada", "provider": "imap", "hue": 200,
                   "syncState": "idle", "backfillProgress": None, "lastError": None, "historyDepth": "everything",
                   "lastSyncedMs": None, "push": None, "historyHeld": False, "withheldCount": 0,
                   "withheldBreaking": 0, "backfillWaitsOn": None}
        cases = [
            ({"cmd": "mail_list_accounts", "args": {}, "answer": [account]}, []),
            ({"cmd": "mail_list_accounts", "args": {}, "answer": [dict(account, hue="200")]}, ["/0/hue: must be number"]),
            ({"cmd": "mail_list_accounts", "args": {}, "answer": [dict(account, colour=1)]},
             ["must NOT have additional properties (colour)"]),
            ({"cmd": "mail_list_accounts", "args": {}, "answer": [{k: v for k, v in account.items() if k != "push"}]},
             ["must have required property 'push'"]),
            ({"cmd": "mail_get_invite", "args": {"threadId": "t", "messageID": "m"}, "answer": None},
             ["must have required property 'messageId'", "must NOT have additional properties (messageID)"]),
            ({"cmd": "mail_unsubscribe_plan", "args": {"threadId": "t", "messageId": "m"},
              "answer": [{"kind": "mailto", "to": "a@b.example", "subject": "stop"}]},
             ["/0: must have required property 'body'"]),
            ({"event": {"kind": "sync_status", "accountId": "a1", "state": "backfilling", "progress": "40"}},
             ["/progress: must be number,null"]),
        ]
        with tempfile.TemporaryDirectory() as tmp:
            path = pathlib.Path(tmp) / "records.json"
            path.write_text(json.dumps([dict(record, label="case %d" % i) if "cmd" in record else record
                                        for i, (record, _) in enumerate(cases)]))
            out = run_node("check", str(path))
        self.assertEqual(out.returncode, 1, out.stdout + out.stderr)
        for i, (record, expected) in enumerate(cases):
            lines = [line for line in out.stdout.splitlines()
                     if "[case %d]" % i in line or ("event" in record and line.startswith("event"))]
            self.assertEqual(len(lines), len(expected), "case %d: %s" % (i, lines))
            for text in expected:
                self.assertTrue(any(text in line for line in lines), "case %d: %s not in %s" % (i, text, lines))

if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"])
