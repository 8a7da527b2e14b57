"""What the benchmark comparisons against torch share (bench/*/compare_torch.py,
bench/diffusion/sd3_compare_torch.py): running one side in a child process
with its peak resident size, and reading an f16 safetensors file as the f32
weight store the torch reference networks take.
"""
import json
import os
import sys


def run_child(cmd, env):
    """Output and peak resident size (MiB) of one child process."""
    import subprocess
    p = subprocess.Popen(cmd, env=env, stdout=subprocess.PIPE, text=True)
    out = p.stdout.read()
    _, status, usage = os.wait4(p.pid, 0)
    if status != 0:
        sys.exit(f"{cmd[0]} failed with status {status}")
    return out, usage.ru_maxrss / 1024


class Loaded:
    """The tensors of an f16 safetensors file widened to f32, names without
    `strip` in front, served as a reference-network weight store."""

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
            self.t[key] = torch.from_numpy(data[b:end].view(np.float16).astype(np.float32).reshape(e["shape"]))

    def get(self, name, shape):
        t = self.t[name]
        assert tuple(t.shape) == tuple(shape), name
        return t

    w = b = s = table = get
