#!/usr/bin/python3
"""Reference numbers for the tensor library's operation tests.

Run with Debian's python3-torch (1.13) and python3-numpy:
    /usr/bin/python3 tests/reference/tensor_ops.py
Writes tests/fixtures/tensor/ops/<case>__<name>.npy. Every case holds its
inputs and the expected output(s). Debian's torch has no f16 CPU kernels, so
f16 references are emulated: inputs rounded to f16, computed in f32, output
rounded to f16. bf16 references run natively in torch, except where torch's
bf16 CPU kernel computes in reduced precision (GELU, matmul): there the
reference is emulated like f16 (bf16 inputs, f32 compute, one rounding),
which is what ZELV's kernels promise.
bf16 arrays are stored as uint16 bit patterns in files ending in "_bf16".
"""
import os
import math
import numpy as np
import torch
import torch.nn.functional as F

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures", "tensor", "ops")
os.makedirs(ROOT, exist_ok=True)
for f in os.listdir(ROOT):
    if f.endswith(".npy"):
        os.remove(os.path.join(ROOT, f))

torch.manual_seed(1234)
torch.set_num_threads(1)


def save(case, name, t):
    t = t.detach().contiguous()
    if t.dtype == torch.bfloat16:
        arr = t.view(torch.int16).numpy().view(np.uint16)
        name = name + "_bf16"
    elif t.dtype == torch.float16:
        arr = t.numpy()
    else:
        arr = t.numpy()
    np.save(os.path.join(ROOT, f"{case}__{name}.npy"), arr)


def rn(*shape, scale=1.0):
    return torch.randn(*shape) * scale


def h(t):
    """Round to f16 and back to f32 (emulated f16 compute)."""
    return t.half().float()


# --- dtype conversion: torch's f32 -> f16 / bf16 on edge and random values
special = [0.0, -0.0, 1.0, 65504.0, 65519.99, 65520.0, 1e-8, 2.0 ** -24, 2.0 ** -25, 3 * 2.0 ** -26,
           5.96e-8, 6.1e-5, 1 + 2.0 ** -11, 1 + 3 * 2.0 ** -11, 1 + 2.0 ** -8, 1 + 3 * 2.0 ** -8,
           3.4028235e38, 1e-40, -1e-45, float("inf"), float("-inf")]
bits = torch.randint(0, 2 ** 31 - 1, (4000,), dtype=torch.int64)
rand_vals = torch.from_numpy((bits.numpy().astype(np.uint32) * 2 + (bits.numpy() & 1).astype(np.uint32)).view(np.float32))
vals = torch.cat([torch.tensor(special, dtype=torch.float32), rand_vals, torch.randn(1000) * 1000, torch.randn(1000) * 1e-6])
vals = vals[~torch.isnan(vals)]
save("convert", "x", vals)
save("convert", "f16", vals.half())
save("convert", "bf16", vals.bfloat16())
save("convert", "u8", torch.tensor([0.0, 0.4, 1.0, 2.9, 127.5, 254.99, 255.0]).to(torch.uint8))

# --- unary ops on f32, f16 (emulated) and bf16
x = torch.linspace(-6, 6, 97)
unary = {
    "exp": torch.exp, "sin": torch.sin, "cos": torch.cos, "tanh": torch.tanh, "sigmoid": torch.sigmoid,
    "abs": torch.abs, "sqr": lambda t: t * t, "silu": F.silu, "gelu_erf": lambda t: F.gelu(t),
    "gelu_tanh": lambda t: F.gelu(t, approximate="tanh"), "quick_gelu": lambda t: t * torch.sigmoid(1.702 * t),
    "neg": torch.neg,
}
save("unary", "x", x)
xp = x.abs() + 0.01
save("unary", "xpos", xp)
save("unary", "log", torch.log(xp))
save("unary", "sqrt", torch.sqrt(xp))
def bfe(t):
    return t.bfloat16().float()


for name, fn in unary.items():
    save("unary", name, fn(x))
    save("unary", name + "_f16", fn(h(x)).half())
    if name.startswith("gelu"):
        save("unary", name + "_bf", fn(bfe(x)).bfloat16())
    else:
        save("unary", name + "_bf", fn(x.bfloat16()))
save("unary", "x_f16", x.half())
save("unary", "x_bf", x.bfloat16())
save("unary", "clamp", torch.clamp(x, -1.5, 2.25))
save("unary", "affine", x * 0.75 + 0.5)

# --- binary broadcasting with a strided operand
a = rn(4, 3, 2).permute(2, 1, 0)  # (2, 3, 4), non-contiguous
b = rn(3, 1)
save("binary", "a_base", a.permute(2, 1, 0))
save("binary", "b", b)
save("binary", "add", a + b)
save("binary", "sub", a - b)
save("binary", "mul", a * b)
save("binary", "div", a / b)
save("binary", "minimum", torch.minimum(a, b))
save("binary", "maximum", torch.maximum(a, b))

# --- reductions over a permuted (strided) input
xr_base = rn(7, 5, 3)
xr = xr_base.permute(2, 1, 0)  # (3, 5, 7)
save("reduce", "x_base", xr_base)
for d in (0, 1, 2):
    save("reduce", f"sum{d}", xr.sum(d))
    save("reduce", f"mean{d}", xr.mean(d))
    save("reduce", f"max{d}", xr.max(d).values)
    save("reduce", f"min{d}", xr.min(d).values)
    save("reduce", f"argmax{d}", xr.argmax(d))
save("reduce", "sum_all", xr.sum())
save("reduce", "argmax_all", xr.argmax())
big = rn(100000)
save("reduce", "big", big)
save("reduce", "big_sum", big.double().sum())

# --- matmul / linear
ma = rn(2, 3, 33, 17)
mb = rn(17, 29)
save("matmul", "a", ma)
save("matmul", "b", mb)
save("matmul", "out", ma @ mb)
save("matmul", "out_f16", (h(ma) @ h(mb)).half())
save("matmul", "a_bf", ma.bfloat16())
save("matmul", "b_bf", mb.bfloat16())
save("matmul", "out_bf", (bfe(ma) @ bfe(mb)).bfloat16())
lx = rn(5, 7, 40)
lw = rn(24, 40, scale=0.2)
lb = rn(24)
save("linear", "x", lx)
save("linear", "w", lw)
save("linear", "b", lb)
save("linear", "out", F.linear(lx, lw, lb))
save("linear", "out_nobias", F.linear(lx, lw))
save("linear", "out_f16", F.linear(h(lx), h(lw), h(lb)).half())

# --- conv2d
cx = rn(2, 8, 9, 11)
save("conv", "x", cx)
convs = {
    "k3s1p1": dict(k=3, stride=1, pad=(1, 1, 1, 1), co=6),
    "k3s2p1": dict(k=3, stride=2, pad=(1, 1, 1, 1), co=6),
    "k1": dict(k=1, stride=1, pad=(0, 0, 0, 0), co=5),
    "patch2": dict(k=2, stride=2, pad=(0, 0, 0, 0), co=4),
    "k3s2_rb": dict(k=3, stride=2, pad=(0, 1, 0, 1), co=6),  # (left, right, top, bottom): right/bottom only
    "k3s1_asym": dict(k=3, stride=1, pad=(2, 0, 1, 0), co=3),
}
for name, c in convs.items():
    w = rn(c["co"], 8, c["k"], c["k"], scale=0.2)
    bias = rn(c["co"])
    xp_ = F.pad(cx, c["pad"])
    save("conv", name + "_w", w)
    save("conv", name + "_b", bias)
    save("conv", name + "_out", F.conv2d(xp_, w, bias, stride=c["stride"]))
    save("conv", name + "_out_f16", F.conv2d(F.pad(h(cx), c["pad"]), h(w), h(bias), stride=c["stride"]).half())
# strided input: the same k3s1p1 conv applied to a channels-last view
cx_cl = cx.permute(0, 2, 3, 1).contiguous()
save("conv", "x_nhwc", cx_cl)
wg = rn(8, 2, 3, 3, scale=0.2)
save("conv", "grouped_w", wg)
save("conv", "grouped_out", F.conv2d(cx, wg, None, padding=1, groups=4))

# --- normalisations
gx = rn(2, 8, 5, 6, scale=2.0) + 1.0
gw = rn(8)
gb = rn(8)
save("norm", "gx", gx)
save("norm", "gw", gw)
save("norm", "gb", gb)
save("norm", "group", F.group_norm(gx, 4, gw, gb, eps=1e-6))
save("norm", "group_noaffine", F.group_norm(gx, 2, None, None, eps=1e-5))
save("norm", "group_f16", F.group_norm(h(gx), 4, h(gw), h(gb), eps=1e-6).half())
save("norm", "group_t", F.group_norm(gx.transpose(2, 3), 4, gw, gb, eps=1e-6))
lnx = rn(3, 4, 16, scale=3.0) + 0.5
lnw = rn(16)
lnb = rn(16)
save("norm", "lx", lnx)
save("norm", "lw", lnw)
save("norm", "lb", lnb)
save("norm", "layer", F.layer_norm(lnx, (16,), lnw, lnb, eps=1e-5))
save("norm", "layer_noaffine", F.layer_norm(lnx, (16,), None, None, eps=1e-6))
save("norm", "layer_bf", F.layer_norm(lnx.bfloat16(), (16,), lnw.bfloat16(), lnb.bfloat16(), eps=1e-5))
save("norm", "layer_f16", F.layer_norm(h(lnx), (16,), h(lnw), h(lnb), eps=1e-5).half())
save("norm", "rms", lnx * torch.rsqrt(lnx.pow(2).mean(-1, keepdim=True) + 1e-6) * lnw)

# --- softmax
sx = rn(2, 3, 5, 7, scale=3.0)
sbias = rn(1, 1, 5, 7)
save("softmax", "x", sx)
save("softmax", "bias", sbias)
save("softmax", "plain", torch.softmax(sx, -1))
save("softmax", "scaled", torch.softmax(sx * 0.3, -1))
save("softmax", "biased", torch.softmax(sx * 0.3 + sbias, -1))
save("softmax", "f16", torch.softmax(h(sx) * 0.3, -1).half())
save("softmax", "bf", torch.softmax(sx.bfloat16(), -1))
save("softmax", "log", torch.log_softmax(sx, -1))
mask_r = torch.triu(torch.full((5, 7), float("-inf")), diagonal=1 + (7 - 5))
save("softmax", "causal", torch.softmax(sx + mask_r, -1))
save("softmax", "t", torch.softmax(sx.transpose(2, 3), -1))
# CLIP-style mask: lowest finite f32 above the diagonal, as an additive bias
sq = rn(2, 6, 6)
clip_mask = torch.triu(torch.full((6, 6), torch.finfo(torch.float32).min), diagonal=1)
save("softmax", "sq", sq)
save("softmax", "clip_mask", clip_mask)
save("softmax", "clip", torch.softmax(sq + clip_mask, -1))

# --- nearest upsampling to odd and even sizes
ux = rn(1, 2, 5, 7)
save("upsample", "x", ux)
for (oh, ow) in [(11, 13), (10, 14), (3, 4), (5, 7), (9, 21)]:
    save("upsample", f"out_{oh}x{ow}", F.interpolate(ux, size=(oh, ow), mode="nearest"))

# --- embedding
table = rn(10, 6)
ids = torch.tensor([[3, 0, 9], [9, 1, 3]])
save("embedding", "table", table)
save("embedding", "ids", ids)
save("embedding", "out", F.embedding(ids, table))

# --- rotary embeddings
rx = rn(1, 2, 5, 8)
ang = torch.arange(5).float()[:, None] * (1.0 / (10000 ** (torch.arange(4).float() / 4)))[None, :]
rc, rs = torch.cos(ang), torch.sin(ang)
save("rope", "x", rx)
save("rope", "cos", rc)
save("rope", "sin", rs)
x0, x1 = rx[..., 0::2], rx[..., 1::2]
inter = torch.stack([x0 * rc - x1 * rs, x0 * rs + x1 * rc], -1).flatten(-2)
save("rope", "interleaved", inter)
a_, b_ = rx[..., :4], rx[..., 4:]
save("rope", "half", torch.cat([a_ * rc - b_ * rs, a_ * rs + b_ * rc], -1))

# --- attention (plain) and fused (f16)
q = rn(2, 3, 7, 16)
k = rn(2, 3, 9, 16)
v = rn(2, 3, 9, 8)
save("attn", "q", q)
save("attn", "k", k)
save("attn", "v", v)
save("attn", "out", torch.softmax(q @ k.transpose(-1, -2) * 0.25, -1) @ v)
cm = torch.triu(torch.full((7, 9), float("-inf")), diagonal=1 + 2)
save("attn", "causal", torch.softmax(q @ k.transpose(-1, -2) * 0.25 + cm, -1) @ v)

fq = h(rn(1, 37, 2, 64))
fk = h(rn(1, 150, 2, 64))
fv = h(rn(1, 150, 2, 64))
save("flash", "q", fq.half())
save("flash", "k", fk.half())
save("flash", "v", fv.half())
qh, kh, vh = fq.transpose(1, 2), fk.transpose(1, 2), fv.transpose(1, 2)
save("flash", "out", (torch.softmax(qh @ kh.transpose(-1, -2) * 0.125, -1) @ vh).transpose(1, 2).half())
fm = torch.triu(torch.full((37, 150), float("-inf")), diagonal=1 + 150 - 37)
save("flash", "causal", (torch.softmax(qh @ kh.transpose(-1, -2) * 0.125 + fm, -1) @ vh).transpose(1, 2).half())

# --- views and layout through torch
vx = rn(2, 3, 4)
save("views", "x", vx)
save("views", "repeat", vx.repeat(2, 1, 3))
save("views", "repeat4", vx.repeat(2, 1, 1, 2))
p6 = rn(2, 1, 3, 2, 2, 2)
save("views", "p6", p6)
save("views", "p6_perm", p6.permute(5, 3, 0, 2, 4, 1))
save("views", "pad", F.pad(vx, (1, 2, 0, 3)))
vy = rn(2, 5, 4)
save("views", "y", vy)
save("views", "cat1", torch.cat([vx, vy], 1))
save("views", "stack1", torch.stack([vx, vx * 2], 1))
for i, piece in enumerate(torch.chunk(vy, 3, 1)):
    save("views", f"chunk{i}", piece)
save("views", "narrow", vy.narrow(1, 1, 3))
save("views", "select", vy.select(2, 3))
save("views", "transpose", vy.transpose(0, 2).contiguous())
save("views", "flatten", vy.flatten(1))
save("views", "unsqueeze", vx.unsqueeze(2).expand(2, 3, 5, 4).contiguous())
save("views", "scalar_ops", torch.stack([vx + 1.5, vx - 0.25, vx * -3.0, vx / 7.0]))
save("views", "zeros", torch.zeros(2, 3))
save("views", "arange", torch.arange(-3, 7, 0.5))

# --- composite: residual block (group norm, SiLU, 3x3 convs, skip)
rbx = rn(1, 8, 6, 6)
rb = {
    "n1w": 1 + 0.1 * rn(8), "n1b": 0.1 * rn(8), "c1w": rn(8, 8, 3, 3, scale=0.15), "c1b": 0.1 * rn(8),
    "n2w": 1 + 0.1 * rn(8), "n2b": 0.1 * rn(8), "c2w": rn(8, 8, 3, 3, scale=0.15), "c2b": 0.1 * rn(8),
}
for kk, vv in rb.items():
    save("resblock", kk, vv)
save("resblock", "x", rbx)
hh = F.conv2d(F.silu(F.group_norm(rbx, 4, rb["n1w"], rb["n1b"], eps=1e-5)), rb["c1w"], rb["c1b"], padding=1)
hh = F.conv2d(F.silu(F.group_norm(hh, 4, rb["n2w"], rb["n2b"], eps=1e-5)), rb["c2w"], rb["c2b"], padding=1)
save("resblock", "out", rbx + hh)

# --- composite: transformer block (layer norm, 4-head attention, GELU MLP)
tx = rn(2, 10, 32)
tb = {
    "ln1w": 1 + 0.1 * rn(32), "ln1b": 0.1 * rn(32), "wq": rn(32, 32, scale=0.15), "wk": rn(32, 32, scale=0.15),
    "wv": rn(32, 32, scale=0.15), "wo": rn(32, 32, scale=0.15), "bo": 0.1 * rn(32),
    "ln2w": 1 + 0.1 * rn(32), "ln2b": 0.1 * rn(32), "w1": rn(128, 32, scale=0.15), "b1": 0.1 * rn(128),
    "w2": rn(32, 128, scale=0.1), "b2": 0.1 * rn(32),
}
for kk, vv in tb.items():
    save("xblock", kk, vv)
save("xblock", "x", tx)


def mha(x_):
    n = F.layer_norm(x_, (32,), tb["ln1w"], tb["ln1b"], eps=1e-5)
    qq = F.linear(n, tb["wq"]).view(2, 10, 4, 8).transpose(1, 2)
    kk_ = F.linear(n, tb["wk"]).view(2, 10, 4, 8).transpose(1, 2)
    vv_ = F.linear(n, tb["wv"]).view(2, 10, 4, 8).transpose(1, 2)
    att = torch.softmax(qq @ kk_.transpose(-1, -2) / math.sqrt(8), -1) @ vv_
    return F.linear(att.transpose(1, 2).reshape(2, 10, 32), tb["wo"], tb["bo"])


t1 = tx + mha(tx)
t2 = t1 + F.linear(F.gelu(F.linear(F.layer_norm(t1, (32,), tb["ln2w"], tb["ln2b"], eps=1e-5), tb["w1"], tb["b1"])),
                   tb["w2"], tb["b2"])
save("xblock", "out", t2)

# --- conv2d at sizes that take the optimised path (at least 2M multiply-adds):
# two kernels of one shape, stride 2, 1x1, a 4-channel input
dx = rn(1, 32, 34, 30)
save("dconv", "x", dx)
dconvs = {
    "k3s1": dict(k=3, stride=1, pad=1, co=32, x=dx),
    "k3s1_alt": dict(k=3, stride=1, pad=1, co=32, x=dx),
    "k3s2": dict(k=3, stride=2, pad=1, co=32, x=dx),
    "k1": dict(k=1, stride=1, pad=0, co=64, x=dx),
}
dx4 = rn(1, 4, 48, 48)
save("dconv", "x4", dx4)
dconvs["c4"] = dict(k=3, stride=1, pad=1, co=32, x=dx4)
for name, c in dconvs.items():
    w = rn(c["co"], c["x"].shape[1], c["k"], c["k"], scale=0.1)
    bias = rn(c["co"])
    save("dconv", name + "_w", w)
    save("dconv", name + "_b", bias)
    save("dconv", name + "_out", F.conv2d(c["x"], w, bias, stride=c["stride"], padding=c["pad"]))

# --- nearest upsampling of many rows (split across threads): doubled, and odd
ulx = rn(2, 24, 9, 10)
save("upsample", "xl", ulx)
for (oh, ow) in [(18, 20), (17, 23)]:
    save("upsample", f"outl_{oh}x{ow}", F.interpolate(ulx, size=(oh, ow), mode="nearest"))

# --- group norm followed by SiLU (fused), channels longer than one 4096 chunk
gsx = rn(1, 4, 36, 120, scale=2.0) + 0.5
gsw, gsb = rn(4), rn(4)
save("norm", "gsx", gsx)
save("norm", "gsw", gsw)
save("norm", "gsb", gsb)
save("norm", "group_silu", F.silu(F.group_norm(gsx, 2, gsw, gsb, eps=1e-5)))
save("norm", "group_silu_f16", F.silu(h(F.group_norm(h(gsx), 2, h(gsw), h(gsb), eps=1e-5))).half())

# --- a product large enough to be cut into tiles, with remainders on both
# sides (260 x 790 outputs, depth 33); also on an f16 weight under f32
# activations (f32 result)
tx = rn(260, 33)
tw = rn(790, 33, scale=0.2)
tbias = rn(790)
for name, t in [("x", tx), ("w", tw), ("b", tbias), ("out", F.linear(tx, tw, tbias)),
                ("out_f16w", F.linear(tx, h(tw), tbias))]:
    save("tiled", name, t)

# --- a 3x3 convolution of an input doubled by nearest upsampling (a
# decoder's upsampler): even and odd sides, one without bias; the f16 form
# emulated (f16 inputs, f32 compute, one rounding)
for name, (n, c, hh, ww, co, with_bias) in {"even": (2, 16, 12, 10, 24, True),
                                            "odd": (1, 12, 13, 9, 48, True),
                                            "nobias": (1, 8, 7, 11, 40, False)}.items():
    ux = rn(n, c, hh, ww)
    uw = rn(co, c, 3, 3, scale=0.1)
    ub = rn(co) if with_bias else None
    up2 = lambda t: F.interpolate(t, scale_factor=2, mode="nearest")
    save("upconv", name + "_x", ux)
    save("upconv", name + "_w", uw)
    if ub is not None:
        save("upconv", name + "_b", ub)
    save("upconv", name + "_out", F.conv2d(up2(ux), uw, ub, padding=1))
    save("upconv", name + "_out_f16",
         F.conv2d(up2(h(ux)), h(uw), None if ub is None else h(ub), padding=1).half())

# --- conv2d cut into bands of output rows and groups of output channels
# (the processor's oneDNN path): 272 output channels (two groups) from a
# partial channel block, with a residual; stride 2 with padding on two
# sides only and no bias; dilation 2; ragged last bands throughout
tcx = rn(1, 12, 13, 11)
tcw, tcb, tcr = rn(272, 12, 3, 3, scale=0.1), rn(272), rn(1, 272, 13, 11)
for name, t in [("x", tcx), ("w", tcw), ("b", tcb), ("r", tcr), ("out", tcr + F.conv2d(tcx, tcw, tcb, padding=1)),
                ("out_f16", (h(tcr) + F.conv2d(h(tcx), h(tcw), h(tcb), padding=1)).half())]:
    save("tconv", "split_" + name, t)
tax, taw = rn(2, 16, 33, 31), rn(32, 16, 3, 3, scale=0.1)
for name, t in [("x", tax), ("w", taw), ("out", F.conv2d(F.pad(tax, (1, 0, 0, 1)), taw, None, stride=2))]:
    save("tconv", "asym_" + name, t)
tdx, tdw, tdb = rn(1, 16, 25, 27), rn(24, 16, 3, 3, scale=0.1), rn(24)
for name, t in [("x", tdx), ("w", tdw), ("b", tdb), ("out", F.conv2d(tdx, tdw, tdb, padding=2, dilation=2))]:
    save("tconv", "dil_" + name, t)

# --- products with every edge of the processor's packed product: rows
# neither a multiple of 6 nor of 4 (37, and 5 just above the few-row path),
# columns not a multiple of 16 (70), depth past two 256-deep blocks (600);
# bias on and off, f16 and bf16 weights under f32 activations (f32 result,
# the weight widened exactly), a transposed input
px, pw, pb = rn(37, 600), rn(70, 600, scale=0.05), rn(70)
bfw = lambda t: t.bfloat16().float()
for name, t in [("x", px), ("w", pw), ("b", pb), ("out", F.linear(px, pw, pb)), ("out_nobias", F.linear(px, pw)),
                ("out_f16w", F.linear(px, h(pw), pb)), ("w_bf", pw.bfloat16()), ("out_bf16w", F.linear(px, bfw(pw), pb)),
                ("out_rows5", F.linear(px[:5], pw, pb)), ("out_xt", px.t().contiguous().t() @ pw.t())]:
    save("packed", name, t)

total = sum(os.path.getsize(os.path.join(ROOT, f)) for f in os.listdir(ROOT))
print(f"wrote {len(os.listdir(ROOT))} files, {total} bytes, torch {torch.__version__}")
