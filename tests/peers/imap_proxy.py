#!/usr/bin/python3
"""A TLS-terminating IMAP proxy for what a real server can't show: a network that
cuts every connection as soon as the client sends a command matching a pattern
(IDLE, say), a server that refuses every connection after the first few (a
limit on connections per user), a server whose answers of one kind can't be
read, never come, or come in another form, a server that keeps some messages
back (a damaged message file: their FETCH answers never come), one that
drops the connection whenever it must read one message (a file it crashes on), a slow one
that holds each matching command for a while before passing it on, or a network
that goes down and comes back. It relays bytes unchanged in both directions,
except for the lines --spoil, --withhold, --esearch, --rewrite and --refuse name.

Usage: imap_proxy.py --upstream-port N --port-file FILE --log FILE --cert C --key K [--drop REGEX [--drop-armed-file FILE]]
                     [--refuse-from NUMBER] [--spoil REGEX] [--withhold REGEX] [--esearch]
                     [--rewrite REGEX --rewrite-to TEXT]
                     [--withhold-fetch REGEX] [--drop-fetch-uid N[,M...] [--drop-fetch-bodies-only]]
                     [--armed-file FILE]
                     [--slow REGEX --slow-seconds S [--slow-armed-file FILE]]
                     [--refuse REGEX [--refuse-words TEXT] [--refuse-after N] [--refuse-armed-file FILE]]
                     [--down-file FILE]

--spoil: every server line that begins with a match of REGEX gets " !" appended
before its line end, which no IMAP reader can take as a number or an item.
--withhold: every server line that begins with a match of REGEX is not passed on
(the command's tagged answer still is: an answer that never came).
--rewrite: the start of every server line that begins with a match of REGEX is
replaced by TEXT (--rewrite-to, with \\1 for a group), as re.sub would (logged
"!! rewritten"): one item of an answer made unreadable, say.
--esearch: every untagged SEARCH answer goes on as the ESEARCH answer of the
client's last UID SEARCH: * ESEARCH (TAG "A7") UID ALL 1:3,7 (logged "!! esearch").
--withhold-fetch: every untagged FETCH answer whose UID item matches REGEX
wholly ("100", or "[0-9]*[02468]" for the even ones) is not passed on, its
literals with it (logged "!! withheld UID n").
--withhold-bodies-only: --withhold-fetch keeps back only answers without FLAGS: the
bodies and structures asked for, not the header fetch's answers nor flag updates.
--drop-fetch-uid: a client UID FETCH whose set names UID N (or one of N,M,...; a range
naming it counts: 3:5 names 4, and so does 2:*) and whose items read the message (BODY, BODYSTRUCTURE,
BINARY, ENVELOPE, RFC822 but RFC822.SIZE) cuts the connection, as a server crashing on
that message's file would (logged "!! dropped"); a FLAGS fetch goes on.
--drop-fetch-bodies-only: of those, only fetches that ask no FLAGS: the bodies and
structures asked for, not the header fetch, which asks the flags with the header.
--armed-file: the six above act only while FILE exists.
--refuse: every client command line matching REGEX wholly is refused as a server
refusing it for its mailbox would: it goes on as "<tag> NOOP", and that NOOP's tagged
answer comes back as "<tag> NO <TEXT>" (--refuse-words; logged "!! refused <tag>").
A refused command's non-synchronising literal ({n+}, an APPEND's message) is left out with it.
--refuse-verb: BAD answers "<tag> BAD <TEXT>" instead: a command the server rejects as broken.
--refuse-after: the first N matching lines (of every connection) go on as they are.
--refuse-armed-file: --refuse acts only while FILE exists.
--refuse-words-file: while FILE exists its text is the refusal's TEXT instead.
--slow-armed-file: --slow holds lines only while FILE exists (logged "!! slowed").
--drop-armed-file: --drop cuts only while FILE exists.
--drop-words: a connection --drop cuts is first told "* BYE <TEXT>", as a server that
fails on the command and says so before it closes.
--down-file: while FILE exists the network is down: every open connection is cut (logged
"<connection number> !! cut") and every new one is closed as soon as it is accepted ("!! down").

Every client line is appended to the log as "<connection number> <line>", a
dropped connection as "<connection number> !! dropped" and a refused one as
"<connection number> !! refused", so tests can tell which connection sent what.
"""
import argparse
import os
import re
import socket
import ssl
import sys
import threading
import time

log_lock = threading.Lock()
# The relayed connections open now, as (number, client, upstream): --down-file cuts them.
live_lock = threading.Lock()
live = set()
# What a cut connection is told first (--drop-words): empty, nothing.
drop_words = ""
# While this file exists --drop cuts (--drop-armed-file); None: always.
drop_armed_file = None


def record(log, number, text):
    with log_lock:
        with open(log, "ab") as f:
            f.write(b"%d " % number + text + b"\n")


def close_all(*socks):
    for s in socks:
        try:
            s.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        try:
            s.close()
        except OSError:
            pass


class Faults:
    """What happens to the server's lines: spoiled, withheld or sent as ESEARCH."""

    def __init__(self, spoil=None, withhold=None, esearch=False, armed_file=None, log=None, rewrite=None,
                 rewrite_to=""):
        self.spoil, self.withhold, self.esearch = spoil, withhold, esearch
        self.rewrite, self.rewrite_to = rewrite, rewrite_to
        self.armed_file, self.log = armed_file, log

    def rewritten(self, line):
        """A whole line (without its LF) with its matching start replaced."""
        text = line.decode("utf-8", "surrogateescape")
        return self.rewrite.sub(self.rewrite_to, text, count=1).encode("utf-8", "surrogateescape")

    def judge(self, start):
        """What becomes of the line that begins with `start`: None (passed on as
        it is), "spoil", "withhold", "rewrite" or "esearch"."""
        if self.armed_file is not None and not os.path.exists(self.armed_file):
            return None
        text = start.decode("utf-8", "replace")
        if self.withhold is not None and self.withhold.match(text):
            return "withhold"
        if self.spoil is not None and self.spoil.match(text):
            return "spoil"
        if self.rewrite is not None and self.rewrite.match(text):
            return "rewrite"
        if self.esearch and re.match(r"\* SEARCH(?: |\r|$)", text, re.IGNORECASE):
            return "esearch"
        return None


def as_esearch(line, tag):
    """The ESEARCH form of a whole "* SEARCH n n n" line."""
    numbers = sorted({int(w) for w in line.rstrip(b"\r").split()[2:] if w.isdigit()})
    ranges = []
    for n in numbers:
        if ranges and ranges[-1][1] + 1 == n:
            ranges[-1][1] = n
        else:
            ranges.append([n, n])
    out = b'* ESEARCH (TAG "%s") UID' % tag.encode()
    if ranges:
        out += b" ALL " + b",".join(b"%d" % a if a == b else b"%d:%d" % (a, b) for a, b in ranges)
    return out + b"\r\n"


class Refusals:
    """Client commands refused in the server's stead: matched, sent on as NOOP, and the
    NOOP's tagged answer turned into NO."""

    def __init__(self, pattern, words, after, armed_file, log, words_file=None, verb=b"NO"):
        self.pattern, self.words, self.armed_file, self.log = pattern, words, armed_file, log
        self.verb = verb
        self.words_file = words_file
        self.passed_left = after
        self.lock = threading.Lock()

    def rewrite(self, line, conn):
        """The client line as it goes on: itself, or a NOOP of the same tag."""
        if self.pattern is None or (self.armed_file is not None and not os.path.exists(self.armed_file)):
            return line
        text = line.decode("utf-8", "replace")
        if not self.pattern.fullmatch(text):
            return line
        with self.lock:
            if self.passed_left > 0:
                self.passed_left -= 1
                return line
        tag = line.split(b" ", 1)[0]
        conn.setdefault("refused", set()).add(tag)
        record(self.log, conn["number"], b"!! refused " + tag)
        return tag + b" NOOP"

    def answer(self, line, conn):
        """A server line as it goes on: a refused command's completion becomes its NO."""
        refused = conn.get("refused")
        if not refused:
            return line
        tag = line.split(b" ", 1)[0]
        if tag not in refused:
            return line
        refused.discard(tag)
        words = self.words.encode()
        if self.words_file is not None:
            try:
                with open(self.words_file, "rb") as f:
                    words = f.read().strip() or words
            except OSError:
                pass
        return tag + b" " + self.verb + b" " + words + b"\r\n"


def relayed(data, faults, state, conn):
    """The server's bytes as they go on to the client. `state` carries a line that
    has not ended yet: its bytes, or once judged (a long line is judged by its
    first bytes and passed on as it comes, unless it is withheld or rewritten)
    what becomes of it."""
    refusals = conn.get("refusals")
    quiet = not state.get("rest") and "judged" not in state and "held" not in state
    if (faults.spoil is None and faults.withhold is None and not faults.esearch and faults.rewrite is None and quiet
            and not (refusals is not None and conn.get("refused"))):
        return data
    out = []
    buf = state.pop("rest", b"") + data
    while True:
        end = buf.find(b"\n")
        if end < 0:
            break
        line, buf = buf[:end], buf[end + 1:]
        judged = state.pop("judged") if "judged" in state else faults.judge(line)
        line = state.pop("held", b"") + line
        if refusals is not None and judged is None:
            line = refusals.answer(line + b"\n", conn)[:-1]
        if judged == "spoil":
            out.append(line.rstrip(b"\r") + b" !\r\n")
        elif judged == "esearch":
            record(faults.log, conn["number"], b"!! esearch")
            out.append(as_esearch(line, conn.get("search_tag", "*")))
        elif judged == "rewrite":
            record(faults.log, conn["number"], b"!! rewritten")
            out.append(faults.rewritten(line) + b"\n")
        elif judged != "withhold":
            out.append(line + b"\n")
    if "judged" not in state and len(buf) > 256:
        state["judged"] = faults.judge(buf)
    if "judged" in state:
        # The line end's CR waits for its LF, so " !" can still go before it.
        kept = b"\r" if buf.endswith(b"\r") else b""
        part = buf[:len(buf) - len(kept)]
        if state["judged"] in ("esearch", "rewrite"):
            state["held"] = state.get("held", b"") + part
        elif state["judged"] != "withhold":
            out.append(part)
        buf = kept
    state["rest"] = buf
    return b"".join(out)


LITERAL_AT_END = re.compile(rb"\{(\d+)\+?\}\r?$")
NON_SYNC_LITERAL = re.compile(rb"\{(\d+)\+\}$")
FETCH_START = re.compile(rb"\* \d+ FETCH \(", re.IGNORECASE)
UID_ITEM = re.compile(rb"[( ]UID (\d+)", re.IGNORECASE)


class FetchDropper:
    """Which client lines fetch what a server can't read of one message: such a line cuts the
    connection."""

    FETCH = re.compile(r"\S+ UID FETCH (\S+) (.*)", re.IGNORECASE)
    READS = re.compile(r"BODY|BINARY|ENVELOPE|RFC822(?!\.SIZE)", re.IGNORECASE)
    ASKS_FLAGS = re.compile(r"[( ]FLAGS[ )]", re.IGNORECASE)

    def __init__(self, uids, bodies_only, armed_file):
        self.uids, self.bodies_only, self.armed_file = uids, bodies_only, armed_file

    def names(self, uid_set):
        """Whether an IMAP UID set names one of the UIDs ("*" stands above every UID)."""
        for part in uid_set.split(","):
            ends = [float("inf") if end == "*" else int(end) for end in part.split(":") if end]
            for uid in self.uids:
                if len(ends) == 1 and ends[0] == uid:
                    return True
                if len(ends) == 2 and min(ends) <= uid <= max(ends):
                    return True
        return False

    def cuts(self, text):
        if self.armed_file is not None and not os.path.exists(self.armed_file):
            return False
        fetch = self.FETCH.fullmatch(text)
        if fetch is None or not self.READS.search(fetch.group(2)):
            return False
        if self.bodies_only and self.ASKS_FLAGS.search(fetch.group(2)):
            return False
        try:
            return self.names(fetch.group(1))
        except ValueError:
            return False


class FetchWithholder:
    """The server's bytes without the FETCH answers of the UIDs it keeps back. It
    follows the stream response by response, literals included, so an answer is
    left out whole and nothing else is touched."""

    # Only answers without FLAGS (bodies, structures) are kept back: set by --withhold-bodies-only.
    bodies_only = False

    def __init__(self, pattern, armed_file, log, number):
        self.pattern, self.armed_file, self.log, self.number = pattern, armed_file, log, number
        self.buf = b""
        self.literal_left = 0
        self.continued = False  # the current response goes on after a literal
        self.dropping = False

    def judge(self, line):
        if self.armed_file is not None and not os.path.exists(self.armed_file):
            return False
        if not FETCH_START.match(line):
            return False
        uid = UID_ITEM.search(line)
        if uid is None or not self.pattern.fullmatch(uid.group(1).decode()):
            return False
        if self.bodies_only and re.search(rb"[( ]FLAGS ", line, re.IGNORECASE):
            return False
        record(self.log, self.number, b"!! withheld UID " + uid.group(1))
        return True

    def feed(self, data):
        self.buf += data
        out = []
        while self.buf:
            if self.literal_left:
                take = min(self.literal_left, len(self.buf))
                if not self.dropping:
                    out.append(self.buf[:take])
                self.buf = self.buf[take:]
                self.literal_left -= take
                continue
            end = self.buf.find(b"\n")
            if end < 0:
                break
            line, self.buf = self.buf[:end + 1], self.buf[end + 1:]
            if not self.continued:
                self.dropping = self.judge(line)
            literal = LITERAL_AT_END.search(line[:-1])
            self.continued = literal is not None
            if literal is not None:
                self.literal_left = int(literal.group(1))
            if not self.dropping:
                out.append(line)
        return b"".join(out)


def cut_while_down(down_file, log):
    """Cuts every relayed connection while `down_file` exists, as a network gone down would."""
    while True:
        if os.path.exists(down_file):
            with live_lock:
                cut = list(live)
                live.clear()
            for number, client, upstream in cut:
                record(log, number, b"!! cut")
                close_all(client, upstream)
        time.sleep(0.05)


def relay(number, client, upstream, drop, faults, log, slow=None, slow_seconds=0.0, withhold_fetch=None,
          refusals=None, slow_armed_file=None, drop_fetch=None):
    entry = (number, client, upstream)
    with live_lock:
        live.add(entry)
    try:
        relay_lines(number, client, upstream, drop, faults, log, slow, slow_seconds, withhold_fetch, refusals,
                    slow_armed_file, drop_fetch)
    finally:
        with live_lock:
            live.discard(entry)


def relay_lines(number, client, upstream, drop, faults, log, slow, slow_seconds, withhold_fetch, refusals,
                slow_armed_file=None, drop_fetch=None):
    # and the tag of the client's last UID SEARCH, and the tags of the commands refused
    conn = {"number": number, "refusals": refusals}

    def down():
        state = {}
        kept_back = None
        if withhold_fetch is not None:
            kept_back = FetchWithholder(withhold_fetch, faults.armed_file, log, number)
        try:
            while True:
                data = upstream.recv(65536)
                if not data:
                    break
                if kept_back is not None:
                    data = kept_back.feed(data)
                client.sendall(relayed(data, faults, state, conn))
        except (OSError, ssl.SSLError):
            pass
        close_all(client, upstream)

    threading.Thread(target=down, daemon=True).start()
    pending = b""
    try:
        while True:
            data = client.recv(65536)
            if not data:
                break
            if conn.get("skip"):
                # The rest of a refused command's non-synchronising literal: the server never sees it.
                cut = min(conn["skip"], len(data))
                data, conn["skip"] = data[cut:], conn["skip"] - cut
                if not data:
                    continue
            pending += data
            lines = pending.split(b"\n")
            pending = lines.pop()
            if len(pending) > 1 << 16:
                pending = pending[-(1 << 16):]  # literal data: only lines matter here
            held = 0
            for line in lines:
                line = line.rstrip(b"\r")
                record(log, number, line[:4096])
                text = line.decode("utf-8", "replace")
                search = re.match(r"(\S+) UID SEARCH ", text, re.IGNORECASE)
                if search:
                    conn["search_tag"] = search.group(1)
                dropping = drop is not None and (drop_armed_file is None or os.path.exists(drop_armed_file))
                if (dropping and drop.fullmatch(text)) or (drop_fetch is not None and drop_fetch.cuts(text)):
                    record(log, number, b"!! dropped")
                    if drop_words:
                        try:
                            client.sendall(b"* BYE " + drop_words.encode() + b"\r\n")
                        except OSError:
                            pass
                    close_all(client, upstream)
                    return
                if slow is not None and slow.fullmatch(text):
                    if slow_armed_file is None:
                        held += 1
                    elif os.path.exists(slow_armed_file):
                        record(log, number, b"!! slowed")
                        held += 1
                if refusals is not None and line in data:
                    changed = refusals.rewrite(line, conn)
                    if changed is not line:
                        # The command was sent whole in this piece: clients write a line at once.
                        at = data.find(line)
                        data = data.replace(line, changed, 1)
                        literal = NON_SYNC_LITERAL.search(line)
                        if literal is not None:
                            # Its literal (and the line end after it) follows without waiting for the
                            # server: left out, here and from the next pieces.
                            start = data.find(b"\n", at) + 1
                            size = int(literal.group(1)) + 2
                            cut = min(size, len(data) - start)
                            data = data[:start] + data[start + cut:]
                            conn["skip"] = size - cut
                            pending = b""
                            break
            if held:
                time.sleep(held * slow_seconds)
            upstream.sendall(data)
    except (OSError, ssl.SSLError):
        pass
    close_all(client, upstream)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--upstream-port", type=int, required=True)
    ap.add_argument("--port-file", required=True)
    ap.add_argument("--log", required=True)
    ap.add_argument("--cert", required=True)
    ap.add_argument("--key", required=True)
    ap.add_argument("--drop")
    ap.add_argument("--drop-words", default="")
    ap.add_argument("--drop-armed-file")
    ap.add_argument("--refuse-from", type=int, default=0)
    ap.add_argument("--spoil")
    ap.add_argument("--withhold")
    ap.add_argument("--esearch", action="store_true")
    ap.add_argument("--rewrite")
    ap.add_argument("--rewrite-to", default="")
    ap.add_argument("--withhold-fetch")
    ap.add_argument("--withhold-bodies-only", action="store_true")
    ap.add_argument("--drop-fetch-uid", type=lambda text: [int(uid) for uid in text.split(",")])
    ap.add_argument("--drop-fetch-bodies-only", action="store_true")
    ap.add_argument("--armed-file")
    ap.add_argument("--slow")
    ap.add_argument("--slow-seconds", type=float, default=0.0)
    ap.add_argument("--slow-armed-file")
    ap.add_argument("--refuse")
    ap.add_argument("--refuse-words", default="[UNAVAILABLE] Refused by the proxy")
    ap.add_argument("--refuse-after", type=int, default=0)
    ap.add_argument("--refuse-armed-file")
    ap.add_argument("--refuse-words-file")
    ap.add_argument("--refuse-verb", default="NO", choices=["NO", "BAD"])
    ap.add_argument("--down-file")
    args = ap.parse_args()
    drop = re.compile(args.drop, re.IGNORECASE) if args.drop else None
    global drop_words, drop_armed_file
    drop_words = args.drop_words
    drop_armed_file = args.drop_armed_file
    faults = Faults(spoil=re.compile(args.spoil, re.IGNORECASE) if args.spoil else None,
                    withhold=re.compile(args.withhold, re.IGNORECASE) if args.withhold else None,
                    esearch=args.esearch, armed_file=args.armed_file, log=args.log,
                    rewrite=re.compile(args.rewrite, re.IGNORECASE) if args.rewrite else None,
                    rewrite_to=args.rewrite_to)
    slow = re.compile(args.slow, re.IGNORECASE) if args.slow else None
    withhold_fetch = re.compile(args.withhold_fetch) if args.withhold_fetch else None
    FetchWithholder.bodies_only = args.withhold_bodies_only
    drop_fetch = None
    if args.drop_fetch_uid is not None:
        drop_fetch = FetchDropper(args.drop_fetch_uid, args.drop_fetch_bodies_only, args.armed_file)
    refusals = None
    if args.refuse:
        refusals = Refusals(re.compile(args.refuse, re.IGNORECASE), args.refuse_words, args.refuse_after,
                            args.refuse_armed_file, args.log, args.refuse_words_file, args.refuse_verb.encode())
    server_ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    server_ctx.load_cert_chain(args.cert, args.key)
    upstream_ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    upstream_ctx.check_hostname = False
    upstream_ctx.verify_mode = ssl.CERT_NONE
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(64)
    with open(args.port_file + ".tmp", "w") as f:
        f.write(str(listener.getsockname()[1]))
    os.rename(args.port_file + ".tmp", args.port_file)
    if args.down_file:
        threading.Thread(target=cut_while_down, args=(args.down_file, args.log), daemon=True).start()
    number = 0
    while True:
        conn, _ = listener.accept()
        number += 1
        if args.down_file and os.path.exists(args.down_file):
            record(args.log, number, b"!! down")
            close_all(conn)
            continue

        def run(c=conn, n=number):
            try:
                c.settimeout(10)
                c = server_ctx.wrap_socket(c, server_side=True)
                if args.refuse_from and n >= args.refuse_from:
                    # As a server at its limit of connections per user answers: a BYE greeting.
                    record(args.log, n, b"!! refused")
                    c.sendall(b"* BYE [UNAVAILABLE] Maximum number of connections exceeded\r\n")
                    close_all(c)
                    return
                up = socket.create_connection(("127.0.0.1", args.upstream_port), timeout=10)
                up = upstream_ctx.wrap_socket(up, server_hostname="localhost")
                c.settimeout(None)
                up.settimeout(None)
            except (OSError, ssl.SSLError):
                c.close()
                return
            relay(n, c, up, drop, faults, args.log, slow, args.slow_seconds, withhold_fetch, refusals,
                  args.slow_armed_file, drop_fetch)

        threading.Thread(target=run, daemon=True).start()


if __name__ == "__main__":
    sys.exit(main())
