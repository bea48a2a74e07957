"""A node pack of the worker's own tests, for the real ComfyUI.

It gives the end-to-end stories what the core nodes lack without model
files: a prompt of a known length that does not depend on the machine's
speed, a sampler's progress and previews, and a failure of a chosen kind.
Loaded with `REALCOMFY_CUSTOM_NODES=<this folder> start.sh PORT WORKDIR`.
Written for the node interface that every ComfyUI from 0.3 on still loads
(INPUT_TYPES, RETURN_TYPES, FUNCTION, NODE_CLASS_MAPPINGS). See README.md.
"""

import builtins
import time

import torch
from PIL import Image

import comfy.model_management
import comfy.utils

CATEGORY = "vantrel tests"
# Short enough that an interrupt ends a wait at once, long enough to cost nothing.
SLICE_SECONDS = 0.05


def _solid(width, height, grey):
    return torch.full((1, height, width, 3), grey, dtype=torch.float32)


def _wait(seconds):
    """Sleeps for `seconds` in small slices, leaving early (as ComfyUI's own
    nodes do between steps) when the prompt is interrupted."""
    end = time.monotonic() + seconds
    while True:
        comfy.model_management.throw_exception_if_processing_interrupted()
        left = end - time.monotonic()
        if left <= 0:
            return
        time.sleep(min(SLICE_SECONDS, left))


class _AlwaysRuns:
    # A NaN fingerprint never equals the last one: the node runs for every
    # prompt instead of being taken from ComfyUI's cache, so a prompt holds
    # the queue for its whole time however often it is sent.
    @classmethod
    def IS_CHANGED(cls, **kwargs):
        return float("nan")


class VantrelTestWait(_AlwaysRuns):
    @classmethod
    def INPUT_TYPES(cls):
        return {"required": {"seconds": ("FLOAT", {"default": 1.0, "min": 0.0, "max": 3600.0, "step": 0.01})},
                "optional": {"image": ("IMAGE",)}}

    RETURN_TYPES = ("IMAGE",)
    FUNCTION = "run"
    CATEGORY = CATEGORY

    def run(self, seconds, image=None):
        _wait(seconds)
        return (image if image is not None else _solid(8, 8, 0.5),)


class VantrelTestSteps(_AlwaysRuns):
    @classmethod
    def INPUT_TYPES(cls):
        return {"required": {"steps": ("INT", {"default": 4, "min": 1, "max": 10000}),
                             "seconds_per_step": ("FLOAT", {"default": 0.25, "min": 0.0, "max": 600.0, "step": 0.01}),
                             "width": ("INT", {"default": 64, "min": 1, "max": 4096}),
                             "height": ("INT", {"default": 64, "min": 1, "max": 4096}),
                             "preview_format": (["JPEG", "PNG"],)}}

    RETURN_TYPES = ("IMAGE",)
    FUNCTION = "run"
    CATEGORY = CATEGORY

    def run(self, steps, seconds_per_step, width, height, preview_format):
        # As a sampler's callback does: update_absolute(step, total, preview)
        # with a (format, PIL image, largest side) preview after each step.
        # ComfyUI's hook sends a `progress` message and the preview (the
        # binary websocket frame) for it, and stops an interrupted prompt.
        bar = comfy.utils.ProgressBar(steps)
        grey = 0
        for step in range(1, steps + 1):
            _wait(seconds_per_step)
            # Step k of n is grey 255*k/n: a test can tell the previews apart.
            grey = round(255 * step / steps)
            bar.update_absolute(step, steps, (preview_format, Image.new("RGB", (width, height), (grey,) * 3),
                                              max(width, height)))
        return (_solid(width, height, grey / 255),)


class VantrelTestFail(_AlwaysRuns):
    @classmethod
    def INPUT_TYPES(cls):
        return {"required": {"exception": ("STRING", {"default": "RuntimeError"}),
                             "message": ("STRING", {"default": "failed on purpose"})},
                "optional": {"image": ("IMAGE",), "after_seconds": ("FLOAT", {"default": 0.0, "min": 0.0,
                                                                              "max": 3600.0, "step": 0.01})}}

    RETURN_TYPES = ("IMAGE",)
    FUNCTION = "run"
    CATEGORY = CATEGORY

    def run(self, exception, message, image=None, after_seconds=0.0):
        _wait(after_seconds)
        kind = getattr(builtins, exception, None)
        if not (isinstance(kind, type) and issubclass(kind, Exception)):
            kind = RuntimeError
        raise kind(message)


NODE_CLASS_MAPPINGS = {"VantrelTestWait": VantrelTestWait, "VantrelTestSteps": VantrelTestSteps,
                       "VantrelTestFail": VantrelTestFail}
NODE_DISPLAY_NAME_MAPPINGS = {"VantrelTestWait": "Wait (tests)", "VantrelTestSteps": "Steps with previews (tests)",
                              "VantrelTestFail": "Fail (tests)"}
