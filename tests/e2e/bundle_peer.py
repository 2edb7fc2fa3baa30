"""The web-bundle service for the update tests, on loopback HTTPS: signed offers of builds and
their archives, with Ed25519 signatures from libsodium (through ctypes, as the core verifies them).

`python3 bundle_peer.py make-key DIR` makes the test signing key once per build folder: the public
half as a header for the test-only program, the secret half as a file only the tests read."""
import base64
import ctypes
import ctypes.util
import hashlib
import http.server
import io
import json
import os
import pathlib
import ssl
import sys
import threading
import urllib.parse
import zipfile

KEY_HEADER = "e2e_bundle_key.h"
SECRET_FILE = "bundle-test-key.secret"


def _sodium():
    lib = ctypes.CDLL(ctypes.util.find_library("sodium") or "libsodium.so.23")
    if lib.sodium_init() < 0:
        raise RuntimeError("libsodium unavailable")
    return lib


def make_key(out_dir):
    out = pathlib.Path(out_dir)
    out.mkdir(parents=True, exist_ok=True)
    lib = _sodium()
    pk = ctypes.create_string_buffer(32)
    sk = ctypes.create_string_buffer(64)
    if lib.crypto_sign_keypair(pk, sk) != 0:
        raise RuntimeError("crypto_sign_keypair failed")
    secret = out / SECRET_FILE
    fd = os.open(secret, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "w") as f:
        f.write(sk.raw.hex() + "\n")
    (out / KEY_HEADER).write_text(
        "#pragma once\n// Made by tests/e2e/bundle_peer.py for this build folder only.\n"
        "#define TEVRA_E2E_BUNDLE_KEY \"%s\"\n" % base64.b64encode(pk.raw).decode())


def load_secret(build_dir):
    return bytes.fromhex((pathlib.Path(build_dir) / "e2e" / SECRET_FILE).read_text().strip())


def sign(secret, message):
    """Standard base64 of the detached Ed25519 signature of `message`."""
    lib = _sodium()
    sig = ctypes.create_string_buffer(64)
    if lib.crypto_sign_detached(sig, None, message, ctypes.c_ulonglong(len(message)), secret) != 0:
        raise RuntimeError("crypto_sign_detached failed")
    return base64.b64encode(sig.raw).decode()


def zip_files(files):
    """`files`: {relative path: bytes}. The archive as bytes."""
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
        for name in sorted(files):
            z.writestr(zipfile.ZipInfo(name, (2020, 1, 1, 0, 0, 0)), files[name])
    return buf.getvalue()


def site_files(folder):
    root = pathlib.Path(folder)
    return {p.relative_to(root).as_posix(): p.read_bytes() for p in sorted(root.rglob("*")) if p.is_file()}


class SignedBuild:
    def __init__(self, secret, build, version, files, channel="production", min_native_api=1):
        self.build = build
        self.version = version
        self.channel = channel
        self.archive = zip_files(files)
        self.manifest = json.dumps({
            "schema": 1, "kind": "tevra-ota-bundle", "channel": channel, "version": version, "build": build,
            "gitSha": "e2e", "minNativeApi": min_native_api,
            "zipSha256": hashlib.sha256(self.archive).hexdigest(), "zipSize": len(self.archive)})
        self.signature = sign(secret, self.manifest.encode())

    def download_path(self):
        return "/download/desktop/%s/bundles/%d/bundle.zip" % (self.channel, self.build)


class BundleService:
    """Answers the check request with the current offer (204 before one is made) and serves the
    offered builds' archives. Records every request as (path, query, install id)."""

    def __init__(self, ca):
        self.offer = None
        self.archives = {}
        self.requests = []
        self.lock = threading.Lock()
        service = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                url = urllib.parse.urlsplit(self.path)
                with service.lock:
                    service.requests.append((url.path, urllib.parse.parse_qs(url.query),
                                             self.headers.get("Tevra-Install-Id")))
                    offer = service.offer
                    archive = service.archives.get(url.path)
                if url.path.endswith("/bundle/windows/x86_64"):
                    if offer is None:
                        return self.answer(204, b"", "application/json")
                    return self.answer(200, json.dumps(offer).encode(), "application/json")
                if archive is not None:
                    return self.answer(200, archive, "application/zip")
                self.answer(404, b"", "text/plain")

            def answer(self, status, body, content_type):
                self.send_response(status)
                self.send_header("Content-Type", content_type)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                if body:
                    self.wfile.write(body)

            def log_message(self, *a):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(str(ca.server_cert), str(ca.server_key))
        self.httpd.socket = context.wrap_socket(self.httpd.socket, server_side=True)
        self.port = self.httpd.server_address[1]
        self.origin = "https://127.0.0.1:%d" % self.port
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def publish(self, build):
        with self.lock:
            self.archives[build.download_path()] = build.archive
            self.offer = {"status": "update", "build": build.build, "version": build.version,
                          "minNativeApi": json.loads(build.manifest)["minNativeApi"],
                          "url": self.origin + build.download_path(), "manifest": build.manifest,
                          "signature": build.signature}

    def checks(self):
        with self.lock:
            return [r for r in self.requests if r[0].endswith("/bundle/windows/x86_64")]

    def stop(self):
        self.httpd.shutdown()
        self.httpd.server_close()


if __name__ == "__main__":
    if len(sys.argv) != 3 or sys.argv[1] != "make-key":
        sys.exit("usage: bundle_peer.py make-key DIR")
    make_key(sys.argv[2])
