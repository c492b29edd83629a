"""The S3 suite runs against a real gateway: the one that S3_DIR names (made
by scripts/s3-up), or one that the session starts and stops itself."""
import datetime
import hashlib
import hmac
import http.client
import os
import pathlib
import re
import socket
import threading
import subprocess
import tempfile
import time
import urllib.parse
import xml.etree.ElementTree as ET

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]


def read_env(path):
    env = {}
    for line in pathlib.Path(path).read_text().splitlines():
        if line.startswith("export "):
            name, value = line[len("export "):].split("=", 1)
            env[name] = value
    return env


class Gateway:
    def __init__(self, directory):
        self.dir = directory
        self.env = dict(os.environ)
        self.env.update(read_env(os.path.join(directory, "env")))
        self.endpoint = self.env["AWS_ENDPOINT_URL"]
        self._buckets = 0
        self.made = []
        Gateway.last = self

    def curl(self, *args, check=True):
        """curl with the gateway's credentials; returns (status, body)."""
        cmd = ["curl", "-s", "-w", "\n%{http_code}", "--aws-sigv4", "aws:amz:us-east-1:s3",
               "--user", self.env["AWS_ACCESS_KEY_ID"] + ":" + self.env["AWS_SECRET_ACCESS_KEY"],
               "-H", "x-amz-content-sha256: UNSIGNED-PAYLOAD", *args]
        out = subprocess.run(cmd, capture_output=True, check=True).stdout
        body, _, status = out.rpartition(b"\n")
        if check and not status.startswith(b"2"):
            raise AssertionError("%s: %s %s" % (args, status, body[:300]))
        return int(status), body

    def new_bucket(self):
        self._buckets += 1
        name = "t%d-%d" % (os.getpid(), self._buckets)
        self.curl("-X", "PUT", self.endpoint + "/" + name)
        self.made.append(name)
        return name

    last = None

    def request(self, method, path, query=""):
        """One signed request on a kept-alive connection; returns (status, body)."""
        now = datetime.datetime.now(datetime.timezone.utc)
        stamp, day = now.strftime("%Y%m%dT%H%M%SZ"), now.strftime("%Y%m%d")
        host = urllib.parse.urlsplit(self.endpoint).netloc
        empty = hashlib.sha256(b"").hexdigest()
        headers = {"host": host, "x-amz-content-sha256": empty, "x-amz-date": stamp}
        names = ";".join(sorted(headers))
        canonical = "\n".join([method, urllib.parse.quote(path), query] +
                               ["%s:%s" % (k, headers[k]) for k in sorted(headers)] +
                               ["", names, empty])
        scope = "%s/us-east-1/s3/aws4_request" % day
        to_sign = "\n".join(["AWS4-HMAC-SHA256", stamp, scope,
                             hashlib.sha256(canonical.encode()).hexdigest()])
        key = ("AWS4" + self.env["AWS_SECRET_ACCESS_KEY"]).encode()
        for part in (day, "us-east-1", "s3", "aws4_request"):
            key = hmac.new(key, part.encode(), hashlib.sha256).digest()
        signature = hmac.new(key, to_sign.encode(), hashlib.sha256).hexdigest()
        headers["Authorization"] = ("AWS4-HMAC-SHA256 Credential=%s/%s, SignedHeaders=%s, "
                                    "Signature=%s" % (self.env["AWS_ACCESS_KEY_ID"], scope,
                                                      names, signature))
        for attempt in range(2):
            if getattr(self, "_http", None) is None:
                self._http = http.client.HTTPConnection(host, timeout=30)
            try:
                self._http.request(method, path + ("?" + query if query else ""), headers=headers)
                reply = self._http.getresponse()
                return reply.status, reply.read()
            except (OSError, http.client.HTTPException):
                # A kept-alive connection the gateway closed (or a gateway
                # restarted by the test): once more on a new one.
                self._http = None
                if attempt == 1:
                    raise

    def remove_buckets(self, start):
        """Empties and removes the buckets made since the `start`th: each test
        starts on a gateway that holds nothing of the tests before it."""
        ns = "{http://s3.amazonaws.com/doc/2006-03-01/}"
        for bucket in self.made[start:]:
            for _ in range(1000):
                _, body = self.request("GET", "/" + bucket, "list-type=2")
                found = [k.text for k in ET.fromstring(body).iter(ns + "Key")]
                for key in found:
                    self.request("DELETE", "/%s/%s" % (bucket, key))
                _, body = self.request("GET", "/" + bucket, "uploads=")
                uploads = [(u.find(ns + "Key").text, u.find(ns + "UploadId").text)
                           for u in ET.fromstring(body).iter(ns + "Upload")]
                for key, upload in uploads:
                    self.request("DELETE", "/%s/%s" % (bucket, key),
                                 "uploadId=" + urllib.parse.quote(upload, safe=""))
                if not found and not uploads:
                    break
            self.request("DELETE", "/" + bucket)
        del self.made[start:]

    def stop_gateway(self):
        subprocess.run([str(ROOT / "scripts/s3-down"), "--gateway", self.dir], check=True)

    def start_gateway(self):
        subprocess.run([str(ROOT / "scripts/s3-up"), "--gateway", self.dir], check=True)


@pytest.fixture(scope="session")
def gateway():
    given = os.environ.get("S3_DIR")
    if given:
        yield Gateway(given)
        return
    directory = tempfile.mkdtemp(prefix="ulvstore-s3-")
    subprocess.run([str(ROOT / "scripts/s3-up"), directory], check=True)
    try:
        yield Gateway(directory)
    finally:
        subprocess.run([str(ROOT / "scripts/s3-down"), directory], check=False)


@pytest.fixture(autouse=True)
def emptied(request):
    """The buckets a test made are emptied and removed after it; those of a
    module's fixtures after the module."""
    if "gateway" not in request.fixturenames:
        yield
        return
    gw = request.getfixturevalue("gateway")
    start = len(gw.made)
    yield
    gw.remove_buckets(start)


@pytest.fixture(scope="module", autouse=True)
def emptied_module(request):
    yield
    gw = Gateway.last
    if gw is not None:
        gw.remove_buckets(0)


@pytest.fixture(scope="session")
def tool():
    path = os.environ.get("ULVSTORE", str(ROOT / "build/ci/tools/ulvstore"))
    assert os.path.exists(path), "build the tool first (cmake --preset ci ...): " + path
    return path


def writer():
    return os.environ.get("S3_WRITE_STORE", str(ROOT / "build/ci/tests/s3/s3_write_store"))


def make_store(tool, path, t0, count, interval=10, total=None, size=lambda i: 16 * (1 + i % 7),
               checksums=False):
    """A store whose ring holds `total` seconds (all slots by default), written
    with `count` slots stamped t0, t0+interval, ..., payloads that tell their
    slot. A smaller ring wraps, as a recorder's does. Replaces `path`."""
    total = total or count * interval
    if os.path.exists(path):
        os.remove(path)
    feed = bytearray()
    for i in range(count):
        t = t0 + i * interval
        n = size(i)
        feed += b"%d %d\n" % (t, n) + (b"%d:%d;" % (t, i) * (n // 8 + 2))[:n]
    subprocess.run([writer(), str(path), str(total), str(interval)] + (["checksums"] if checksums else []),
                   input=bytes(feed), check=True)
    return str(path)


class LosingProxy:
    """Forwards TCP to the gateway, but for the first request whose request
    line matches each pattern it lets the gateway do the work and then hangs
    up instead of passing the reply on: a reply lost on the way back."""

    def __init__(self, gateway, *patterns):
        upstream = urllib.parse.urlsplit(gateway.endpoint)
        self._upstream = (upstream.hostname, upstream.port)
        self._patterns = [re.compile(p.encode()) for p in patterns]
        self._lock = threading.Lock()
        self.dropped = []
        self._server = socket.create_server(("127.0.0.1", 0))
        self.env = dict(gateway.env)
        self.env["AWS_ENDPOINT_URL"] = "http://127.0.0.1:%d" % self._server.getsockname()[1]
        threading.Thread(target=self._accept, daemon=True).start()

    def close(self):
        self._server.close()

    def _accept(self):
        while True:
            try:
                client, _ = self._server.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(client,), daemon=True).start()

    def _take(self, data):
        with self._lock:
            for p in self._patterns:
                m = p.search(data)
                if m:
                    self._patterns.remove(p)
                    self.dropped.append(m.group(0).decode())
                    return True
        return False

    def _serve(self, client):
        up = socket.create_connection(self._upstream)
        lose = threading.Event()

        def forward():
            try:
                while data := client.recv(65536):
                    # Requests on one connection go one at a time, so the
                    # next reply from the gateway answers this one.
                    if self._take(data):
                        lose.set()
                    up.sendall(data)
            except OSError:
                pass
            finally:
                up.close()

        threading.Thread(target=forward, daemon=True).start()
        try:
            while data := up.recv(65536):
                if lose.is_set():
                    break
                client.sendall(data)
        except OSError:
            pass
        finally:
            client.shutdown(socket.SHUT_RDWR)
            client.close()


class Proxy:
    """Forwards TCP to the gateway on a port of its own, and lets a test
    meddle with each connection: `on_request(data)` may return new bytes for
    what the client sent (or None to hang up at once); `delay` holds back
    each piece of every reply."""

    def __init__(self, gateway, delay=0.0, on_request=None, port=0):
        upstream = urllib.parse.urlsplit(gateway.endpoint)
        self._upstream = (upstream.hostname, upstream.port)
        self.delay = delay
        self.on_request = on_request
        self._server = socket.create_server(("127.0.0.1", port))
        self.port = self._server.getsockname()[1]
        self.env = dict(gateway.env)
        self.env["AWS_ENDPOINT_URL"] = "http://127.0.0.1:%d" % self.port
        threading.Thread(target=self._accept, daemon=True).start()

    def close(self):
        self._server.close()

    def _accept(self):
        while True:
            try:
                client, _ = self._server.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(client,), daemon=True).start()

    def _serve(self, client):
        up = socket.create_connection(self._upstream)

        def forward():
            try:
                while data := client.recv(65536):
                    if self.on_request is not None:
                        data = self.on_request(data)
                        if data is None:
                            client.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                                              b"\x01\x00\x00\x00\x00\x00\x00\x00")
                            client.close()
                            up.close()
                            return
                    up.sendall(data)
            except OSError:
                pass
            finally:
                up.close()

        threading.Thread(target=forward, daemon=True).start()
        try:
            while data := up.recv(65536):
                if self.delay:
                    time.sleep(self.delay)
                client.sendall(data)
        except OSError:
            pass
        finally:
            try:
                client.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            client.close()
