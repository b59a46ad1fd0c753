#!/usr/bin/env python3
"""The page served by tavo-sync beside its API, over real HTTP on loopback: every file of the
page build as built (each encoding decompressed and compared), caching, ETags and 304, HEAD,
the security headers, paths that try to leave the table, --no-page, and the page's own request
budget."""
import gzip
import http.client
import os
import re
import socket
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from http_test import BIN, ROOT, Server, scratch_dir  # noqa: E402

PAGE = os.environ.get("TAVO_PAGE_DIR", os.path.join(ROOT, "build", "page"))
POLICY_FILE = "content-security-policy.txt"
IMMUTABLE = "public, max-age=31536000, immutable"


def page_files():
    """Every file of the page build but the policy, by URL path."""
    out = {}
    for folder, _, names in os.walk(PAGE):
        for name in names:
            rel = os.path.relpath(os.path.join(folder, name), PAGE).replace(os.sep, "/")
            if rel != POLICY_FILE:
                with open(os.path.join(folder, name), "rb") as f:
                    out["/" + rel] = f.read()
    return out


META = re.compile(rb'<meta http-equiv="Content-Security-Policy" content="([^"]*)" />')


def served_policy(build_policy, connect):
    """The build's policy as the service sends it: connect-src narrowed, frames refused."""
    items = []
    for item in build_policy.split(";"):
        item = item.strip()
        if item.startswith("connect-src"):
            item = " ".join(("connect-src",) + tuple(connect))
        if item and not item.startswith("frame-ancestors"):
            items.append(item)
    return "; ".join(items + ["frame-ancestors 'none'"])


def served_index(built, build_policy, connect=("'self'",)):
    """index.html as served: its meta policy is the served one (without frame-ancestors,
    which works only as a header), so the two never disagree."""
    meta = served_policy(build_policy, connect).replace("; frame-ancestors 'none'", "")
    found = META.search(built)
    assert found, "the build's index.html has no meta policy"
    return built[:found.start(1)] + meta.encode() + built[found.end(1):]


def directives(policy):
    out = {}
    for item in policy.split(";"):
        words = item.split()
        if words:
            out[words[0]] = words[1:]
    return out


def unbrotli(data):
    return subprocess.run(["brotli", "-d", "-c"], input=data, capture_output=True, check=True).stdout


def decode(encoding, body):
    if encoding == "br":
        return unbrotli(body)
    if encoding == "gzip":
        return gzip.decompress(body)
    assert encoding is None, encoding
    return body


def fetch(port, method, path, headers=None):
    """One request on a fresh connection; (status, headers with lower-case names, body)."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    try:
        conn.putrequest(method, path, skip_accept_encoding=True)
        for k, v in (headers or {}).items():
            conn.putheader(k, v)
        conn.endheaders()
        resp = conn.getresponse()
        body = resp.read()
        return resp.status, {k.lower(): v for k, v in resp.getheaders()}, body
    finally:
        conn.close()


def raw_get(port, target):
    """A GET of bytes http.client would refuse to send; the status and the body."""
    with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
        s.sendall(b"GET " + target + b" HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
        reply = b""
        while chunk := s.recv(65536):
            reply += chunk
    head, _, body = reply.partition(b"\r\n\r\n")
    return int(head.split(b" ")[1]), body


class PageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.files = page_files()
        with open(os.path.join(PAGE, POLICY_FILE)) as f:
            cls.build_policy_text = f.read().strip()
        cls.build_policy = directives(cls.build_policy_text)
        cls.built_index = cls.files["/index.html"]
        cls.files["/index.html"] = served_index(cls.built_index, cls.build_policy_text)
        assert "/index.html" in cls.files and any(p.startswith("/assets/") for p in cls.files)

    def start(self, *flags):
        server = Server(f"sqlite:{scratch_dir(self)}/t.db", *flags)
        self.addCleanup(server.stop)
        return server.port

    def assertSecurityHeaders(self, h, connect=("'self'",)):
        policy = directives(h["content-security-policy"])
        # The build's policy, with connect-src narrowed to this origin (and a configured one).
        self.assertEqual(policy["connect-src"], list(connect))
        self.assertEqual(policy["script-src"], self.build_policy["script-src"])
        self.assertEqual({k: v for k, v in policy.items() if k != "connect-src"},
                         {k: v for k, v in self.build_policy.items() if k != "connect-src"})
        self.assertEqual(policy["frame-ancestors"], ["'none'"])
        self.assertEqual(h["x-content-type-options"], "nosniff")
        self.assertEqual(h["referrer-policy"], "no-referrer")
        self.assertEqual(h["cross-origin-opener-policy"], "same-origin")
        # The page's sign that the service served it (sync/address.ts).
        self.assertEqual(h["server-timing"], "tavo-sync")

    def assertIndex(self, status, h, body):
        self.assertEqual(status, 200)
        self.assertEqual(h["content-type"], "text/html; charset=utf-8")
        self.assertEqual(decode(h.get("content-encoding"), body), self.files["/index.html"])
        self.assertSecurityHeaders(h)

    def test_every_file_in_every_encoding_as_built(self):
        port = self.start()
        cases = [
            # Accept-Encoding sent, encoding expected.
            (None, None),
            ("identity", None),
            ("gzip, deflate, br", "br"),
            ("gzip", "gzip"),
            ("br;q=0, gzip", "gzip"),
            ("gzip;q=0.5, br;q=0.8", "br"),
            ("gzip;q=1, br;q=0.5", "gzip"),
            ("BR", "br"),
            ("*", "br"),
            ("*;q=0", None),
            ("br;q=0, gzip;q=0", None),
            ("deflate", None),
            ("br;q=nonsense, gzip", "gzip"),
        ]
        for path, built in self.files.items():
            etags = set()
            for accept, expected in cases:
                with self.subTest(path=path, accept=accept):
                    status, h, body = fetch(port, "GET", path, {"Accept-Encoding": accept} if accept else {})
                    self.assertEqual(status, 200)
                    self.assertEqual(h.get("content-encoding"), expected)
                    self.assertEqual(decode(expected, body), built)
                    self.assertEqual(int(h["content-length"]), len(body))
                    self.assertIn("Accept-Encoding", h["vary"])
                    cache = IMMUTABLE if path.startswith("/assets/") else "no-cache"
                    self.assertEqual(h["cache-control"], cache)
                    self.assertSecurityHeaders(h)
                    etags.add((expected, h["etag"]))
            # One ETag per encoding of a file, each a quoted strong tag.
            self.assertEqual(len(etags), 3, etags)
            self.assertEqual(len({tag for _, tag in etags}), 3, etags)
        types = {"/index.html": "text/html; charset=utf-8", "/icon.svg": "image/svg+xml",
                 "/icon-192.png": "image/png", "/sw.js": "text/javascript; charset=utf-8",
                 "/manifest.webmanifest": "application/manifest+json; charset=utf-8"}
        for path, kind in types.items():
            if path in self.files:
                self.assertEqual(fetch(port, "GET", path)[1]["content-type"], kind, path)
        for path in self.files:
            if path.endswith(".js"):
                self.assertEqual(fetch(port, "GET", path)[1]["content-type"], "text/javascript; charset=utf-8")

    def test_etag_answers_304_and_head_matches_get(self):
        port = self.start()
        script = next(p for p in self.files if p.endswith(".js"))
        for path in ("/", "/index.html", script):
            for accept in ("br", "gzip", "identity"):
                with self.subTest(path=path, accept=accept):
                    _, h, body = fetch(port, "GET", path, {"Accept-Encoding": accept})
                    tag = h["etag"]
                    self.assertRegex(tag, r'^"[0-9a-f]{32}(-br|-gz)?"$')
                    for sent, hit in [(tag, True), ("W/" + tag, True), ('"other", ' + tag, True), ("*", True),
                                      ('"other"', False), (tag.replace('"', ""), False)]:
                        status, h2, body2 = fetch(port, "GET", path, {"Accept-Encoding": accept, "If-None-Match": sent})
                        if hit:
                            self.assertEqual((status, body2), (304, b""), sent)
                            self.assertEqual(h2["etag"], tag)
                            self.assertEqual(h2["cache-control"], h["cache-control"])
                            self.assertSecurityHeaders(h2)
                        else:
                            self.assertEqual((status, body2), (200, body), sent)
                    status, h3, body3 = fetch(port, "HEAD", path, {"Accept-Encoding": accept})
                    self.assertEqual((status, body3), (200, b""))
                    self.assertEqual(int(h3["content-length"]), len(body))
                    for name in ("etag", "content-type", "cache-control", "content-security-policy"):
                        self.assertEqual(h3[name], h[name], name)
        # On one keep-alive connection a HEAD's Content-Length announces a body that never
        # comes, and a 304 has none: the requests after them still read their own replies.
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
        self.addCleanup(conn.close)
        _, h, _ = fetch(port, "GET", script, {"Accept-Encoding": "gzip"})
        for method, path, headers, status, expected in [
            ("HEAD", "/", {}, 200, b""),
            ("GET", "/", {}, 200, self.files["/index.html"]),
            ("HEAD", script, {"Accept-Encoding": "gzip"}, 200, b""),
            ("GET", script, {"Accept-Encoding": "gzip", "If-None-Match": h["etag"]}, 304, b""),
            ("GET", script, {"Accept-Encoding": "gzip"}, 200, self.files[script]),
        ]:
            conn.request(method, path, headers=headers)
            resp = conn.getresponse()
            body = resp.read()
            self.assertEqual(resp.status, status, (method, path))
            self.assertEqual(decode(resp.getheader("Content-Encoding"), body) if body else body, expected)
        conn.request("GET", "/api/health")
        self.assertEqual(conn.getresponse().status, 200)
        # The tag of one encoding does not stand for another's bytes.
        _, hb, _ = fetch(port, "GET", "/", {"Accept-Encoding": "br"})
        status, _, body = fetch(port, "GET", "/", {"Accept-Encoding": "gzip", "If-None-Match": hb["etag"]})
        self.assertEqual(status, 200)
        self.assertEqual(gzip.decompress(body), self.files["/index.html"])

    def test_robots_and_favicon_are_files_of_their_own(self):
        port = self.start()
        for path, kind in (("/robots.txt", "text/plain; charset=utf-8"), ("/favicon.ico", "image/x-icon")):
            with self.subTest(path=path):
                status, h, body = fetch(port, "GET", path)
                self.assertEqual(status, 200)
                self.assertEqual(h["content-type"], kind)
                self.assertEqual(body, self.files[path])
        self.assertIn(b"User-agent:", self.files["/robots.txt"])
        # An icon file: reserved 0, type 1 (icon).
        self.assertEqual(self.files["/favicon.ico"][:4], b"\x00\x00\x01\x00")

    def test_paths_never_leave_the_table(self):
        port = self.start()
        # index.html for any path outside /api, /assets and /.well-known; a missing asset is a
        # JSON 404, so a stale script reference never receives HTML.
        cases = [
            ("/..%2f..%2fetc/passwd", "index"),
            ("/%2e%2e/", "index"),
            ("/%2e%2e/%2e%2e/etc/passwd", "index"),
            ("/../../etc/passwd", "index"),
            ("/..\\..\\etc\\passwd", "index"),
            ("//etc/passwd", "index"),
            ("/%2fetc%2fpasswd", "index"),
            ("/index.html/..", "index"),
            ("/./index.html", "index"),
            ("/" + POLICY_FILE, "index"),
            ("/CMakeLists.txt", "index"),
            ("/service/src/main.cpp", "index"),
            ("/today", "index"),
            ("/settings/account?x=1", "index"),
            ("/apix", "index"),
            ("/assets/../../etc/passwd", 404),
            ("/assets/..%2f..%2fetc%2fpasswd", 404),
            ("/assets/%2e%2e/index.html", 404),
            ("/assets/index-00000000.js", 404),
            ("/.well-known/security.txt", 404),
            ("/.well-known/assetlinks.json", 404),
            ("/.well-known/", 404),
            ("/.well-known", 404),
            ("/api", 404),
            ("/api/", 404),
            ("/api/index.html", 404),
            ("/api/../index.html", 404),
            ("/api/%2e%2e/etc/passwd", 404),
        ]
        for path, expected in cases:
            with self.subTest(path=path):
                status, h, body = fetch(port, "GET", path)
                self.assertNotIn(b"root:", body)
                if expected == "index":
                    self.assertIndex(status, h, body)
                else:
                    self.assertEqual(status, 404)
                    self.assertEqual(h["content-type"], "application/json; charset=utf-8")
                    self.assertIn(b'"NOT_FOUND"', body)
                    if not path.startswith("/api"):
                        self.assertSecurityHeaders(h)
        # Bytes a client library would not send: the parser refuses them, or they miss the table.
        for target in (b"/index.html%00.png", b"/\x00", b"/..%5c..%5cetc%5cpasswd", b"/%ff%fe"):
            with self.subTest(target=target):
                status, body = raw_get(port, target)
                self.assertIn(status, (200, 400))
                self.assertNotIn(b"root:", body)
                if status == 200:
                    self.assertEqual(body, self.files["/index.html"])

    def test_methods_other_than_get_and_head(self):
        port = self.start()
        for method, body in [("POST", None), ("PUT", b"{}"), ("DELETE", None), ("OPTIONS", None), ("POST", b"x" * 5000)]:
            with self.subTest(method=method, body=body is not None):
                conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
                conn.request(method, "/", body=body, headers={"Content-Type": "application/json"})
                resp = conn.getresponse()
                resp.read()
                conn.close()
                self.assertEqual(resp.status, 405)
                self.assertEqual(resp.getheader("Allow"), "GET, HEAD")
        status, _, body = fetch(port, "GET", "/api/health")
        self.assertEqual(status, 200)

    def test_page_requests_spend_their_own_budget(self):
        # Ten seconds of the API's rate as a burst: 10 requests; the page's 20.
        port = self.start("--rate-limit", "1", "--page-rate-limit", "2")
        script = next(p for p in self.files if p.endswith(".js"))
        for i in range(20):
            status, _, _ = fetch(port, "GET", script if i % 2 else "/")
            self.assertEqual(status, 200, i)
        # The API's budget is untouched by the page load...
        for i in range(9):
            self.assertEqual(fetch(port, "GET", "/api/health")[0], 200, i)
        # ...and the page's is bounded too.
        status, h, body = fetch(port, "GET", "/")
        self.assertEqual(status, 429)
        self.assertIn(b'"RATE_LIMITED"', body)
        self.assertEqual(fetch(port, "GET", "/api/health")[0], 200)
        self.assertEqual(fetch(port, "GET", "/api/health")[0], 429)

    def test_connection_caps_hold_page_requests_too(self):
        port = self.start("--max-connections-per-client", "2")
        held = [socket.create_connection(("127.0.0.1", port), timeout=10) for _ in range(2)]
        try:
            for s in held:
                s.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
                self.assertTrue(s.recv(64).startswith(b"HTTP/1.1 200"))
            third = socket.create_connection(("127.0.0.1", port), timeout=10)
            with third:
                try:
                    third.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
                    got = third.recv(64)
                except (ConnectionResetError, BrokenPipeError):
                    got = b""
                self.assertEqual(got, b"")
        finally:
            for s in held:
                s.close()

    def test_no_page_serves_the_api_alone(self):
        for flags, env in [(["--no-page"], {}), ([], {"TAVO_SYNC_NO_PAGE": "1"})]:
            with self.subTest(flags=flags, env=env):
                old = {k: os.environ.get(k) for k in env}
                os.environ.update(env)
                try:
                    port = self.start(*flags)
                finally:
                    for k, v in old.items():
                        if v is None:
                            os.environ.pop(k)
                        else:
                            os.environ[k] = v
                for path in ("/", "/index.html", next(p for p in self.files if p.startswith("/assets/"))):
                    status, h, body = fetch(port, "GET", path)
                    self.assertEqual(status, 404, path)
                    self.assertIn(b'"NOT_FOUND"', body)
                    self.assertEqual(h["cache-control"], "no-store")
                    self.assertNotIn("content-security-policy", h)
                self.assertEqual(fetch(port, "GET", "/api/health")[0], 200)

    def test_the_served_page_calls_its_own_api_without_cors(self):
        # A browser sends Origin on a same-origin POST; the page's own origin is the host it
        # asked, whatever the allowed origins say.
        cases = [
            # (flags, Origin, Host, status); PORT stands for the service's port.
            ([], "http://127.0.0.1:PORT", "127.0.0.1:PORT", 200),
            (["--public-name", "tavo.example.org"], "https://tavo.example.org", "tavo.example.org", 200),
            ([], "http://localhost:PORT", "localhost:PORT", 200),
            # A name the operator did not give is refused before the origin is looked at.
            ([], "https://tavo.example.org", "tavo.example.org", 421),
            ([], "http://evil.test", "127.0.0.1:PORT", 403),
            ([], "http://127.0.0.1:PORT", "evil.test", 421),
            (["--public-name", "tavo.example.org"], "https://evil.test", "tavo.example.org", 403),
            ([], "http://127.0.0.1:PORT.evil.test", "127.0.0.1:PORT", 403),
            ([], "null", "127.0.0.1:PORT", 403),
            ([], "tavo-other://127.0.0.1:PORT", "127.0.0.1:PORT", 403),
            (["--no-page"], "http://127.0.0.1:PORT", "127.0.0.1:PORT", 403),
        ]
        ports = {}
        for flags, origin, host, status in cases:
            with self.subTest(flags=flags, origin=origin, host=host):
                key = tuple(flags)
                if key not in ports:
                    ports[key] = self.start(*flags)
                port = ports[key]
                conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
                conn.putrequest("POST", "/api/auth/send-code", skip_host=True, skip_accept_encoding=True)
                body = b'{"email": "page@example.com"}'
                for k, v in (("Host", host), ("Origin", origin), ("Content-Type", "application/json"),
                             ("Content-Length", str(len(body)))):
                    conn.putheader(k, v.replace("PORT", str(port)))
                conn.endheaders(body)
                resp = conn.getresponse()
                reply = resp.read()
                conn.close()
                self.assertEqual(resp.status, status, reply)

    def test_another_service_in_the_policy(self):
        # The page's meta policy is the header's, so another service is really reachable:
        # a plain http one on another machine too (the build's own list allows only https and
        # this machine, and a browser applies both).
        for other in ("https://tavo.example.org:8443", "http://10.1.2.3:8787"):
            with self.subTest(other=other):
                port = self.start("--page-connect-src", other)
                for accept in ("br", "gzip", "identity"):
                    _, h, body = fetch(port, "GET", "/", {"Accept-Encoding": accept})
                    self.assertSecurityHeaders(h, connect=("'self'", other))
                    body = decode(h.get("content-encoding"), body)
                    self.assertEqual(body, served_index(self.built_index, self.build_policy_text,
                                                        ("'self'", other)))
                    meta = META.search(body).group(1).decode()
                    self.assertEqual(meta + "; frame-ancestors 'none'", h["content-security-policy"])
                    self.assertNotIn(" https: ", meta)
        # Anything but an origin is refused at start: it would write into the policy.
        for bad in ("https://a.example; script-src *", "ftp://a.example", "https://", "https://a.example/x",
                    "https://a b", "'unsafe-inline'"):
            with self.subTest(bad=bad):
                out = subprocess.run([BIN, "--dev-codes", "--page-connect-src", bad], capture_output=True,
                                     text=True, timeout=10)
                self.assertEqual(out.returncode, 2)
                self.assertIn("--page-connect-src", out.stderr)


if __name__ == "__main__":
    unittest.main(verbosity=2)
