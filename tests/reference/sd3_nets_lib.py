"""The T5 v1.1 encoder in torch, written from its description, shared by the
SD3 reference scripts (sd3_nets.py, sd3_encoder.py): RMS norms, unscaled
attention with the relative position bias of block 0 for every block, gated
GELU (tanh); f32 on the weights of a sdxl_nets_lib.Weights store.
"""
import math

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
    bias = table[buckets].permute(2, 0, 1)[None]
    inner = heads * dkv
    for i in range(cfg["num_layers"]):
        p = f"encoder.block.{i}.layer"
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
