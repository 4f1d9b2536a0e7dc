"""Starting the real service for a benchmark and talking to it over HTTP."""
import http.client
import json
import os
import socket
import subprocess
import tempfile
import time


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Service:
    """build/nimbrel on a loopback port with its own catalogue file."""

    def __init__(self, binary, db_path):
        self.port = free_port()
        self.log = tempfile.TemporaryFile()
        self.proc = subprocess.Popen([binary, "--host", "127.0.0.1", "--port", str(self.port), "--db", db_path],
                                     stdout=self.log, stderr=subprocess.STDOUT)
        deadline = time.time() + 60
        while True:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                break
            except OSError:
                if self.proc.poll() is not None or time.time() > deadline:
                    raise RuntimeError("service did not start")
                time.sleep(0.05)

    def connection(self):
        return http.client.HTTPConnection("127.0.0.1", self.port, timeout=600)

    def post_json(self, path, body):
        conn = self.connection()
        conn.request("POST", path, json.dumps(body), {"Content-Type": "application/json"})
        resp = conn.getresponse()
        data = resp.read()
        conn.close()
        if resp.status != 200:
            raise RuntimeError("%s -> %d %s" % (path, resp.status, data))
        return json.loads(data)

    def stream(self, path):
        """Yields (seconds since the request, event) for each event of a progress stream."""
        conn = self.connection()
        start = time.perf_counter()
        conn.request("GET", path)
        resp = conn.getresponse()
        for raw in resp:
            line = raw.decode("utf-8").strip()
            if line.startswith("data: "):
                yield time.perf_counter() - start, json.loads(line[6:])
        conn.close()

    def scan(self, folder):
        """Runs a whole scan; returns (seconds from start request to last event, events)."""
        start = time.perf_counter()
        session = self.post_json("/api/scan/start", {"folder_path": folder})["session_id"]
        events = []
        first_event = None
        for at, event in self.stream("/api/scan/progress/%d" % session):
            first_event = at if first_event is None else first_event
            events.append(event)
            if event.get("status") in ("done", "error"):
                break
        return time.perf_counter() - start, first_event, events

    def peak_rss_mb(self):
        with open("/proc/%d/status" % self.proc.pid) as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1]) / 1024.0
        return float("nan")

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=30)
        self.log.close()


def warm_cache(folder):
    for root, _, names in os.walk(folder):
        for name in names:
            with open(os.path.join(root, name), "rb") as f:
                while f.read(1 << 20):
                    pass
