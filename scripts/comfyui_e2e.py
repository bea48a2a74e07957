#!/usr/bin/env python3
"""End-to-end stories of the worker against the real ComfyUI, called by
`scripts/test comfyui`.

Starts one real ComfyUI (a realcomfy folder's start.sh, on a free port,
with a work folder of its own and the tests' node pack tests/comfyui_nodes
loaded), the development bridge service and the `vantrel` binary, then runs
each story: it queues requests on the bridge and checks
what a user would see there (the result the service gets), through the
worker's output server on 127.0.0.1:8189 (the bytes of each output) and on
the worker's console. One ComfyUI serves every story; a story that restarts
ComfyUI leaves the new one running for the stories after it.

A story is a function taking the `Stage`, registered with @story in the
order it runs. It raises `Failed` (through `expect`) when what it sees is
wrong; the next story still runs. A story that needs ComfyUI busy, or a
prompt of a known length, builds it from the node pack's nodes (`held`),
never from a core node whose time depends on the machine's speed.

`scripts/test comfyui` runs this once per ComfyUI version at hand.
"""

import argparse
import base64
import glob
import io
import json
import os
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.parse
import urllib.request
import uuid
import wave
import zlib

from dev_tool import start_tool

OUTPUT_PORT = 8189
OUTPUTS = f"http://127.0.0.1:{OUTPUT_PORT}/outputs/"
TOKEN = "e2e-token"
NO_PROXY = urllib.request.build_opener(urllib.request.ProxyHandler({}))
# The tests' own ComfyUI nodes (see its README.md).
NODE_PACK = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "tests", "comfyui_nodes")
NODE_PACK_CLASSES = ("VantrelTestWait", "VantrelTestSteps", "VantrelTestFail")
# The interpreter start.sh runs ComfyUI with (Debian's, with the apt packages).
COMFY_PYTHON = "/usr/bin/python3"


class Failed(Exception):
    pass


def expect(ok, what):
    if not ok:
        raise Failed(what)


def wait_for(predicate, timeout, step=0.1):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(step)
    return predicate()


def http(method, url, body=None, headers=None, timeout=30):
    """(status, headers, body bytes); status 0 when nothing answered."""
    data = body
    headers = dict(headers or {})
    if body is not None and not isinstance(body, bytes):
        data = json.dumps(body).encode()
        headers.setdefault("Content-Type", "application/json")
    request = urllib.request.Request(url, data=data, method=method, headers=headers)
    try:
        with NO_PROXY.open(request, timeout=timeout) as reply:
            return reply.status, reply.headers, reply.read()
    except urllib.error.HTTPError as e:
        return e.code, e.headers, e.read()
    except (urllib.error.URLError, OSError):
        return 0, {}, b""


def get_json(url):
    status, _, body = http("GET", url)
    try:
        return status, json.loads(body) if body else None
    except ValueError:
        return status, None


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def port_open(port):
    with socket.socket() as s:
        s.settimeout(0.5)
        return s.connect_ex(("127.0.0.1", port)) == 0


# --- media made and read without third-party packages ---------------------

def png_bytes(width, height, pixel):
    """An 8-bit RGB PNG whose pixel (x, y) is pixel(x, y) -> (r, g, b)."""
    raw = b"".join(b"\0" + bytes(c for x in range(width) for c in pixel(x, y)) for y in range(height))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


def png_pixels(data):
    """(width, height, rows of (r, g, b) tuples) of an 8-bit RGB or RGBA,
    non-interlaced PNG."""
    expect(data.startswith(b"\x89PNG\r\n\x1a\n"), "the output is a PNG")
    pos, idat, header = 8, b"", None
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    width, height, depth, colour, _, _, interlace = header
    expect(depth == 8 and colour in (2, 6) and interlace == 0, f"an 8-bit RGB(A) PNG (depth {depth}, colour {colour})")
    bpp = 3 if colour == 2 else 4
    raw, stride, prev, rows, at = zlib.decompress(idat), width * bpp, bytearray(width * bpp), [], 0
    for _ in range(height):
        kind, line = raw[at], bytearray(raw[at + 1:at + 1 + stride])
        at += 1 + stride
        for i in range(stride):
            a = line[i - bpp] if i >= bpp else 0
            b = prev[i]
            c = prev[i - bpp] if i >= bpp else 0
            if kind == 1:
                line[i] = (line[i] + a) & 255
            elif kind == 2:
                line[i] = (line[i] + b) & 255
            elif kind == 3:
                line[i] = (line[i] + (a + b) // 2) & 255
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        rows.append([tuple(line[x * bpp:x * bpp + 3]) for x in range(width)])
        prev = line
    return width, height, rows


def wav_bytes(seconds=0.5, rate=16000):
    out = io.BytesIO()
    with wave.open(out, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(rate)
        frames = int(seconds * rate)
        # A square wave: loud enough to survive encoding, no math needed.
        w.writeframes(b"".join(struct.pack("<h", 8000 if (i // 20) % 2 else -8000) for i in range(frames)))
    return out.getvalue()


def data_url(mime, data):
    return f"data:{mime};base64," + base64.b64encode(data).decode()


# --- the processes --------------------------------------------------------

def start_comfyui(realcomfy, comfyui_src, port, workdir, log_path, node_pack=NODE_PACK, timeout=300):
    """Starts the real ComfyUI of one realcomfy folder (`comfyui_src` being
    the source that folder's setup.sh put in place) on 127.0.0.1:`port`,
    with its folders under `workdir`, the node pack loaded (None: no custom
    nodes) and its output in `log_path`. Returns the process once ComfyUI
    answers with the pack's nodes in /object_info; SystemExit when it does
    not come up. The bound is generous: a first start compiles Python's
    bytecode, and a loaded 2-core machine takes far longer than usual."""
    env = dict(os.environ, COMFYUI_SRC=comfyui_src)
    env.pop("REALCOMFY_CUSTOM_NODES", None)
    if node_pack:
        env["REALCOMFY_CUSTOM_NODES"] = os.path.abspath(node_pack)
    url = f"http://127.0.0.1:{port}"
    with open(log_path, "ab") as log:
        process = subprocess.Popen([os.path.join(realcomfy, "start.sh"), str(port), workdir],
                                   stdin=subprocess.DEVNULL, stdout=log, stderr=log, env=env)

    def stop(why):
        if process.poll() is None:
            process.kill()
            process.wait(timeout=30)
        raise SystemExit(f"{why}; see {log_path}")

    up = wait_for(lambda: process.poll() is not None or get_json(url + "/object_info/SaveImage")[0] == 200,
                  timeout, 0.2)
    if not up or process.poll() is not None:
        stop("ComfyUI did not start")
    # Custom nodes are loaded before the server listens: absent now, absent for good.
    missing = [name for name in NODE_PACK_CLASSES if node_pack and not get_json(f"{url}/object_info/{name}")[1]]
    if missing:
        stop(f"ComfyUI did not load the node pack {node_pack} ({', '.join(missing)} missing)")
    return process


def comfyui_version(url):
    status, stats = get_json(url + "/system_stats")
    return ((stats or {}).get("system") or {}).get("comfyui_version", "?") if status == 200 else "?"


class Stage:
    def __init__(self, opts):
        self.opts = opts
        self.work = opts.work
        self.run = uuid.uuid4().hex[:8]  # keeps this run's prompts apart from ComfyUI's cache
        self.comfy = None
        self.comfy_port = free_port()
        self.comfy_url = f"http://127.0.0.1:{self.comfy_port}"
        self.comfy_starts = 0
        self.bridge = None
        self.bridge_url = ""
        self.worker = None
        self.worker_starts = 0
        self.console_files = []

    # ComfyUI
    def start_comfy(self):
        self.comfy_starts += 1
        began = time.monotonic()
        self.comfy = start_comfyui(self.opts.realcomfy, self.opts.comfyui_src, self.comfy_port,
                                   os.path.join(self.work, "comfyui"),
                                   os.path.join(self.work, f"comfyui-{self.comfy_starts}.log"))
        print(f"ComfyUI {comfyui_version(self.comfy_url)} ready on {self.comfy_url} in "
              f"{time.monotonic() - began:.1f} s", flush=True)

    def kill_comfy(self):
        if self.comfy and self.comfy.poll() is None:
            self.comfy.send_signal(signal.SIGKILL)
            self.comfy.wait(timeout=30)

    def comfy_get(self, path):
        return get_json(self.comfy_url + path)[1]

    def comfy_refusal(self, workflow):
        """ComfyUI's own answer to a workflow, to compare the worker's words with."""
        status, _, body = http("POST", self.comfy_url + "/prompt", {"prompt": workflow})
        return status, json.loads(body)

    def comfy_queue_ids(self):
        """prompt id -> number of every prompt ComfyUI has queued or running."""
        queue = self.comfy_get("/queue") or {}
        return {entry[1]: entry[0] for key in ("queue_running", "queue_pending") for entry in queue.get(key, [])}

    def comfy_prompts(self, tag):
        """prompt id -> number of every prompt ComfyUI holds (queued, running
        or finished) whose workflow has `tag` in it."""
        queue = self.comfy_get("/queue") or {}
        entries = [e for key in ("queue_running", "queue_pending") for e in queue.get(key, [])]
        entries += [e["prompt"] for e in (self.comfy_get("/history") or {}).values()]
        return {e[1]: e[0] for e in entries if tag in json.dumps(e[2])}

    # the bridge service and the worker
    def start_bridge(self):
        self.bridge, self.bridge_url = start_tool(self.opts.devbridge, ["serve", "--token", TOKEN,
                                                                        "--poll-wait-ms", "500"])

    def start_worker(self, binary=None, env=None):
        """The worker (`binary`, by default the one under test), with
        `env` added to its environment."""
        self.worker_starts += 1
        tag = os.path.join(self.work, f"worker-{self.worker_starts}")
        out, err = open(tag + ".out", "wb"), open(tag + ".err", "wb")
        self.console_files += [tag + ".out", tag + ".err"]
        env = dict(os.environ, LOCALAPPDATA=os.path.join(self.work, "home"), **(env or {}))
        self.worker = subprocess.Popen([binary or self.opts.vantrel, "--server", self.bridge_url, "--token", TOKEN,
                                        "--comfy", self.comfy_url, "--workflow-dir",
                                        os.path.join(self.work, "workflows")],
                                       stdin=subprocess.DEVNULL, stdout=out, stderr=err, env=env)
        if not wait_for(lambda: "outputs available at" in self.read(tag + ".out") or self.worker.poll() is not None,
                        30):
            raise SystemExit(f"vantrel did not start; see {tag}.err")
        if self.worker.poll() is not None:
            raise SystemExit(f"vantrel ended with status {self.worker.returncode}:\n{self.read(tag + '.err')}")

    def kill_worker(self):
        if self.worker and self.worker.poll() is None:
            self.worker.send_signal(signal.SIGKILL)
            self.worker.wait(timeout=30)
            self.wait_for_polls_to_end()

    def stop_worker(self):
        if self.worker and self.worker.poll() is None:
            self.worker.terminate()
            try:
                self.worker.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.kill_worker()
            self.wait_for_polls_to_end()

    def wait_for_polls_to_end(self):
        """Until the bridge has answered the polls of a worker that has
        gone: a request queued before that would be leased to a poll nobody
        reads, and wait out a whole lease (90 s) for the next worker."""
        totals = lambda: get_json(self.bridge_url + "/dev/totals")[1] or {}
        ended = wait_for(lambda: totals().get("pollsInProgress") == 0, 10, 0.02)
        expect(ended, "the bridge answered the stopped worker's polls")

    @staticmethod
    def read(path):
        with open(path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def console(self, since=None):
        """Everything every worker has printed so far, or since a mark."""
        since = since or {}
        return "".join(self.read(p)[since.get(p, 0):] for p in self.console_files)

    def console_mark(self):
        return {p: len(self.read(p)) for p in self.console_files}

    # requests
    def enqueue(self, payload, kind="execute"):
        status, body = self.post_dev("/dev/enqueue", {"kind": kind, "payload": payload})
        expect(status == 200 and body and body.get("id"), f"the bridge queued the request ({status} {body})")
        return body["id"]

    def post_dev(self, path, body):
        status, _, text = http("POST", self.bridge_url + path, body)
        try:
            return status, json.loads(text)
        except ValueError:
            return status, None

    def record(self, request_id):
        return get_json(f"{self.bridge_url}/dev/requests/{request_id}")[1] or {}

    def finished(self, request_id, timeout=60):
        """The request's record once the service has its result."""
        record = wait_for(lambda: (lambda r: r if r.get("result") else None)(self.record(request_id)), timeout, 0.1)
        expect(record, f"a result reached the bridge within {timeout} s; worker said:\n{self.console()[-2000:]}")
        return record

    def succeeded(self, payload, timeout=60):
        """The `result` object of a request that must succeed."""
        record = self.finished(self.enqueue(payload), timeout)
        result = record["result"]
        expect(result.get("status") == "succeeded", f"the request succeeded: {result.get('error')}")
        return result["result"]

    def failed(self, payload, timeout=60):
        record = self.finished(self.enqueue(payload), timeout)
        result = record["result"]
        expect(result.get("status") == "failed", f"the request failed, not {result.get('status')}")
        return record

    def fetch(self, entry, mime):
        """The bytes of one result entry, fetched as a browser would, checked
        against the entry's own MIME type and the one expected."""
        url = entry.get("url", "")
        expect(url.startswith(OUTPUTS), f"the output points at the local output server ({url})")
        expect(entry.get("mimeType") == mime, f"the result says {mime} (it says {entry.get('mimeType')})")
        status, headers, body = http("GET", url)
        expect(status == 200, f"{url} answers 200 (not {status})")
        expect(headers.get("Content-Type", "").split(";")[0] == mime,
               f"{url} is served as {mime} (not {headers.get('Content-Type')})")
        expect(len(body) > 0 and int(headers.get("Content-Length", len(body))) == len(body), "the whole file came")
        return body


def api(nodes):
    """An API workflow from {id: (class, inputs)}."""
    return {node: {"class_type": cls, "inputs": inputs} for node, (cls, inputs) in nodes.items()}


def override(node, field, value):
    return {"nodeId": node, "fieldName": field, "value": value}


STORIES = []
START_LINES = ("Vantrel connecting to ", "Vantrel outputs available at ")


def story(name, console=(), skip=None, named=False):
    """Registers a story. The worker stays quiet on its console during it,
    apart from its start-up lines and lines holding one of `console`.
    `skip(stage)` gives the reason this machine cannot run the story against
    this ComfyUI, or None; it must name a limit of the machine, never a
    fault of the worker. A `named` story (a long one) runs only when --only
    names it."""
    def register(fn):
        STORIES.append((name, fn, console, skip, named))
        return fn
    return register


def held(stage, tag, seconds):
    """A prompt that holds ComfyUI for `seconds` (the node pack's wait, which
    an interrupt ends at once) and then saves a small image."""
    return api({"1": ("VantrelTestWait", {"seconds": seconds}),
                "2": ("SaveImage", {"images": ["1", 0], "filename_prefix": f"e2e-{stage.run}/{tag}"})})


# --- the stories ----------------------------------------------------------

def inverted_reference_image(stage, ref_id, pixel):
    """Runs LoadImage -> ImageInvert -> SaveImage on a reference image made
    by `pixel`; returns the result and the PNG fetched."""
    reference = png_bytes(16, 8, pixel)
    workflow = api({"1": ("LoadImage", {"image": "placeholder.png"}),
                    "2": ("ImageInvert", {"image": ["1", 0]}),
                    "3": ("SaveImage", {"images": ["2", 0], "filename_prefix": f"e2e-{stage.run}/inverted"})})
    result = stage.succeeded({"workflowJson": workflow, "mode": "image",
                              "referenceImages": [{"id": ref_id, "dataUrl": data_url("image/png", reference)}],
                              "workflowOverrides": [override("1", "image", {"mediaId": ref_id})]})
    expect(len(result.get("images", [])) == 1, f"one image came back ({result})")
    width, height, rows = png_pixels(stage.fetch(result["images"][0], "image/png"))
    expect((width, height) == (16, 8), f"the output is 16x8 (it is {width}x{height})")
    for y in range(height):
        for x in range(width):
            want = [255 - c for c in pixel(x, y)]
            # ComfyUI truncates when it turns floats back into bytes.
            expect(all(0 <= w - g <= 1 for w, g in zip(want, rows[y][x])),
                   f"pixel ({x}, {y}) is the inverse of {pixel(x, y)} (it is {rows[y][x]})")
    return result


@story("a reference image, inverted")
def reference_image_inverted(stage):
    inverted_reference_image(stage, "ref-invert", lambda x, y: (x * 16, y * 32, 200))


@story("the same reference id again, with another image")
def same_reference_id_other_image(stage):
    # The worker names the upload after the reference id; ComfyUI keeps the
    # first file and stores the second as "<name> (1).png".
    inverted_reference_image(stage, "ref-again", lambda x, y: (10, 20, 30))
    inverted_reference_image(stage, "ref-again", lambda x, y: (250 - x * 8, 100, y * 16))
    uploads = [name for name in os.listdir(os.path.join(stage.work, "comfyui", "input")) if name.startswith("ref-again")]
    expect(sorted(uploads) == ["ref-again (1).png", "ref-again.png"], f"ComfyUI renamed the second upload ({uploads})")


def frames():
    """Six frames: three of one colour, three of another (an encoder may
    fold identical frames into one)."""
    return {"10": ("EmptyImage", {"width": 64, "height": 48, "batch_size": 3, "color": 0x3366CC}),
            "11": ("EmptyImage", {"width": 64, "height": 48, "batch_size": 3, "color": 0xCC6633}),
            "1": ("ImageBatch", {"image1": ["10", 0], "image2": ["11", 0]})}


@story("an image batch saved as WEBM video")
def webm_video(stage):
    workflow = api({**frames(),
                    "2": ("SaveWEBM", {"images": ["1", 0], "filename_prefix": f"e2e-{stage.run}/clip",
                                       "codec": "vp9", "fps": 6.0, "crf": 32.0})})
    result = stage.succeeded({"workflowJson": workflow, "mode": "video"})
    expect(result.get("mode") == "video" and "video" in result, f"a video result ({result})")
    body = stage.fetch(result["video"], "video/webm")
    expect(body.startswith(b"\x1a\x45\xdf\xa3") and b"webm" in body[:64], "the file is a WebM (EBML header)")


def pyav_cannot_save_video(stage):
    """SaveVideo of newer ComfyUIs sets colour properties on the encoder,
    which the PyAV of Debian 12 (10.0) lacks: it fails while running there."""
    sources = glob.glob(os.path.join(stage.opts.comfyui_src, "comfy_api", "**", "*.py"), recursive=True)
    if not any("color_primaries" in open(path, encoding="utf-8", errors="replace").read() for path in sources):
        return None
    probe = subprocess.run([COMFY_PYTHON, "-c", "import av, av.video.codeccontext as c; "
                            "print(av.__version__, hasattr(c.VideoCodecContext, 'color_primaries'))"],
                           capture_output=True, text=True)
    version, _, has = probe.stdout.strip().partition(" ")
    if probe.returncode == 0 and has == "True":
        return None
    return (f"this machine's PyAV {version or '(not importable)'} has no VideoCodecContext.color_primaries, "
            f"which this ComfyUI's SaveVideo sets (newer PyAV has it)")


@story("an image batch made into an MP4 video", skip=pyav_cannot_save_video)
def mp4_video(stage):
    workflow = api({**frames(),
                    "2": ("CreateVideo", {"images": ["1", 0], "fps": 6.0}),
                    "3": ("SaveVideo", {"video": ["2", 0], "filename_prefix": f"e2e-{stage.run}/movie",
                                        "format": "mp4", "codec": "h264"})})
    result = stage.succeeded({"workflowJson": workflow, "mode": "video"})
    expect(result.get("mode") == "video" and "video" in result, f"a video result ({result})")
    body = stage.fetch(result["video"], "video/mp4")
    expect(body[4:8] == b"ftyp" and b"moov" in body, "the file is an MP4 (ftyp box, moov box)")


@story("an image batch saved as an animated WEBP")
def animated_webp(stage):
    workflow = api({**frames(),
                    "2": ("SaveAnimatedWEBP", {"images": ["1", 0], "filename_prefix": f"e2e-{stage.run}/anim",
                                               "fps": 6.0, "lossless": False, "quality": 80, "method": "default"})})
    result = stage.succeeded({"workflowJson": workflow, "mode": "image"})
    expect(len(result.get("images", [])) == 1, f"one image came back ({result})")
    body = stage.fetch(result["images"][0], "image/webp")
    expect(body[:4] == b"RIFF" and body[8:12] == b"WEBP" and b"ANIM" in body and body.count(b"ANMF") >= 2,
           "the file is an animated WEBP")


@story("an uploaded WAV, loaded and saved as audio")
def audio_round_trip(stage):
    workflow = api({"1": ("LoadAudio", {"audio": "placeholder.wav"}),
                    "2": ("SaveAudio", {"audio": ["1", 0], "filename_prefix": f"e2e-{stage.run}/sound"})})
    result = stage.succeeded({"workflowJson": workflow, "mode": "audio",
                              "referenceAudios": [{"id": "voice", "dataUrl": data_url("audio/wav", wav_bytes())}],
                              "workflowOverrides": [override("1", "audio", {"mediaId": "voice"})]})
    expect(result.get("mode") == "audio" and "audio" in result, f"an audio result ({result})")
    body = stage.fetch(result["audio"], "audio/flac")
    expect(body.startswith(b"fLaC") and len(body) > 1000, f"the file is a FLAC of some length ({len(body)} bytes)")


@story("the same prompt twice")
def same_prompt_twice(stage):
    # ComfyUI runs the second one from its cache: it writes no new file and
    # names the first run's file again. Both results must still be served.
    workflow = api({"1": ("EmptyImage", {"width": 32, "height": 32, "batch_size": 1, "color": 0xFF8800}),
                    "2": ("SaveImage", {"images": ["1", 0], "filename_prefix": f"e2e-{stage.run}/twice"})})
    first = stage.succeeded({"workflowJson": workflow, "mode": "image"})
    second = stage.succeeded({"workflowJson": workflow, "mode": "image"})
    a = stage.fetch(first["images"][0], "image/png")
    b = stage.fetch(second["images"][0], "image/png")
    expect(first["images"][0]["url"] != second["images"][0]["url"], "each result has an output id of its own")
    expect(a == b, "both serve the same file")
    expect(png_pixels(a)[2][0][0] == (255, 136, 0), "the file holds the colour asked for")


CANVAS = {
    "last_node_id": 3, "last_link_id": 2,
    "nodes": [
        {"id": 1, "type": "EmptyImage", "mode": 0, "inputs": [], "outputs": [
            {"name": "IMAGE", "type": "IMAGE", "links": [1], "slot_index": 0}], "widgets_values": [40, 24, 1, 0x00FF00]},
        {"id": 2, "type": "ImageBlur", "mode": 0, "inputs": [{"name": "image", "type": "IMAGE", "link": 1}],
         "outputs": [{"name": "IMAGE", "type": "IMAGE", "links": [2], "slot_index": 0}], "widgets_values": [3, 1.5]},
        {"id": 3, "type": "SaveWEBM", "mode": 0, "inputs": [{"name": "images", "type": "IMAGE", "link": 2}],
         "outputs": [], "widgets_values": ["canvas", "vp9", 12.0, 30.0]},
        {"id": 4, "type": "Note", "mode": 0, "inputs": [], "outputs": [], "widgets_values": ["made for the test"]},
    ],
    "links": [[1, 1, 0, 2, 0, "IMAGE"], [2, 2, 0, 3, 0, "IMAGE"]],
    "groups": [], "config": {}, "extra": {}, "version": 0.4,
}


@story("a canvas inspected with the real node definitions, then run")
def canvas_inspection(stage):
    record = stage.finished(stage.enqueue({"workflowJson": CANVAS, "capability": "video"}, kind="inspect"))
    inspected = record["result"]
    expect(inspected.get("status") == "succeeded", f"the inspection succeeded: {inspected.get('error')}")
    converted = inspected["result"]["workflowJson"]
    expect(sorted(converted) == ["1", "2", "3"], f"the note is gone, three nodes stay ({sorted(converted)})")
    expect(converted["3"]["inputs"] == {"images": ["2", 0], "filename_prefix": "canvas", "codec": "vp9",
                                        "fps": 12.0, "crf": 30.0}, f"SaveWEBM's inputs ({converted['3']['inputs']})")
    converted["3"]["inputs"]["filename_prefix"] = f"e2e-{stage.run}/canvas"
    result = stage.succeeded({"workflowJson": converted, "mode": "video",
                              "workflowFields": inspected["result"]["fields"]})
    body = stage.fetch(result["video"], "video/webm")
    expect(body.startswith(b"\x1a\x45\xdf\xa3"), "the file is a WebM")


CURRENT_CANVASES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "fixtures", "comfyui",
                                "current_canvases")


@story("current editors' canvases, converted as the editor exports them and run")
def current_canvases(stage):
    # One small canvas per rule of the export, with the prompt it gives;
    # `tolerate` names inputs an older ComfyUI does not define. A ComfyUI
    # older than a canvas's classes has the worker say so.
    # socketless_color_curve ends in PreviewAny nodes, whose outputs are text:
    # ComfyUI runs it, and the worker has no file to hand back.
    cases = {"proxy_widgets_order": "image", "socketless_color_curve": "image",
             "subgraph_widget_feeds_socket": "image", "duplicate_note_ids": "image",
             "optional_widget_default": "video"}
    text_only = {"socketless_color_curve"}
    for name, mode in cases.items():
        with open(os.path.join(CURRENT_CANVASES, name + ".canvas.json"), encoding="utf-8") as f:
            canvas = json.load(f)
        with open(os.path.join(CURRENT_CANVASES, name + ".expected.json"), encoding="utf-8") as f:
            expected = json.load(f)
        inspected = stage.finished(stage.enqueue({"workflowJson": canvas, "capability": mode}, kind="inspect"))["result"]
        if inspected.get("status") == "failed" and "里没有节点类型" in inspected.get("error", ""):
            print(f"      {name}: this ComfyUI lacks its classes ({inspected['error']})", flush=True)
            continue
        expect(inspected.get("status") == "succeeded", f"{name}: the inspection succeeded: {inspected.get('error')}")
        converted = inspected["result"]["workflowJson"]
        expect(sorted(converted) == sorted(expected["prompt"]), f"{name}: the nodes exported ({sorted(converted)})")
        for node, want in expected["prompt"].items():
            tolerated = set(expected.get("tolerate", {}).get(node, []))
            wanted = {k: v for k, v in want["inputs"].items() if k not in tolerated}
            # A newer ComfyUI's dynamic combo nests inputs under the chosen
            # option ("format.codec" under SaveVideo's "format"): written
            # from its definition, they are not in the hand-written prompt.
            got = {k: v for k, v in converted[node]["inputs"].items()
                   if k not in tolerated and not ("." in k and k.split(".")[0] in wanted)}
            expect(converted[node]["class_type"] == want["class_type"] and got == wanted,
                   f"{name}: node {node} as exported ({converted[node]}, not {want})")
        saves_video = any(node["class_type"] == "SaveVideo" for node in expected["prompt"].values())
        cannot = pyav_cannot_save_video(stage) if saves_video else None
        if cannot:
            # ComfyUI still judges the prompt: it must pass validation.
            status, answer = stage.comfy_refusal(converted)
            expect(status == 200, f"{name}: ComfyUI accepts the converted prompt ({status} {answer})")
            print(f"      {name}: converted as exported and accepted; not run to its end: {cannot}", flush=True)
        elif name in text_only:
            error = stage.failed({"workflowJson": canvas, "mode": mode})["result"].get("error", "")
            expect(error == "ComfyUI 没有返回可下载产物", f"{name}: ComfyUI ran it, and no file came back ({error})")
        else:
            stage.succeeded({"workflowJson": canvas, "mode": mode})


@story("workflows ComfyUI refuses, in words")
def refused_workflows(stage):
    # Each case with the lines the failure must hold, advice included.
    cases = {
        "an unknown class": (api({"1": ("NoSuchNode", {}),
                                  "2": ("SaveImage", {"images": ["1", 0], "filename_prefix": "x"})}),
                             ["节点 1 的类型 NoSuchNode 在这台电脑的 ComfyUI 里没有安装",
                              "建议：安装提供这个节点的自定义节点包"]),
        "a missing required input": (api({"1": ("EmptyImage", {"width": 64, "height": 64, "batch_size": 1}),
                                          "2": ("SaveImage", {"images": ["1", 0]})}),
                                     ["节点 1（EmptyImage）缺少必需的输入 color",
                                      "节点 2（SaveImage）缺少必需的输入 filename_prefix"]),
        "a model file that is not there": (api({"4": ("CheckpointLoaderSimple", {"ckpt_name": "absent.safetensors"}),
                                                "8": ("VAEDecode", {"samples": ["5", 0], "vae": ["4", 2]}),
                                                "5": ("EmptyLatentImage", {"width": 64, "height": 64, "batch_size": 1}),
                                                "9": ("SaveImage", {"images": ["8", 0], "filename_prefix": "x"})}),
                                           ["节点 4（CheckpointLoaderSimple）的输入 ckpt_name：模型文件 absent.safetensors "
                                            "不在 ComfyUI 的 models/checkpoints 文件夹里",
                                            "建议：把 absent.safetensors 放进 ComfyUI 的 models/checkpoints 文件夹"]),
    }
    for what, (workflow, lines) in cases.items():
        status, answer = stage.comfy_refusal(workflow)
        expect(status == 400, f"ComfyUI refuses {what} (status {status})")
        record = stage.failed({"workflowJson": workflow, "mode": "image"})
        error = record["result"].get("error", "")
        expect(error.startswith("ComfyUI 提交工作流失败："), f"{what}: the failure says the submission failed ({error})")
        for line in lines:
            expect(line in error, f"{what}: the failure reads {line!r} (it reads {error!r})")
        expect(len(record.get("checkpoints", [])) == 1, f"{what}: no prompt id was recorded")


def submitted_prompt(stage, request_id, timeout=30):
    record = wait_for(lambda: (lambda r: r if any(c.get("state") == "submitted" for c in r.get("checkpoints", []))
                               else None)(stage.record(request_id)), timeout, 0.05)
    expect(record, "the worker recorded a prompt id with the bridge")
    return [c for c in record["checkpoints"] if c.get("state") == "submitted"][-1]["promptId"]


STATUS_JSON = f"http://127.0.0.1:{OUTPUT_PORT}/status.json"
PROGRESS = f"http://127.0.0.1:{OUTPUT_PORT}/progress/"


def rfc3339_seconds(text):
    """Seconds since the epoch of an RFC 3339 time with a fraction."""
    from datetime import datetime
    return datetime.fromisoformat(text.replace("Z", "+00:00")).timestamp()


def success_timestamp(stage, prompt_id):
    """When ComfyUI sent execution_success for the prompt, in seconds since
    the epoch: its history keeps the message with its time in ms."""
    entry = (stage.comfy_get(f"/history/{prompt_id}") or {}).get(prompt_id, {})
    for name, data in entry.get("status", {}).get("messages", []):
        if name == "execution_success":
            return data.get("timestamp", 0) / 1000.0
    return None


def history_watch(stage, prompt_id):
    """Asks ComfyUI for the prompt's history entry every 5 ms, on a thread of
    its own; the returned dict gets "at" (time.time()) when it first holds
    the entry."""
    import threading
    seen = {}

    def watch():
        deadline = time.monotonic() + 120
        while time.monotonic() < deadline and "at" not in seen:
            if prompt_id in (stage.comfy_get(f"/history/{prompt_id}") or {}):
                seen["at"] = time.time()
                return
            time.sleep(0.005)
    threading.Thread(target=watch, daemon=True).start()
    return seen


def sampling(stage, tag, steps, seconds_per_step):
    """What a sampler does, from the node pack: `steps` steps of
    `seconds_per_step` each, a progress message and a 256 px JPEG preview
    after every step; then the last preview is saved."""
    return api({"1": ("VantrelTestSteps", {"steps": steps, "seconds_per_step": seconds_per_step, "width": 256,
                                           "height": 256, "preview_format": "JPEG"}),
                "2": ("SaveImage", {"images": ["1", 0], "filename_prefix": f"e2e-{stage.run}/{tag}"})})


def progress_followed(stage, tag):
    """Runs a sampler of 10 steps and checks what ComfyUI's event stream
    brings while it runs: rising steps, the node and the time left on
    /status.json and on /progress/<id> (which the bridge service's page may
    read), the newest preview served by both, all gone once the request
    ended; and the result at the bridge service within 50 ms of ComfyUI's
    history holding it. (ComfyUI files the entry right after it sends
    execution_success, but its server may be held up for a while after
    that; the delay from execution_success is printed as well.)"""
    request_id = stage.enqueue({"workflowJson": sampling(stage, tag, 10, 0.3), "mode": "image"})
    filed = history_watch(stage, submitted_prompt(stage, request_id))

    steps_seen, left_seen, preview_path, job = [], False, None, None
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        job = (get_json(STATUS_JSON)[1] or {}).get("job") or {}
        if job.get("requestId") != request_id or job.get("stage") not in ("running", None):
            if steps_seen:
                break
            time.sleep(0.02)
            continue
        progress = job.get("progress") or {}
        step = progress.get("step")
        if step and (not steps_seen or step["value"] != steps_seen[-1]):
            expect(step["max"] == 10, f"/status.json counts 10 steps: {progress}")
            expect((progress.get("node") or {}).get("class") == "VantrelTestSteps", f"the sampling node: {progress}")
            expect(progress.get("nodesTotal") == 2, f"two nodes to run: {progress}")
            steps_seen.append(step["value"])
        left_seen = left_seen or ("timeLeftMs" in progress and step and step["value"] < 10)
        if job.get("preview") and not preview_path and step and step["value"] < 9:
            preview_path = job["preview"]
            status, headers, body = http("GET", f"http://127.0.0.1:{OUTPUT_PORT}{preview_path}")
            expect(status == 200 and headers.get("Content-Type") == "image/jpeg" and body[:2] == b"\xff\xd8",
                   f"{preview_path} serves a JPEG while the prompt runs ({status} {headers.get('Content-Type')})")
            status, headers, body = http("GET", PROGRESS + request_id, headers={"Origin": stage.bridge_url})
            expect(status == 200, f"/progress/{request_id} answers 200 (not {status})")
            expect(headers.get("Access-Control-Allow-Origin") == stage.bridge_url,
                   f"the bridge service's page may read it ({headers.get('Access-Control-Allow-Origin')})")
            seen = json.loads(body)
            expect(seen.get("requestId") == request_id and seen.get("step", {}).get("max") == 10,
                   f"/progress/{request_id} tells the steps: {seen}")
            expect(TOKEN not in body.decode(), "no token in /progress")
            status, _, image = http("GET", seen.get("preview", ""), headers={"Origin": stage.bridge_url})
            expect(status == 200 and image[:2] == b"\xff\xd8", f"/progress's preview URL serves the JPEG ({status})")
        if steps_seen and steps_seen[-1] == 10:
            break
        time.sleep(0.02)
    expect(len(steps_seen) >= 3 and steps_seen == sorted(steps_seen),
           f"/status.json showed the steps rising (it showed {steps_seen})")
    expect(left_seen, "/status.json told the time left while the steps ran")
    expect(preview_path, "/status.json named a preview while the prompt ran")

    record = stage.finished(request_id, 60)
    expect(record["result"].get("status") == "succeeded", f"the request succeeded: {record['result'].get('error')}")
    prompt_id = [c for c in record["checkpoints"] if c.get("state") == "submitted"][-1]["promptId"]
    accepted = rfc3339_seconds(record["acceptedAt"])
    expect("at" in filed, f"ComfyUI's history showed {prompt_id}")
    delay_ms = (accepted - filed["at"]) * 1000
    ended = success_timestamp(stage, prompt_id)
    expect(ended, f"ComfyUI's history keeps execution_success for {prompt_id}")
    expect(delay_ms < 50, f"the result reached the bridge service {delay_ms:.1f} ms after ComfyUI's history held it "
                          "(bound 50)")
    print(f"      steps seen on the page {steps_seen}; result at the bridge service {delay_ms:.1f} ms after "
          f"ComfyUI's history held it, {(accepted - ended) * 1000:.1f} ms after its execution_success", flush=True)
    gone = wait_for(lambda: http("GET", PROGRESS + request_id)[0] == 404, 10, 0.05)
    expect(gone, f"/progress/{request_id} answers 404 once the request ended")
    expect(http("GET", f"http://127.0.0.1:{OUTPUT_PORT}{preview_path}")[0] == 404, "the preview went with the job")


@story("a sampler's rising steps and previews on the status page and for the bridge service's page; the result at once")
def sampler_progress(stage):
    progress_followed(stage, "progress")


@story("the worker killed right after its POST, then started again")
def worker_killed_after_post(stage):
    tag = f"e2e-{stage.run}/kill9"
    workflow = held(stage, "kill9", 1.0)
    request_id = stage.enqueue({"workflowJson": workflow, "mode": "image"})
    # The moment ComfyUI has the prompt, before the worker has had time for
    # much after its POST.
    seen = wait_for(lambda: stage.comfy_prompts(tag), 30, 0.01)
    stage.kill_worker()
    expect(seen and len(seen) == 1, f"ComfyUI had one prompt when the worker died ({seen})")
    stage.start_worker()
    # Start-up recovery finds the prompt in ComfyUI under its planned id,
    # whether or not its id was recorded before the kill: no second lease
    # is needed (one would come only after the lease of 90 s ran out).
    record = stage.finished(request_id, 60)
    result = record["result"]
    expect(result.get("status") == "succeeded", f"the request succeeded after the restart: {result.get('error')}")
    expect(record.get("leases") == 1, f"resumed at start, without a new lease ({record.get('leases')} leases)")
    stage.fetch(result["result"]["images"][0], "image/png")
    # A second POST would show as another prompt, or as the same id with a
    # higher number.
    after = wait_for(lambda: stage.comfy_prompts(tag) if not stage.comfy_queue_ids() else None, 30)
    expect(after == seen, f"ComfyUI got the prompt once ({seen} then {after})")


# The heartbeat may see ComfyUI gone and back.
@story("ComfyUI killed during a slow prompt and started again", console=("ComfyUI",))
def comfy_restarted_during_prompt(stage):
    request_id = stage.enqueue({"workflowJson": held(stage, "lost", 300), "mode": "image"})
    prompt_id = submitted_prompt(stage, request_id)
    expect(wait_for(lambda: prompt_id in stage.comfy_queue_ids(), 30, 0.05), "ComfyUI runs the prompt")
    stage.kill_comfy()
    stage.start_comfy()
    restarted = time.monotonic()
    record = stage.finished(request_id, 60)
    waited = time.monotonic() - restarted
    error = record["result"].get("error", "")
    expect(record["result"].get("status") == "failed", f"the request failed ({record['result'].get('status')})")
    expect(f"ComfyUI 丢失了任务 {prompt_id}" in error, f"the failure names the lost prompt {prompt_id} ({error})")
    # It ran, so it is not sent again: the user is told what to do.
    expect(error.endswith("请在网页上重新生成"), f"the failure ends with the next step ({error})")
    expect(record_prompts(record) == [prompt_id], f"and it was submitted once ({record_prompts(record)})")
    # Two queue checks at least 5 s apart, after history answers without it.
    expect(waited < 20, f"the loss was reported {waited:.1f} s after ComfyUI came back (bound 20 s)")
    print(f"      lost prompt reported {waited:.1f} s after ComfyUI answered again", flush=True)


@story("after ComfyUI's restart the event stream is back: steps, previews and the result at once again")
def stream_back_after_restart(stage):
    progress_followed(stage, "after-restart")


def inverted_payload(stage, ref_id, pixel):
    workflow = api({"1": ("LoadImage", {"image": "placeholder.png"}),
                    "2": ("ImageInvert", {"image": ["1", 0]}),
                    "3": ("SaveImage", {"images": ["2", 0], "filename_prefix": f"e2e-{stage.run}/late"})})
    return {"workflowJson": workflow, "mode": "image",
            "referenceImages": [{"id": ref_id, "dataUrl": data_url("image/png", png_bytes(16, 8, pixel))}],
            "workflowOverrides": [override("1", "image", {"mediaId": ref_id})]}


def comfy_killed(stage, timeout=45):
    """Kills ComfyUI and waits for the worker's line that it cannot be
    reached (its heartbeat probes every 30 s), and a moment more for a poll
    already on its way to end."""
    said = stage.console_mark()
    stage.kill_comfy()
    seen = wait_for(lambda: "无法连接 ComfyUI" in stage.console(said), timeout, 0.2)
    expect(seen, f"the worker said within {timeout} s that ComfyUI cannot be reached")
    time.sleep(1.5)


@story("ComfyUI not running when a request arrives, started 10 s later", console=("ComfyUI",))
def comfy_down_when_a_request_arrives(stage):
    try:
        comfy_killed(stage)
        request_id = stage.enqueue(inverted_payload(stage, "ref-late", lambda x, y: (40, 80, 120)))
        time.sleep(10)
        expect(stage.record(request_id).get("leases", 0) == 0,
               f"nothing was leased while ComfyUI was down ({stage.record(request_id)})")
    finally:
        stage.start_comfy()
    answered = time.monotonic()
    leased = wait_for(lambda: stage.record(request_id).get("leases", 0) > 0, 30, 0.05)
    expect(leased, "the request was leased once ComfyUI answered")
    resumed = time.monotonic() - answered
    record = stage.finished(request_id, 60)
    expect(record["result"].get("status") == "succeeded", f"the request succeeded: {record['result'].get('error')}")
    expect(record.get("leases") == 1, f"leased once ({record.get('leases')})")
    print(f"      first lease {resumed:.1f} s after ComfyUI answered again", flush=True)
    expect(resumed < 6, f"polling resumed within about 5 s of ComfyUI answering ({resumed:.1f} s)")


@story("a reference that is no image, in words")
def reference_that_is_no_image(stage):
    workflow = api({"1": ("LoadImage", {"image": "placeholder.png"}),
                    "2": ("SaveImage", {"images": ["1", 0], "filename_prefix": f"e2e-{stage.run}/noimage"})})
    record = stage.failed({"workflowJson": workflow, "mode": "image",
                           "referenceImages": [{"id": f"not-an-image-{stage.run}",
                                                "dataUrl": data_url("image/png", b"these bytes are no picture")}],
                           "workflowOverrides": [override("1", "image", {"mediaId": f"not-an-image-{stage.run}"})]})
    error = record["result"].get("error", "")
    expect("节点 1（LoadImage）执行出错" in error, f"the failure names node 1, LoadImage ({error})")
    expect("PIL.UnidentifiedImageError: cannot identify image file" in error, f"and PIL's message ({error})")
    for leak in ("Traceback", "File \"", "execution.py", stage.work, "execution_start"):
        expect(leak not in error, f"no traceback, event list or folder of the machine ({leak!r} in {error})")


@story("file names outside ComfyUI's input folder, refused in words")
def file_names_outside_the_input_folder(stage):
    # The review's request: a loader pointed at a picture elsewhere on the
    # machine, by absolute path, by ".." steps and by ComfyUI's [output]
    # annotation; none of it may come back through /outputs/.
    private = os.path.join(stage.work, "private")
    os.makedirs(private, exist_ok=True)
    with open(os.path.join(private, "secret.png"), "wb") as f:
        f.write(png_bytes(4, 4, lambda x, y: (1, 2, 3)))
    tag = f"e2e-{stage.run}/leak"
    workflow = api({"1": ("LoadImage", {"image": "placeholder.png"}),
                    "2": ("SaveImage", {"images": ["1", 0], "filename_prefix": tag})})
    for name in (os.path.join(private, "secret.png"), "../../private/secret.png", "secret.png [output]"):
        record = stage.finished(stage.enqueue({"workflowJson": workflow, "mode": "image",
                                               "workflowOverrides": [override("1", "image", name)]}))
        result = record["result"]
        expect(result.get("status") == "failed" and not result.get("result"), f"{name}: nothing came back ({result})")
        error = result.get("error", "")
        expect(error.startswith("工作流字段 1.image 的文件名不能用："), f"{name}: refused in words ({error})")
    expect(not stage.comfy_prompts(tag), "none of them reached ComfyUI")


def with_short_history_limits(stage, deadline_ms, held_limit_ms):
    """Restarts the worker as the quick worker with shortened history limits."""
    expect(stage.opts.quick and os.path.exists(stage.opts.quick), f"the quick worker is built ({stage.opts.quick})")
    stage.stop_worker()
    stage.start_worker(binary=stage.opts.quick, env={"VANTREL_QUICK_HISTORY_DEADLINE_MS": str(deadline_ms),
                                                     "VANTREL_QUICK_HISTORY_HELD_LIMIT_MS": str(held_limit_ms)})


def stop_everything(stage):
    """Empties ComfyUI's queue and interrupts the running prompt."""
    http("POST", stage.comfy_url + "/queue", {"clear": True})
    http("POST", stage.comfy_url + "/interrupt", {})
    wait_for(lambda: not stage.comfy_queue_ids(), 180, 0.2)


@story("a request queued behind a long prompt, waited for past the deadline; one given up leaves ComfyUI's queue",
       console=("不再等待的任务",))
def long_queue(stage):
    with_short_history_limits(stage, deadline_ms=3000, held_limit_ms=600000)
    try:
        # Queued behind a prompt of 6 s: deadlines pass while ComfyUI holds
        # it, and none of that time counts.
        http("POST", stage.comfy_url + "/prompt", {"prompt": held(stage, "ahead", 6)})
        began = time.monotonic()
        result = stage.succeeded({"workflowJson": held(stage, "behind", 0), "mode": "image"}, 120)
        waited = time.monotonic() - began
        expect(waited > 3, f"the request waited past the deadline ({waited:.1f} s)")
        print(f"      waited {waited:.1f} s behind another prompt, with a deadline of 3 s", flush=True)
        expect(len(result.get("images", [])) == 1, f"its image came back ({result})")

        # Behind a prompt that runs far longer than a held limit of 10 s, the
        # request is given up at that limit, and its prompt leaves ComfyUI's
        # queue.
        with_short_history_limits(stage, deadline_ms=3000, held_limit_ms=10000)
        http("POST", stage.comfy_url + "/prompt", {"prompt": held(stage, "long", 300)})
        request_id = stage.enqueue({"workflowJson": held(stage, "given-up", 0), "mode": "image"})
        prompt_id = submitted_prompt(stage, request_id)
        record = stage.finished(request_id, 150)
        error = record["result"].get("error", "")
        expect(error.startswith("ComfyUI 任务超时"), f"the request was given up ({error})")
        expect(prompt_id not in stage.comfy_queue_ids(), f"its prompt {prompt_id} left ComfyUI's queue")
        expect(not stage.comfy_get(f"/history/{prompt_id}"), "and never ran")
    finally:
        stop_everything(stage)
        stage.stop_worker()
        stage.start_worker()


def worker_status(stage):
    """The worker's /status.json, or {} while it does not answer."""
    return get_json(f"http://127.0.0.1:{OUTPUT_PORT}/status.json")[1] or {}


def saved_canvas(prefix, seconds):
    """A canvas as ComfyUI's editor saves it: the node pack's wait, then
    SaveImage."""
    return {
        "last_node_id": 2, "last_link_id": 1,
        "nodes": [
            {"id": 1, "type": "VantrelTestWait", "mode": 0, "inputs": [], "outputs": [
                {"name": "IMAGE", "type": "IMAGE", "links": [1], "slot_index": 0}], "widgets_values": [seconds]},
            {"id": 2, "type": "SaveImage", "mode": 0, "inputs": [{"name": "images", "type": "IMAGE", "link": 1}],
             "outputs": [], "widgets_values": [prefix]},
        ],
        "links": [[1, 1, 0, 2, 0, "IMAGE"]],
        "groups": [], "config": {}, "extra": {}, "version": 0.4,
    }


def files_under(root):
    """relative path -> (size, modification time) of every file under root."""
    found = {}
    for folder, _, names in os.walk(root):
        for name in names:
            path = os.path.join(folder, name)
            info = os.stat(path)
            found[os.path.relpath(path, root)] = (info.st_size, info.st_mtime_ns)
    return found


@story("a workflow saved in ComfyUI, offered beside the workflow folder's file of the same name and run by its id")
def comfyui_saved_workflow(stage):
    # Saved as the editor saves one: in a folder of its own, with a name in
    # the user's language and a space.
    path = f"e2e-{stage.run}/肖像 v2.json"
    tag = f"e2e-{stage.run}/saved"
    route = stage.comfy_url + "/api/userdata/" + urllib.parse.quote("workflows/" + path, safe="")
    status, _, body = http("POST", route + "?overwrite=false", json.dumps(saved_canvas(tag, 0.1)).encode(),
                           {"Content-Type": "application/json"})
    expect(status == 200, f"ComfyUI saved the workflow ({status} {body[:200]!r})")
    # The workflow folder's file of the same name runs another prompt.
    local = os.path.join(stage.work, "workflows", path)
    os.makedirs(os.path.dirname(local), exist_ok=True)
    with open(local, "w", encoding="utf-8") as f:
        json.dump(saved_canvas(f"e2e-{stage.run}/folder", 0.1), f, ensure_ascii=False)
    workflows = os.path.join(stage.work, "comfyui", "user", "default", "workflows")
    before = files_under(workflows)
    expect(before.get(path), f"ComfyUI keeps it in {workflows} ({sorted(before)})")

    # The quick worker beats every 0.2 s: the list is asked for while it
    # runs, not only at its start.
    stage.stop_worker()
    stage.start_worker(binary=stage.opts.quick)
    try:
        wanted = {"comfyui:" + path: "ComfyUI/" + path[:-len(".json")], path: path[:-len(".json")]}

        def offered():
            beat = (get_json(stage.bridge_url + "/dev/heartbeat")[1] or {}).get("body", {})
            listed = {w.get("workflowId"): w.get("title")
                      for w in (beat.get("capabilities") or beat).get("workflows", [])}
            return listed if all(listed.get(k) == v for k, v in wanted.items()) else None

        listed = wait_for(offered, 30, 0.1)
        beat = (get_json(stage.bridge_url + "/dev/heartbeat")[1] or {}).get("body", {})
        expect(listed, f"the heartbeat offers {wanted} (it offers {beat})")
        shown = {w.get("workflowId"): w.get("title") for w in worker_status(stage).get("workflows", [])}
        expect(all(shown.get(k) == v for k, v in wanted.items()), f"the status page offers both ({shown})")

        for workflow_id, prefix in (("comfyui:" + path, tag), (path, f"e2e-{stage.run}/folder")):
            result = stage.succeeded({"workflowId": workflow_id, "mode": "image"})
            expect(len(result.get("images", [])) == 1, f"{workflow_id}: its image came back ({result})")
            stage.fetch(result["images"][0], "image/png")
            ran = stage.comfy_prompts(prefix)
            expect(len(ran) == 1, f"{workflow_id}: ComfyUI ran its own prompt once ({ran})")
        expect(files_under(workflows) == before, "nothing was written to ComfyUI's saved workflows")
    finally:
        stage.stop_worker()
        stage.start_worker()


def record_prompts(record):
    """The prompt ids the worker recorded with the bridge, in order."""
    return [c["promptId"] for c in record.get("checkpoints", []) if c.get("state") == "submitted"]


@story("ComfyUI restarted while the request's prompt waits in its queue: sent once more, and nothing lost",
       console=("ComfyUI",))
def comfy_restarted_with_the_prompt_pending(stage):
    # ComfyUI runs someone else's long prompt; the request's waits behind it.
    ahead = f"e2e-{stage.run}/restart-ahead"
    status, _, _ = http("POST", stage.comfy_url + "/prompt", {"prompt": held(stage, "restart-ahead", 300)})
    expect(status == 200, f"ComfyUI queued the long prompt ({status})")
    tag = f"e2e-{stage.run}/restart-behind"
    said = stage.console_mark()
    request_id = stage.enqueue({"workflowJson": held(stage, "restart-behind", 0), "mode": "image"})
    first = submitted_prompt(stage, request_id)
    # The worker has seen the prompt waiting (the status page says so once
    # the queue showed it pending), so it knows it never started.
    job = wait_for(lambda: (lambda j: j if j and j.get("requestId") == request_id and j.get("stage") == "queued"
                            else None)(worker_status(stage).get("job")), 30, 0.05)
    expect(job, f"the worker saw its prompt queued behind the long one ({worker_status(stage).get('job')})")
    expect(first in stage.comfy_queue_ids(), f"ComfyUI holds {first}")
    stage.kill_comfy()
    stage.start_comfy()
    record = stage.finished(request_id, 90)
    result = record["result"]
    expect(result.get("status") == "succeeded", f"the request succeeded after the restart: {result.get('error')}")
    expect(len(result["result"].get("images", [])) == 1, f"its image came back ({result})")
    stage.fetch(result["result"]["images"][0], "image/png")
    # The restarted ComfyUI got one prompt for the request, under a new id,
    # and none for the long prompt, which was not the worker's.
    alive = wait_for(lambda: stage.comfy_prompts(tag) if not stage.comfy_queue_ids() else None, 30)
    expect(alive and len(alive) == 1 and first not in alive,
           f"ComfyUI got the request's prompt once more, under a new id ({first} before, {alive} after)")
    second = next(iter(alive))
    expect(not stage.comfy_prompts(ahead), "the long prompt was not sent again")
    prompts = record_prompts(record)
    expect(prompts[0] == first and prompts[-1] == second and len(set(prompts)) == 2,
           f"the bridge was told of the first prompt, then of the second ({prompts})")
    told = [line for line in stage.console(said).splitlines() if "已重新提交一次" in line]
    expect(len(told) == 1 and first in told[0], f"the console says once that {first} was sent again ({told})")
    expect(record.get("leases") == 1, f"leased once ({record.get('leases')})")
    print(f"      {first} lost while pending, sent again as {second}", flush=True)


@story("an output opened while ComfyUI is stopped, from its local copy", console=("ComfyUI",))
def output_while_comfy_stopped(stage):
    workflow = api({"1": ("VantrelTestWait", {"seconds": 0}),
                    "2": ("SaveImage", {"images": ["1", 0], "filename_prefix": f"e2e-{stage.run}/copied"}),
                    "3": ("EmptyImage", {"width": 48, "height": 40, "batch_size": 1, "color": 0x2288CC}),
                    "4": ("SaveImage", {"images": ["3", 0], "filename_prefix": f"e2e-{stage.run}/copied-too"})})
    result = stage.succeeded({"workflowJson": workflow, "mode": "image"})
    images = result.get("images", [])
    expect(len(images) == 2, f"two images came back ({result})")
    served = {}
    for entry in images:
        body = stage.fetch(entry, "image/png")
        status, headers, part = http("GET", entry["url"], headers={"Range": "bytes=8-23"})
        expect(status == 206 and part == body[8:24], f"{entry['url']}: a range of it is served ({status})")
        served[entry["url"]] = (body, headers_of(stage, entry["url"]))
    # What ComfyUI itself serves of those files, read while it runs.
    history = stage.comfy_get("/history") or {}
    files = [image for entry in history.values() for output in entry.get("outputs", {}).values()
             for image in output.get("images", []) if f"e2e-{stage.run}/copied" in image.get("subfolder", "") + "/"
             + image.get("filename", "")]
    direct = sorted(http("GET", stage.comfy_url + "/view?" + urllib.parse.urlencode(
        {"filename": f["filename"], "subfolder": f["subfolder"], "type": f["type"]}))[2] for f in files)
    expect(direct == sorted(body for body, _ in served.values()),
           f"the worker serves the files ComfyUI saved ({len(direct)} in ComfyUI's history)")
    # A copy is kept once its record is beside its bytes.
    ids = [url[len(OUTPUTS):] for url in served]
    home = os.path.join(stage.work, "home")
    copied = lambda: all(glob.glob(os.path.join(home, "**", "copies", i + ".json"), recursive=True) for i in ids)
    expect(wait_for(copied, 30, 0.05), f"the worker copied {ids} into its store")
    usage = worker_status(stage).get("outputCopies") or {}
    expect(usage.get("files", 0) >= 2 and usage.get("usedBytes", 0) > 0, f"the status page counts them ({usage})")
    stage.kill_comfy()
    try:
        for url, (body, headers) in served.items():
            status, now, again = http("GET", url)
            expect(status == 200 and again == body, f"{url} serves the same bytes with ComfyUI stopped ({status})")
            for name in ("Content-Type", "ETag", "Content-Disposition", "Content-Length"):
                expect(now.get(name) == headers.get(name),
                       f"{url}: {name} as before ({now.get(name)!r}, it was {headers.get(name)!r})")
            status, _, part = http("GET", url, headers={"Range": "bytes=8-23"})
            expect(status == 206 and part == body[8:24], f"{url}: and a range of it ({status})")
        print(f"      {len(served)} outputs served from their copies with ComfyUI stopped; headers kept: "
              f"{sorted(k for k, v in headers.items() if v)}", flush=True)
    finally:
        stage.start_comfy()


def soak_round(stage, n, fault, requests):
    """One round of the soak: a request whose prompt waits behind a long
    one, then `fault` ("comfy": ComfyUI killed and started again; "worker":
    the worker killed with -9 the moment ComfyUI has the prompt, and started
    again). Returns the prompt ids ComfyUI ran or held at the fault."""
    tag = f"soak-{n}"
    held_ids = {}
    # The earlier requests have ended: none of them waits behind the long
    # prompt, which would hold it until the restart.
    ended = wait_for(lambda: all(stage.record(r).get("result") for r in requests), 120, 0.1)
    expect(ended, f"round {n}: the earlier requests ended")
    if fault == "comfy":
        http("POST", stage.comfy_url + "/prompt", {"prompt": held(stage, f"soak-ahead-{n}", 300)})
    request_id = stage.enqueue({"workflowJson": held(stage, tag, 0.3), "mode": "image"})
    requests[request_id] = tag
    prefix = f"e2e-{stage.run}/{tag}"
    if fault == "comfy":
        seen = wait_for(lambda: (lambda j: j and j.get("requestId") == request_id and j.get("stage") == "queued")(
            worker_status(stage).get("job")), 30, 0.05)
        if not seen:
            print(f"      round {n}: not seen queued: job {worker_status(stage).get('job')}, "
                  f"queue {stage.comfy_queue_ids()}, record {stage.record(request_id)}", flush=True)
        queue = stage.comfy_get("/queue") or {}
        held_ids = {e[1]: key for key in ("queue_running", "queue_pending") for e in queue.get(key, [])}
        stage.kill_comfy()
        stage.start_comfy()
    else:
        # Killed at one of three moments, in turn: when the lease is taken,
        # when ComfyUI has the prompt, when ComfyUI has run it.
        moment = (n // 2) % 3
        if moment == 0:
            wait_for(lambda: stage.record(request_id).get("leases", 0) > 0, 30, 0.01)
        elif moment == 1:
            wait_for(lambda: stage.comfy_prompts(prefix), 30, 0.01)
        else:
            wait_for(lambda: any(prefix in json.dumps(e.get("prompt", [])) for e in
                                 (stage.comfy_get("/history") or {}).values()), 30, 0.01)
        stage.kill_worker()
        stage.start_worker()
        # A run killed before its POST waits for the lease to run out; the
        # operator hastens that (a run resumed at start is then cancelled
        # and leased again, and goes on from its record).
        if moment == 0 and not stage.record(request_id).get("result"):
            stage.post_dev(f"/dev/requests/{request_id}/expire", {})
    return held_ids


@story("soak: ComfyUI restarts and worker kill -9s, counting duplicates, lost and failed results", named=True,
       console=("ComfyUI", "Vantrel"))
def soak(stage):
    rounds = int(os.environ.get("VANTREL_SOAK_ROUNDS", "12"))
    requests, at_fault = {}, {}
    began = time.monotonic()
    for n in range(rounds):
        t0 = time.monotonic()
        at_fault.update(soak_round(stage, n, "comfy" if n % 2 == 0 else "worker", requests))
        print(f"      round {n}: {time.monotonic() - t0:.1f} s", flush=True)
        # A request queued in between, with nothing done to it.
        requests[stage.enqueue({"workflowJson": held(stage, f"soak-plain-{n}", 0.1), "mode": "image"})] = \
            f"soak-plain-{n}"
    # A killed worker's request that never reached ComfyUI waits for its
    # lease to run out; the operator hastens that.
    def unfinished():
        return [r for r in requests if not stage.record(r).get("result")]
    print(f"      rounds done in {time.monotonic() - began:.1f} s", flush=True)
    deadline = time.monotonic() + 300
    while unfinished() and time.monotonic() < deadline:
        time.sleep(5)
        for r in unfinished():
            if stage.record(r).get("leases", 0) > 0 and not (worker_status(stage).get("job") or {}).get("requestId") == r:
                stage.post_dev(f"/dev/requests/{r}/expire", {})
    print(f"      all finished {time.monotonic() - began:.1f} s after the first round began", flush=True)
    out = os.path.join(stage.work, "comfyui", "output", f"e2e-{stage.run}")
    runs = {tag: len(glob.glob(os.path.join(out, glob.escape(tag) + "_*.png"))) for tag in requests.values()}
    duplicates, lost, failed_unstarted, failed_explained = [], [], [], []
    for request_id, tag in requests.items():
        record = stage.record(request_id)
        result = record.get("result")
        if runs[tag] > 1:
            duplicates.append(f"{tag}: ComfyUI ran it {runs[tag]} times")
        if not result:
            lost.append(f"{tag}: no result")
            continue
        if result.get("status") == "succeeded":
            status, _, _ = http("GET", result["result"]["images"][0]["url"])
            if status != 200:
                lost.append(f"{tag}: its output answers {status}")
            continue
        error = result.get("error", "")
        prompts = record_prompts(record)
        pending = any(at_fault.get(p) == "queue_pending" for p in prompts)
        ran = runs[tag] > 0 or any(at_fault.get(p) == "queue_running" for p in prompts)
        (failed_explained if ran and not pending else failed_unstarted).append(f"{tag}: {error}")
    print(f"      soak: {len(requests)} requests, {rounds} rounds ({(rounds + 1) // 2} ComfyUI restarts, "
          f"{rounds // 2} worker kill -9s): duplicates={len(duplicates)} lost={len(lost)} "
          f"failed-never-started={len(failed_unstarted)} failed-after-running={len(failed_explained)}", flush=True)
    for line in duplicates + lost + failed_unstarted + failed_explained:
        print(f"        {line}", flush=True)
    expect(not duplicates and not lost and not failed_unstarted,
           "no duplicate, no lost result, no failure of a prompt that never started")


def headers_of(stage, url):
    status, headers, _ = http("GET", url)
    expect(status == 200, f"{url} answers 200 (not {status})")
    return {name: headers.get(name) for name in ("Content-Type", "ETag", "Content-Disposition", "Content-Length")}


# --- running --------------------------------------------------------------

def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--realcomfy", required=True, help="folder with start.sh")
    ap.add_argument("--comfyui-src", required=True, help="the unpacked ComfyUI source")
    ap.add_argument("--vantrel", required=True)
    ap.add_argument("--devbridge", required=True)
    ap.add_argument("--quick", default="", help="the worker with short intervals (tests/app/quick_worker), for "
                                                 "the stories that shorten the history wait")
    ap.add_argument("--work", help="scratch folder (default: a new temporary one, removed after a pass)")
    ap.add_argument("--only", action="append", default=[], help="run only stories whose name has this text")
    ap.add_argument("--label", default="", help="the name of this ComfyUI in the summary (default: the folder's)")
    ap.add_argument("--summary", help="a file to append this run's summary to: what ran and what was skipped, and why")
    opts = ap.parse_args()
    if opts.quick:
        opts.quick = os.path.abspath(opts.quick)
    for name in ("realcomfy", "comfyui_src", "vantrel", "devbridge"):
        setattr(opts, name, os.path.abspath(getattr(opts, name)))
    keep = bool(opts.work)
    opts.work = opts.work or tempfile.mkdtemp(prefix="vantrel-comfyui-e2e-")
    shutil.rmtree(opts.work, ignore_errors=True)
    os.makedirs(os.path.join(opts.work, "workflows"))
    if port_open(OUTPUT_PORT):
        raise SystemExit(f"127.0.0.1:{OUTPUT_PORT} is taken by another program")

    label = opts.label or os.path.basename(opts.realcomfy)
    stage = Stage(opts)
    failures, passed, skipped = [], [], []
    began = time.monotonic()
    try:
        stage.start_comfy()
        stage.start_bridge()
        stage.start_worker()
        for name, fn, console, skip, named in STORIES:
            if (opts.only or named) and not any(text in name for text in opts.only):
                continue
            reason = skip(stage) if skip else None
            if reason:
                skipped.append((name, reason))
                print(f"skip  {name}: {reason}", flush=True)
                continue
            t0 = time.monotonic()
            said = stage.console_mark()
            try:
                fn(stage)
                lines = [line for line in stage.console(said).splitlines()
                         if line and not line.startswith(START_LINES) and not any(c in line for c in console)]
                expect(not lines, "the worker's console stays quiet, but it said:\n" + "\n".join(lines))
                passed.append(name)
                print(f"ok    {name} ({time.monotonic() - t0:.1f} s)", flush=True)
            except Failed as e:
                failures.append(name)
                print(f"FAIL  {name} ({time.monotonic() - t0:.1f} s): {e}", flush=True)
            if stage.worker.poll() is not None:
                failures.append("the worker keeps running")
                print(f"FAIL  the worker ended with status {stage.worker.returncode}", flush=True)
                stage.start_worker()
    finally:
        stage.stop_worker()
        if stage.bridge:
            stage.bridge.terminate()
            stage.bridge.wait(timeout=10)
        if stage.comfy and stage.comfy.poll() is None:
            stage.comfy.terminate()
            try:
                stage.comfy.wait(timeout=10)
            except subprocess.TimeoutExpired:
                stage.kill_comfy()

    code = stage.worker.returncode if stage.worker else None
    if code not in (0, None, -signal.SIGTERM):
        failures.append(f"the worker ended with status {code} on SIGTERM")
        print(f"FAIL  the worker ended with status {code} when stopped:\n{stage.console()[-3000:]}", flush=True)
    total = time.monotonic() - began
    lines = [f"{label}: {len(passed)} passed, {len(failures)} failed, {len(skipped)} skipped ({total:.0f} s)"]
    lines += [f"  failed: {name}" for name in failures]
    lines += [f"  skipped: {name}: {reason}" for name, reason in skipped]
    if opts.summary:
        with open(opts.summary, "a", encoding="utf-8") as f:
            f.write("\n".join(lines) + "\n")
    print("comfyui " + "\n".join(lines), flush=True)
    if failures:
        print(f"comfyui {label}: files are in {opts.work}")
        return 1
    if not keep:
        shutil.rmtree(opts.work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
