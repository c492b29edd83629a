"""The S3 suite runs against a real gateway: the one that S3_DIR names (made
by scripts/s3-up), or one that the session starts and stops itself."""
import os
import pathlib
import re
import socket
import threading
import subprocess
import tempfile
import time
import urllib.parse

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
        return name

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
