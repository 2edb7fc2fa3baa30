"""A small W3C WebDriver client over HTTP (no package to install): WebKitWebDriver starts the
real program with --automation and drives its one window."""
import base64
import json
import os
import signal
import socket
import subprocess
import time
import urllib.error
import urllib.request


# How many candidate ports the driver tries before giving up.
PORT_ATTEMPTS = 5


def candidate_port():
    """A loopback port free a moment ago: anyone may take it before the driver binds it."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def driver_status(base):
    """The driver's answer to /status, or None: a W3C WebDriver's {"value": {"ready": ...}}."""
    try:
        with urllib.request.urlopen(base + "/status", timeout=5) as r:
            value = json.loads(r.read()).get("value")
    except (OSError, ValueError, AttributeError):
        return None
    return value if isinstance(value, dict) and "ready" in value else None


class WebDriverError(RuntimeError):
    pass


class Session:
    def __init__(self, base, session_id):
        self.base = base
        self.id = session_id

    def _call(self, method, path, body=None, timeout=60):
        url = "%s/session/%s%s" % (self.base, self.id, path)
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(url, data=data, method=method, headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as r:
                return json.loads(r.read() or b"{}").get("value")
        except urllib.error.HTTPError as e:
            raise WebDriverError("%s %s: %s" % (method, path, e.read().decode(errors="replace"))) from None

    def execute(self, script, *args, timeout=60):
        """Runs `script` as a function body; returns its (awaited) result."""
        return self._call("POST", "/execute/async", {
            "script": "const done = arguments[arguments.length - 1];"
                      "Promise.resolve().then(async () => { %s }).then(done, (e) => done({__error: String(e && e.stack || e)}));" % script,
            "args": list(args)}, timeout=timeout)

    def js(self, script, *args, timeout=60):
        value = self.execute(script, *args, timeout=timeout)
        if isinstance(value, dict) and "__error" in value:
            raise WebDriverError(value["__error"])
        return value

    def screenshot(self, path):
        data = self._call("GET", "/screenshot")
        with open(path, "wb") as f:
            f.write(base64.b64decode(data))

    def find(self, css):
        value = self._call("POST", "/element", {"using": "css selector", "value": css})
        return next(iter(value.values()))

    def click(self, css):
        try:
            self._call("POST", "/element/%s/click" % self.find(css), {})
        except WebDriverError as e:
            if "element click intercepted" not in str(e):
                raise
            # Say what lay over the element's centre, so the failure explains itself.
            raise WebDriverError("%s; over %s: %s" % (e, css, self.js(
                "const el = document.querySelector(arguments[0]); if (!el) return 'no element';"
                "const r = el.getBoundingClientRect(); const x = r.left + r.width / 2, y = r.top + r.height / 2;"
                "const name = (n) => n.tagName.toLowerCase() + (n.id ? '#' + n.id : '') +"
                " (n.className && typeof n.className === 'string' ? '.' + n.className.trim().split(/\\s+/).join('.') : '');"
                "return 'centre ' + Math.round(x) + ',' + Math.round(y) + ' of ' + innerWidth + 'x' + innerHeight + ': ' +"
                " document.elementsFromPoint(x, y).slice(0, 4).map(name).join(' > ');", css))) from None

    def type(self, css, text):
        self._call("POST", "/element/%s/value" % self.find(css), {"text": text})

    def keys(self, text):
        """Real key presses (W3C actions) to the focused element; \ue007 is Enter, \ue00c Esc."""
        actions = []
        for ch in text:
            actions += [{"type": "keyDown", "value": ch}, {"type": "keyUp", "value": ch}]
        self._call("POST", "/actions", {"actions": [{"type": "key", "id": "kbd", "actions": actions}]})

    def chord(self, *keys):
        """Keys held down together (\ue009 is Control, \ue008 Shift: Ctrl+K, Ctrl+Shift+D), released in
        reverse order."""
        actions = [{"type": "keyDown", "value": k} for k in keys] + [{"type": "keyUp", "value": k} for k in reversed(keys)]
        self._call("POST", "/actions", {"actions": [{"type": "key", "id": "kbd", "actions": actions}]})

    def wait(self, script, timeout=30, interval=0.1, message=None):
        """Polls `script` (an expression) until it is truthy; returns its value."""
        end = time.monotonic() + timeout
        last = None
        while time.monotonic() < end:
            try:
                last = self.js("return (%s);" % script)
            except WebDriverError as e:
                last = str(e)
            else:
                if last:
                    return last
            time.sleep(interval)
        raise AssertionError("%s: not true within %ss (last: %r)" % (message or script, timeout, last))

    def close(self):
        try:
            urllib.request.urlopen(urllib.request.Request("%s/session/%s" % (self.base, self.id), method="DELETE"), timeout=20)
        except Exception:
            pass


class Driver:
    """WebKitWebDriver on a loopback port of its own, in an environment of the test's choosing."""

    def __init__(self, env, log_path):
        self.log_path = log_path
        # The driver can't report a port it chose: a candidate is named, and another when someone
        # took it first (the driver then ends at once). Ready is a WebDriver's own answer to /status
        # while the driver runs.
        for _ in range(PORT_ATTEMPTS):
            self.port = candidate_port()
            self.base = "http://127.0.0.1:%d" % self.port
            log_from = len(self.output())
            # The program inherits the driver's output: a file, so a full pipe can never stall it.
            with open(log_path, "ab") as log:
                self.proc = subprocess.Popen(["WebKitWebDriver", "--host=127.0.0.1", "--port=%d" % self.port],
                                             env=env, stdout=log, stderr=subprocess.STDOUT, start_new_session=True)
            end = time.monotonic() + 30
            while time.monotonic() < end and self.proc.poll() is None:
                if driver_status(self.base) is not None and self.proc.poll() is None:
                    return
                time.sleep(0.1)
            taken = self.proc.poll() is not None and "Unable to listen" in self.output()[log_from:]
            self.stop()
            if not taken:
                break
        raise RuntimeError("WebKitWebDriver did not start: " + self.output()[-3000:])

    def session(self, binary, args=("--automation",), timeout=60):
        body = {"capabilities": {"alwaysMatch": {"webkitgtk:browserOptions": {"binary": str(binary), "args": list(args)}}}}
        req = urllib.request.Request(self.base + "/session", data=json.dumps(body).encode(), method="POST",
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as r:
                value = json.loads(r.read())["value"]
        except urllib.error.HTTPError as e:
            raise WebDriverError("new session: " + e.read().decode(errors="replace")) from None
        session = Session(self.base, value["sessionId"])
        # Scripts here await the page's own work (an end-to-end scroll, a sync); the driver's
        # default of 30 s is too short for those on a busy machine.
        session._call("POST", "/timeouts", {"script": 600000})
        return session

    def output(self):
        try:
            with open(self.log_path, "rb") as f:
                return f.read().decode(errors="replace")
        except OSError:
            return ""

    def stop(self):
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()
