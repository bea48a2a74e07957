#!/usr/bin/env python3
"""Idle CPU of the real worker while 10,000 acknowledged results wait for clean-up.

Usage: bench/outbox_idle.py path/to/vantrel [seconds]

Fills a fresh store with 10,000 acknowledged outbox items, starts the worker
against a stand-in bridge service (which holds empty polls for 0.5 s and
never confirms a clean-up, so the items stay) and a stand-in ComfyUI, lets
it settle for 5 s and prints the CPU time it used over the next `seconds`
(30 by default) as a share of one core.
"""
import hashlib, json, os, shutil, socket, subprocess, sys, tempfile, threading, time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

binary = sys.argv[1]
seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 30.0
ITEMS = 10_000

class Quiet(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *args): pass
    def send_json(self, value, status=200):
        data = json.dumps(value).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)
    def read_body(self):
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n) if n else b""

polls = {"count": 0}

class Bridge(Quiet):
    def do_GET(self):
        if self.path.startswith("/api/bridge/comfy/poll"):
            polls["count"] += 1
            time.sleep(0.5)
            data = {"request": None}
            if "cleanupRequestId=" in self.path: data["cleanupAcknowledged"] = False
            return self.send_json({"code": 0, "data": data})
        self.send_json({"code": 404}, 404)
    def do_POST(self):
        self.read_body()
        self.send_json({"code": 0, "data": {"acknowledged": True, "accepted": True}})

class Comfy(Quiet):
    def do_GET(self): self.send_json({})
    def do_POST(self):
        self.read_body()
        self.send_json({})

def serve(handler):
    server = ThreadingHTTPServer(("127.0.0.1", 0), handler)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return "http://127.0.0.1:%d" % server.server_address[1]

bridge, comfy = serve(Bridge), serve(Comfy)
token = "idle-bench"
home = tempfile.mkdtemp(prefix="vantrel-idle-")
try:
    key = hashlib.sha256(("%s\n%s\n%s" % (bridge, token, comfy)).encode()).hexdigest()
    outbox = os.path.join(home, "Quillmere", "vantrel-state", key, "outbox")
    os.makedirs(outbox, mode=0o700)
    for i in range(ITEMS):
        rid = "request-%d" % i
        body = {"leaseToken": "token-%d" % i, "requestId": rid,
                "result": {"images": [{"url": "http://127.0.0.1:8189/outputs/" + rid}]}, "status": "succeeded"}
        item = {"version": 1, "requestId": rid, "body": body, "acknowledged": True, "createdAt": "2026-12-15T12:00:00Z"}
        with open(os.path.join(outbox, hashlib.sha256(rid.encode()).hexdigest() + ".json"), "w") as f:
            f.write(json.dumps(item, separators=(",", ":")))
    os.makedirs(os.path.join(home, "wf"))
    worker = subprocess.Popen([binary, "--server", bridge, "--token", token, "--comfy", comfy,
                               "--workflow-dir", os.path.join(home, "wf")],
                              env=dict(os.environ, LOCALAPPDATA=home),
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        time.sleep(5)
        tick = os.sysconf("SC_CLK_TCK")
        def cpu():
            with open("/proc/%d/stat" % worker.pid) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            return (int(fields[11]) + int(fields[12])) / tick
        polls["count"] = 0
        start_cpu, start = cpu(), time.monotonic()
        time.sleep(seconds)
        used, elapsed = cpu() - start_cpu, time.monotonic() - start
        left = len([n for n in os.listdir(outbox) if n.endswith(".json")])
        print("idle worker, %d acknowledged items: %.2f s CPU in %.1f s = %.1f%% of one core (%d polls, %d items left)"
              % (ITEMS, used, elapsed, 100 * used / elapsed, polls["count"], left))
    finally:
        worker.kill()
        worker.wait()
finally:
    shutil.rmtree(home, ignore_errors=True)
