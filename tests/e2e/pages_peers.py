"""Peers of the end-to-end tests of the calendar, notes, time and agent pages: Radicale with a
seeded calendar, an HTTPS server for an ICS feed, a fake agent program, and the notes records
written straight into the key-value store while the program is closed."""
import http.server
import json
import pathlib
import sqlite3
import ssl
import subprocess
import threading

import e2e_peers as peers


class Radicale:
    """CalDAV over TLS on a loopback port of its own, one user, calendars written as files."""

    user = "ada"
    password = "ada-calendar-pw"

    def __init__(self, root, ca):
        self.root = root / "radicale"
        self.collections = self.root / "collections" / "collection-root"
        self.collections.mkdir(parents=True)
        (self.root / "users").write_text("%s:%s\n" % (self.user, self.password))
        self.port = None
        (self.root / "config").write_text(
            "[server]\nhosts = 127.0.0.1:0\nssl = True\ncertificate = %s\nkey = %s\n\n"
            "[auth]\ntype = htpasswd\nhtpasswd_filename = %s\nhtpasswd_encryption = plain\ndelay = 0\n\n"
            "[rights]\ntype = owner_only\n\n[storage]\nfilesystem_folder = %s\n\n[web]\ntype = none\n\n"
            "[logging]\nlevel = info\n" % (ca.server_cert, ca.server_key, self.users_file(),
                                              self.root / "collections"))
        self.proc = None

    def users_file(self):
        return self.root / "users"

    @property
    def origin(self):
        return "https://127.0.0.1:%d" % self.port

    def add_calendar(self, name, display, color):
        path = self.collections / self.user / name
        path.mkdir(parents=True)
        (path / ".Radicale.props").write_text(json.dumps({
            "tag": "VCALENDAR", "D:displayname": display, "C:supported-calendar-component-set": "VEVENT",
            "ICAL:calendar-color": color}))
        return path

    def add_event(self, calendar, file, ics):
        (self.collections / self.user / calendar / file).write_text(ics)

    def logs(self):
        return [("Radicale's log", self.root / "log")]

    def start(self):
        self.proc, self.port = peers.start_radicale(self.root / "config", self.root / "log")

    def stop(self):
        peers.stop_group(self.proc)


class IcsServer:
    """HTTPS on loopback with the test CA's certificate; serves one feed and counts its fetches."""

    def __init__(self, ca, ics):
        self.ics = ics.encode()
        self.fetches = 0
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                if self.path != "/feed.ics":
                    self.send_error(404)
                    return
                server.fetches += 1
                self.send_response(200)
                self.send_header("Content-Type", "text/calendar; charset=utf-8")
                self.send_header("Content-Length", str(len(server.ics)))
                self.end_headers()
                self.wfile.write(server.ics)

            def log_message(self, *a):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(str(ca.server_cert), str(ca.server_key))
        self.httpd.socket = ctx.wrap_socket(self.httpd.socket, server_side=True)
        self.port = self.httpd.server_address[1]
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    @property
    def url(self):
        return "https://127.0.0.1:%d/feed.ics" % self.port

    def stop(self):
        self.httpd.shutdown()
        self.httpd.server_close()


FAKE_AGENT = r'''#!/usr/bin/python3
# Stands in for the agent program: answers --version, streams stream-json lines, or waits to be
# stopped (or timed out) when the first message says "wait".
import json, sys, time
args = sys.argv[1:]
if args == ["--version"]:
    print("9.9.9 (Fake Agent)")
    sys.exit(0)
prompt = args[args.index("-p") + 1] if "-p" in args else ""
def say(obj):
    print(json.dumps(obj), flush=True)
say({"type": "system", "subtype": "init", "session_id": "fake-session-1", "model": "fake-model"})
say({"type": "assistant", "session_id": "fake-session-1",
     "message": {"content": [{"type": "text", "text": "Working on: " + prompt},
                             {"type": "tool_use", "name": "Read", "input": {"file_path": "/tmp/x"}}]}})
print("plain progress line", flush=True)
if "wait" in prompt:
    time.sleep(3600)
say({"type": "result", "subtype": "success", "result": "All done.", "is_error": False, "session_id": "fake-session-1"})
'''


def install_fake_agent(root):
    folder = root / "agent-bin"
    folder.mkdir()
    program = folder / "claude"
    program.write_text(FAKE_AGENT)
    program.chmod(0o755)
    return program


YJS_SNAPSHOT = r'''
import * as Y from %s;
const d = new Y.Doc();
const frag = d.getXmlFragment('prosemirror');
const block = (name, text) => { const e = new Y.XmlElement(name); const t = new Y.XmlText(); t.insert(0, text); e.insert(0, [t]); return e; };
const h = block('heading', 'Launch checklist'); h.setAttribute('level', '1');
frag.insert(0, [h, block('paragraph', 'Seeded from the store by the end-to-end test.')]);
process.stdout.write(Buffer.from(Y.encodeStateAsUpdate(d)).toString('base64'));
'''


def yjs_snapshot(source_dir):
    module = source_dir / "ui" / "node_modules" / "yjs" / "dist" / "yjs.mjs"
    out = subprocess.run(["node", "--input-type=module", "-e", YJS_SNAPSHOT % json.dumps(str(module))],
                         capture_output=True, text=True, timeout=60, check=True)
    return out.stdout.strip()


def seed_notes(data_home, user_id, snapshot_b64):
    """Writes a membership, two notes and one document into the closed program's key-value store."""
    db = sqlite3.connect(str(pathlib.Path(data_home) / "com.tevra.desktop" / "tevra" / "tevra_desktop.sqlite"))
    try:
        def put(table, key, value):
            db.execute('CREATE TABLE IF NOT EXISTS "kv_%s" (key TEXT PRIMARY KEY NOT NULL, value TEXT NOT NULL) '
                       'WITHOUT ROWID' % table)
            db.execute('INSERT OR REPLACE INTO "kv_%s" (key, value) VALUES (?, ?)' % table,
                       (key, json.dumps(value, separators=(",", ":"))))

        put("workspace_membership", "m1", {"id": "m1", "workspaceId": user_id, "userId": user_id, "role": "owner",
                                           "isActive": True, "removedAt": None})
        stamp = "2026-12-01T09:00:00+00:00"
        for nid, parent, title, pos in (("note-plan", None, "Project plan", "a0"),
                                        ("note-launch", "note-plan", "Launch checklist", "a0")):
            put("notes_nodes", nid, {"id": nid, "workspaceId": user_id, "ownerId": user_id, "parentId": parent,
                                     "title": title, "icon": None, "kind": "page", "tags": [], "isPinned": False,
                                     "position": pos, "isArchived": False, "createdAt": stamp, "updatedAt": stamp,
                                     "deletedAt": None})
        put("notes_doc_state", "note-launch", {"snapshotB64": snapshot_b64, "lastCompactedUpdateId": 0, "updates": []})
        db.commit()
    finally:
        db.close()
