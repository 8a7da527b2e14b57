#!/usr/bin/python3
"""Reference numbers for the FLUX transformer tests (tests/nets/flux_test.cpp).

Run with Debian's python3-torch (1.13) and python3-numpy:
    /usr/bin/python3 tests/reference/flux_ref.py
Writes tests/fixtures/nets/flux/: inputs and outputs as .npy files and
flux_full_names.txt (the names and shapes of the full-size transformer).

The tiny transformer (width 256, 2 heads of 128, rotary axes 16/56/56, MLP
1024, 2 double and 2 single blocks, 64-wide image, text and pooled inputs)
has weights that both sides make from the tensor's name with a counter-based
generator, so no weight file is committed:
  seed(name)   = FNV-1a 64 of the name's bytes
  word(s, i)   = splitmix64(s + (i + 1) * 0x9E3779B97F4A7C15), all mod 2^64
  u(s, i)      = (word >> 11) * 2^-53 * 2 - 1, in double
  matrix (o, i): u * sqrt(3 / i); bias: 0.1 u; RMS scale: 1 + 0.1 u; each
  rounded to f32, then to bf16 for the safetensors form (as published).
The GGUF form stores each tensor in the type gguf_type() names; block types
take their bytes as word(seed("gguf:" + name), k) >> 56 with the block
scales overwritten by the constants of BLOCK_SCALE (weights of standard
deviation about 1 / sqrt(in)); F16/F32 tensors take the f32 values. The
reference runs on the dequantized weights (gguf_ref.py's dequantizer).

The network is written from its description: text first in every join,
rotary pairs of adjacent channels, weightless layer norms (eps 1e-6),
modulation chunks shift/scale/gate, GELU in its tanh form, v not
normalised, timestep x 1000 with cosines first.
"""
import math
import os
import sys

import numpy as np
import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from gguf_ref import dequantize  # noqa: E402

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures", "nets", "flux")
M64 = (1 << 64) - 1

TINY = dict(in_channels=64, vector_in_dim=64, txt_in_dim=64, hidden=256, heads=2, mlp=1024, double=2, single=2,
            axes=[16, 56, 56], theta=10000)
FULL = dict(in_channels=64, vector_in_dim=768, txt_in_dim=4096, hidden=3072, heads=24, mlp=12288, double=19,
            single=38, axes=[16, 56, 56], theta=10000)


# ---------------------------------------------------------------------------
# Weights from names

def fnv1a64(text):
    h = 0xcbf29ce484222325
    for b in text.encode("utf-8"):
        h = ((h ^ b) * 0x100000001b3) & M64
    return h


def words(seed, count):
    with np.errstate(over="ignore"):
        i = np.arange(1, count + 1, dtype=np.uint64)
        z = np.uint64(seed) + i * np.uint64(0x9E3779B97F4A7C15)
        z = (z ^ (z >> np.uint64(30))) * np.uint64(0xBF58476D1CE4E5B9)
        z = (z ^ (z >> np.uint64(27))) * np.uint64(0x94D049BB133111EB)
        return z ^ (z >> np.uint64(31))


def uniform(name, count):
    w = words(fnv1a64(name), count)
    return (w >> np.uint64(11)).astype(np.float64) * (2.0 ** -53) * 2.0 - 1.0


def kind(name, shape=None):
    if name.endswith(".bias"):
        return "bias"
    if name.endswith(".scale") or (shape is not None and len(shape) == 1):
        return "scale"
    return "matrix"


def float_values(name, shape):
    n = int(np.prod(shape))
    u = uniform(name, n)
    k = kind(name, shape)
    if k == "matrix":
        v = u * math.sqrt(3.0 / int(np.prod(shape[1:])))
    elif k == "bias":
        v = 0.1 * u
    else:
        v = 1.0 + 0.1 * u
    return v.astype(np.float32).reshape(shape)


def to_bf16(a):
    """f32 -> bf16 (round to nearest even) -> f32."""
    b = a.astype(np.float32).view(np.uint32).astype(np.uint64)
    b = (b + np.uint64(0x7FFF) + ((b >> np.uint64(16)) & np.uint64(1))) >> np.uint64(16)
    return (b << np.uint64(16)).astype(np.uint32).view(np.float32)


def names(c, guidance=False):
    """(name, shape) in construction order."""
    h, m = c["hidden"], c["mlp"]
    d = h // c["heads"]
    out = []

    def lin(p, i, o):
        out.append((p + ".weight", (o, i)))
        out.append((p + ".bias", (o,)))

    lin("img_in", c["in_channels"], h)
    lin("txt_in", c["txt_in_dim"], h)
    for i in range(c["double"]):
        for s in ("img", "txt"):
            p = "double_blocks.%d.%s_" % (i, s)
            lin(p + "mod.lin", h, 6 * h)
            lin(p + "attn.qkv", h, 3 * h)
            out.append((p + "attn.norm.query_norm.scale", (d,)))
            out.append((p + "attn.norm.key_norm.scale", (d,)))
            lin(p + "attn.proj", h, h)
            lin(p + "mlp.0", h, m)
            lin(p + "mlp.2", m, h)
    for j in range(c["single"]):
        p = "single_blocks.%d." % j
        lin(p + "linear1", h, 3 * h + m)
        lin(p + "linear2", h + m, h)
        out.append((p + "norm.query_norm.scale", (d,)))
        out.append((p + "norm.key_norm.scale", (d,)))
        lin(p + "modulation.lin", h, 3 * h)
    lin("time_in.in_layer", 256, h)
    lin("time_in.out_layer", h, h)
    lin("vector_in.in_layer", c["vector_in_dim"], h)
    lin("vector_in.out_layer", h, h)
    if guidance:
        lin("guidance_in.in_layer", 256, h)
        lin("guidance_in.out_layer", h, h)
    lin("final_layer.linear", h, c["in_channels"])
    lin("final_layer.adaLN_modulation.1", h, 2 * h)
    return out


GGUF_IDS = {"F32": 0, "F16": 1, "Q8_0": 8, "Q4_K": 12, "Q6_K": 14}
BLOCK = {"Q8_0": (32, 34), "Q4_K": (256, 144), "Q6_K": (256, 210)}
# f16 scale fields: (offset, multiple of the base step)
SCALE_FIELDS = {"Q8_0": [(0, 1.0)], "Q4_K": [(0, 1.0), (2, 7.5)], "Q6_K": [(208, 1.0)]}
# spread of one weight per unit step: Q8_0 int8; Q4_K sc*q - 7.5 m; Q6_K sc*(q - 32)
SPREAD = {"Q8_0": 73.9, "Q4_K": 255.0, "Q6_K": 1367.0}


def gguf_type(name):
    """The stored type of a tensor in the tiny GGUF file; the C++ test keeps
    the same table."""
    if kind(name) != "matrix":
        return "F16" if name.startswith("double_blocks.1.") else "F32"
    if name.startswith(("img_in.", "txt_in.", "vector_in.in_layer.")):
        return "Q8_0"  # rows of 64: too short for 256-element blocks
    if name.startswith(("double_blocks.0.", "time_in.")):
        return "Q4_K"
    if name.startswith(("double_blocks.1.", "vector_in.out_layer.")):
        return "Q6_K"
    if name.startswith(("single_blocks.0.", "final_layer.adaLN")):
        return "Q8_0"
    if name.startswith("single_blocks.1."):
        return "F16"
    return "F32"


def block_scale(t, fan_in):
    return np.float16(np.float32(1.0 / (SPREAD[t] * math.sqrt(fan_in))))


def gguf_values(name, shape):
    t = gguf_type(name)
    n = int(np.prod(shape))
    if t == "F32":
        return float_values(name, shape)
    if t == "F16":
        return float_values(name, shape).astype(np.float16).astype(np.float32)
    be, bb = BLOCK[t]
    raw = bytearray((words(fnv1a64("gguf:" + name), n // be * bb) >> np.uint64(56)).astype(np.uint8).tobytes())
    base = block_scale(t, shape[1])
    for blk in range(n // be):
        for off, mult in SCALE_FIELDS[t]:
            raw[blk * bb + off:blk * bb + off + 2] = np.float16(np.float32(float(base) * mult)).tobytes()
    return dequantize(t, bytes(raw), n).reshape(shape)


def ae_names(base, mults, res_blocks, latent):
    """(name, shape) of the autoencoder in checkpoint naming."""
    out = []

    def conv(p, i, o, k):
        out.append((p + ".weight", (o, i, k, k)))
        out.append((p + ".bias", (o,)))

    def norm(p, c):
        out.append((p + ".weight", (c,)))
        out.append((p + ".bias", (c,)))

    def resnet(p, i, o):
        norm(p + ".norm1", i)
        conv(p + ".conv1", i, o, 3)
        norm(p + ".norm2", o)
        conv(p + ".conv2", o, o, 3)
        if i != o:
            conv(p + ".nin_shortcut", i, o, 1)

    def attn(p, c):
        norm(p + ".norm", c)
        for k in ("q", "k", "v", "proj_out"):
            conv(p + "." + k, c, c, 1)

    widths = [base * m for m in mults]
    conv("encoder.conv_in", 3, base, 3)
    prev = base
    for i, w in enumerate(widths):
        for j in range(res_blocks):
            resnet("encoder.down.%d.block.%d" % (i, j), prev if j == 0 else w, w)
        prev = w
        if i < len(widths) - 1:
            conv("encoder.down.%d.downsample.conv" % i, w, w, 3)
    for k in ("block_1", "attn_1", "block_2"):
        (attn if k == "attn_1" else lambda p, c: resnet(p, c, c))("encoder.mid." + k, prev)
    norm("encoder.norm_out", prev)
    conv("encoder.conv_out", prev, 2 * latent, 3)
    run = widths[-1]
    conv("decoder.conv_in", latent, run, 3)
    for k in ("block_1", "attn_1", "block_2"):
        (attn if k == "attn_1" else lambda p, c: resnet(p, c, c))("decoder.mid." + k, run)
    for i in reversed(range(len(widths))):
        w = widths[i]
        for j in range(res_blocks + 1):
            resnet("decoder.up.%d.block.%d" % (i, j), run if j == 0 else w, w)
        run = w
        if i != 0:
            conv("decoder.up.%d.upsample.conv" % i, w, w, 3)
    norm("decoder.norm_out", run)
    conv("decoder.conv_out", run, 3, 3)
    return out


# ---------------------------------------------------------------------------
# The network

class W:
    def __init__(self, values):
        self.v = values

    def __getitem__(self, name):
        return self.v[name]


def linear(W, x, p, bias=True):
    y = x @ W[p + ".weight"].t()
    return y + W[p + ".bias"] if bias else y


def silu(x):
    return x * torch.sigmoid(x)


def gelu_tanh(x):
    return 0.5 * x * (1.0 + torch.tanh(math.sqrt(2.0 / math.pi) * (x + 0.044715 * x ** 3)))


def layer_norm(x):
    mu = x.mean(-1, keepdim=True)
    var = ((x - mu) ** 2).mean(-1, keepdim=True)
    return (x - mu) / torch.sqrt(var + 1e-6)


def rms(x, scale):
    return x / torch.sqrt((x * x).mean(-1, keepdim=True) + 1e-6) * scale


def timestep_embedding(t, dim):
    if dim % 2:
        raise ValueError("%d is odd" % dim)
    half = dim // 2
    t = t * 1000.0
    freqs = torch.exp(torch.arange(half, dtype=torch.float32) * (-math.log(10000.0) / half))
    args = t.float()[:, None] * freqs[None]
    return torch.cat([torch.cos(args), torch.sin(args)], -1)


def embed_nd(ids, axes, theta):
    outs = []
    for i in range(ids.shape[-1]):
        d = axes[i]
        w = torch.tensor([np.float32(1.0) / np.float32(float(theta) ** (2 * k / d)) for k in range(d // 2)],
                         dtype=torch.float32)
        a = ids[..., i][..., None] * w[None, None]
        outs.append(torch.stack([torch.cos(a), -torch.sin(a), torch.sin(a), torch.cos(a)], -1)
                    .reshape(*a.shape, 2, 2))
    return torch.cat(outs, 2)[:, None]


def apply_rope(x, pe):
    xs = x.reshape(*x.shape[:-1], -1, 1, 2)
    out = pe[..., 0] * xs[..., 0] + pe[..., 1] * xs[..., 1]
    return out.reshape(x.shape)


def attention(q, k, v, pe):
    q, k = apply_rope(q, pe), apply_rope(k, pe)
    b, H, L, d = q.shape
    s = (q @ k.transpose(-1, -2)) * (1.0 / math.sqrt(d))
    o = torch.softmax(s, -1) @ v
    return o.transpose(1, 2).reshape(b, L, H * d)


def modulation(W, vec, p, n):
    y = linear(W, silu(vec), p + ".lin")[:, None]
    return [y.chunk(n, -1)[i:i + 3] for i in range(0, n, 3)]


def qkv(W, x, p, heads):
    b, L, _ = x.shape
    t = linear(W, x, p + ".qkv").reshape(b, L, 3, heads, -1).permute(2, 0, 3, 1, 4)
    return (rms(t[0], W[p + ".norm.query_norm.scale"]), rms(t[1], W[p + ".norm.key_norm.scale"]), t[2])


def mlp(W, x, p):
    return linear(W, gelu_tanh(linear(W, x, p + ".0")), p + ".2")


def double_block(W, img, txt, vec, pe, p, heads):
    (is1, isc1, ig1), (is2, isc2, ig2) = modulation(W, vec, p + "img_mod", 6)
    (ts1, tsc1, tg1), (ts2, tsc2, tg2) = modulation(W, vec, p + "txt_mod", 6)
    iq, ik, iv = qkv(W, layer_norm(img) * (1 + isc1) + is1, p + "img_attn", heads)
    tq, tk, tv = qkv(W, layer_norm(txt) * (1 + tsc1) + ts1, p + "txt_attn", heads)
    a = attention(torch.cat([tq, iq], 2), torch.cat([tk, ik], 2), torch.cat([tv, iv], 2), pe)
    lt = txt.shape[1]
    ta, ia = a[:, :lt], a[:, lt:]
    img = img + ig1 * linear(W, ia, p + "img_attn.proj")
    img = img + ig2 * mlp(W, layer_norm(img) * (1 + isc2) + is2, p + "img_mlp")
    txt = txt + tg1 * linear(W, ta, p + "txt_attn.proj")
    txt = txt + tg2 * mlp(W, layer_norm(txt) * (1 + tsc2) + ts2, p + "txt_mlp")
    return img, txt


def single_block(W, x, vec, pe, p, heads, h, m):
    ((sh, sc, g),) = modulation(W, vec, p + "modulation", 3)
    u = linear(W, layer_norm(x) * (1 + sc) + sh, p + "linear1")
    b, L, _ = x.shape
    t = u[..., :3 * h].reshape(b, L, 3, heads, -1).permute(2, 0, 3, 1, 4)
    q = rms(t[0], W[p + "norm.query_norm.scale"])
    k = rms(t[1], W[p + "norm.key_norm.scale"])
    a = attention(q, k, t[2], pe)
    o = linear(W, torch.cat([a, gelu_tanh(u[..., 3 * h:])], -1), p + "linear2")
    return x + g * o


def flux(W, c, img, img_ids, txt, txt_ids, t, y, trace=None):
    ids = torch.cat([txt_ids, img_ids], 1)
    pe = embed_nd(ids, c["axes"], c["theta"])
    txt = linear(W, txt, "txt_in")
    img = linear(W, img, "img_in")
    vec = linear(W, silu(linear(W, timestep_embedding(t, 256), "time_in.in_layer")), "time_in.out_layer")
    vec = vec + linear(W, silu(linear(W, y, "vector_in.in_layer")), "vector_in.out_layer")
    if trace is not None:
        trace.update(pe=pe, vec=vec, db0_img=img, db0_txt=txt)
    for i in range(c["double"]):
        img, txt = double_block(W, img, txt, vec, pe, "double_blocks.%d." % i, c["heads"])
        if trace is not None and i == 0:
            trace.update(db0_out_img=img, db0_out_txt=txt)
    lt = txt.shape[1]
    x = torch.cat([txt, img], 1)
    for j in range(c["single"]):
        if trace is not None and j == 0:
            trace.update(sb0_x=x)
        x = single_block(W, x, vec, pe, "single_blocks.%d." % j, c["heads"], c["hidden"], c["mlp"])
        if trace is not None and j == 0:
            trace.update(sb0_out=x)
    x = x[:, lt:]
    s = linear(W, silu(vec), "final_layer.adaLN_modulation.1")
    shift, scale = s.chunk(2, 1)
    x = layer_norm(x) * (1 + scale[:, None]) + shift[:, None]
    return linear(W, x, "final_layer.linear")


# ---------------------------------------------------------------------------
# The autoencoder

AE = dict(base=32, mults=[1, 2, 4, 4], res_blocks=2, latent=16)
AE_SCALE, AE_SHIFT = 0.3611, 0.1159


def conv(W, x, p, stride=1, pad=1):
    return torch.nn.functional.conv2d(x, W[p + ".weight"], W[p + ".bias"], stride=stride, padding=pad)


def gnorm(W, x, p):
    return torch.nn.functional.group_norm(x, 32, W[p + ".weight"], W[p + ".bias"], eps=1e-6)


def swish(x):
    return x * torch.sigmoid(x)


def resnet(W, x, p):
    h = conv(W, swish(gnorm(W, x, p + ".norm1")), p + ".conv1")
    h = conv(W, swish(gnorm(W, h, p + ".norm2")), p + ".conv2")
    if (p + ".nin_shortcut.weight") in W.v:
        x = conv(W, x, p + ".nin_shortcut", pad=0)
    return x + h


def attn_block(W, x, p):
    b, c, h, w = x.shape
    n = gnorm(W, x, p + ".norm")
    q, k, v = (conv(W, n, p + "." + m, pad=0).reshape(b, c, h * w).transpose(1, 2)[:, None] for m in "qkv")
    a = torch.softmax(q @ k.transpose(-1, -2) * (1.0 / math.sqrt(c)), -1) @ v
    a = a[:, 0].transpose(1, 2).reshape(b, c, h, w)
    return conv(W, a, p + ".proj_out", pad=0) + x


def ae_encode_moments(W, x, c):
    levels = len(c["mults"])
    h = conv(W, x, "encoder.conv_in")
    for i in range(levels):
        for j in range(c["res_blocks"]):
            h = resnet(W, h, "encoder.down.%d.block.%d" % (i, j))
        if i < levels - 1:
            h = torch.nn.functional.pad(h, (0, 1, 0, 1))  # right and bottom only
            h = conv(W, h, "encoder.down.%d.downsample.conv" % i, stride=2, pad=0)
    h = resnet(W, h, "encoder.mid.block_1")
    h = attn_block(W, h, "encoder.mid.attn_1")
    h = resnet(W, h, "encoder.mid.block_2")
    return conv(W, swish(gnorm(W, h, "encoder.norm_out")), "encoder.conv_out")


def ae_decode(W, y, c):
    z = y / AE_SCALE + AE_SHIFT
    levels = len(c["mults"])
    h = conv(W, z, "decoder.conv_in")
    h = resnet(W, h, "decoder.mid.block_1")
    h = attn_block(W, h, "decoder.mid.attn_1")
    h = resnet(W, h, "decoder.mid.block_2")
    for i in reversed(range(levels)):  # level 3 first
        for j in range(c["res_blocks"] + 1):
            h = resnet(W, h, "decoder.up.%d.block.%d" % (i, j))
        if i != 0:
            h = torch.nn.functional.interpolate(h, scale_factor=2.0, mode="nearest")
            h = conv(W, h, "decoder.up.%d.upsample.conv" % i)
    return conv(W, swish(gnorm(W, h, "decoder.norm_out")), "decoder.conv_out")


# ---------------------------------------------------------------------------

def main():
    os.makedirs(ROOT, exist_ok=True)
    for f in os.listdir(ROOT):
        if f.endswith(".npy"):
            os.remove(os.path.join(ROOT, f))
    torch.set_num_threads(1)

    def save(name, t):
        a = t.detach().contiguous().numpy() if isinstance(t, torch.Tensor) else np.asarray(t)
        np.save(os.path.join(ROOT, name + ".npy"), a.astype(np.float32))

    c = TINY
    listing = names(c)
    fp = W({n: torch.from_numpy(to_bf16(float_values(n, s))) for n, s in listing})
    gg = W({n: torch.from_numpy(np.ascontiguousarray(gguf_values(n, s))) for n, s in listing})

    rng = np.random.default_rng(20261219)
    b, lt, hh, ww = 2, 8, 4, 4
    img = torch.from_numpy(rng.standard_normal((b, hh * ww, c["in_channels"])).astype(np.float32))
    txt = torch.from_numpy(rng.standard_normal((b, lt, c["txt_in_dim"])).astype(np.float32))
    y = torch.from_numpy(rng.standard_normal((b, c["vector_in_dim"])).astype(np.float32))
    t = torch.tensor([0.7, 0.25], dtype=torch.float32)
    img_ids = torch.zeros(b, hh, ww, 3)
    img_ids[..., 1] = torch.arange(hh)[:, None].float()
    img_ids[..., 2] = torch.arange(ww)[None, :].float()
    img_ids = img_ids.reshape(b, hh * ww, 3)
    txt_ids = torch.zeros(b, lt, 3)
    for n, v in (("img", img), ("txt", txt), ("y", y), ("t", t), ("img_ids", img_ids), ("txt_ids", txt_ids)):
        save("in_" + n, v)

    trace = {}
    save("out_full", flux(fp, c, img, img_ids, txt, txt_ids, t, y, trace))
    for k, v in trace.items():
        save("trace_" + k, v)
    save("out_gguf", flux(gg, c, img, img_ids, txt, txt_ids, t, y))

    # the pieces one by one
    save("temb", timestep_embedding(torch.tensor([0.0, 0.7, 0.25, 1.0]), 256))
    x = torch.from_numpy(rng.standard_normal((b, 2, lt + hh * ww, 128)).astype(np.float32))
    save("rope_x", x)
    save("rope_out", apply_rope(x, trace["pe"]))

    # the autoencoder: a 40 x 24 image (sides not multiples of 8 after the
    # first halving), its posterior draws handed over as a fixture
    c = AE
    aw = W({n: torch.from_numpy(float_values(n, s)) for n, s in ae_names(c["base"], c["mults"], c["res_blocks"],
                                                                           c["latent"])})
    img = torch.from_numpy(np.tanh(rng.standard_normal((1, 3, 40, 24))).astype(np.float32))
    m = ae_encode_moments(aw, img, c)
    mean, logvar = m.chunk(2, 1)
    e = torch.from_numpy(rng.standard_normal(mean.shape).astype(np.float32))
    latent = (mean + torch.exp(0.5 * logvar) * e - AE_SHIFT) * AE_SCALE
    save("ae_img", img)
    save("ae_draws", e)
    save("ae_latent", latent)
    save("ae_decoded", ae_decode(aw, latent, c))

    with open(os.path.join(ROOT, "flux_full_names.txt"), "w") as f:
        f.write("# net name dtype shape: the full-size transformer (and its guidance embedder)\n")
        for n, s in names(FULL, guidance=True):
            f.write("flux %s BF16 %s\n" % (n, " ".join(str(d) for d in s)))
        ae = ae_names(128, [1, 2, 4, 4], 2, 16)
        assert len(ae) == 244, len(ae)
        for n, s in ae:
            f.write("ae %s BF16 %s\n" % (n, " ".join(str(d) for d in s)))
    print("wrote", ROOT)


if __name__ == "__main__":
    main()
