"""Peak resident memory of the worker given one canvas of a few MB, for
canvases shaped to cost the most tree or work per byte, each sent inline
as an inspection and as an execute request. One fresh worker per request,
beside the development bridge and the simulated ComfyUI; the figure is the
worker's VmHWM once the request's result is in, against 64 MiB.

Usage: python3 bench/canvas_memory.py BUILD_DIR
"""
import json, os, re, shutil, subprocess, sys, tempfile, time
import urllib.request

build = sys.argv[1]
repo = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(repo, "scripts"))
import dev_tool

TARGET_MIB = 64
TOKEN = "bench-token"
MB = 1_000_000


def node(id_, type_):
    return {"id": id_, "type": type_}


def subgraph_instances(instances, definition):
    return {"nodes": [node(i, definition["id"]) for i in range(1, instances + 1)], "links": [],
            "definitions": {"subgraphs": [definition]}}


def muted_member_slots():
    # A legacy group whose one member, muted, has 100,000 input slots.
    inputs = [{"name": "i%d" % i, "type": "LATENT", "link": None} for i in range(100_000)]
    members = [{"index": 0, "type": "VAEDecode", "mode": 2, "inputs": inputs}]
    return {"nodes": [node(i, "workflow>M") for i in range(1, 2_000)], "links": [],
            "extra": {"groupNodes": {"M": {"nodes": members, "links": []}}}}


def identical_links():
    return subgraph_instances(3_999, {"id": "sg-same", "nodes": [], "links": [[1, -10, 0, 1, 0]] * 200_000})


def named_values():
    inner = node(1, "EmptyLatentImage")
    inner["widgets_values"] = {"k%d" % i: i for i in range(100_000)}
    return subgraph_instances(1_999, {"id": "sg-named", "nodes": [inner]})


def real_nodes(count=4_000):
    # Copies of a real canvas's nodes, as many as a canvas may flatten to.
    with open(os.path.join(repo, "tests/fixtures/comfyui/pairs/txt2img_basic_sd15/canvas.json")) as f:
        real = json.load(f)
    nodes = []
    while len(nodes) < count:
        for n in real["nodes"]:
            copy = dict(n, id=len(nodes) // len(real["nodes"]) * 1_000 + n["id"])
            nodes.append(copy)
    return dict(real, nodes=nodes[:count], links=[])


def text_shapes():
    # Five MB of the values that cost the most tree per byte of text.
    filler = {"nodes": [node(1, "X")]}
    yield "5 MB of empty objects", '{"nodes":[' + ",".join(["{}"] * (5 * MB // 3)) + "]}"
    yield "5 MB of empty arrays", json.dumps(filler)[:-1] + ',"extra":[' + ",".join(["[]"] * (5 * MB // 3)) + "]}"
    yield "5 MB of numbers", json.dumps(filler)[:-1] + ',"extra":[' + ",".join(["1"] * (5 * MB // 2)) + "]}"
    yield "5 MB of short keys", json.dumps(filler)[:-1] + ',"extra":{' + ",".join(
        '"k%d":0' % i for i in range(5 * MB // 12)) + "}}"


def shapes():
    for name, build_canvas in [("a muted member with 100,000 slots in 1,999 groups", muted_member_slots),
                               ("200,000 identical links in 3,999 instances", identical_links),
                               ("100,000 named values in 1,999 instances", named_values),
                               ("4,000 real nodes", real_nodes)]:
        yield name, json.dumps(build_canvas(), separators=(",", ":"))
    yield from text_shapes()


def post(url, body):
    request = urllib.request.Request(url, data=body, headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(request, timeout=120) as r:
        return json.load(r)


def get(url):
    with urllib.request.urlopen(url, timeout=60) as r:
        return json.load(r)


def status_field(path, field):
    with open(path) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def measure(comfy, canvas_text, kind):
    home = tempfile.mkdtemp(prefix="vantrel-canvas-memory-")
    bridge_proc, bridge = dev_tool.start_tool(os.path.join(build, "vantrel-devbridge"),
                                              ["serve", "--token", TOKEN, "--poll-wait-ms", "500",
                                               "--listen", "127.0.0.1:0"])
    worker = subprocess.Popen([os.path.join(build, "vantrel"), "--server", bridge, "--token", TOKEN,
                               "--comfy", comfy, "--workflow-dir", os.path.join(repo, "workflows")],
                              env=dict(os.environ, LOCALAPPDATA=home), stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL, text=True)
    try:
        while "outputs available" not in worker.stdout.readline():
            if worker.poll() is not None:
                raise SystemExit("the worker did not start")
        extra = '"capability":"image"' if kind == "inspect" else '"mode":"image"'
        body = '{"kind":"%s","payload":{"workflowJson":%s,%s}}' % (kind, canvas_text, extra)
        queued = post(bridge + "/dev/enqueue", body.encode())
        request_id = (queued.get("data") or queued)["id"]
        deadline = time.monotonic() + 120
        while True:
            record = get(bridge + "/dev/requests/" + request_id)
            record = record.get("data", record) if "result" not in record else record
            if isinstance(record.get("result"), dict):
                break
            if time.monotonic() > deadline or worker.poll() is not None:
                raise SystemExit("no result for %s" % kind)
            time.sleep(0.02)
        peak = status_field("/proc/%d/status" % worker.pid, "VmHWM") / 1024
        fields = open("/proc/%d/stat" % worker.pid).read().rsplit(")", 1)[1].split()
        cpu = (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
        result = record["result"]
        return peak, cpu, result.get("status"), result.get("error", "").split("\n")[0][:60]
    finally:
        worker.kill()
        worker.wait()
        bridge_proc.kill()
        bridge_proc.wait()
        shutil.rmtree(home, ignore_errors=True)


comfy_proc, comfy = dev_tool.start_tool(os.path.join(build, "vantrel-simcomfy"),
                                        ["--run-ms", "100", "--listen", "127.0.0.1:0"])
worst = 0.0
try:
    for name, text in shapes():
        for kind in ("inspect", "execute"):
            peak, cpu, status, error = measure(comfy, text, kind)
            worst = max(worst, peak)
            print("%-52s %-7s %5.1f MB text  peak %5.1f MiB  CPU %.2f s  %s %s"
                  % (name, kind, len(text) / MB, peak, cpu, status, error), flush=True)
finally:
    comfy_proc.kill()
    comfy_proc.wait()
print("highest peak %.1f MiB (target < %d MiB): %s" % (worst, TARGET_MIB, "met" if worst < TARGET_MIB else "NOT met"))
