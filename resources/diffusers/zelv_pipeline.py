"""Shared part of ZELV's diffusers pipeline scripts.

Protocol with ZELV: one JSON request on standard input
({"render": {...}, "sampler_options": {...}}), progress as one JSON object
per line on standard output ({"step", "steps", "status", "message", ...}),
diagnostics on standard error, the result written to render["filename"],
exit status 0 on success.

Only diffusers' public pipeline API is used. Weights come from the Hub cache
or the Hub; no repository code is ever run (trust_remote_code is off), and
LoRA weights are loaded from .safetensors files only.
"""
import json
import os
import sys


def report(**fields):
    """One progress line for ZELV."""
    sys.stdout.write(json.dumps({k: v for k, v in fields.items() if v is not None}) + "\n")
    sys.stdout.flush()


def log(text):
    sys.stderr.write(str(text) + "\n")
    sys.stderr.flush()


def read_request(stream=None):
    data = (stream or sys.stdin).read()
    request = json.loads(data)
    if not isinstance(request, dict) or "render" not in request:
        raise ValueError("the request has no render")
    return request["render"], request.get("sampler_options") or {}


def lora_files(render):
    """(path or repo, file name, strength) of every LoRA the render names.
    A local entry must stay inside ZELV's loras folder; only .safetensors."""
    out = []
    for entry in render.get("loras") or []:
        repo = entry.get("repo", "")
        strength = float(entry.get("strength", 1.0))
        for name in entry.get("files") or []:
            if not name.endswith(".safetensors"):
                raise ValueError("LoRA weights must be .safetensors files: %s" % name)
            if os.path.isabs(repo):
                base = os.path.realpath(repo)
                path = os.path.realpath(os.path.join(base, name))
                if os.path.commonpath([base, path]) != base:
                    raise ValueError("LoRA file outside the loras folder: %s" % name)
                out.append((os.path.dirname(path), os.path.basename(path), strength))
            else:
                if ".." in name.split("/") or name.startswith("/"):
                    raise ValueError("invalid LoRA file name: %s" % name)
                out.append((repo, name, strength))
    return out


def configure_scheduler(pipe, options):
    scheduler = getattr(pipe, "scheduler", None)
    if scheduler is None or not hasattr(scheduler, "config"):
        return
    wanted = {}
    for key in ("use_karras_sigmas", "use_exponential_sigmas", "use_beta_sigmas", "stochastic_sampling"):
        if key in getattr(scheduler, "config", {}):
            wanted[key] = bool(options.get(key, False))
    if wanted and hasattr(scheduler, "from_config"):
        pipe.scheduler = type(scheduler).from_config(scheduler.config, **wanted)


def load_pipeline(repo, dtype_name="bfloat16", pipeline_class="DiffusionPipeline", **kwargs):
    import torch
    import diffusers

    cls = getattr(diffusers, pipeline_class)
    dtype = getattr(torch, dtype_name)
    pipe = cls.from_pretrained(repo, torch_dtype=dtype, trust_remote_code=False, use_safetensors=True, **kwargs)
    if torch.cuda.is_available():
        pipe.enable_model_cpu_offload()
    return pipe


def save_output(result, filename):
    """Writes the first image (PNG or other by extension) or the frames of a
    video to `filename` through a temporary file in the same folder."""
    folder = os.path.dirname(os.path.abspath(filename))
    tmp = os.path.join(folder, "." + os.path.basename(filename) + ".part")
    ext = os.path.splitext(filename)[1].lower()
    if getattr(result, "frames", None) is not None:
        from diffusers.utils import export_to_video
        export_to_video(result.frames[0], tmp + ext, fps=16)
        os.replace(tmp + ext, filename)
        return
    image = result.images[0]
    image.save(tmp, format="PNG" if ext == ".png" else None)
    os.replace(tmp, filename)


def generate(render, options, pipe):
    """Runs one render on a loaded pipeline, reporting every step."""
    steps = int(render.get("steps") or 20)
    report(status="LOADING", step=0, steps=steps, message="pipeline ready")
    configure_scheduler(pipe, options)
    for path, name, strength in lora_files(render):
        pipe.load_lora_weights(path, weight_name=name, adapter_name=os.path.splitext(name)[0])

    def on_step(_pipe, index, timestep, kwargs):
        report(status="RENDERING", step=index + 1, steps=steps, timestep=float(timestep))
        return kwargs

    args = dict(
        prompt=render.get("pos") or "",
        num_inference_steps=steps,
        callback_on_step_end=on_step,
    )
    if render.get("neg"):
        args["negative_prompt"] = render["neg"]
    if render.get("width"):
        args["width"] = int(render["width"])
    if render.get("height"):
        args["height"] = int(render["height"])
    if render.get("guidance") is not None:
        args["guidance_scale"] = float(render["guidance"])
    if render.get("seed") is not None:
        import torch
        args["generator"] = torch.Generator("cpu").manual_seed(int(render["seed"]))
    result = pipe(**args)
    save_output(result, render["filename"])
    report(status="FINISHED", step=steps, steps=steps, final_path=render["filename"])


def main(repo, pipeline_class="DiffusionPipeline", dtype="bfloat16", loader=None, **load_kwargs):
    try:
        render, options = read_request()
        report(status="LOADING", message="loading %s" % repo)
        pipe = (loader or load_pipeline)(repo, dtype, pipeline_class, **load_kwargs)
        generate(render, options, pipe)
    except Exception as error:  # reported to ZELV through stderr and the exit status
        log("%s: %s" % (type(error).__name__, error))
        sys.exit(1)
