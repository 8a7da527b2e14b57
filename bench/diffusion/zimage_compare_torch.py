#!/usr/bin/python3
"""The Z-Image transformer at full width: ZELV (bench/diffusion/zimage_bench.cpp,
BF16 weights read as f32) against the torch reference network
(tests/reference/zimage_nets_lib.py) in f32 on the same weights, at the same
thread count, in alternating processes. Prints the medians, ZELV/torch
(below 1.0: ZELV is faster), the 30-block step estimate and each side's
peak resident size.

    /usr/bin/python3 bench/diffusion/zimage_compare_torch.py [--build build] [--threads 8]
        [--rounds 1] [--reps 1] [--side 1024] [--layers 2] [--dir /tmp/zelv-bench]

One step: the timestep and caption embedders, the two noise and two context
refiner blocks, --layers main blocks and the final layer, on a 100-token
caption; then the --layers main blocks alone on the joined sequence. The
weight file (full Turbo widths from tests/fixtures/nets/zimage/
zimage_full_names.txt, main blocks cut to --layers; 0.36 GB of BF16 per
block) is made once under --dir and reused.
"""
import argparse
import json
import os
import resource
import re
import statistics
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.normpath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.dirname(HERE))
from torch_compare import Loaded, add_common_args, read_listing, run_child, timed, write_random  # noqa: E402
LISTING = os.path.join(REPO, "tests", "fixtures", "nets", "zimage", "zimage_full_names.txt")
CAPTION = 100
TOTAL_LAYERS = 30

ap = argparse.ArgumentParser()
add_common_args(ap, REPO, 1024)
ap.add_argument("--layers", type=int, default=2)
args = ap.parse_args()


def entries():
    keep = lambda name: not (m := re.match(r"layers\.(\d+)\.", name)) or int(m.group(1)) < args.layers  # noqa: E731
    return [(name, dims) for net, name, _, dims in read_listing(LISTING) if net == "transformer" and keep(name)]


def weight_value(name, shape, rng, n):
    import numpy as np
    if len(shape) == 2 and not name.endswith("pad_token"):
        return rng.standard_normal(n, dtype=np.float32) / np.sqrt(shape[1])
    if "norm" in name:
        return 1.0 + 0.1 * rng.standard_normal(n, dtype=np.float32)
    return 0.1 * rng.standard_normal(n, dtype=np.float32)


def torch_side(path):
    import torch
    sys.path.insert(0, os.path.join(REPO, "tests", "reference"))
    import zimage_nets_lib as ref

    # One head at a time: the same arithmetic without holding every head's
    # (S, S) score matrix at once.
    plain = ref.softmax_attention
    ref.softmax_attention = lambda q, k, v, causal=False: torch.cat(  # noqa: E731
        [plain(q[i:i + 1], k[i:i + 1], v[i:i + 1], causal) for i in range(q.shape[0])])

    torch.set_num_threads(args.threads)
    W = Loaded(path)
    cfg = {"all_patch_size": [2], "all_f_patch_size": [1], "in_channels": 16, "dim": 3840,
           "n_layers": args.layers, "n_refiner_layers": 2, "n_heads": 30, "n_kv_heads": 30, "norm_eps": 1e-5,
           "qk_norm": True, "cap_feat_dim": 2560, "rope_theta": 256.0, "t_scale": 1000.0,
           "axes_dims": [32, 48, 48], "axes_lens": [1536, 512, 512]}
    sizes = (W.t["t_embedder.mlp.0.weight"].shape[0], W.t["t_embedder.mlp.2.weight"].shape[0],
             W.t["layers.0.feed_forward.w1.weight"].shape[0])
    lat = args.side // 8
    torch.manual_seed(0)
    x, cap = torch.randn(1, 16, 1, lat, lat), torch.randn(1, CAPTION, 2560)
    grid, cap_len = args.side // 16, (CAPTION + 31) // 32 * 32
    pos = torch.zeros(grid * grid + cap_len, 3, dtype=torch.int64)
    pos[:grid * grid] = torch.stack(torch.meshgrid(torch.tensor([cap_len + 1]), torch.arange(grid),
                                                   torch.arange(grid), indexing="ij"), -1).reshape(-1, 3)
    pos[grid * grid:, 0] = torch.arange(cap_len) + 1
    cos, sin = ref.rope_tables(pos, cfg)
    u = torch.randn(grid * grid + cap_len, 3840)

    def blocks():
        half = 128
        freqs = torch.exp(-torch.log(torch.tensor(10000.0, dtype=torch.float64)) * torch.arange(half, dtype=torch.float64) / half)
        arg = 0.5 * 1000.0 * freqs
        emb = torch.cat([arg.cos(), arg.sin()]).float()[None]
        hdn = emb @ W.t["t_embedder.mlp.0.weight"].T + W.t["t_embedder.mlp.0.bias"]
        c = torch.nn.functional.silu(hdn) @ W.t["t_embedder.mlp.2.weight"].T + W.t["t_embedder.mlp.2.bias"]
        h = u
        for i in range(args.layers):
            h = ref.dit_block(W, f"layers.{i}", h, c, cos, sin, cfg, True, sizes)
        return h

    out = {}
    with torch.no_grad():
        for what, run in [("step", lambda: ref.dit_forward(W, x, 0.5, cap, cfg, sizes)), ("blocks", blocks)]:
            out[what] = timed(run, args.reps)
    out["peak_rss_MiB"] = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    print(json.dumps(out))


def zelv_run(path):
    bench = os.path.join(args.build, "bench", "diffusion", "zelv_zimage_bench")
    env = dict(os.environ, ZELV_BENCH_THREADS=str(args.threads), ZELV_BENCH_SIDE=str(args.side),
               OMP_NUM_THREADS=str(args.threads), ZELV_BENCH_ZIMAGE_FILE=path,
               ZELV_BENCH_ZIMAGE_LAYERS=str(args.layers))
    # one untimed pass first, as the torch side warms up
    out, peak = run_child([bench, f"--benchmark_repetitions={args.reps + 1}", "--benchmark_format=json"], env)
    got = {"step": [], "blocks": []}
    for r in json.loads(out)["benchmarks"]:
        if r.get("run_type") != "iteration":
            continue
        if "error_message" in r:
            sys.exit(f"zelv bench failed: {r['error_message']}")
        got["step" if "DiTStep" in r["name"] else "blocks"].append(r["real_time"])
    return {k: v[1:] for k, v in got.items()}, peak


def torch_run(path):
    env = dict(os.environ, OMP_NUM_THREADS=str(args.threads))
    out, peak = run_child([sys.executable, os.path.abspath(__file__), "--torch-side", "--threads",
                           str(args.threads), "--reps", str(args.reps), "--side", str(args.side), "--layers",
                           str(args.layers), "--dir", args.dir], env)
    return json.loads(out.strip().splitlines()[-1]), peak


weights = os.path.join(args.dir, f"zimage_turbo_{args.layers}_layers.safetensors")
if args.torch_side:
    torch_side(weights)
    sys.exit(0)
if not os.path.exists(weights):
    print(f"making {weights} ...", flush=True)
    write_random(weights, entries(), "BF16", weight_value)
z = {"step": [], "blocks": []}
t = {"step": [], "blocks": []}
zp, tp = [], []
for r in range(args.rounds):
    zr, zpk = zelv_run(weights)
    tr, tpk = torch_run(weights)
    for k in z:
        z[k] += zr[k]
        t[k] += tr[k]
    zp.append(zpk)
    tp.append(tpk)
    print(f"round {r + 1}: zelv step {[round(v) for v in zr['step']]} blocks {[round(v) for v in zr['blocks']]} ms, "
          f"torch step {[round(v) for v in tr['step']]} blocks {[round(v) for v in tr['blocks']]} ms", flush=True)
zs, zb = statistics.median(z["step"]), statistics.median(z["blocks"])
ts, tb = statistics.median(t["step"]), statistics.median(t["blocks"])
print(f"Z-Image step, {args.layers} of {TOTAL_LAYERS} main blocks, {args.side}x{args.side}, threads {args.threads}: "
      f"zelv {zs:.0f} ms, torch f32 {ts:.0f} ms, ratio {zs / ts:.2f}")
print(f"per main block: zelv {zb / args.layers:.0f} ms, torch {tb / args.layers:.0f} ms, ratio {zb / tb:.2f}")
est = lambda s, b: (s + (TOTAL_LAYERS - args.layers) * b / args.layers) / 1e3  # noqa: E731
print(f"{TOTAL_LAYERS}-block step estimate: zelv {est(zs, zb):.1f} s, torch {est(ts, tb):.1f} s, "
      f"ratio {est(zs, zb) / est(ts, tb):.2f}")
print(f"peak resident size: zelv {max(zp):.0f} MiB, torch {max(tp):.0f} MiB")
