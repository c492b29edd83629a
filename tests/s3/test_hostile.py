"""A hostile S3 server: each of its ways of misbehaving ends the command with
one clear error within the bounds the command was given (set low here)."""
import http.server
import os
import subprocess
import threading
import time

import pytest

from test_archive import T0, iso

BOUNDS = ["--connect-timeout", "1", "--stall-timeout", "1", "--request-timeout", "2",
          "--tries", "3", "--deadline", "2.5"]
KEY = "p/%s_%s.ulv" % (iso(T0), iso(T0 + 60))


def listing(keys, truncated=False, token=None):
    body = '<?xml version="1.0"?><ListBucketResult><IsTruncated>%s</IsTruncated>' % (
        "true" if truncated else "false")
    if token:
        body += "<NextContinuationToken>%s</NextContinuationToken>" % token
    for k in keys:
        body += "<Contents><Key>%s</Key><Size>100000</Size><ETag>\"e\"</ETag></Contents>" % k
    return (body + "</ListBucketResult>").encode()


class Hostile(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    mode = None
    seen = []
    pages = [0]

    def log_message(self, *args):
        pass

    def send(self, status, body=b"", headers=()):
        self.send_response(status)
        for h in headers:
            self.send_header(*h)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def endless(self, status, start=b""):
        self.send_response(status)
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        piece = b"x" * 65536
        try:
            if start:
                self.wfile.write(b"%x\r\n%s\r\n" % (len(start), start))
            while True:
                self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
        except OSError:
            pass

    def do_HEAD(self):
        Hostile.seen.append("HEAD " + self.path)
        self.send_response(200)
        self.send_header("Content-Length", "100000")
        self.send_header("ETag", '"e"')
        self.send_header("x-amz-meta-first-stamp", str(T0))
        self.send_header("x-amz-meta-last-stamp", str(T0 + 59))
        self.end_headers()

    def do_GET(self):
        Hostile.seen.append("GET " + self.path)
        mode = Hostile.mode
        listing_request = "list-type=2" in self.path
        if mode == "silence":
            time.sleep(30)
        elif mode == "trickle":
            self.send_response(200)
            self.send_header("Content-Length", "100000")
            self.end_headers()
            try:
                for _ in range(100):
                    self.wfile.write(b"<")
                    self.wfile.flush()
                    time.sleep(0.3)
            except OSError:
                pass
        elif mode == "endless listing":
            self.endless(200, b"<?xml version='1.0'?><ListBucketResult><Contents><Key>")
        elif mode == "endless range" and listing_request:
            self.send(200, listing([KEY]))
        elif mode == "endless range":
            self.endless(206)
        elif mode == "looping token":
            self.send(200, listing([], truncated=True, token="same"))
        elif mode == "keys going back":
            Hostile.pages[0] += 1
            self.send(200, listing([KEY], truncated=True, token="t%d" % Hostile.pages[0]))
        elif mode == "invalid XML":
            self.send(200, b"<ListBucketResult><Contents>")
        elif mode == "redirect":
            self.send(301, b"", [("Location", "http://elsewhere.example/")])
        elif mode == "server error":
            self.send(503, b"<Error><Code>SlowDown</Code></Error>")
        elif mode == "bad keys":
            self.send(200, listing(["p", "p/../%s_%s.ulv" % (iso(T0), iso(T0 + 60)),
                                    "q/%s_%s.ulv" % (iso(T0), iso(T0 + 60))]))


@pytest.fixture(scope="module")
def hostile():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Hostile)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    env = dict(os.environ, AWS_ENDPOINT_URL="http://127.0.0.1:%d" % server.server_port,
               AWS_ACCESS_KEY_ID="k", AWS_SECRET_ACCESS_KEY="s", AWS_DEFAULT_REGION="us-east-1")
    yield env
    server.shutdown()


# mode, command, exit status, what the one line says, seconds at most
CASES = [
    ("silence", "info", 1, b"the command's deadline of 2.5 s passed", 4),
    ("trickle", "info", 1, b"Timeout was reached", 4),
    ("endless listing", "info", 1, b"reply is longer than 16777216 bytes", 6),
    ("endless range", "cat", 1, b"reply is longer than", 3),
    ("looping token", "info", 1, b"the listing repeats itself", 2),
    ("keys going back", "info", 1, b"the listing went back", 2),
    ("invalid XML", "info", 1, b"not XML", 2),
    ("redirect", "info", 1, b"HTTP 301 (redirected to http://elsewhere.example/)", 2),
    ("server error", "info", 1, b"HTTP 503 SlowDown", 4),
    ("bad keys", "info", 0, b"", 2),
]


@pytest.mark.parametrize("mode,command,status,says,bound", CASES, ids=[c[0] for c in CASES])
def test_a_hostile_server_gives_one_clear_error_within_its_bound(
        hostile, tool, mode, command, status, says, bound):
    Hostile.mode = mode
    Hostile.seen = []
    args = {"info": ["info", "s3://bkt/p"],
            "cat": ["cat", "s3://bkt/p", "--from", str(T0 + 10), "--to", str(T0 + 20)]}[command]
    started = time.monotonic()
    p = subprocess.run([tool, *BOUNDS, *args], env=hostile, capture_output=True, timeout=60)
    took = time.monotonic() - started
    print("%-16s %5.2f s  %s" % (mode, took, p.stderr.decode().strip()))
    assert p.returncode == status, p.stderr
    assert took < bound, (took, p.stderr)
    if status != 0:
        assert says in p.stderr and p.stderr.count(b"\n") == 1, p.stderr
        assert b"127.0.0.1:" in p.stderr  # the endpoint named
    if mode == "bad keys":
        assert b"segments: 0" in p.stdout, p.stdout
        assert [s for s in Hostile.seen if not s.startswith("GET /bkt?")] == [], Hostile.seen


def test_tls_errors_carry_their_detail_and_the_ca_bundle_is_used(hostile, tool):
    Hostile.mode = "bad keys"
    env = dict(hostile, AWS_ENDPOINT_URL=hostile["AWS_ENDPOINT_URL"].replace("http:", "https:"))
    p = subprocess.run([tool, *BOUNDS, "info", "s3://bkt/p"], env=env, capture_output=True,
                       timeout=60)
    assert p.returncode == 1 and p.stderr.count(b"\n") == 1, p.stderr
    assert b"SSL connect error: " in p.stderr and b"https://127.0.0.1:" in p.stderr, p.stderr
    p = subprocess.run([tool, *BOUNDS, "--ca-bundle", "/nonexistent/ca.pem", "info", "s3://bkt/p"],
                       env=env, capture_output=True, timeout=60)
    assert p.returncode == 1 and b"/nonexistent/ca.pem" in p.stderr, p.stderr
