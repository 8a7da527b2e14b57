#!/usr/bin/python3
"""Reference pixels of whole tiny SDXL renders (tests/app/sdxl_run_check_test.cpp).

Run with Debian's python3-torch (1.13) and python3-numpy, after
sdxl_nets.py (whose tiny UNet and VAE it reuses):
    /usr/bin/python3 tests/reference/sdxl_run.py
Writes tests/fixtures/sdxl_run/: the two tiny CLIP text encoders
(safetensors, real names) and run.json with the expected 8-bit pixels of
each render case.

A render, as the SDXL run describes it, at 32-bit network precision:
the prompt and negative prompt as CLIP ids (the tiny tokenizer fixture's
ids, taken from tests/fixtures/tokenizer/expected_ids.json), each padded
with the id of "!" to 77; both encoders' final-normed states joined along
the features (8 + 16 = 24), unconditional row first; start noise
N(0, 1) of shape (1, 4, H/8, W/8) in f32 times the scheduler's initial
sigma, then f64 latents; per timestep the f32 input stacked twice, scaled,
the UNet, u + (c - u) x guidance in f64, the scheduler step; then
latents / 0.13025 through the VAE decoder, x / 2 + 0.5 clamped to [0, 1],
times 255 with the fraction dropped.

img2img: the source bytes (i x 37 mod 251, RGB, sides multiples of 32 so
that no resampling happens) as values
x / 255 x 2 - 1, encoded by the VAE; a sample mean + std x z, times 0.13025;
noise added at position t_start = steps - floor(steps x strength).

Every Gaussian draw comes from the run's own generator, reproduced here:
Philox4x32-10 keyed by the seed, two normals per block by Box-Muller on
53-bit uniforms (tensor/random.hpp documents the stream), consumed in the
order the run asks: start noise (or the sample and the added noise), then
each scheduler step's draws.
"""
import json
import math
import os
import struct
import sys

import numpy as np
import torch
import torch.nn.functional as F

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import schedulers as sch  # noqa: E402
from sdxl_nets_lib import Weights, clip, unet, vae_decode, vae_encode, write_safetensors  # noqa: E402

FIX = os.path.join(HERE, "..", "fixtures")
OUT = os.path.join(FIX, "sdxl_run")
torch.set_num_threads(1)

M32 = 0xFFFFFFFF


def philox_blocks(seed, first, count):
    """Words (count, 4) of blocks first .. first + count - 1."""
    ctr = np.arange(first, first + count, dtype=np.uint64)
    c0 = ctr & np.uint64(M32)
    c1 = ctr >> np.uint64(32)
    c2 = np.zeros_like(c0)
    c3 = np.zeros_like(c0)
    k0, k1 = seed & M32, (seed >> 32) & M32
    for r in range(10):
        if r:
            k0 = (k0 + 0x9E3779B9) & M32
            k1 = (k1 + 0xBB67AE85) & M32
        p0 = np.uint64(0xD2511F53) * c0
        p1 = np.uint64(0xCD9E8D57) * c2
        n0 = (p1 >> np.uint64(32)) ^ c1 ^ np.uint64(k0)
        n2 = (p0 >> np.uint64(32)) ^ c3 ^ np.uint64(k1)
        c1 = p1 & np.uint64(M32)
        c3 = p0 & np.uint64(M32)
        c0, c2 = n0, n2
    return c0, c1, c2, c3


class Generator:
    def __init__(self, seed):
        self.seed = seed
        self.offset = 0
        self.draws = 0

    def normal(self, n):
        blocks = (n + 1) // 2
        w0, w1, w2, w3 = philox_blocks(self.seed, self.offset, blocks)
        self.offset += blocks
        self.draws += 1
        ua = (w1 << np.uint64(21)) | (w0 >> np.uint64(11))
        ub = (w3 << np.uint64(21)) | (w2 >> np.uint64(11))
        u1 = (ua + np.uint64(1)).astype(np.float64) * 2.0 ** -53
        u2 = ub.astype(np.float64) * 2.0 ** -53
        r = np.sqrt(-2.0 * np.log(u1))
        a = 2.0 * math.pi * u2
        out = np.empty(2 * blocks)
        out[0::2] = r * np.cos(a)
        out[1::2] = r * np.sin(a)
        return out[:n]

    # the schedulers' noise source (f64 draws)
    def randn(self, shape, mean, std):
        return self.normal(int(np.prod(shape))).reshape(shape) * std + mean


def read_safetensors(path):
    with open(path, "rb") as f:
        n = struct.unpack("<Q", f.read(8))[0]
        header = json.loads(f.read(n))
        data = f.read()
    kinds = {"F16": np.float16, "F32": np.float32, "I64": np.int64}
    out = {}
    for k, v in header.items():
        if k == "__metadata__":
            continue
        a, b = v["data_offsets"]
        out[k] = torch.from_numpy(np.frombuffer(data[a:b], dtype=kinds[v["dtype"]]).reshape(v["shape"]).copy())
    return out


def loaded(*files):
    W = Weights()
    for f in files:
        W.t.update(read_safetensors(os.path.join(FIX, "nets", f)))
    return W


# the tiny networks of the render tests
VOCAB = 593
PAD = 33  # "!"
CLIPS = [dict(e=8, inner=16, layers=1, heads=2, act="quick_gelu"),
         dict(e=16, inner=32, layers=2, heads=2, act="gelu_tanh")]
LEVELS = [(32, None, 1), (32, 1, 2), (32, 2, 4)]
LPB, CTX = 1, 24
VB, VL = [32, 32], 4
UNET = loaded("unet-00001-of-00002.safetensors", "unet-00002-of-00002.safetensors")
VAE = loaded("vae.safetensors")


def token_table():
    with open(os.path.join(FIX, "tokenizer", "expected_ids.json")) as f:
        return {c["text"]: c["ids"] for c in json.load(f)["clip"]}


def padded(ids):
    assert len(ids) <= 77
    return torch.tensor([ids + [PAD] * (77 - len(ids))])


def context(encoders, pos_ids, neg_ids):
    rows = []
    for W, c in zip(encoders, CLIPS):
        states = []
        for ids in (neg_ids, pos_ids):
            last, _ = clip(W, padded(ids), VOCAB, c["e"], c["inner"], c["layers"], c["heads"], c["act"])
            states.append(last)
        rows.append(torch.cat(states, 0))
    return torch.cat(rows, -1)


def source_image(h, w):
    i = np.arange(h * w * 3)
    return ((i * 37) % 251).astype(np.uint8).reshape(h, w, 3)


def render(case, encoders, tokens):
    steps, guidance, seed = case["steps"], case["guidance"], case["seed"]
    kind = {"EULER_ANCESTRAL": ("euler_ancestral", sch.EULER_SDXL), "ZELV_V1": ("zelv", sch.EULER_SDXL),
            None: ("ddim", sch.DDIM_SDXL)}[case["scheduler"]]
    s = sch.KINDS[kind[0]](kind[1], steps)
    g = Generator(seed)
    ctx = context(encoders, tokens[case["pos"]], tokens[case["neg"]])
    h, w = case["height"] // 8, case["width"] // 8
    t_start = 0
    if case.get("img2img"):
        src = source_image(case["src_height"], case["src_width"])
        hh, ww = src.shape[0] // 32 * 32, src.shape[1] // 32 * 32
        img = torch.from_numpy(src[:hh, :ww].astype(np.float32)).permute(2, 0, 1)[None] / 255.0 * 2.0 - 1.0
        moments = vae_encode(VAE, img, VB, VL, LPB)
        mean, logvar = moments[:, :VL], moments[:, VL:]
        std = torch.exp(0.5 * logvar)
        z = torch.from_numpy(g.normal(mean.numel()).reshape(mean.shape).astype(np.float32))
        lat = ((mean + std * z) * np.float32(0.13025)).double().numpy()
        t_start = steps - int(math.floor(steps * case["strength"]))
        if t_start < len(s.ts):
            noise = g.normal(lat.size).reshape(lat.shape).astype(np.float32).astype(np.float64)
            lat = s.add_noise(lat.astype(np.float32).astype(np.float64), noise, s.ts[t_start])
        x = lat
    else:
        z = g.normal(4 * h * w).reshape(1, 4, h, w).astype(np.float32)
        x = (z * np.float32(s.init)).astype(np.float64)
    state = dict(L=[], f=0.0, K=0, s_prev=1.0)
    for i, t in enumerate(s.ts):
        if i < t_start:
            continue
        inp = torch.from_numpy(x.astype(np.float32))
        inp = torch.cat([inp, inp], 0) if guidance > 1.0 else inp
        inp = torch.from_numpy(np.asarray(s.scale(inp.numpy(), t), dtype=np.float32))
        with torch.no_grad():
            m = unet(UNET, inp, float(t), ctx if guidance > 1.0 else ctx[1:], LEVELS, LPB, CTX).double().numpy()
        if guidance > 1.0:
            u, c = m[:1], m[1:]
            m = u + (c - u) * guidance
        x = s.step(m, t, x, g, state)
    with torch.no_grad():
        img = vae_decode(VAE, torch.from_numpy((x / 0.13025).astype(np.float32)), VB, VL, LPB)
    px = torch.clamp(img / 2 + 0.5, 0.0, 1.0) * 255.0
    px = px[0].permute(1, 2, 0).to(torch.uint8)
    return dict(case, draws=g.draws, pixels=px.reshape(-1).tolist(), out_height=px.shape[0],
                out_width=px.shape[1])


def main():
    os.makedirs(OUT, exist_ok=True)
    torch.manual_seed(20261217)
    encoders = []
    for n, c in enumerate(CLIPS):
        W = Weights()
        clip(W, torch.zeros(1, 77, dtype=torch.int64), VOCAB, c["e"], c["inner"], c["layers"], c["heads"], c["act"])
        write_safetensors(os.path.join(OUT, f"clip{n + 1}.safetensors"), W.t)
        encoders.append(W)
    tokens = token_table()
    base = dict(pos="A PHOTO of an Astronaut riding a Horse on Mars", neg="a photo of a cat", width=64, height=48,
                steps=4, guidance=7.5, seed=42)
    cases = [dict(base, name="ddim", scheduler=None),
             dict(base, name="euler_ancestral", scheduler="EULER_ANCESTRAL", seed=7),
             dict(base, name="zelv_no_guidance", scheduler="ZELV_V1", guidance=1.0, steps=3),
             dict(base, name="img2img_euler_ancestral", scheduler="EULER_ANCESTRAL", img2img=True, strength=0.5,
                  src_height=32, src_width=64, steps=6)]
    out = dict(normal_seed_42=Generator(42).normal(9).tolist(), cases=[render(c, encoders, tokens) for c in cases])
    with open(os.path.join(OUT, "run.json"), "w") as f:
        json.dump(out, f)
        f.write("\n")


if __name__ == "__main__":
    main()
