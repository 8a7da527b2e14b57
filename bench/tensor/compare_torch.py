#!/usr/bin/python3
"""Runs ZELV's tensor kernels and the same operations in torch in one go,
interleaved, at the same thread count, and prints ZELV/torch of the
medians (below 1.0: ZELV is faster).

    PYTHON bench/tensor/compare_torch.py [--build build] [--threads 8] [--rounds 5]

PYTHON is the environment of tests/reference/requirements.txt (torch 2.15
from PyPI: tests/reference/setup-venv), or Debian's /usr/bin/python3 with
python3-torch 1.13 and libopenblas0-pthread (without it that torch falls
back to the reference BLAS and the comparison means nothing). The
GEMM rows also show ZELV's linear layer against a plain OpenBLAS sgemm call
from the same binary. Torch 1.13 has no fused CPU attention: both attention
rows compare with torch's plain softmax(q k^T * scale) v in f32.
On a busy machine, --threads 1 --cpu-time gives the steadier comparison,
and "paired" (the median over rounds of each round's ZELV/torch, the two
sides measured seconds apart) the steadier ratio: on a host whose cores
run at times at half speed for a few seconds (other guests, other work),
the ratio of the medians follows which side those seconds fell on. The attention rows end with the peak resident size of
a process that runs only the fused or only the plain kernel.
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import time

ap = argparse.ArgumentParser()
ap.add_argument("--build", default="build")
ap.add_argument("--threads", type=int, default=os.cpu_count())
ap.add_argument("--rounds", type=int, default=5)
ap.add_argument("--reps", type=int, default=3, help="timed runs per round and side")
ap.add_argument("--only", default="",
                help="run only the operations whose label or benchmark name contains one of these comma-separated "
                     "texts (any case; 'linear' selects the products and their sgemm baseline)")
ap.add_argument("--cpu-time", action="store_true",
                help="compare CPU time instead of wall time (only with --threads 1; steadier on a busy machine)")
args = ap.parse_args()
if args.cpu_time and args.threads != 1:
    sys.exit("--cpu-time needs --threads 1")

os.environ["OMP_NUM_THREADS"] = str(args.threads)
os.environ["ZELV_BENCH_THREADS"] = str(args.threads)
import torch  # noqa: E402
import torch.nn.functional as F  # noqa: E402

torch.set_num_threads(args.threads)
torch.manual_seed(0)
BENCH = os.path.join(args.build, "bench", "tensor", "zelv_tensor_bench")
if not os.path.exists(BENCH):
    sys.exit(f"missing {BENCH}: build the benchmarks first")


def zelv_times(name):
    """Per-run wall times (ms) of one benchmark, `reps` runs."""
    out = subprocess.run([BENCH, f"--benchmark_filter=^{name}$", f"--benchmark_repetitions={args.reps}",
                          "--benchmark_min_time=0", "--benchmark_format=json"],
                         check=True, capture_output=True, text=True).stdout
    runs = json.loads(out)["benchmarks"]
    key = "cpu_time" if args.cpu_time else "real_time"
    return [r[key] for r in runs if r.get("run_type") == "iteration"]


def torch_times(fn):
    fn()  # warm-up
    ts = []
    clock = time.process_time if args.cpu_time else time.perf_counter
    for _ in range(args.reps):
        t0 = clock()
        fn()
        ts.append((clock() - t0) * 1e3)
    return ts


def gemm(m, k, n):
    x, w = torch.randn(m, k), torch.randn(n, k)
    return lambda: F.linear(x, w)


def conv():
    x, w, b = torch.randn(1, 320, 128, 128), torch.randn(320, 320, 3, 3) * 0.02, torch.randn(320)
    return lambda: F.conv2d(x, w, b, padding=1)


# (n, c, h, w, co, k, stride, pad): the table of BM_Conv in tensor_bench.cpp
CONV_CASES = [
    (1, 320, 128, 128, 320, 3, 1, 1),
    (1, 640, 64, 64, 640, 3, 2, 1),
    (1, 4, 128, 128, 320, 3, 1, 1),
    (1, 1280, 32, 32, 640, 1, 1, 0),
    (1, 64, 65, 63, 64, 3, 1, 1),
    (2, 320, 64, 64, 320, 3, 1, 1),
    (1, 32, 33, 31, 32, 3, 1, 1),
]


def conv_case(i):
    n, c, h, w, co, k, stride, pad = CONV_CASES[i]
    x, wt, b = torch.randn(n, c, h, w), torch.randn(co, c, k, k) * 0.02, torch.randn(co)
    return lambda: F.conv2d(x, wt, b, stride=stride, padding=pad)


def conv_label(i):
    n, c, h, w, co, k, stride, pad = CONV_CASES[i]
    return f"conv2d {n}x{c}x{h}x{w}->{co} {k}x{k}" + (f" s{stride}" if stride > 1 else "")


def conv1x1_add():
    # torch has no f32 convolution on a 16-bit kernel: its side is f32 for both rows
    n, c, h, w, co = CONV_CASES[3][:5]
    x, wt, b = torch.randn(n, c, h, w), torch.randn(co, c, 1, 1) * 0.02, torch.randn(co)
    r = torch.randn(n, co, h, w)
    return lambda: F.conv2d(x, wt, b) + r


def gnorm640():
    x, w, b = torch.randn(1, 640, 64, 64), torch.randn(640), torch.randn(640)
    return lambda: F.group_norm(x, 32, w, b, 1e-5)


def lnorm():
    x, w, b = torch.randn(4096, 1280), torch.randn(1280), torch.randn(1280)
    return lambda: F.layer_norm(x, (1280,), w, b, 1e-5)


def upsample():
    x = torch.randn(1, 640, 64, 64)
    return lambda: F.interpolate(x, scale_factor=2.0, mode="nearest")


def gnorm():
    x, w, b = torch.randn(1, 320, 128, 128), torch.randn(320), torch.randn(320)
    return lambda: F.group_norm(x, 32, w, b, 1e-5)


def attention():
    q, k, v = (torch.randn(10, 4096, 64) for _ in range(3))
    return lambda: torch.softmax(q @ k.transpose(-1, -2) * 0.125, -1) @ v


def softmax():
    x = torch.randn(10, 4096, 4096)
    return lambda: torch.softmax(x, -1)


def act(fn):
    x = torch.randn(4096, 5120)
    return lambda: fn(x)


def geglu(approximate):
    x = torch.randn(4096, 2 * 5120)

    def run():
        a, g = x.chunk(2, -1)
        return a * F.gelu(g, approximate=approximate)
    return run


# (label, zelv benchmark, torch op)
cases = [
    ("gemm 4096x640 x 640x640", "BM_Linear_F32/4096/640/640/real_time", gemm(4096, 640, 640)),
    ("gemm 4096x640 x 640x5120", "BM_Linear_F32/4096/640/5120/real_time", gemm(4096, 640, 5120)),
    ("gemm 1024x1280 x 1280x1280", "BM_Linear_F32/1024/1280/1280/real_time", gemm(1024, 1280, 1280)),
    ("gemm 77x768 x 768x3072", "BM_Linear_F32/77/768/3072/real_time", gemm(77, 768, 3072)),
    ("gemm 1024x1280 x 1280x5120", "BM_Linear_F32/1024/1280/5120/real_time", gemm(1024, 1280, 5120)),
    ("conv2d 3x3 1x320x128x128", "BM_Conv3x3/0/real_time", conv()),
] + [(conv_label(i), f"BM_Conv/{i}/real_time", conv_case(i)) for i in range(1, len(CONV_CASES))] + [
    ("conv2d 1x1 + residual 1x1280x32x32->640", "BM_Conv1x1Add/0/real_time", conv1x1_add()),
    ("  the same, f16 kernel (torch: f32)", "BM_Conv1x1Add/1/real_time", conv1x1_add()),
    ("group norm 1x320x128x128", "BM_GroupNorm/0/real_time", gnorm()),
    ("group norm 1x640x64x64", "BM_GroupNorm640/real_time", gnorm640()),
    ("layer norm 4096x1280", "BM_LayerNorm/real_time", lnorm()),
    ("nearest 2x upsampling 1x640x64x64", "BM_UpsampleNearest2x/real_time", upsample()),
    ("attention plain f32 4096, 10x64", "BM_AttentionPlain_F32/real_time", attention()),
    ("attention fused f16 4096, 10x64", "BM_AttentionFused_F16/real_time", attention()),
    ("softmax 10x4096x4096", "BM_Softmax/real_time", softmax()),
    ("gelu erf 4096x5120", "BM_GeluErf/real_time", act(F.gelu)),
    ("gelu tanh 4096x5120", "BM_GeluTanh/real_time", act(lambda x: F.gelu(x, approximate="tanh"))),
    ("silu 4096x5120", "BM_Silu/real_time", act(F.silu)),
    ("geglu erf 4096x10240 (fused)", "BM_Geglu/0/real_time", geglu("none")),
    ("geglu tanh 4096x10240 (fused)", "BM_Geglu/1/real_time", geglu("tanh")),
]

print(f"{'cpu' if args.cpu_time else 'wall'} time, threads {args.threads}, rounds {args.rounds} x {args.reps} runs each side, torch {torch.__version__}")
print(f"{'operation':36} {'zelv ms':>9} {'torch ms':>9} {'ratio':>7} {'paired':>7}   (1-minute load average after the row)")
def selected(*names):
    return any(o.lower() in n.lower() for o in args.only.split(",") for n in names)


for label, bench, fn in cases:
    if not selected(label, bench):
        continue
    z, t, paired = [], [], []
    for _ in range(args.rounds):
        zr, tr = zelv_times(bench), torch_times(fn)
        z += zr
        t += tr
        paired.append(statistics.median(zr) / statistics.median(tr))
    zm, tm = statistics.median(z), statistics.median(t)
    print(f"{label:36} {zm:9.2f} {tm:9.2f} {zm / tm:7.2f} {statistics.median(paired):7.2f}   "
          f"load {os.getloadavg()[0]:.1f}", flush=True)

if not selected("BM_Linear_F32", "BM_Sgemm_OpenBLAS"):
    sys.exit(0)
print("\nGEMM against plain OpenBLAS sgemm (same binary, same threads):")
for shape in ["4096/640/640", "4096/640/5120", "1024/1280/1280", "77/768/3072", "1024/1280/5120", "77/2048/1280"]:
    z, s, paired = [], [], []
    for _ in range(args.rounds):
        zr = zelv_times(f"BM_Linear_F32/{shape}/real_time")
        sr = zelv_times(f"BM_Sgemm_OpenBLAS/{shape}/real_time")
        z += zr
        s += sr
        paired.append(statistics.median(zr) / statistics.median(sr))
    zm, sm = statistics.median(z), statistics.median(s)
    zh = statistics.median(sum((zelv_times(f"BM_Linear_F16/{shape}/real_time") for _ in range(2)), []))
    print(f"  {shape:16} linear f32 {zm:7.1f} ms  sgemm {sm:7.1f} ms  ratio {zm / sm:5.2f}"
          f"  paired {statistics.median(paired):5.2f}   linear f16 {zh:7.1f} ms   load {os.getloadavg()[0]:.1f}", flush=True)

if args.only:
    sys.exit(0)


def peak_rss_mib(name):
    """VmHWM of a bench process that runs only this benchmark."""
    out = subprocess.run([BENCH, f"--benchmark_filter=^{name}$", "--benchmark_min_time=0", "--benchmark_format=json"],
                         check=True, capture_output=True, text=True).stdout
    return json.loads(out)["benchmarks"][0]["peak_rss_MiB"]


print("\npeak resident size of a process running one attention (4096 x 4096, 10 heads of 64):")
print(f"  plain f32: {peak_rss_mib('BM_AttentionPlain_F32/real_time'):8.0f} MiB")
print(f"  fused f16: {peak_rss_mib('BM_AttentionFused_F16/real_time'):8.0f} MiB")
