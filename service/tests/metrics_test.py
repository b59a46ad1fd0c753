#!/usr/bin/python3
"""GET /metrics on its own listen address: scraped over real HTTP and parsed as the Prometheus
text format. Same environment as http_test.py."""
import os
import re
import sys
import unittest
import urllib.error
import urllib.request

sys.path.insert(0, os.path.dirname(__file__))
from events_test import Stream  # noqa: E402
from http_test import Server, op, scratch_dir, todo  # noqa: E402

SAMPLE = re.compile(r'^([a-zA-Z_:][a-zA-Z0-9_:]*)(?:\{((?:[a-zA-Z_][a-zA-Z0-9_]*="[^"\\]*",?)*)\})? '
                    r'(-?[0-9.eE+-]+|\+Inf|NaN)$')


def parse(text):
    """{(name, frozenset(labels)): value}; fails on any line outside the text format."""
    samples, typed = {}, {}
    for line in text.splitlines():
        if line.startswith("# HELP "):
            continue
        if line.startswith("# TYPE "):
            _, _, name, kind = line.split(" ")
            typed[name] = kind
            continue
        m = SAMPLE.match(line)
        if not m:
            raise AssertionError("not in the text format: " + line)
        labels = frozenset(re.findall(r'([a-zA-Z_][a-zA-Z0-9_]*)="([^"]*)"', m.group(2) or ""))
        samples[(m.group(1), labels)] = float(m.group(3))
    return samples, typed


def value(samples, name, **labels):
    return samples.get((name, frozenset(labels.items())))


class Metrics(unittest.TestCase):
    def start(self, *extra):
        server = Server("sqlite:" + os.path.join(scratch_dir(self), "sync.db"), *extra)
        self.addCleanup(lambda: server.proc.poll() is None and server.stop())
        return server

    def scrape(self, port, path="/metrics"):
        with urllib.request.urlopen(f"http://127.0.0.1:{port}{path}", timeout=10) as r:
            self.assertTrue(r.headers["content-type"].startswith("text/plain; version=0.0.4"))
            return parse(r.read().decode())

    def test_scraped_figures_follow_what_happened(self):
        server = self.start("--metrics-listen", "127.0.0.1:0")
        port = int(re.search(r"metrics on 127\.0\.0\.1:(\d+)", server.log[0]).group(1))
        c = server.client()
        token, _ = c.sign_in()
        c.ok("POST", "/sync/push", {"operations": [op(todo("t1"), action="create")]}, token)
        stale = c.ok("POST", "/sync/push", {"operations": [op(todo("t1"))]}, token)
        self.assertEqual(stale["results"][0]["status"], "conflict")
        c.request("GET", "/nowhere/secret-text?cursor=1")
        stream = Stream(server.port, token)
        self.addCleanup(stream.close)
        self.assertEqual(stream.next()[0], "ready")

        samples, typed = self.scrape(port)
        self.assertEqual(value(samples, "tavo_sync_requests_total", route="/api/sync/push", status="200"), 2)
        # Paths no route knows share one label: a client cannot grow the set of series.
        self.assertEqual(value(samples, "tavo_sync_requests_total", route="other", status="404"), 1)
        self.assertFalse([k for k in samples if any("secret" in v for _, v in k[1])])
        self.assertEqual(value(samples, "tavo_sync_errors_total", code="NOT_FOUND"), 1)
        self.assertEqual(value(samples, "tavo_sync_push_operations_total", result="applied"), 1)
        self.assertEqual(value(samples, "tavo_sync_push_operations_total", result="conflict"), 1)
        self.assertEqual(value(samples, "tavo_sync_streams_open"), 1)
        self.assertGreaterEqual(value(samples, "tavo_sync_connections_open"), 1)
        self.assertEqual(value(samples, "tavo_sync_sessions"), 1)
        self.assertEqual(value(samples, "tavo_sync_accounts"), 1)
        self.assertEqual(value(samples, "tavo_sync_memory_budget_bytes"), 512 * 1024 * 1024)
        self.assertGreaterEqual(value(samples, "tavo_sync_memory_budget_in_use_bytes"), 0)
        self.assertEqual(typed["tavo_sync_request_duration_seconds"], "histogram")
        # Histograms: cumulative buckets, +Inf equal to the count.
        for name, labels in (("tavo_sync_request_duration_seconds", {"route": "/api/sync/push"}),
                             ("tavo_sync_db_commit_seconds", {})):
            buckets = sorted(((float(dict(k[1])["le"]), v) for k, v in samples.items()
                              if k[0] == name + "_bucket" and dict(k[1]).items() >= labels.items()),
                             key=lambda b: b[0])
            counts = [v for _, v in buckets]
            self.assertEqual(counts, sorted(counts), name)
            self.assertEqual(buckets[-1], (float("inf"), value(samples, name + "_count", **labels)))
            self.assertGreater(buckets[-1][1], 0)

        stream.close()
        with self.assertRaises(urllib.error.HTTPError) as refused:
            urllib.request.urlopen(f"http://127.0.0.1:{port}/", timeout=10)
        self.assertEqual(refused.exception.code, 404)

    def test_off_unless_asked_for(self):
        server = self.start()
        self.assertNotIn("metrics", server.log[0])
        status, body, _ = server.client().request("GET", "/metrics")
        self.assertEqual(status, 404)


if __name__ == "__main__":
    unittest.main(verbosity=2)
