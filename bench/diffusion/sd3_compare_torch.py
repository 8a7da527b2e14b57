#!/usr/bin/python3
"""SD3 networks at full size: ZELV on random f16 weights against the torch
reference networks (tests/reference/sd3_nets_lib.py) in f32 on the same
weights, at the same thread count, in alternating processes. Prints the
medians, ZELV/torch (below 1.0: ZELV is faster) and each side's peak
resident size.

    /usr/bin/python3 bench/diffusion/sd3_compare_torch.py WHAT [--build build] [--threads 8]
        [--rounds 1] [--reps 1] [--side 512] [--blocks 4] [--dir /tmp/zelv-bench]

WHAT:
- medium: one SD3.5 Medium MMDiT step (batch 2, 333 context tokens);
  weight file 5.0 GB of f16, torch needs about 11 GB;
- large-blocks: --blocks full-width SD3.5 Large joint blocks (batch 2),
  with the time per block and the 38-block estimate;
- t5: the T5-XXL encoder's first --blocks blocks on 256 tokens, with the
  time per block and the 24-block estimate.
Weight files are made once under --dir (from the name and shape listing of
tests/fixtures/nets/sd3/sd3_full_names.txt) and reused.
"""
import argparse
import json
import os
import re
import resource
import statistics
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.normpath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.dirname(HERE))
from torch_compare import Loaded, add_common_args, read_listing, run_child, timed, write_random  # noqa: E402
LISTING = os.path.join(REPO, "tests", "fixtures", "nets", "sd3", "sd3_full_names.txt")
PREFIX = "model.diffusion_model."
CONTEXT = 77 + 256

ap = argparse.ArgumentParser()
ap.add_argument("what", choices=["medium", "large-blocks", "t5"])
add_common_args(ap, REPO, 512)
ap.add_argument("--blocks", type=int, default=4)
args = ap.parse_args()


def listing(net, keep):
    return [(name, dims) for n, name, _, dims in read_listing(LISTING) if n == net and keep(name)]


def block_index(name):
    m = re.search(r"(?:joint_blocks|block)\.(\d+)\.", name)
    return int(m.group(1)) if m else None


def entries():
    if args.what == "medium":
        return listing("medium", lambda n: True), "sd35_medium"
    if args.what == "large-blocks":
        return (listing("large", lambda n: block_index(n) is not None and block_index(n) < args.blocks),
                f"sd35_large_{args.blocks}_blocks")
    keep = lambda n: block_index(n) is None or block_index(n) < args.blocks  # noqa: E731
    return listing("t5xxl", keep), f"t5xxl_{args.blocks}_blocks"


def weight_value(name, shape, rng, n):
    import numpy as np
    if len(shape) >= 2 and "embed" not in name and "relative_attention_bias" not in name and "shared" not in name:
        return rng.standard_normal(n, dtype=np.float32) / np.sqrt(np.prod(shape[1:]))
    if name.endswith("norm.weight") or ".ln_" in name:
        return 1.0 + 0.1 * rng.standard_normal(n, dtype=np.float32)
    if len(shape) >= 2:
        return 0.5 * rng.standard_normal(n, dtype=np.float32)
    return 0.01 * rng.standard_normal(n, dtype=np.float32)


def torch_side(path):
    import torch
    sys.path.insert(0, os.path.join(REPO, "tests", "reference"))
    import sd3_nets_lib as ref

    torch.set_num_threads(args.threads)
    W = Loaded(path, PREFIX)
    tensors = W.t
    m = ref.Mode(False, False)
    lat = args.side // 8
    torch.manual_seed(0)
    norms = {k[:-len(".ln_k.weight")] for k in tensors if k.endswith(".ln_k.weight")}
    if args.what == "medium":
        depth = 24
        cfg = dict(patch=2, C=16, depth=depth, head=64, A=2048, M=384, X=4096, F=256)
        kinds = ["x" if f"joint_blocks.{i}.x_block.attn2.qkv.weight" in tensors else "plain" for i in range(depth)]
        kinds[-1] = "last"
        x, t = torch.randn(2, 16, lat, lat), torch.tensor([750.0, 750.0])
        y, ctx = torch.randn(2, 2048), torch.randn(2, CONTEXT, 4096)
        run = lambda: ref.mmdit(W, m, x, t, y, ctx, cfg, kinds, norms)  # noqa: E731
    elif args.what == "large-blocks":
        hid, heads = 64 * 38, 38
        x, ctx, c = torch.randn(2, (lat // 2) ** 2, hid), torch.randn(2, CONTEXT, hid), torch.randn(2, hid)

        def run():
            cx, h = ctx, x
            for i in range(args.blocks):
                cx, h = ref.joint_block(W, m, cx, h, c, f"joint_blocks.{i}", hid, heads, "plain", norms)
            return h
    else:
        cfg = dict(vocab_size=32128, d_model=4096, d_kv=64, d_ff=10240, num_layers=args.blocks, num_heads=64,
                   relative_attention_num_buckets=32, relative_attention_max_distance=128)
        ids = torch.tensor([[(i * 7919) % 32000 for i in range(256)]])
        run = lambda: ref.t5(W, ids, cfg)  # noqa: E731
    with torch.no_grad():
        times = timed(run, args.reps)
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    print(json.dumps({"times": times, "peak_rss_MiB": peak}))


def zelv_run(path):
    bench = os.path.join(args.build, "bench", "diffusion", "zelv_sd3_bench")
    env = dict(os.environ, ZELV_BENCH_THREADS=str(args.threads), ZELV_BENCH_SIDE=str(args.side),
               OMP_NUM_THREADS=str(args.threads))
    if args.what == "medium":
        env.update(ZELV_BENCH_MMDIT_FILE=path, ZELV_BENCH_MMDIT="medium")
        name = "BM_MMDiTStep"
    elif args.what == "large-blocks":
        env.update(ZELV_BENCH_BLOCKS_FILE=path, ZELV_BENCH_BLOCKS=str(args.blocks))
        name = "BM_JointBlocks"
    else:
        env.update(ZELV_BENCH_T5_FILE=path, ZELV_BENCH_T5_LAYERS=str(args.blocks))
        name = "BM_T5"
    # one untimed pass first, as the torch side warms up
    out, peak = run_child([bench, f"--benchmark_filter=^{name}/", f"--benchmark_repetitions={args.reps + 1}",
                           "--benchmark_format=json"], env)
    runs = [r for r in json.loads(out)["benchmarks"] if r.get("run_type") == "iteration"]
    if not runs or "error_message" in runs[0]:
        sys.exit(f"zelv bench failed: {runs[0].get('error_message') if runs else out}")
    return [r["real_time"] for r in runs[1:]], peak


def torch_run(path):
    env = dict(os.environ, OMP_NUM_THREADS=str(args.threads))
    out, peak = run_child([sys.executable, os.path.abspath(__file__), args.what, "--torch-side", "--threads",
                           str(args.threads), "--reps", str(args.reps), "--side", str(args.side), "--blocks",
                           str(args.blocks), "--dir", args.dir], env)
    return json.loads(out.strip().splitlines()[-1])["times"], peak


items, stem = entries()
weights = os.path.join(args.dir, stem + ".safetensors")
if args.torch_side:
    torch_side(weights)
    sys.exit(0)
if not os.path.exists(weights):
    print(f"making {weights} ...", flush=True)
    write_random(weights, items, "F16", weight_value)
z, t, zp, tp = [], [], [], []
for r in range(args.rounds):
    zt_, zpk = zelv_run(weights)
    tt_, tpk = torch_run(weights)
    z += zt_
    t += tt_
    zp.append(zpk)
    tp.append(tpk)
    print(f"round {r + 1}: zelv {[round(v) for v in zt_]} ms, torch {[round(v) for v in tt_]} ms", flush=True)
zm, tm = statistics.median(z), statistics.median(t)
what = {"medium": f"SD3.5 Medium MMDiT step, batch 2, {args.side}x{args.side}",
        "large-blocks": f"SD3.5 Large, {args.blocks} joint blocks, batch 2, {args.side}x{args.side}",
        "t5": f"T5-XXL, {args.blocks} of 24 blocks, 256 tokens"}[args.what]
print(f"{what}, threads {args.threads}: zelv f16 {zm:.0f} ms, torch f32 {tm:.0f} ms, ratio {zm / tm:.2f}")
if args.what == "large-blocks":
    print(f"per block: zelv {zm / args.blocks:.0f} ms, torch {tm / args.blocks:.0f} ms; "
          f"38-block estimate: zelv {38 * zm / args.blocks / 1e3:.1f} s, torch {38 * tm / args.blocks / 1e3:.1f} s")
if args.what == "t5":
    print(f"per block: zelv {zm / args.blocks:.0f} ms, torch {tm / args.blocks:.0f} ms; "
          f"24-block estimate: zelv {24 * zm / args.blocks / 1e3:.1f} s, torch {24 * tm / args.blocks / 1e3:.1f} s")
print(f"peak resident size: zelv {max(zp):.0f} MiB, torch {max(tp):.0f} MiB")
