#!/usr/bin/env python3
"""The mail page's figures, each printed beside its anchor:
  - first script: gzip size of the scripts index.html loads first (anchor: at most 250 KB);
  - first rows: from the list answer to the first rows painted, opening the inbox of a
    10,000-message account in the real program (anchor: within 100 ms);
  - scroll: 95th-percentile frame time scrolling that inbox end to end in the real webview
    (anchor: under 16 ms).
Usage: bench/ui_mail_bench.py [build folder]   (the real-program figures need Xvfb, Dovecot,
gnome-keyring and WebKitWebDriver, as the end-to-end tests do)"""
import gzip
import os
import pathlib
import re
import shutil
import signal
import statistics
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests" / "e2e"))

MESSAGES = 10_000


def first_script_kb():
    dist = ROOT / "ui" / "dist"
    html = (dist / "index.html").read_text()
    scripts = re.findall(r'<script[^>]+src="/?([^"]+)"', html) + re.findall(r'<link rel="modulepreload"[^>]+href="/?([^"]+)"', html)
    total = sum(len(gzip.compress((dist / s).read_bytes(), 9)) for s in scripts)
    return total / 1024


def real_program_figures(build):
    from shell_e2e import Xvfb
    from webdriver import Driver
    import e2e_peers as peers

    home = pathlib.Path(tempfile.mkdtemp(prefix="tevra-ui-bench-"))
    stops = []
    try:
        ca = peers.TestCa(home)
        dv = peers.Dovecot(home, ca)
        stops.append(dv.stop)
        now = int(time.time())
        for i in range(MESSAGES):
            when = now - i * 600
            dv.add(peers.message("Message %05d about topic %d" % (i, i % 97), "Sender %d <s%d@example.test>" % (i % 300, i % 300),
                                 "Body %d" % i, when, msgid="<bench-%d@example.test>" % i), seen=i % 4 != 0, when=when)
        dv.start()
        keyring = peers.Keyring(home)
        stops.append(keyring.stop)
        x = Xvfb().__enter__()
        stops.append(lambda: x.__exit__(None, None, None))
        env = dict(os.environ, DISPLAY=":%d" % x.display, HOME=str(home), XDG_DATA_HOME=str(home / "data"),
                   XDG_CONFIG_HOME=str(home / "config"), XDG_CACHE_HOME=str(home / "cache"),
                   DBUS_SESSION_BUS_ADDRESS=keyring.address, SSL_CERT_FILE=str(ca.cert), NO_AT_BRIDGE="1")
        env.pop("WAYLAND_DISPLAY", None)
        driver = Driver(env, home / "program.log")
        stops.append(driver.stop)
        s = driver.session(build / "tevra")
        stops.append(s.close)
        s.wait("document.getElementById('use-local')", timeout=30)
        s.click("#use-local")
        s.wait("document.getElementById('connect-submit')", timeout=30)
        s.js("""const set = (id, v) => { const el = document.getElementById(id);
                Object.getOwnPropertyDescriptor(el.constructor.prototype, 'value').set.call(el, v);
                el.dispatchEvent(new Event(el.tagName === 'SELECT' ? 'change' : 'input', {bubbles: true})); };
              set('connect-email', arguments[0]); set('connect-password', arguments[1]);
              set('connect-imap-host', '127.0.0.1'); set('connect-imap-port', String(arguments[2]));
              set('connect-smtp-host', '127.0.0.1'); set('connect-smtp-port', '465');
              set('connect-depth', 'everything'); return true;""", dv.user, dv.password, dv.port)
        s.click("#connect-submit")
        s.wait("location.pathname === '/mail/u/inbox'", timeout=120)
        # The first sync brings the newest mail; older mail arrives by backfill, asked for as the
        # page's "Load older mail" does, until the whole mailbox is local.
        end = time.monotonic() + 1800
        while True:
            state = s.js("const a = (await window.__TEVRA__.invoke('mail_list_accounts', {}))[0];"
                         "const boxes = await window.__TEVRA__.invoke('mail_list_mailboxes', {accountId: a.id});"
                         "return {id: a.id, state: a.syncState, total: boxes.filter(b => b.role === 'inbox')[0].total};")
            if state["total"] >= MESSAGES and state["state"] == "idle":
                break
            if time.monotonic() > end:
                raise RuntimeError("mailbox not local after 30 minutes: %r" % state)
            if state["state"] == "idle":
                s.js("await window.__TEVRA__.invoke('mail_backfill', {accountId: arguments[0]}); return true;", state["id"])
            time.sleep(3)
        # Opening the inbox: from the list answer to the first rows painted.
        gaps = []
        for _ in range(7):
            s.js("history.pushState(null, '', '/mail/snoozed'); dispatchEvent(new PopStateEvent('popstate')); return true;")
            s.wait("location.pathname === '/mail/snoozed'")
            time.sleep(0.3)
            s.js("performance.clearMarks(); history.pushState(null, '', '/mail/u/inbox');"
                 " dispatchEvent(new PopStateEvent('popstate')); return true;")
            gap = s.wait("(() => { const a = performance.getEntriesByName('tevra:list-answer')[0];"
                         " const p = performance.getEntriesByName('tevra:rows-painted')[0];"
                         " return a && p ? Math.max(0.001, p.startTime - a.startTime) : 0; })()", timeout=30)
            gaps.append(gap)
        first_rows = statistics.median(gaps)
        # The webview's own frame cadence with nothing to do, for comparison.
        idle = s.js("const ds = []; let last = performance.now();"
                    "await new Promise((r) => { const f = (n) => { ds.push(n - last); last = n;"
                    " if (ds.length < 240) requestAnimationFrame(f); else r(); }; requestAnimationFrame(f); });"
                    "ds.shift(); ds.sort((a, b) => a - b); return ds[Math.floor(ds.length * 0.95)];")
        # Scrolling end to end, one step per frame, with pages loading on the way.
        scroll = s.js("""
          const list = document.getElementById('thread-list');
          const deltas = []; let last = performance.now(); let still = 0; let lastHeight = 0;
          const end = performance.now() + 240000;
          await new Promise((resolve) => {
            const step = (now) => {
              deltas.push(now - last); last = now;
              list.scrollTop += 900;
              const bottom = list.scrollTop + list.clientHeight >= list.scrollHeight - 2;
              still = bottom && list.scrollHeight === lastHeight ? still + 1 : 0;
              lastHeight = list.scrollHeight;
              if (still > 90 || now > end) resolve(); else requestAnimationFrame(step);
            };
            requestAnimationFrame(step);
          });
          const d = deltas.slice(1).sort((a, b) => a - b);
          return {p95: d[Math.floor(d.length * 0.95)], frames: d.length,
                  rows: document.querySelectorAll('[role=option]').length ? list.scrollHeight / 76 : 0};""", timeout=300)
        # Back to the top with every page loaded: the cost of drawing rows alone.
        scroll["back"] = s.js("""
          const list = document.getElementById('thread-list');
          const deltas = []; let last = performance.now();
          await new Promise((resolve) => {
            const step = (now) => {
              deltas.push(now - last); last = now;
              list.scrollTop -= 900;
              if (list.scrollTop <= 0) resolve(); else requestAnimationFrame(step);
            };
            requestAnimationFrame(step);
          });
          const d = deltas.slice(1).sort((a, b) => a - b);
          return d[Math.floor(d.length * 0.95)];""", timeout=300)
        scroll["idle"] = idle
        return first_rows, scroll
    finally:
        for fn in reversed(stops):
            try:
                fn()
            except Exception:
                pass
        shutil.rmtree(home, ignore_errors=True)


def main():
    # An interrupted run still stops the peers it started.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    build = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else os.environ.get("TEVRA_BUILD_DIR", "build"))
    print("ui first script: %.1f KB gzip   (anchor: <= 250 KB)" % first_script_kb())
    if not (build / "tevra").exists() or not shutil.which("WebKitWebDriver"):
        print("ui inbox figures: skipped (needs %s/tevra and WebKitWebDriver)" % build)
        return
    first_rows, scroll = real_program_figures(build)
    print("ui inbox of %d messages, list answer to first rows painted: %.1f ms median   (anchor: <= 100 ms)"
          % (MESSAGES, first_rows))
    print("ui inbox scroll end to end (%d rows, %d frames): p95 frame %.1f ms   (anchor: < 16 ms; "
          "the idle webview's own p95 frame here: %.1f ms)" % (scroll["rows"], scroll["frames"], scroll["p95"], scroll["idle"]))
    print("ui inbox scroll back to the top, every page loaded: p95 frame %.1f ms   (anchor: < 16 ms)" % scroll["back"])


if __name__ == "__main__":
    main()
