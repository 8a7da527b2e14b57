#!/usr/bin/python3
"""The pipeline scripts: every file compiles, and the shared module drives a
stand-in pipeline through the request/progress protocol (diffusers itself is
not installed here)."""
import contextlib
import glob
import io
import json
import os
import sys
import tempfile

sys.dont_write_bytecode = True
ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "resources", "diffusers")
sys.path.insert(0, ROOT)
import zelv_pipeline  # noqa: E402

try:
    import torch  # noqa: F401  (the real one where the machine has it)
except ImportError:
    # The scripts seed a torch generator; a stand-in answers where torch is
    # not installed (the tests need no torch).
    import types

    class Generator:
        def __init__(self, device):
            self.device, self.seed = device, None

        def manual_seed(self, seed):
            self.seed = seed
            return self

        def initial_seed(self):
            return self.seed

    sys.modules["torch"] = types.SimpleNamespace(Generator=Generator)

failures = []


def check(cond, what):
    if not cond:
        failures.append(what)


scripts = sorted(glob.glob(os.path.join(ROOT, "*.py")))
check(len(scripts) >= 35, "scripts present")
for path in scripts:
    with open(path) as f:
        compile(f.read(), path, "exec")


class Scheduler:
    def __init__(self, config):
        self.config = config

    @classmethod
    def from_config(cls, config, **changes):
        return cls(dict(config, **changes))


class Result:
    def __init__(self, images):
        self.images = images
        self.frames = None


class StandIn:
    """Answers like a diffusers pipeline: scheduler, LoRA loading, call with
    a step callback, images out."""

    def __init__(self):
        self.scheduler = Scheduler({"use_karras_sigmas": False, "use_beta_sigmas": False})
        self.loras = []
        self.args = None

    def load_lora_weights(self, path, weight_name=None, adapter_name=None):
        self.loras.append((path, weight_name))

    def __call__(self, **args):
        from PIL import Image
        self.args = args
        for i in range(args["num_inference_steps"]):
            args["callback_on_step_end"](self, i, 1000 - i, {})
        return Result([Image.new("RGB", (4, 4), (0, 255, 0))])


with tempfile.TemporaryDirectory() as tmp:
    loras = os.path.join(tmp, "loras")
    os.makedirs(loras)
    out = os.path.join(tmp, "out.png")
    request = {
        "render": {"pos": "fox", "steps": 3, "seed": 5, "filename": out,
                   "loras": [{"repo": loras, "files": ["style.safetensors"], "strength": 0.7}]},
        "sampler_options": {"stochastic_sampling": False, "use_karras_sigmas": False,
                            "use_exponential_sigmas": False, "use_beta_sigmas": True},
    }
    pipe = StandIn()
    captured = io.StringIO()
    sys.stdin = io.StringIO(json.dumps(request))
    with contextlib.redirect_stdout(captured):
        zelv_pipeline.main("some/repo", loader=lambda repo, dtype, cls, **kw: pipe)
    lines = [json.loads(l) for l in captured.getvalue().splitlines()]
    check([l.get("step") for l in lines if l.get("status") == "RENDERING"] == [1, 2, 3], "steps reported")
    check(lines[-1]["status"] == "FINISHED", "finished reported")
    check(os.path.exists(out) and open(out, "rb").read(8) == b"\x89PNG\r\n\x1a\n", "PNG written")
    check(not [f for f in os.listdir(tmp) if f.startswith(".")], "no temporary file left")
    check(pipe.scheduler.config["use_beta_sigmas"] is True, "scheduler option applied")
    check(pipe.loras == [(loras, "style.safetensors")], "LoRA loaded from the loras folder")
    check(pipe.args["generator"].initial_seed() == 5, "generator seeded from the render")

    for bad in ([{"repo": loras, "files": ["../escape.safetensors"]}],
                [{"repo": loras, "files": ["weights.bin"]}],
                [{"repo": "owner/name", "files": ["../x.safetensors"]}]):
        try:
            zelv_pipeline.lora_files({"loras": bad})
            failures.append("accepted %r" % bad)
        except ValueError:
            pass

    # A failure ends with status 1 and the reason on standard error.
    sys.stdin = io.StringIO("not json")
    err = io.StringIO()
    try:
        with contextlib.redirect_stderr(err):
            zelv_pipeline.main("some/repo", loader=lambda *a, **k: pipe)
        failures.append("no exit on a bad request")
    except SystemExit as e:
        check(e.code == 1 and "JSONDecodeError" in err.getvalue(), "bad request reported")

if failures:
    print("FAILED: " + "; ".join(failures))
    sys.exit(1)
print("ok: %d scripts" % len(scripts))
