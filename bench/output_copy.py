"""/outputs/ from the worker's local copy against /view straight from the
simulated ComfyUI, and the relay without a copy, side by side in one run.

Two workers, one after the other, on the same store: the first with
--copy-limit 0 relays the 1 GiB output from ComfyUI (the figure before
copies existed); the second keeps its copy and serves it. Each transfer
runs twice and the faster counts; the worker's resident memory is sampled
during its transfers.

Usage: python3 bench/output_copy.py BUILD_DIR [--json FILE]
"""
import json, os, shutil, subprocess, sys, tempfile, threading, time
import urllib.request

build = sys.argv[1]
json_out = sys.argv[sys.argv.index("--json") + 1] if "--json" in sys.argv else None
repo = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(repo, "scripts"))
import dev_tool

GiB, MiB = 1 << 30, 1 << 20
home = tempfile.mkdtemp(prefix="vantrel-copy-bench-")
big = os.path.join(home, "big.bin")
# Real bytes, not a hole: ComfyUI serves files from its output folder, whose
# pages come from the page cache as the copy's do, while a sparse file reads
# as one zero page over and over and never leaves the processor's cache.
with open(big, "wb") as f:
    block = os.urandom(MiB)
    for _ in range(GiB // MiB):
        f.write(block)
token = "bench-token"
processes = []


def get_json(url, timeout=60):
    with urllib.request.urlopen(url, timeout=timeout) as r:
        return json.load(r)


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


class Sampler:
    def __init__(self, pid):
        self.pid, self.peak, self.stop = pid, 0, False
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.stop:
            self.peak = max(self.peak, rss_kib(self.pid))
            time.sleep(0.01)

    def end(self):
        self.stop = True
        self.thread.join()
        return self.peak


def curl(url):
    r = subprocess.run(["curl", "-sS", "-o", "/dev/null", "-w", "%{http_code} %{time_total} %{size_download}", url],
                       capture_output=True, text=True, check=True)
    code, seconds, size = r.stdout.split()
    assert int(code) == 200 and int(size) == GiB, r.stdout
    return float(seconds)


def start_worker(comfy, bridge, *extra):
    env = dict(os.environ, LOCALAPPDATA=home)
    worker = subprocess.Popen([os.path.join(build, "vantrel"), "--server", bridge, "--token", token, "--comfy", comfy,
                               "--workflow-dir", os.path.join(repo, "workflows"), *extra], env=env,
                              stdout=subprocess.PIPE, stderr=open(os.path.join(home, "worker.err"), "a"), text=True)
    processes.append(worker)
    for _ in range(2):
        worker.stdout.readline()
    return worker


def run_request(bridge, cli):
    since = get_json(bridge + "/dev/events")["next"]
    request = subprocess.run([cli, "enqueue", "--server", bridge, "--kind", "execute", "--workflow", "txt2img-basic",
                              "--mode", "image", "--text", "6.text=bench"],
                             capture_output=True, text=True, check=True).stdout.strip()
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        answer = get_json("%s/dev/events?since=%d&waitMs=5000" % (bridge, since))
        since = answer["next"]
        if any(e["requestId"] == request and e["type"] == "result" for e in answer["events"]):
            return subprocess.run([cli, "show", "--server", bridge, "--id", request, "--field",
                                   "result.result.images.0.url"], capture_output=True, text=True, check=True).stdout.strip()
    raise SystemExit("no result arrived; see " + os.path.join(home, "worker.err"))


def measure(worker, url):
    before = rss_kib(worker.pid)
    sampler = Sampler(worker.pid)
    best = min(curl(url) for _ in range(2))
    return GiB / MiB / best, sampler.end() - before


figures = {}
try:
    comfy_proc, comfy = dev_tool.start_tool(os.path.join(build, "vantrel-simcomfy"),
                                   ["--run-ms", "0", "--output-file", big, "--listen", "127.0.0.1:0"])
    bridge_proc, bridge = dev_tool.start_tool(os.path.join(build, "vantrel-devbridge"),
                                              ["serve", "--token", token, "--poll-wait-ms", "500",
                                               "--listen", "127.0.0.1:0"])
    processes += [comfy_proc, bridge_proc]
    cli = os.path.join(build, "vantrel-devbridge")

    worker = start_worker(comfy, bridge, "--copy-limit", "0")
    relayed_url = run_request(bridge, cli)
    prompt = get_json(comfy + "/dev/prompts")["prompts"][0]
    view_url = comfy + "/view?filename=%s&subfolder=&type=output" % prompt["outputs"][0]
    figures["direct_before_mib_s"] = GiB / MiB / min(curl(view_url) for _ in range(2))
    figures["relay_mib_s"], figures["relay_growth_kib"] = measure(worker, relayed_url)
    worker.kill()
    worker.wait()
    # A poll the killed worker left parked would take the next request and
    # hold it until its lease expires: let the bridge answer it first.
    time.sleep(1.5)

    worker = start_worker(comfy, bridge, "--copy-limit", "2")
    copied_url = run_request(bridge, cli)
    deadline = time.monotonic() + 120
    while get_json("http://127.0.0.1:8189/status.json").get("outputCopies", {}).get("files", 0) < 1:
        if time.monotonic() > deadline:
            raise SystemExit("the copy was not made; see " + os.path.join(home, "worker.err"))
        time.sleep(0.2)
    figures["direct_mib_s"] = GiB / MiB / min(curl(view_url) for _ in range(2))
    figures["copy_mib_s"], figures["copy_growth_kib"] = measure(worker, copied_url)
except BaseException:
    try:
        sys.stderr.write(json.dumps(get_json("http://127.0.0.1:8189/status.json", 5))[:3000] + "\n")
    except Exception as e:
        sys.stderr.write("no status: %r\n" % e)
    with open(os.path.join(home, "worker.err")) as f:
        sys.stderr.write(f.read()[-4000:])
    if os.environ.get("BENCH_DEBUG") and processes:
        subprocess.run(["gdb", "-p", str(processes[-1].pid), "-batch", "-ex", "thread apply all bt 14"])
    raise
finally:
    for p in processes:
        p.kill()
        p.wait()
    shutil.rmtree(home, ignore_errors=True)

print("1 GiB straight from /view:             %6.0f MiB/s" % figures["direct_mib_s"])
print("1 GiB /outputs/ from the local copy:    %6.0f MiB/s = %.2f of direct (target >= 0.9); memory growth %.1f MiB"
      % (figures["copy_mib_s"], figures["copy_mib_s"] / figures["direct_mib_s"], figures["copy_growth_kib"] / 1024))
print("1 GiB /outputs/ relayed (no copy):      %6.0f MiB/s = %.2f of direct (%.0f MiB/s then); memory growth %.1f MiB"
      % (figures["relay_mib_s"], figures["relay_mib_s"] / figures["direct_before_mib_s"], figures["direct_before_mib_s"],
         figures["relay_growth_kib"] / 1024))
if json_out:
    with open(json_out, "w") as f:
        json.dump(figures, f)
