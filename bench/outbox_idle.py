#!/usr/bin/env python3
"""Idle CPU of the real worker while 10,000 acknowledged results wait for clean-up.

Usage: bench/outbox_idle.py BUILD_DIR [seconds] [--json FILE]

Fills a fresh store with 10,000 acknowledged outbox items, starts the worker
from BUILD_DIR between the development bridge service (which holds empty
polls for 0.5 s and, knowing none of these requests, never confirms their
clean-up, so the items stay) and the simulated ComfyUI, lets it settle for
5 s and prints the CPU time it used over the next `seconds` (30 by default)
as a share of one core; --json also writes the figures to FILE.
"""
import hashlib, json, os, shutil, subprocess, sys, tempfile, time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "scripts"))
import dev_tool

args = [a for a in sys.argv[1:]]
json_out = None
if "--json" in args:
    at = args.index("--json")
    json_out = args[at + 1]
    del args[at:at + 2]
build = args[0]
seconds = float(args[1]) if len(args) > 1 else 30.0
ITEMS = 10_000
processes = []

def start_tool(name, *tool_args):
    proc, url = dev_tool.start_tool(os.path.join(build, name), [*tool_args, "--listen", "127.0.0.1:0"])
    processes.append(proc)
    return url

token = "idle-bench"
home = tempfile.mkdtemp(prefix="vantrel-idle-")
try:
    bridge = start_tool("vantrel-devbridge", "serve", "--token", token, "--poll-wait-ms", "500")
    comfy = start_tool("vantrel-simcomfy")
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
    worker = subprocess.Popen([os.path.join(build, "vantrel"), "--server", bridge, "--token", token, "--comfy", comfy,
                               "--workflow-dir", os.path.join(home, "wf")],
                              env=dict(os.environ, LOCALAPPDATA=home),
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    processes.append(worker)
    time.sleep(5)
    tick = os.sysconf("SC_CLK_TCK")
    def cpu():
        with open("/proc/%d/stat" % worker.pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / tick
    start_cpu, start = cpu(), time.monotonic()
    time.sleep(seconds)
    used, elapsed = cpu() - start_cpu, time.monotonic() - start
    left = len([n for n in os.listdir(outbox) if n.endswith(".json")])
    print("idle worker, %d acknowledged items: %.2f s CPU in %.1f s = %.1f%% of one core (%d items left)"
          % (ITEMS, used, elapsed, 100 * used / elapsed, left))
    if json_out:
        with open(json_out, "w") as f:
            json.dump({"cpu_s": used, "seconds": elapsed, "items_left": left}, f)
finally:
    for p in processes:
        p.kill()
        p.wait()
    shutil.rmtree(home, ignore_errors=True)
