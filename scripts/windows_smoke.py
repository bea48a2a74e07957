#!/usr/bin/env python3
"""Smoke test of vantrel.exe under Wine, called by scripts/windows.

Starts a bridge service and a ComfyUI stand-in on this machine (the Linux
development tools vantrel-devbridge and vantrel-simcomfy, the same ones the
end-to-end tests and the demo use), then checks what a
Windows user would see: the options file under %LOCALAPPDATA%\\Quillmere,
the two start-up lines, 127.0.0.1:8189 answering, one execute request run end
to end with its output fetched through the local output server, a second
instance failing on the port with exit status 1, and a restart after a kill
that binds the port again at once.
"""

import argparse
import glob
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import time
import urllib.request

from dev_tool import start_tool

OUTPUT_PORT = 8189
failures = []


def check(ok, what):
    print(("ok    " if ok else "FAIL  ") + what, flush=True)
    if not ok:
        failures.append(what)
    return ok


def port_open(port):
    with socket.socket() as s:
        s.settimeout(0.5)
        return s.connect_ex(("127.0.0.1", port)) == 0


def wait_for(predicate, timeout, step=0.2):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(step)
    return predicate()


def read_text(path):
    with open(path, "rb") as f:
        return f.read().decode("utf-8", "replace").replace("\r", "")


def curl(url):
    """Status code and body of a GET, fetched by curl as a browser would."""
    out = subprocess.run(
        ["curl", "-s", "--noproxy", "*", "-m", "30", "-o", "-", "-w", "\n%{http_code}", url],
        capture_output=True,
    )
    body, _, code = out.stdout.rpartition(b"\n")
    return int(code or 0), body


def windows_path(unix_path):
    return "Z:" + os.path.abspath(unix_path).replace("/", "\\")


WORKFLOW_FOLDER = "workflows 工作流"

WORKFLOW = {
    "3": {"class_type": "KSampler", "_meta": {"title": "KSampler"}, "inputs": {
        "seed": 1, "steps": 20, "cfg": 7, "sampler_name": "euler", "scheduler": "normal", "denoise": 1,
        "model": ["4", 0], "positive": ["6", 0], "negative": ["7", 0], "latent_image": ["5", 0]}},
    "4": {"class_type": "CheckpointLoaderSimple", "_meta": {"title": "Load Checkpoint"},
          "inputs": {"ckpt_name": "v1-5-pruned-emaonly.safetensors"}},
    "5": {"class_type": "EmptyLatentImage", "_meta": {"title": "Empty Latent Image"},
          "inputs": {"width": 64, "height": 64, "batch_size": 1}},
    "6": {"class_type": "CLIPTextEncode", "_meta": {"title": "Positive"},
          "inputs": {"text": "a lighthouse", "clip": ["4", 1]}},
    "7": {"class_type": "CLIPTextEncode", "_meta": {"title": "Negative"},
          "inputs": {"text": "blurry", "clip": ["4", 1]}},
    "8": {"class_type": "VAEDecode", "_meta": {"title": "VAE Decode"},
          "inputs": {"samples": ["3", 0], "vae": ["4", 2]}},
    "9": {"class_type": "SaveImage", "_meta": {"title": "Save Image"},
          "inputs": {"filename_prefix": "smoke", "images": ["8", 0]}},
}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--exe", required=True)
    ap.add_argument("--wine", required=True, help="wrapper that runs a Windows program under Wine")
    ap.add_argument("--prefix", required=True, help="the WINEPREFIX")
    ap.add_argument("--work", required=True, help="scratch folder for this run")
    ap.add_argument("--devbridge", required=True, help="Linux vantrel-devbridge binary")
    ap.add_argument("--simcomfy", required=True, help="Linux vantrel-simcomfy binary")
    opts = ap.parse_args()
    for tool in (opts.devbridge, opts.simcomfy):
        if not os.access(tool, os.X_OK):
            raise SystemExit(f"{tool} is not an executable development tool")

    shutil.rmtree(opts.work, ignore_errors=True)
    # A folder name outside the ANSI code page: it must survive the wide
    # command line, the saved options and the workflow listing and loading.
    workflows = os.path.join(opts.work, WORKFLOW_FOLDER)
    os.makedirs(workflows)
    with open(os.path.join(workflows, "smoke.json"), "w") as f:
        json.dump(WORKFLOW, f)

    # %LOCALAPPDATA% of the prefix's user, seen from Linux; start from nothing.
    homes = [d for d in glob.glob(os.path.join(opts.prefix, "drive_c/users/*/AppData/Local"))
             if "/Public/" not in d]
    if not homes:
        raise SystemExit("no user profile in the Wine prefix")
    local = homes[0]
    quillmere = os.path.join(local, "Quillmere")
    shutil.rmtree(quillmere, ignore_errors=True)

    if not wait_for(lambda: not port_open(OUTPUT_PORT), 120, 1):
        raise SystemExit(f"port {OUTPUT_PORT} stays taken by another program")

    bridge, bridge_url = start_tool(opts.devbridge, ["serve", "--poll-wait-ms", "2000"])
    comfy, comfy_url = start_tool(opts.simcomfy, ["--run-ms", "200"])
    children = [bridge, comfy]
    token = "dev-token"

    def run_exe(args, tag):
        out = open(os.path.join(opts.work, tag + ".out"), "wb")
        err = open(os.path.join(opts.work, tag + ".err"), "wb")
        proc = subprocess.Popen([opts.wine, opts.exe, *args], stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                                cwd=opts.work)
        return proc, os.path.join(opts.work, tag + ".out"), os.path.join(opts.work, tag + ".err")

    def stop(proc):
        if proc.poll() is None:
            proc.send_signal(signal.SIGKILL)
            proc.wait(timeout=30)

    workflow_dir = windows_path(workflows)
    first, first_out, first_err = None, None, None
    try:
        # A trailing slash and spaces on --server are dropped before use.
        first, first_out, first_err = run_exe(
            ["--server", bridge_url + "/ ", "--token", token, "--comfy", comfy_url, "--workflow-dir", workflow_dir],
            "first")
        up = wait_for(lambda: port_open(OUTPUT_PORT) or first.poll() is not None, 120)
        check(up and first.poll() is None, f"vantrel.exe runs and listens on 127.0.0.1:{OUTPUT_PORT}")
        if first.poll() is not None:
            print(read_text(first_err))
            raise SystemExit(1)

        wait_for(lambda: read_text(first_out).count("\n") >= 2, 30)
        expected = f"Vantrel connecting to {bridge_url}\nVantrel outputs available at http://127.0.0.1:{OUTPUT_PORT}\n"
        check(read_text(first_out) == expected, "standard output holds exactly the two start-up lines")

        options_file = os.path.join(quillmere, "vantrel.json")
        want_options = "{\n" + ",\n".join(
            f"  {json.dumps(k)}: {json.dumps(v, ensure_ascii=False)}"
            for k, v in [("server", bridge_url), ("token", token), ("comfy", comfy_url), ("workflowDir", workflow_dir)]
        ) + "\n}"
        saved = open(options_file, "rb").read().decode("utf-8", "replace") if os.path.exists(options_file) else None
        check(saved == want_options, "options saved in %LOCALAPPDATA%\\Quillmere\\vantrel.json, indented, key order kept")
        check(not glob.glob(os.path.join(quillmere, "vantrel.json.tmp*")), "no temporary options file left behind")
        stores = glob.glob(os.path.join(quillmere, "vantrel-state", "?" * 64))
        check(len(stores) == 1 and all(os.path.isdir(os.path.join(stores[0], d)) for d in ("jobs", "outbox", "outputs")),
              "recovery store with jobs, outbox and outputs beside the options")

        status, body = curl(f"http://127.0.0.1:{OUTPUT_PORT}/outputs/0123456789abcdef0123456789abcdef")
        check(status == 404 and body.decode(errors="replace").strip() == "404 page not found",
              "the output server answers curl from Linux (unknown output: 404)")
        status, body = curl(f"http://127.0.0.1:{OUTPUT_PORT}/status.json")
        try:
            state = json.loads(body)
        except ValueError:
            state = {}
        check(status == 200 and isinstance(state, dict) and state.get("bridge", {}).get("address") == bridge_url
              and token.encode() not in body,
              "the status page's /status.json answers, naming the bridge service and not the token")

        def client(*args):
            out = subprocess.run([opts.devbridge, *args, "--server", bridge_url], capture_output=True, text=True,
                                 timeout=180)
            return out.returncode, out.stdout.strip()

        rc, request_id = client("enqueue", "--workflow", "smoke", "--text", "6.text=a lighthouse at dusk")
        check(rc == 0 and request_id != "", "an execute request is queued on the bridge")
        rc, _ = client("watch", "--id", request_id, "--until", "acknowledged", "--timeout", "150")
        check(rc == 0, "the request ran on the ComfyUI stand-in and its result was acknowledged")
        rc, url = client("show", "--id", request_id, "--field", "result.result.images.0.url")
        check(rc == 0 and url.startswith(f"http://127.0.0.1:{OUTPUT_PORT}/outputs/"),
              f"the result points at the local output server ({url})")
        if rc == 0 and url:
            status, body = curl(url)
            check(status == 200 and body.startswith(b"\x89PNG"), "the output is relayed from ComfyUI (a PNG)")
        outputs = glob.glob(os.path.join(stores[0] if stores else quillmere, "outputs", "*.json"))
        check(len(outputs) >= 1, "the output index record is on disk")
        check(not glob.glob(os.path.join(stores[0] if stores else quillmere, "*", ".tmp-*")),
              "no temporary record file left behind")

        # A second instance, with the saved options, must stop on the taken port.
        second, second_out, second_err = run_exe([], "second")
        try:
            code = second.wait(timeout=120)
        except subprocess.TimeoutExpired:
            stop(second)
            code = None
        err = read_text(second_err)
        check(code == 1, f"a second instance ends with exit status 1 (got {code})")
        check(err.startswith("启动 Bridge 本地结果服务失败：") and err.count("\n") == 1,
              "its one line on standard error names the output server")
        check(read_text(second_out) == "", "it prints nothing on standard output")
        check(first.poll() is None and port_open(OUTPUT_PORT), "the first instance keeps running")

        # Killed from outside, it must come back on the same port at once.
        stop(first)
        third, third_out, third_err = run_exe([], "third")
        up = wait_for(lambda: read_text(third_out).count("\n") >= 2 or third.poll() is not None, 120)
        check(up and third.poll() is None and read_text(third_out) == expected,
              "after a kill, a restart with the saved options binds the port again")
        stop(third)
    finally:
        if first is not None:
            stop(first)
        for child in children:
            child.terminate()
            try:
                child.wait(timeout=10)
            except subprocess.TimeoutExpired:
                child.kill()

    if failures:
        print(f"smoke: {len(failures)} check(s) failed; output files are in {opts.work}")
        return 1
    print("smoke: all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
