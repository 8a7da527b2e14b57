#!/usr/bin/python3
"""One SDXL UNet step (batch 2) at full size: ZELV on random f16 weights
against the torch reference network (tests/reference/sdxl_nets_lib.py) in
f32 on the same weights, at the same thread count, in alternating
processes. Prints the medians, ZELV/torch (below 1.0: ZELV is faster) and
each side's peak resident size.

    PYTHON bench/nets/compare_torch.py [--build build] [--threads 8] [--rounds 3] [--side 512]

PYTHON: as in bench/tensor/compare_torch.py (torch 2.15 from
tests/reference/requirements.txt, or Debian's python3-torch 1.13).

The weight file (5.1 GB of f16, every tensor of the SDXL UNet with random
values) is made once at --weights and reused. The torch side needs about
11 GB of memory (f32 weights); the two sides never run at the same time.
"""
import argparse
import json
import os
import resource
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.normpath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.dirname(HERE))
from torch_compare import Loaded, read_listing, run_child, write_random  # noqa: E402
LISTING = os.path.join(REPO, "tests", "fixtures", "nets", "sdxl_full_names.txt")

ap = argparse.ArgumentParser()
ap.add_argument("--build", default=os.path.join(REPO, "build"))
ap.add_argument("--threads", type=int, default=os.cpu_count())
ap.add_argument("--rounds", type=int, default=3)
ap.add_argument("--reps", type=int, default=2, help="timed steps per process")
ap.add_argument("--side", type=int, default=512, choices=[512, 1024], help="image side in pixels (latents are side / 8)")
ap.add_argument("--weights", default="/tmp/zelv-bench/sdxl_unet_f16.safetensors")
ap.add_argument("--torch-side", action="store_true", help=argparse.SUPPRESS)
args = ap.parse_args()


def unet_listing():
    return [(name, dt, dims) for net, name, dt, dims in read_listing(LISTING) if net == "unet"]


def weight_value(name, shape, rng, n):
    import numpy as np
    if len(shape) >= 2:
        return rng.standard_normal(n, dtype=np.float32) / np.sqrt(np.prod(shape[1:]))
    if "norm" in name and name.endswith(".weight"):
        return 1.0 + 0.1 * rng.standard_normal(n, dtype=np.float32)
    return 0.01 * rng.standard_normal(n, dtype=np.float32)


def make_weights(path):
    write_random(path, [(name, shape) for name, _, shape in unet_listing()], "F16", weight_value)


def torch_side():
    import torch
    sys.path.insert(0, os.path.join(REPO, "tests", "reference"))
    import sdxl_nets_lib as ref

    torch.set_num_threads(args.threads)
    W = Loaded(args.weights)
    lat = args.side // 8
    torch.manual_seed(0)
    x = torch.randn(2, 4, lat, lat)
    ctx = torch.randn(2, 77, 2048)
    levels = [(320, None, 5), (640, 2, 10), (1280, 10, 20)]
    with torch.no_grad():
        ref.unet(W, x, 999.0, ctx, levels, 2, 2048)  # warm-up
        times = []
        for _ in range(args.reps):
            t0 = time.perf_counter()
            ref.unet(W, x, 999.0, ctx, levels, 2, 2048)
            times.append((time.perf_counter() - t0) * 1e3)
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    print(json.dumps({"times": times, "peak_rss_MiB": peak}))


def zelv_run():
    bench = os.path.join(args.build, "bench", "nets", "zelv_nets_bench")
    env = dict(os.environ, ZELV_BENCH_UNET_FILE=args.weights, ZELV_BENCH_THREADS=str(args.threads),
               OMP_NUM_THREADS=str(args.threads))
    out, peak = run_child([bench, f"--benchmark_filter=^BM_UNetStep/side:{args.side}/", f"--benchmark_repetitions={args.reps}",
                           "--benchmark_format=json"], env)
    runs = [r for r in json.loads(out)["benchmarks"] if r.get("run_type") == "iteration"]
    if not runs or "error_message" in runs[0]:
        sys.exit(f"zelv bench failed: {runs[0].get('error_message') if runs else out}")
    return [r["real_time"] for r in runs], peak


def torch_run():
    env = dict(os.environ, OMP_NUM_THREADS=str(args.threads))
    out, peak = run_child([sys.executable, os.path.abspath(__file__), "--torch-side", "--threads", str(args.threads),
                           "--reps", str(args.reps), "--side", str(args.side), "--weights", args.weights], env)
    return json.loads(out.strip().splitlines()[-1])["times"], peak


if args.torch_side:
    torch_side()
    sys.exit(0)

if not os.path.exists(args.weights):
    print(f"making {args.weights} ...", flush=True)
    make_weights(args.weights)
z, t, zp, tp = [], [], [], []
for r in range(args.rounds):
    zt_, zpk = zelv_run()
    tt_, tpk = torch_run()
    z += zt_
    t += tt_
    zp.append(zpk)
    tp.append(tpk)
    print(f"round {r + 1}: zelv {[round(v) for v in zt_]} ms, torch {[round(v) for v in tt_]} ms", flush=True)
zm, tm = statistics.median(z), statistics.median(t)
print(f"UNet step, batch 2, {args.side}x{args.side}, threads {args.threads}: zelv f16 {zm:.0f} ms, torch f32 {tm:.0f} ms, "
      f"ratio {zm / tm:.2f}")
print(f"peak resident size: zelv {max(zp):.0f} MiB, torch {max(tp):.0f} MiB")
