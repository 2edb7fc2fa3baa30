#!/usr/bin/python3
"""A scripted IMAP server for what a real server can't show: Gmail extensions,
XOAUTH2 error continuations, BYE greetings, stalls, malformed and oversized
responses. It shares nothing with the client's parser on purpose.

Usage: scripted_imap.py --script FILE --port-file FILE --log FILE [--cert C --key K | --plain]

The script is a JSON list of steps, run once for every connection:
  {"send": "text"}      lines sent as given; "\\r\\n" is added when missing;
                        "{tag}" becomes the tag of the last expected command
  {"expect": "regex"}   reads one client line and matches it whole (re.fullmatch);
                        the first word becomes {tag}; a mismatch ends the connection
  {"expect_exact": "t"} a line equal to the text (literal data, SASL responses); {tag} stays
  {"numbers": {"head": "* SEARCH", "first": 1, "last": 1000000}}
                        one line: the head, then every number first..last after a space
  {"filler": {"head": "...", "size": n, "tail": "..."}}
                        one line of head, n bytes "x" and tail ("{tag}" works in both):
                        a line or a literal ("...{n}\r\n" as head) of any size
  {"sleep": seconds}    pauses (a stall when longer than the client's limit)
  {"close": true}       closes the connection at once
  {"serve": [rules]}    from here on answers every client line by the first rule that
                        matches it whole, for as long as the client talks: a small server
                        for clients that choose their own commands (a sync loop with IDLE).
                        A rule is {"when": regex, "send": [lines]} with optional
                        "in": mailbox   only while the connection's last SELECT or EXAMINE
                                        named it (quoted or not);
                        "after": n      passes over the first n lines it matches;
                        "times": n      answers only its first n matches (after "after");
                        "keep_tag": true  the line is no command ("DONE"): {tag} stays
                                        that of the command before;
                        "close": true   closes the connection once its lines are sent.
                        Counts are shared by every connection. A line no rule takes is
                        answered "{tag} BAD no rule".
After the last step the server reads until the client closes. Every client line is
appended to the log file, so tests can check what was sent.
"""
import argparse
import json
import re
import socket
import ssl
import sys
import threading
import time


MAILBOX_ARG = re.compile(r'\S+ (?:SELECT|EXAMINE) ("(?:[^"\\]|\\.)*"|\S+)', re.IGNORECASE)
counts_lock = threading.Lock()
rule_counts = {}


def rule_takes(index, rule):
    """Whether rule number `index`, whose pattern matched, answers this line (its "after"
    and "times" counted over every connection)."""
    with counts_lock:
        seen = rule_counts.get(index, 0)
        rule_counts[index] = seen + 1
    after = rule.get("after", 0)
    if seen < after:
        return False
    return "times" not in rule or seen - after < rule["times"]


def serve_rules(conn, reader, rules, record):
    tag = "*"
    mailbox = None
    while True:
        raw = reader.readline(1 << 20)
        if not raw:
            return
        line = raw.rstrip(b"\r\n")
        record(line)
        text = line.decode("utf-8", "replace")
        opened = MAILBOX_ARG.match(text)
        if opened:
            name = opened.group(1)
            mailbox = re.sub(r'\\(.)', r'\1', name[1:-1]) if name.startswith('"') else name
        chosen = None
        for index, rule in enumerate(rules):
            if re.fullmatch(rule["when"], text) is None:
                continue
            if "in" in rule and rule["in"] != mailbox:
                continue
            if not rule_takes(index, rule):
                continue
            chosen = rule
            break
        if chosen is None or not chosen.get("keep_tag"):
            tag = text.split(" ", 1)[0]
        out = chosen["send"] if chosen is not None else ["{tag} BAD no rule"]
        data = "".join(l.replace("{tag}", tag) + ("" if l.endswith("\r\n") else "\r\n") for l in out)
        conn.sendall(data.encode("utf-8", "surrogateescape"))
        if chosen is not None and chosen.get("close"):
            return


def serve(conn, steps, log):
    reader = conn.makefile("rb")
    tag = "*"

    def record(line):
        with open(log, "ab") as f:
            f.write(line + b"\n")

    try:
        for step in steps:
            if "send" in step:
                text = step["send"].replace("{tag}", tag)
                if not text.endswith("\r\n"):
                    text += "\r\n"
                conn.sendall(text.encode("utf-8", "surrogateescape"))
            elif "expect" in step or "expect_exact" in step:
                raw = reader.readline(1 << 20)
                if not raw:
                    return
                line = raw.rstrip(b"\r\n")
                record(line)
                text = line.decode("utf-8", "replace")
                if "expect_exact" in step:
                    ok = text == step["expect_exact"]
                else:
                    ok = re.fullmatch(step["expect"], text) is not None
                if not ok:
                    wanted = step.get("expect", step.get("expect_exact"))
                    record(b"!! unexpected, wanted " + wanted.encode())
                    return
                if "expect" in step:
                    tag = text.split(" ", 1)[0]
            elif "numbers" in step:
                n = step["numbers"]
                conn.sendall(n["head"].encode())
                first, last = n["first"], n["last"]
                for start in range(first, last + 1, 10000):
                    end = min(start + 10000, last + 1)
                    conn.sendall("".join(" %d" % i for i in range(start, end)).encode())
                conn.sendall(b"\r\n")
            elif "filler" in step:
                f = step["filler"]
                conn.sendall(f["head"].replace("{tag}", tag).encode())
                left = f["size"]
                block = b"x" * (1 << 20)
                while left > 0:
                    conn.sendall(block[:min(left, len(block))])
                    left -= min(left, len(block))
                conn.sendall((f.get("tail", "").replace("{tag}", tag) + "\r\n").encode())
            elif "sleep" in step:
                time.sleep(step["sleep"])
            elif step.get("close"):
                return
            elif "serve" in step:
                serve_rules(conn, reader, step["serve"], record)
                return
        while True:
            raw = reader.readline(1 << 20)
            if not raw:
                return
            record(raw.rstrip(b"\r\n"))
    except (OSError, ssl.SSLError):
        return
    finally:
        try:
            conn.close()
        except OSError:
            pass


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--script", required=True)
    ap.add_argument("--port-file", required=True)
    ap.add_argument("--log", required=True)
    ap.add_argument("--cert")
    ap.add_argument("--key")
    ap.add_argument("--plain", action="store_true")
    args = ap.parse_args()
    with open(args.script, encoding="utf-8") as f:
        steps = json.load(f)
    ctx = None
    if not args.plain:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(args.cert, args.key)
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    with open(args.port_file + ".tmp", "w") as f:
        f.write(str(listener.getsockname()[1]))
    import os
    os.rename(args.port_file + ".tmp", args.port_file)
    while True:
        conn, _ = listener.accept()

        def run(c=conn):
            if ctx is not None:
                try:
                    c.settimeout(10)
                    c = ctx.wrap_socket(c, server_side=True)
                    c.settimeout(None)
                except (OSError, ssl.SSLError):
                    c.close()
                    return
            serve(c, steps, args.log)

        threading.Thread(target=run, daemon=True).start()


if __name__ == "__main__":
    sys.exit(main())
