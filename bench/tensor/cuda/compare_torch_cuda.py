#!/usr/bin/python3
"""Runs the CUDA back end's benchmarks and the same operations in torch with
CUDA on the same device, alternating, and prints ZELV/torch of the medians
(below 1.0: ZELV is faster). For the matrix-vector rows it prints the
fraction of the device's memory bandwidth reached instead (torch has no
GGUF kernels), from the weight bytes read per product.

    python3 bench/tensor/cuda/compare_torch_cuda.py [--build build] [--rounds 5]

Run by hand on a machine with an NVIDIA GPU and torch with CUDA from PyPI
(pip install torch); CI does not run it. Targets: <= 1.1 where torch calls
cuBLAS/cuDNN, <= 1.0 for attention against torch's scaled_dot_product_attention,
>= 0.8 of the bandwidth for the matrix-vector rows.
"""
import argparse
import json
import statistics
import subprocess

import torch
import torch.nn.functional as F

ap = argparse.ArgumentParser()
ap.add_argument("--build", default="build")
ap.add_argument("--rounds", type=int, default=5)
args = ap.parse_args()
assert torch.cuda.is_available(), "torch sees no CUDA device"
dev = torch.device("cuda:0")
props = torch.cuda.get_device_properties(dev)
# Peak bandwidth: 2 transfers per clock (DDR) x bus width in bytes.
peak_bw = None
try:
    peak_bw = 2 * props.memory_clock_rate * 1e3 * props.memory_bus_width / 8  # memory_clock_rate in kHz
except AttributeError:
    pass


def zelv_times(filter_):
    out = subprocess.run([f"{args.build}/bench/tensor/cuda/zelv_tensor_cuda_bench", f"--benchmark_filter={filter_}",
                          "--benchmark_format=json", "--benchmark_repetitions=3"],
                         check=True, capture_output=True, text=True).stdout
    runs = [b for b in json.loads(out)["benchmarks"] if b.get("run_type") == "iteration"]
    return {b["name"]: (b["real_time"], b["time_unit"], b.get("bytes_per_second")) for b in runs}


def torch_time(fn, reps=20):
    fn()
    torch.cuda.synchronize()
    start, end = torch.cuda.Event(enable_timing=True), torch.cuda.Event(enable_timing=True)
    start.record()
    for _ in range(reps):
        fn()
    end.record()
    torch.cuda.synchronize()
    return start.elapsed_time(end) / reps * 1e3  # microseconds


def unit_us(t, unit):
    return t * {"ns": 1e-3, "us": 1.0, "ms": 1e3, "s": 1e6}[unit]


g = torch.Generator(device=dev).manual_seed(7)
x640 = torch.randn(4096, 640, device=dev, dtype=torch.float16, generator=g)
cases = {
    "BM_CudaGemmF16/640/": lambda w=torch.randn(640, 640, device=dev, dtype=torch.float16, generator=g): F.linear(x640, w),
    "BM_CudaGemmF16/5120/": lambda w=torch.randn(5120, 640, device=dev, dtype=torch.float16, generator=g): F.linear(x640, w),
    "BM_CudaConv3x3/": (lambda x=torch.randn(1, 320, 128, 128, device=dev, dtype=torch.float16, generator=g),
                        w=torch.randn(320, 320, 3, 3, device=dev, dtype=torch.float16, generator=g),
                        b=torch.randn(320, device=dev, dtype=torch.float16, generator=g): F.conv2d(x, w, b, padding=1)),
    "BM_CudaFlashAttention/": (lambda q=torch.randn(1, 10, 4096, 64, device=dev, dtype=torch.float16, generator=g):
                               F.scaled_dot_product_attention(q, q, q)),
}
torch.backends.cudnn.benchmark = True
torch.backends.cuda.matmul.allow_tf32 = False
print(f"device: {props.name}")
for prefix, fn in cases.items():
    ratios = []
    for _ in range(args.rounds):
        z = zelv_times("^" + prefix)
        (t, unit, _), = [v for k, v in z.items() if k.startswith(prefix)]
        ratios.append(unit_us(t, unit) / torch_time(fn))
    print(f"{prefix:28s} ZELV/torch {statistics.median(ratios):.3f}")
for name, (t, unit, bps) in sorted(zelv_times("BM_CudaMatVec|BM_CudaFluxQuantized").items()):
    line = f"{name:40s} {unit_us(t, unit):10.1f} us"
    if bps and peak_bw:
        line += f"  bandwidth {bps / peak_bw:.2f} of peak"
    print(line)
