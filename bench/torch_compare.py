"""What the benchmark comparisons against torch share (bench/*/compare_torch.py,
bench/diffusion/*_compare_torch.py): running one side in a child process
with its peak resident size, writing a safetensors file of random f16 or
bf16 weights, and reading one as the f32 weight store the torch reference
networks take.
"""
import json
import os
import sys


def add_common_args(ap, repo, side):
    """The options of a comparison that makes its weights under --dir: --build,
    --threads, --rounds, --reps, --side (default `side`), --dir and the
    hidden --torch-side of the child that runs the torch reference."""
    import argparse
    ap.add_argument("--build", default=os.path.join(repo, "build"))
    ap.add_argument("--threads", type=int, default=os.cpu_count())
    ap.add_argument("--rounds", type=int, default=1)
    ap.add_argument("--reps", type=int, default=1, help="timed passes per process")
    ap.add_argument("--side", type=int, default=side, help="image side in pixels (latents are side / 8)")
    ap.add_argument("--dir", default="/tmp/zelv-bench")
    ap.add_argument("--torch-side", action="store_true", help=argparse.SUPPRESS)


def timed(run, reps):
    """Milliseconds of `reps` calls of run() after one untimed warm-up call."""
    import time
    run()
    times = []
    for _ in range(reps):
        t0 = time.perf_counter()
        run()
        times.append((time.perf_counter() - t0) * 1e3)
    return times


def run_child(cmd, env):
    """Output and peak resident size (MiB) of one child process."""
    import subprocess
    p = subprocess.Popen(cmd, env=env, stdout=subprocess.PIPE, text=True)
    out = p.stdout.read()
    _, status, usage = os.wait4(p.pid, 0)
    if status != 0:
        sys.exit(f"{cmd[0]} failed with status {status}")
    return out, usage.ru_maxrss / 1024


def read_listing(path):
    """The (net, name, dtype, dims) rows of a tensor listing (lines "net name
    dtype dim...", "#" lines skipped)."""
    with open(path) as f:
        for line in f:
            if not line.startswith("#"):
                net, name, dt, *dims = line.split()
                yield net, name, dt, [int(d) for d in dims]


def write_random(path, items, dtype, value):
    """A safetensors file of `items` ((name, shape) pairs) stored as dtype
    ("F16" or "BF16"), each tensor's f32 values value(name, shape, rng, n)
    from one seeded generator; written under a temporary name, then renamed."""
    import numpy as np
    os.makedirs(os.path.dirname(path), exist_ok=True)
    header, off = {}, 0
    for name, shape in items:
        n = int(np.prod(shape)) * 2
        header[name] = {"dtype": dtype, "shape": shape, "data_offsets": [off, off + n]}
        off += n
    h = json.dumps(header, separators=(",", ":")).encode()
    h += b" " * ((8 - len(h) % 8) % 8)
    rng = np.random.default_rng(0)
    tmp = path + ".part"
    with open(tmp, "wb") as f:
        f.write(len(h).to_bytes(8, "little"))
        f.write(h)
        for name, shape in items:
            v = value(name, shape, rng, int(np.prod(shape))).astype(np.float32)
            if dtype == "F16":
                f.write(v.astype(np.float16).tobytes())
            else:  # BF16, rounded to nearest even
                u = v.view(np.uint32)
                f.write(((u + 0x7FFF + ((u >> 16) & 1)) >> 16).astype(np.uint16).tobytes())
    os.rename(tmp, path)


class Loaded:
    """The tensors of an F16 or BF16 safetensors file widened to f32, names
    without `strip` in front, served as a reference-network weight store."""

    def __init__(self, path, strip=""):
        import numpy as np
        import torch
        with open(path, "rb") as f:
            hl = int.from_bytes(f.read(8), "little")
            header = json.loads(f.read(hl))
        data = np.memmap(path, dtype=np.uint8, mode="r", offset=8 + hl)
        self.t = {}
        for name, e in header.items():
            b, end = e["data_offsets"]
            key = name[len(strip):] if strip and name.startswith(strip) else name
            raw = data[b:end]
            if e["dtype"] == "BF16":
                wide = torch.from_numpy(raw.view(np.int16).astype(np.int32) << 16).view(torch.float32)
            else:
                wide = torch.from_numpy(raw.view(np.float16).astype(np.float32))
            self.t[key] = wide.reshape(e["shape"])

    def get(self, name, shape):
        t = self.t[name]
        assert tuple(t.shape) == tuple(shape), name
        return t

    w = b = s = table = get
