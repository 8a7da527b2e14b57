"""The SD3 networks in torch, written from their description, shared by the
SD3 reference scripts (sd3_nets.py, sd3_encoder.py) and the benchmark
comparison (bench/diffusion/sd3_compare_torch.py), on the weights of a
sdxl_nets_lib.Weights store:
- the T5 v1.1 encoder: RMS norms, unscaled attention with the relative
  position bias of block 0 for every block, gated GELU (tanh); f32;
- the MMDiT with its joint blocks (plain, X and last), in f32 or with f16
  emulated (`Mode`).
"""
import math

import numpy as np
import torch
import torch.nn.functional as F


def t5_bucket(rel, num_buckets, max_distance):
    num_buckets //= 2
    ret = (rel > 0).long() * num_buckets
    n = rel.abs()
    max_exact = num_buckets // 2
    small = n < max_exact
    large = max_exact + (torch.log(n.float() / max_exact) / math.log(max_distance / max_exact)
                         * (num_buckets - max_exact)).long()
    large = torch.minimum(large, torch.full_like(large, num_buckets - 1))
    return ret + torch.where(small, n, large)


def t5_norm(W, x, p, eps):
    w = W.s(p + ".weight", (x.shape[-1],))
    return x * torch.rsqrt(x.pow(2).mean(-1, keepdim=True) + eps) * w


def t5(W, ids, cfg, emb_name="shared.weight"):
    d, dkv, heads, dff = cfg["d_model"], cfg["d_kv"], cfg["num_heads"], cfg["d_ff"]
    nb, md, eps = cfg["relative_attention_num_buckets"], cfg["relative_attention_max_distance"], 1e-6
    b, s = ids.shape
    x = W.table(emb_name, (cfg["vocab_size"], d))[ids]
    pos = torch.arange(s)
    buckets = t5_bucket(pos[None, :] - pos[:, None], nb, md)
    table = W.table("encoder.block.0.layer.0.SelfAttention.relative_attention_bias.weight", (nb, heads))
    shared_bias = table[buckets].permute(2, 0, 1)[None]
    inner = heads * dkv
    for i in range(cfg["num_layers"]):
        p = f"encoder.block.{i}.layer"
        # a block with a table of its own (pile-T5 files) uses it
        own = W.t.get(p + ".0.SelfAttention.relative_attention_bias.weight") if i > 0 else None
        bias = shared_bias if own is None else own.float()[buckets].permute(2, 0, 1)[None]
        h = t5_norm(W, x, p + ".0.layer_norm", eps)
        sp = lambda t: t.reshape(b, s, heads, dkv).transpose(1, 2)
        q = sp(F.linear(h, W.w(p + ".0.SelfAttention.q.weight", (inner, d))))
        k = sp(F.linear(h, W.w(p + ".0.SelfAttention.k.weight", (inner, d))))
        v = sp(F.linear(h, W.w(p + ".0.SelfAttention.v.weight", (inner, d))))
        a = torch.softmax(q @ k.transpose(-1, -2) + bias, dim=-1) @ v
        x = x + F.linear(a.transpose(1, 2).reshape(b, s, inner), W.w(p + ".0.SelfAttention.o.weight", (d, inner)))
        h = t5_norm(W, x, p + ".1.layer_norm", eps)
        g = F.gelu(F.linear(h, W.w(p + ".1.DenseReluDense.wi_0.weight", (dff, d))), approximate="tanh")
        g = g * F.linear(h, W.w(p + ".1.DenseReluDense.wi_1.weight", (dff, d)))
        x = x + F.linear(g, W.w(p + ".1.DenseReluDense.wo.weight", (d, dff)))
    return t5_norm(W, x, "encoder.final_layer_norm", eps)


class Mode:
    def __init__(self, f16, flash):
        self.f16, self.flash = f16, flash

    def r(self, t):
        return t.half().float() if self.f16 else t


def lin(W, m, x, p, i, o):
    return m.r(F.linear(x, W.w(p + ".weight", (o, i)), W.b(p + ".bias", (o,))))


def ln_noaffine(m, x):
    return m.r(F.layer_norm(x, (x.shape[-1],), eps=1e-6))


def modulate(m, x, shift, scale):
    return m.r(m.r(x * m.r(1 + scale[:, None])) + shift[:, None])


def gated(m, x, y, gate):
    return m.r(x + m.r(y * gate[:, None]))


def ada(W, m, c, p, hid, n):
    return lin(W, m, m.r(F.silu(c)), p, hid, n * hid).chunk(n, dim=-1)


def head_norm(W, m, t, p, heads):
    n, s, h = t.shape
    d = h // heads
    u = t.reshape(n, s, heads, d)
    w = W.s(p + ".weight", (d,))
    return m.r(u * torch.rsqrt(u.pow(2).mean(-1, keepdim=True) + 1e-6) * w).reshape(n, s, h)


def attn_pre(W, m, x, p, hid, heads, qk_norm):
    qkv = lin(W, m, x, p + ".qkv", hid, 3 * hid)
    n, s, _ = qkv.shape
    r = qkv.reshape(n, s, 3, heads, hid // heads)
    q, k, v = r[:, :, 0].reshape(n, s, hid), r[:, :, 1].reshape(n, s, hid), r[:, :, 2]
    if qk_norm:
        q = head_norm(W, m, q, p + ".ln_q", heads)
        k = head_norm(W, m, k, p + ".ln_k", heads)
    return q, k, v


def attention(m, q, k, v, heads):
    n, s, h = q.shape
    d = h // heads
    q = q.reshape(n, s, heads, d).transpose(1, 2)
    k = k.reshape(n, s, heads, d).transpose(1, 2)
    v = v.transpose(1, 2)
    scale = float(np.float32(1.0 / math.sqrt(d)))
    if m.f16 and m.flash:
        o = m.r(torch.softmax(q @ k.transpose(-1, -2) * scale, dim=-1) @ v)
    else:
        sc = m.r(m.r(q @ k.transpose(-1, -2)) * scale) if m.f16 else q @ k.transpose(-1, -2) * scale
        o = m.r(m.r(torch.softmax(sc, dim=-1)) @ v)
    return o.transpose(1, 2).reshape(n, s, h)


def mlp(W, m, x, p, hid):
    h = lin(W, m, x, p + ".fc1", hid, 4 * hid)
    return lin(W, m, m.r(F.gelu(h, approximate="tanh")), p + ".fc2", 4 * hid, hid)


def joint_block(W, m, ctx, x, c, p, hid, heads, kind, norms):
    """kind: "plain", "x" or "last"; norms: set of attention scopes with q/k norms (the last block's
    context side normalises like every other attention; it has no output projection and no MLP)."""
    cb, xb = p + ".context_block", p + ".x_block"
    nc = 2 if kind == "last" else 6
    cm = ada(W, m, c, cb + ".adaLN_modulation.1", hid, nc)
    cq = attn_pre(W, m, modulate(m, ln_noaffine(m, ctx), cm[0], cm[1]), cb + ".attn", hid, heads,
                  cb + ".attn" in norms)
    nx = 9 if kind == "x" else 6
    xm = ada(W, m, c, xb + ".adaLN_modulation.1", hid, nx)
    xn = ln_noaffine(m, x)
    xq = attn_pre(W, m, modulate(m, xn, xm[0], xm[1]), xb + ".attn", hid, heads, xb + ".attn" in norms)
    L = ctx.shape[1]
    out = attention(m, torch.cat([cq[0], xq[0]], 1), torch.cat([cq[1], xq[1]], 1), torch.cat([cq[2], xq[2]], 1), heads)
    ca, xa = out[:, :L], out[:, L:]
    if kind == "x":
        xq2 = attn_pre(W, m, modulate(m, xn, xm[6], xm[7]), xb + ".attn2", hid, heads, xb + ".attn2" in norms)
        xa2 = attention(m, *xq2, heads)

    def post(xin, a, mods, scope, a2=None):
        y = gated(m, xin, lin(W, m, a, scope + ".attn.proj", hid, hid), mods[2])
        if a2 is not None:
            y = gated(m, y, lin(W, m, a2, scope + ".attn2.proj", hid, hid), mods[8])
        z = mlp(W, m, modulate(m, ln_noaffine(m, y), mods[3], mods[4]), scope + ".mlp", hid)
        return gated(m, y, z, mods[5])

    x_new = post(x, xa, xm, xb, xa2 if kind == "x" else None)
    if kind == "last":
        return None, x_new
    return post(ctx, ca, cm, cb), x_new


def timestep_embedding(t, f):
    half = f // 2
    k = np.float32(-math.log(10000.0) / half)
    freqs = torch.exp(torch.arange(half, dtype=torch.float32) * torch.tensor(k))
    args = t.float()[:, None] @ freqs[None]
    return torch.cat([torch.cos(args), torch.sin(args)], 1).half().float()


def mmdit(W, m, x, t, y, ctx, cfg, kinds, norms, record=None, skip=()):
    p, hid, M = cfg["patch"], cfg["head"] * cfg["depth"], cfg["M"]
    heads = cfg["depth"]
    n, cin, h, w = x.shape
    hp, wp = (h + 1) // p, (w + 1) // p
    top, left = (M - hp) // 2, (M - wp) // 2
    pos = W.table("pos_embed", (1, M * M, hid)).reshape(1, M, M, hid)[:, top:top + hp, left:left + wp]
    pos = pos.reshape(1, hp * wp, hid)
    tok = m.r(F.conv2d(x, W.w("x_embedder.proj.weight", (hid, cin, p, p)), W.b("x_embedder.proj.bias", (hid,)),
                       stride=p))
    tok = m.r(tok.reshape(n, hid, -1).transpose(1, 2) + pos)
    te = timestep_embedding(t, cfg["F"])
    tc = lin(W, m, m.r(F.silu(lin(W, m, te, "t_embedder.mlp.0", cfg["F"], hid))), "t_embedder.mlp.2", hid, hid)
    yc = lin(W, m, m.r(F.silu(lin(W, m, y, "y_embedder.mlp.0", cfg["A"], hid))), "y_embedder.mlp.2", hid, hid)
    c = m.r(tc + yc)
    cx = lin(W, m, ctx, "context_embedder", cfg["X"], hid)
    if record is not None:
        record.append((cx, tok, c))
    for i, kind in enumerate(kinds):
        if i in skip and kind != "last":
            continue
        cx, tok = joint_block(W, m, cx, tok, c, f"joint_blocks.{i}", hid, heads, kind, norms)
        if record is not None:
            record.append((cx, tok))
    mods = ada(W, m, c, "final_layer.adaLN_modulation.1", hid, 2)
    o = lin(W, m, modulate(m, ln_noaffine(m, tok), mods[0], mods[1]), "final_layer.linear", hid, p * p * cfg["C"])
    o = o.reshape(n, hp, wp, p, p, cfg["C"]).permute(0, 5, 1, 3, 2, 4).reshape(n, cfg["C"], hp * p, wp * p)
    return o[:, :, :h, :w]


def mmdit_names(depth, M, x_blocks, C=16, p=2, head=64, A=2048, X=4096, F=256):
    """(name, shape) of every tensor of an MMDiT checkpoint (below "model.diffusion_model"): `depth`
    joint blocks of `depth` heads of width `head`, MMDiT-X blocks at the indices `x_blocks`, q/k norms
    in every attention (the last block's context side included), a position grid of M x M; the defaults
    are SD3.5's."""
    H = head * depth
    out = [("x_embedder.proj.weight", (H, C, p, p)), ("x_embedder.proj.bias", (H,)), ("pos_embed", (1, M * M, H)),
           ("t_embedder.mlp.0.weight", (H, F)), ("t_embedder.mlp.0.bias", (H,)),
           ("t_embedder.mlp.2.weight", (H, H)), ("t_embedder.mlp.2.bias", (H,)),
           ("y_embedder.mlp.0.weight", (H, A)), ("y_embedder.mlp.0.bias", (H,)),
           ("y_embedder.mlp.2.weight", (H, H)), ("y_embedder.mlp.2.bias", (H,)),
           ("context_embedder.weight", (H, X)), ("context_embedder.bias", (H,)),
           ("final_layer.linear.weight", (p * p * C, H)), ("final_layer.linear.bias", (p * p * C,)),
           ("final_layer.adaLN_modulation.1.weight", (2 * H, H)), ("final_layer.adaLN_modulation.1.bias", (2 * H,))]
    for i in range(depth):
        for side in ("x_block", "context_block"):
            s = f"joint_blocks.{i}.{side}"
            last_ctx = i == depth - 1 and side == "context_block"
            xb = side == "x_block" and i in x_blocks
            n = 2 if last_ctx else (9 if xb else 6)
            out += [(s + ".adaLN_modulation.1.weight", (n * H, H)), (s + ".adaLN_modulation.1.bias", (n * H,))]
            attns = ["attn", "attn2"] if xb else ["attn"]
            for a in attns:
                out += [(f"{s}.{a}.qkv.weight", (3 * H, H)), (f"{s}.{a}.qkv.bias", (3 * H,)),
                        (f"{s}.{a}.ln_q.weight", (head,)), (f"{s}.{a}.ln_k.weight", (head,))]
                if not last_ctx:
                    out += [(f"{s}.{a}.proj.weight", (H, H)), (f"{s}.{a}.proj.bias", (H,))]
            if not last_ctx:
                out += [(s + ".mlp.fc1.weight", (4 * H, H)), (s + ".mlp.fc1.bias", (4 * H,)),
                        (s + ".mlp.fc2.weight", (H, 4 * H)), (s + ".mlp.fc2.bias", (H,))]
    return out
