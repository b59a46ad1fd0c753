#!/usr/bin/python3
"""The deployment the README describes, run for real on loopback: nginx (packaging/nginx-tavo.conf)
ends TLS with a self-signed certificate in front of two tavo-sync instances on one PostgreSQL
database; the page through it in chromium (deploy_browser.mjs). Needs TAVO_TEST_PG_URL, like the
PostgreSQL parts of http_test.py."""
import base64
import hashlib
import http.client
import json
import os
import re
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import threading
import time
import unittest
import urllib.request
import uuid

sys.path.insert(0, os.path.dirname(__file__))
from http_test import PG_URL, ROOT, Server, ports, fresh_pg_database, op, scratch_dir, todo  # noqa: E402

NGINX = shutil.which("nginx") or "/usr/sbin/nginx"
NODE = shutil.which("node")
CHROMIUM = os.environ.get("CHROMIUM_PATH", "/usr/bin/chromium")
BROWSER_SCRIPT = os.path.join(os.path.dirname(__file__), "deploy_browser.mjs")
SITE = os.path.join(ROOT, "packaging", "nginx-tavo.conf")
CODES_PER_CLIENT = 8


def site_config(ports, listen_port, cert, key):
    """The shipped site configuration with this run's addresses, ports and certificate."""
    with open(SITE, encoding="utf-8") as f:
        text = f.read()
    text = text.replace("server 127.0.0.1:8787;", f"server 127.0.0.1:{ports[0]};")
    text = text.replace("server 127.0.0.1:8788;", f"server 127.0.0.1:{ports[1]};")
    text = text.replace("listen 443 ssl;", f"listen 127.0.0.1:{listen_port} ssl;")
    text = text.replace("server_name tavo.example.org;", "server_name localhost;")
    text = re.sub(r"ssl_certificate\s+\S+;", f"ssl_certificate {cert};", text)
    text = re.sub(r"ssl_certificate_key\s+\S+;", f"ssl_certificate_key {key};", text)
    return text


class Nginx:
    def __init__(self, folder, site):
        self.folder = folder
        with open(os.path.join(folder, "site.conf"), "w", encoding="utf-8") as f:
            f.write(site)
        temp = {name: os.path.join(folder, name) for name in ("body", "proxy", "fastcgi", "uwsgi", "scgi")}
        with open(os.path.join(folder, "nginx.conf"), "w", encoding="utf-8") as f:
            f.write(("user root;\n" if os.geteuid() == 0 else "") + f"""
daemon off;
worker_processes 1;
pid {folder}/nginx.pid;
error_log {folder}/error.log;
events {{ worker_connections 512; }}
http {{
    access_log {folder}/access.log;
    client_body_temp_path {temp['body']};
    proxy_temp_path {temp['proxy']};
    fastcgi_temp_path {temp['fastcgi']};
    uwsgi_temp_path {temp['uwsgi']};
    scgi_temp_path {temp['scgi']};
    include {folder}/site.conf;
}}
""")
        self.proc = subprocess.Popen([NGINX, "-p", folder, "-e", f"{folder}/error.log",
                                      "-c", f"{folder}/nginx.conf"],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=30)

    def errors(self):
        with open(os.path.join(self.folder, "error.log"), encoding="utf-8", errors="replace") as f:
            return f.read()


class Tls:
    """A client of the proxy over https, from a chosen loopback address."""

    def __init__(self, port, context, source="127.0.0.1"):
        self.port, self.context, self.source = port, context, source
        self.conn = None

    def _connect(self):
        self.conn = http.client.HTTPSConnection("localhost", self.port, context=self.context,
                                                timeout=30, source_address=(self.source, 0))

    def request(self, method, path, body=None, token=None, headers=None):
        h = dict(headers or {})
        data = None
        if body is not None:
            data = json.dumps(body, ensure_ascii=False).encode()
            h["content-type"] = "application/json"
        if token:
            h["authorization"] = "Bearer " + token
        for attempt in range(2):
            if self.conn is None:
                self._connect()
            try:
                self.conn.request(method, "/api" + path, body=data, headers=h)
                resp = self.conn.getresponse()
                text = resp.read()
                break
            except (http.client.RemoteDisconnected, ConnectionResetError, BrokenPipeError):
                self.conn.close()
                self.conn = None
                if attempt:
                    raise
        if resp.getheader("connection", "").lower() == "close":
            self.conn.close()
            self.conn = None
        ctype = resp.getheader("content-type", "")
        return resp.status, json.loads(text) if text and "json" in ctype else text

    def ok(self, method, path, body=None, token=None):
        status, parsed = self.request(method, path, body, token)
        if status != 200:
            raise AssertionError(f"{method} {path}: {status} {parsed}")
        return parsed

    def sign_in(self, address):
        code = self.ok("POST", "/auth/send-code", {"email": address})["devCode"]
        return self.ok("POST", "/auth/verify", {"email": address, "code": code})["token"]

    def pull_all(self, token, cursor=0):
        changes = []
        while True:
            page = self.ok("GET", f"/sync/pull?cursor={cursor}", token=token)
            changes += page["changes"]
            cursor = page["cursor"]
            if not page["hasMore"]:
                return changes, cursor


class TlsStream:
    """GET /api/sync/events through the proxy, read event by event."""

    def __init__(self, port, context, token, cursor=0):
        self.conn = http.client.HTTPSConnection("localhost", port, context=context, timeout=40)
        self.conn.request("GET", f"/api/sync/events?cursor={cursor}",
                          headers={"authorization": "Bearer " + token})
        self.resp = self.conn.getresponse()
        self.status = self.resp.status

    def next_change(self):
        """The next named event as (name, data), skipping heartbeats; None when the stream ends."""
        name, data = None, []
        while True:
            try:
                line = self.resp.readline()
            except (http.client.IncompleteRead, ConnectionResetError, ssl.SSLError):
                return None
            if not line:
                return None
            line = line.decode().rstrip("\r\n")
            if line == "":
                if name:
                    return name, json.loads("\n".join(data)) if data else None
                continue
            field, _, value = line.partition(":")
            if field == "event":
                name = value.strip()
            elif field == "data":
                data.append(value.strip())

    def ends_within(self, seconds):
        """True when the stream ends within `seconds` (events before the end are skipped)."""
        self.conn.sock.settimeout(seconds)
        try:
            while self.next_change() is not None:
                pass
            return True
        except (TimeoutError, socket.timeout):
            return False

    def close(self):
        self.conn.close()


def streams_open(port):
    """The change streams an instance holds, from its metrics listener."""
    with urllib.request.urlopen(f"http://127.0.0.1:{port}/metrics", timeout=10) as r:
        m = re.search(r"^tavo_sync_streams_open (\S+)$", r.read().decode(), re.M)
    if not m:
        raise AssertionError("no tavo_sync_streams_open in the metrics")
    return int(float(m.group(1)))


class ReadmeConfiguration(unittest.TestCase):
    def test_the_readme_shows_the_configuration_tested_here(self):
        with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as f:
            shown = re.findall(r"```nginx\n(.*?)```", f.read(), re.S)
        with open(SITE, encoding="utf-8") as f:
            tested = "\n".join(l for l in f.read().split("\n") if not l.startswith("#")).strip()
        self.assertEqual([block.strip() for block in shown], [tested])


@unittest.skipUnless(PG_URL, "TAVO_TEST_PG_URL is not set")
@unittest.skipUnless(os.path.exists(NGINX), "nginx is not installed")
class Deployment(unittest.TestCase):
    def setUp(self):
        self.folder = scratch_dir(self)
        cert, key = os.path.join(self.folder, "cert.pem"), os.path.join(self.folder, "key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                        "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost",
                        "-keyout", key, "-out", cert], check=True, capture_output=True)
        self.context = ssl.create_default_context(cafile=cert)
        self.cert = cert
        db = fresh_pg_database()
        flags = self.instance_flags()
        self.instances = [Server(db, *flags) for _ in range(2)]
        for s in self.instances:
            self.addCleanup(lambda s=s: s.proc.poll() is None and s.stop())
        # nginx's port is chosen once the instances hold theirs. Another process may still take it
        # before nginx binds it: nginx then ends, and starts again on another port. Only this
        # nginx's TLS, with this test's certificate, counts as started: a port that merely accepts
        # (the other process) once passed for it, and the test then spoke TLS to plain HTTP.
        for attempt in range(3):
            self.port = ports.free_port()
            self.nginx = Nginx(self.folder,
                               site_config([s.port for s in self.instances], self.port, cert, key))
            if self.nginx_answers():
                break
            self.nginx.stop()
            errors = self.nginx.proc.stderr.read().decode() + self.nginx.errors()
            if attempt == 2 or "Address already in use" not in errors:
                raise RuntimeError("nginx did not start: " + errors)
        self.addCleanup(self.nginx.stop)

    def nginx_answers(self, timeout=20):
        """Whether this test's nginx answers TLS on self.port (False once it has ended)."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline and self.nginx.proc.poll() is None:
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=1) as raw:
                    with self.context.wrap_socket(raw, server_hostname="localhost"):
                        return self.nginx.proc.poll() is None
            except OSError:  # ssl.SSLError too: not (yet) this nginx
                time.sleep(0.05)
        return False

    def instance_flags(self):
        return ["--trusted-proxy", "127.0.0.1/32", "--codes-per-client", str(CODES_PER_CLIENT),
                "--metrics-listen", "127.0.0.1:0"]

    def metrics_port(self, instance):
        return int(re.search(r"metrics on 127\.0\.0\.1:(\d+)", instance.log[0]).group(1))

    def client(self, source="127.0.0.1"):
        return Tls(self.port, self.context, source)

    def test_sign_in_sync_and_change_events_through_tls(self):
        phone, laptop = self.client(), self.client()
        address = f"user-{uuid.uuid4().hex[:8]}@example.com"
        t1, t2 = phone.sign_in(address), laptop.sign_in(address)
        stream = TlsStream(self.port, self.context, t1)
        self.addCleanup(stream.close)
        self.assertEqual(stream.status, 200)
        self.assertEqual(stream.next_change()[0], "ready")
        result = laptop.ok("POST", "/sync/push", {"operations": [op(todo("t-1"), action="create")]}, t2)
        self.assertEqual(result["results"][0]["status"], "applied")
        # nginx passes the event on at once (no buffering), from whichever instance holds it.
        name, data = stream.next_change()
        self.assertEqual(name, "change")
        changes, cursor = phone.pull_all(t1)
        self.assertEqual([c["payload"]["id"] for c in changes], ["t-1"])
        self.assertEqual(data["cursor"], cursor)

    def test_the_page_comes_through_the_proxy_with_its_headers(self):
        conn = http.client.HTTPSConnection("localhost", self.port, context=self.context, timeout=30)
        self.addCleanup(conn.close)
        conn.request("GET", "/", headers={"accept-encoding": "br, gzip"})
        resp = conn.getresponse()
        body = resp.read()
        self.assertEqual(resp.status, 200)
        self.assertEqual(resp.getheader("content-encoding"), "br")
        self.assertTrue(resp.getheader("content-type").startswith("text/html"))
        self.assertIn("connect-src 'self'", resp.getheader("content-security-policy"))
        self.assertEqual(resp.getheader("x-content-type-options"), "nosniff")
        self.assertGreater(len(body), 100)
        # A client route is the page too; the API beside it answers as ever.
        conn.request("GET", "/today", headers={"accept-encoding": "identity"})
        resp = conn.getresponse()
        self.assertIn(b"<!doctype html>", resp.read().lower())
        self.assertEqual(self.client().ok("GET", "/health")["ok"], True)
        # The page's own requests carry its origin, which the service knows for its own.
        status, body = self.client().request("POST", "/auth/send-code", {"email": "page@example.com"},
                                             headers={"origin": f"https://localhost:{self.port}"})
        self.assertEqual(status, 200, body)

    def test_an_instance_stopped_while_pushing_loses_nothing_acknowledged(self):
        setup = self.client()
        address = f"user-{uuid.uuid4().hex[:8]}@example.com"
        token = setup.sign_in(address)
        # Round robin puts one stream on each instance.
        streams = [TlsStream(self.port, self.context, token) for _ in range(2)]
        for s in streams:
            self.addCleanup(s.close)
            self.assertEqual(s.next_change()[0], "ready")

        acknowledged, stop = set(), threading.Event()

        def pusher(source):
            # Each from an address of its own: at full speed four pushers spend one address's
            # request budget within the test, and the pull below must still be answered.
            c = self.client(source)
            while not stop.is_set():
                o = op(todo(str(uuid.uuid4())), action="create")
                # A push whose reply was lost is sent again with the same operation id.
                for _ in range(20):
                    try:
                        status, body = c.request("POST", "/sync/push", {"operations": [o]}, token)
                    except (OSError, http.client.HTTPException):
                        c.conn = None
                        continue
                    if status == 200:
                        self.assertIn(body["results"][0]["status"], ("applied", "duplicate"))
                        acknowledged.add(o["entityId"])
                        break
                    time.sleep(0.05)

        threads = [threading.Thread(target=pusher, args=(f"127.0.0.{20 + i}",)) for i in range(4)]
        for t in threads:
            t.start()
        time.sleep(1.5)
        stopped = self.instances[0]
        self.assertEqual(stopped.stop(), 0, "SIGTERM must drain and end with status 0")
        time.sleep(1.5)
        stop.set()
        for t in threads:
            t.join(timeout=60)
        self.assertGreater(len(acknowledged), 20)
        # Read back from another address: the pushers may have spent 127.0.0.1's request budget.
        checker = self.client("127.0.0.4")
        stored = {c["payload"]["id"] for c in checker.pull_all(token)[0]}
        self.assertEqual(acknowledged - stored, set(), "acknowledged pushes missing after the stop")

        # The stream the stopped instance held has ended; a new one reaches the other instance
        # through the proxy and hears the next change.
        ended = [s for s in streams if s.ends_within(5)]
        self.assertEqual(len(ended), 1)
        again = TlsStream(self.port, self.context, token)
        self.addCleanup(again.close)
        self.assertEqual(again.status, 200)
        self.assertEqual(again.next_change()[0], "ready")
        checker.ok("POST", "/sync/push", {"operations": [op(todo("after-stop"), action="create")]}, token)
        self.assertEqual(again.next_change()[0], "change")

    @unittest.skipUnless(NODE and os.path.exists(CHROMIUM), "node or chromium is missing")
    def test_the_page_in_chromium_signs_in_syncs_and_hears_changes_across_a_stop(self):
        # Chromium trusts this run's certificate by its key alone (no cert errors ignored).
        der = subprocess.run(["openssl", "x509", "-in", self.cert, "-noout", "-pubkey"],
                             check=True, capture_output=True).stdout
        der = subprocess.run(["openssl", "pkey", "-pubin", "-outform", "der"], input=der,
                             check=True, capture_output=True).stdout
        spki = base64.b64encode(hashlib.sha256(der).digest()).decode()
        address = f"page-{uuid.uuid4().hex[:8]}@example.com"
        script = subprocess.Popen([NODE, BROWSER_SCRIPT, f"https://localhost:{self.port}/", spki, address],
                                  cwd=ROOT, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, text=True)
        errors = []
        reader = threading.Thread(target=lambda: errors.extend(script.stderr), daemon=True)
        reader.start()
        self.addCleanup(lambda: script.poll() is None and script.kill())

        def expect(word):
            line = script.stdout.readline().strip()
            if line != word:
                script.stdin.close()
                script.wait(timeout=30)
                reader.join(timeout=5)
                self.fail(f"the browser script said {line!r}, not {word!r}:\n" + "".join(errors))

        def answer(word):
            script.stdin.write(word + "\n")
            script.stdin.flush()

        # Both devices signed in through the proxy; a change of each reached the other live.
        expect("stop")
        held = [streams_open(self.metrics_port(s)) for s in self.instances]
        self.assertEqual(sum(held), 2, held)
        stopped, survivor = sorted(self.instances, key=lambda s: -held[self.instances.index(s)])
        stopped.proc.send_signal(signal.SIGTERM)
        answer("stopping")
        expect("added")
        self.assertEqual(stopped.proc.wait(timeout=30), 0, "SIGTERM must drain and end with status 0")
        # The streams the stopped instance held come back through the proxy to the other one.
        deadline = time.monotonic() + 30
        while streams_open(self.metrics_port(survivor)) < 2:
            self.assertLess(time.monotonic(), deadline, "the page's stream did not move")
            time.sleep(0.2)
        answer("moved")
        result = script.stdout.readline()
        self.assertEqual(script.wait(timeout=120), 0, "".join(errors))
        shown = json.loads(result)["titles"]
        expected = {"经代理添加", "经代理回复", "停止时添加", "停止之后添加", "另一台停止之后添加"}
        self.assertEqual(sorted(shown), sorted(expected))
        # Everything the devices were told was stored is on the service, each task once.
        api = self.client()
        changes, _ = api.pull_all(api.sign_in(address))
        stored = [c["payload"]["title"] for c in changes if c["entity"] == "todo"
                  and not c["payload"].get("deletedAt")]
        self.assertEqual(sorted(stored), sorted(expected))

    def test_per_client_limits_follow_each_real_client(self):
        # Two real clients behind the proxy; one spends its address's budget of sign-in codes.
        flooder, other = self.client("127.0.0.2"), self.client("127.0.0.3")
        statuses = [flooder.request("POST", "/auth/send-code",
                                    {"email": f"f{i}-{uuid.uuid4().hex[:6]}@example.com"})[0]
                    for i in range(CODES_PER_CLIENT + 5)]
        self.assertEqual(statuses.count(200), CODES_PER_CLIENT)
        self.assertEqual(statuses[-1], 429)
        status, body = other.request("POST", "/auth/send-code", {"email": "other@example.com"})
        self.assertEqual(status, 200, body)
        # A client cannot pose as another by sending the header itself: nginx appends the
        # address it sees, and the service takes the rightmost one that is not the proxy.
        status, _ = flooder.request("POST", "/auth/send-code", {"email": "spoof@example.com"},
                                    headers={"x-forwarded-for": "127.0.0.3"})
        self.assertEqual(status, 429)

if __name__ == "__main__":
    unittest.main(verbosity=2)
