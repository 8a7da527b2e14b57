#!/usr/bin/python3
"""One FLUX double-stream and one single-stream block at full width (3072,
24 heads, MLP 12288) in f32: the torch reference blocks of
tests/reference/flux_ref.py on random weights against zelv_flux_bench's f32
rows, same token counts and threads, in separate processes. Prints each
side's median seconds, the ratio ZELV/torch (below 1.0: ZELV is faster) and
the seconds per transformer evaluation they imply (19 double + 38 single
blocks).

    /usr/bin/python3 bench/flux/compare_torch.py [--build build] [--threads 8] [--txt 256] [--img 4080]
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.normpath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(REPO, "tests", "reference"))

ap = argparse.ArgumentParser()
ap.add_argument("--build", default=os.path.join(REPO, "build"))
ap.add_argument("--threads", type=int, default=os.cpu_count())
ap.add_argument("--txt", type=int, default=256)
ap.add_argument("--img", type=int, default=4080)
ap.add_argument("--reps", type=int, default=3)
args = ap.parse_args()


def torch_side():
    import torch
    from flux_ref import W, double_block, embed_nd, single_block
    torch.set_num_threads(args.threads)
    torch.manual_seed(0)
    h, heads, m = 3072, 24, 12288
    d = h // heads
    w = {}

    def lin(p, i, o):
        w[p + ".weight"] = torch.randn(o, i) / i ** 0.5
        w[p + ".bias"] = 0.1 * torch.randn(o)

    for s in ("img", "txt"):
        p = "d.%s_" % s
        lin(p + "mod.lin", h, 6 * h)
        lin(p + "attn.qkv", h, 3 * h)
        lin(p + "attn.proj", h, h)
        lin(p + "mlp.0", h, m)
        lin(p + "mlp.2", m, h)
        w[p + "attn.norm.query_norm.scale"] = torch.ones(d)
        w[p + "attn.norm.key_norm.scale"] = torch.ones(d)
    lin("s.linear1", h, 3 * h + m)
    lin("s.linear2", h + m, h)
    lin("s.modulation.lin", h, 3 * h)
    w["s.norm.query_norm.scale"] = torch.ones(d)
    w["s.norm.key_norm.scale"] = torch.ones(d)
    Wt = W(w)
    img, txt = torch.randn(1, args.img, h), torch.randn(1, args.txt, h)
    vec = torch.randn(1, h)
    ids = torch.zeros(1, args.txt + args.img, 3)
    k = torch.arange(args.img)
    ids[0, args.txt:, 1] = (k // 64).float()
    ids[0, args.txt:, 2] = (k % 64).float()
    pe = embed_nd(ids, [16, 56, 56], 10000)
    seq = torch.cat([txt, img], 1)
    out = {}
    with torch.no_grad():
        for name, f in (("double", lambda: double_block(Wt, img, txt, vec, pe, "d.", heads)),
                        ("single", lambda: single_block(Wt, seq, vec, pe, "s.", heads, h, m))):
            f()
            times = []
            for _ in range(args.reps):
                t0 = time.perf_counter()
                f()
                times.append(time.perf_counter() - t0)
            out[name] = statistics.median(times)
    print(json.dumps(out))


if os.environ.get("ZELV_FLUX_TORCH_SIDE") == "1":
    torch_side()
    sys.exit(0)

env = dict(os.environ, ZELV_FLUX_TORCH_SIDE="1")
torch_t = json.loads(subprocess.run([sys.executable, __file__] + sys.argv[1:], env=env, check=True,
                                    capture_output=True, text=True).stdout)
env = dict(os.environ, ZELV_BENCH_TXT=str(args.txt), ZELV_BENCH_IMG=str(args.img),
           ZELV_BENCH_THREADS=str(args.threads))
res = subprocess.run([os.path.join(args.build, "bench", "flux", "zelv_flux_bench"), "--benchmark_format=json",
                      "--benchmark_filter=/0/0/"], env=env, check=True, capture_output=True, text=True)
zelv_t = {}
for b in json.loads(res.stdout)["benchmarks"]:
    zelv_t["double" if "Double" in b["name"] else "single"] = b["real_time"] / 1000.0
for k in ("double", "single"):
    print("%s block: zelv %.3f s, torch %.3f s, ratio %.2f" % (k, zelv_t[k], torch_t[k], zelv_t[k] / torch_t[k]))
print("per evaluation (19 + 38 blocks): zelv %.1f s, torch %.1f s" %
      (19 * zelv_t["double"] + 38 * zelv_t["single"], 19 * torch_t["double"] + 38 * torch_t["single"]))
