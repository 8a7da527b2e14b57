"""The Z-Image transformer and the Qwen 3 text encoder written out in torch
from their description (attention and RMS norm spelled out), shared by
tests/reference/zimage_nets.py (the tiny fixtures) and
bench/diffusion/zimage_compare_torch.py (the full-size comparison).

- The Z-Image transformer: sinusoidal timestep (t * t_scale, 256 wide,
  cosines first) through an MLP; 2x2 image patches in (pF, pH, pW, C) order
  padded to a multiple of 32 with a pad token, positions (L' + 1 + f, h, w)
  and zeros for pads; caption RMS norm + linear, padded to L' with its pad
  token, positions (1 + k, 0, 0); modulated noise refiner, unmodulated
  context refiner, then image + caption through the main blocks without a
  mask; final layer norm (no affine) modulated by a linear of SiLU(c).
  Blocks: sandwich RMS norms, tanh gates, per-head q/k RMS norms (eps 1e-5)
  and 3-axis RoPE on adjacent pairs, SwiGLU feed-forward.
- The Qwen 3 text encoder with transformers names: causal attention with
  grouped KV heads, per-head q/k RMS norms before a half-split RoPE; the
  features are the hidden state entering the last decoder layer.
"""
import math

import torch


def rms(x, w, eps):
    return x * torch.rsqrt(x.pow(2).mean(-1, keepdim=True) + eps) * w


def softmax_attention(q, k, v, causal=False):
    # q (h, S, d), k and v (h, T, d)
    scores = q @ k.transpose(-1, -2) / math.sqrt(q.shape[-1])
    if causal:
        s, t = scores.shape[-2], scores.shape[-1]
        mask = torch.ones(s, t, dtype=torch.bool).triu(1 + t - s)
        scores = scores.masked_fill(mask, float("-inf"))
    scores = scores - scores.max(-1, keepdim=True).values
    p = scores.exp()
    p = p / p.sum(-1, keepdim=True)
    return p @ v




def rope_tables(pos, cfg):
    cols_c, cols_s = [], []
    for a, d in enumerate(cfg["axes_dims"]):
        inv = torch.tensor([cfg["rope_theta"] ** (-2.0 * i / d) for i in range(d // 2)], dtype=torch.float64)
        ang = pos[:, a].double()[:, None] * inv[None, :]
        cols_c.append(ang.cos())
        cols_s.append(ang.sin())
    return torch.cat(cols_c, 1).float(), torch.cat(cols_s, 1).float()


def rope_pairs(x, cos, sin):
    # x (h, S, d): pairs (x[2i], x[2i+1])
    x0, x1 = x[..., 0::2], x[..., 1::2]
    out = torch.stack([x0 * cos - x1 * sin, x0 * sin + x1 * cos], -1)
    return out.flatten(-2)


def dit_attention(W, p, x, cos, sin, cfg):
    dim, h, kvh = cfg["dim"], cfg["n_heads"], cfg["n_kv_heads"]
    d = dim // h
    s = x.shape[0]
    q = (x @ W.w(p + ".to_q.weight", (dim, dim)).T).view(s, h, d).transpose(0, 1)
    k = (x @ W.w(p + ".to_k.weight", (kvh * d, dim)).T).view(s, kvh, d).transpose(0, 1)
    v = (x @ W.w(p + ".to_v.weight", (kvh * d, dim)).T).view(s, kvh, d).transpose(0, 1)
    q = rms(q, W.s(p + ".norm_q.weight", (d,)), 1e-5)
    k = rms(k, W.s(p + ".norm_k.weight", (d,)), 1e-5)
    q, k = rope_pairs(q, cos, sin), rope_pairs(k, cos, sin)
    k = k.repeat_interleave(h // kvh, 0)
    v = v.repeat_interleave(h // kvh, 0)
    o = softmax_attention(q, k, v).transpose(0, 1).reshape(s, dim)
    return o @ W.w(p + ".to_out.0.weight", (dim, dim)).T


def dit_block(W, p, x, c, cos, sin, cfg, modulated, sizes):
    dim, eps = cfg["dim"], cfg["norm_eps"]
    _, C_DIM, FFN = sizes
    n = lambda name, v: rms(v, W.s(p + "." + name + ".weight", (dim,)), eps)  # noqa: E731

    def ffn(y):
        a = y @ W.w(p + ".feed_forward.w1.weight", (FFN, dim)).T
        b = y @ W.w(p + ".feed_forward.w3.weight", (FFN, dim)).T
        return (torch.nn.functional.silu(a) * b) @ W.w(p + ".feed_forward.w2.weight", (dim, FFN)).T

    if modulated:
        m = c @ W.w(p + ".adaLN_modulation.0.weight", (4 * dim, C_DIM)).T + W.b(p + ".adaLN_modulation.0.bias", (4 * dim,))
        s1, g1, s2, g2 = m.chunk(4, -1)
        a = dit_attention(W, p + ".attention", n("attention_norm1", x) * (1 + s1), cos, sin, cfg)
        x = x + torch.tanh(g1) * n("attention_norm2", a)
        y = n("ffn_norm1", x) * (1 + s2)
        return x + torch.tanh(g2) * n("ffn_norm2", ffn(y))
    a = dit_attention(W, p + ".attention", n("attention_norm1", x), cos, sin, cfg)
    x = x + n("attention_norm2", a)
    return x + n("ffn_norm2", ffn(n("ffn_norm1", x)))


def dit_forward(W, latents, t, caption, cfg, sizes):
    """sizes: (timestep MLP width, conditioning width, feed-forward width)."""
    dim, ch = cfg["dim"], cfg["in_channels"]
    T_MID, C_DIM, _ = sizes
    p, pf = cfg["all_patch_size"][0], cfg["all_f_patch_size"][0]
    # timestep
    half = 128
    freqs = torch.exp(-math.log(10000.0) * torch.arange(half, dtype=torch.float64) / half)
    arg = t * cfg["t_scale"] * freqs
    emb = torch.cat([arg.cos(), arg.sin()]).float()[None]
    hdn = emb @ W.w("t_embedder.mlp.0.weight", (T_MID, 256)).T + W.b("t_embedder.mlp.0.bias", (T_MID,))
    c = torch.nn.functional.silu(hdn) @ W.w("t_embedder.mlp.2.weight", (C_DIM, T_MID)).T + W.b("t_embedder.mlp.2.bias", (C_DIM,))
    # image tokens
    _, _, F_, H, Wd = latents.shape
    gf, gh, gw = F_ // pf, H // p, Wd // p
    x = latents[0].reshape(ch, gf, pf, gh, p, gw, p).permute(1, 3, 5, 2, 4, 6, 0).reshape(gf * gh * gw, pf * p * p * ch)
    n_img = x.shape[0]
    x = x @ W.w("all_x_embedder.2-1.weight", (dim, pf * p * p * ch)).T + W.b("all_x_embedder.2-1.bias", (dim,))
    img_len = (n_img + 31) // 32 * 32
    cap_n = caption.shape[1]
    cap_len = (cap_n + 31) // 32 * 32
    x = torch.cat([x, W.table("x_pad_token", (1, dim)).expand(img_len - n_img, dim)])
    img_pos = torch.zeros(img_len, 3, dtype=torch.int64)
    grid = torch.stack(torch.meshgrid(torch.arange(gf), torch.arange(gh), torch.arange(gw), indexing="ij"), -1).reshape(-1, 3)
    img_pos[:n_img] = grid + torch.tensor([cap_len + 1, 0, 0])
    # caption tokens
    y = rms(caption[0], W.s("cap_embedder.0.weight", (cfg["cap_feat_dim"],)), cfg["norm_eps"])
    y = y @ W.w("cap_embedder.1.weight", (dim, cfg["cap_feat_dim"])).T + W.b("cap_embedder.1.bias", (dim,))
    y = torch.cat([y, W.table("cap_pad_token", (1, dim)).expand(cap_len - cap_n, dim)])
    cap_pos = torch.zeros(cap_len, 3, dtype=torch.int64)
    cap_pos[:, 0] = torch.arange(cap_len) + 1
    ic, isn = rope_tables(img_pos, cfg)
    cc, csn = rope_tables(cap_pos, cfg)
    for i in range(cfg["n_refiner_layers"]):
        x = dit_block(W, f"noise_refiner.{i}", x, c, ic, isn, cfg, True, sizes)
    for i in range(cfg["n_refiner_layers"]):
        y = dit_block(W, f"context_refiner.{i}", y, None, cc, csn, cfg, False, sizes)
    u = torch.cat([x, y])
    cos, sin = torch.cat([ic, cc]), torch.cat([isn, csn])
    for i in range(cfg["n_layers"]):
        u = dit_block(W, f"layers.{i}", u, c, cos, sin, cfg, True, sizes)
    u = u[:n_img]
    sc = torch.nn.functional.silu(c) @ W.w("all_final_layer.2-1.adaLN_modulation.1.weight", (dim, C_DIM)).T \
        + W.b("all_final_layer.2-1.adaLN_modulation.1.bias", (dim,))
    mu = u.mean(-1, keepdim=True)
    var = (u - mu).pow(2).mean(-1, keepdim=True)
    nrm = (u - mu) / torch.sqrt(var + 1e-6) * (1 + sc)
    o = nrm @ W.w("all_final_layer.2-1.linear.weight", (pf * p * p * ch, dim)).T \
        + W.b("all_final_layer.2-1.linear.bias", (pf * p * p * ch,))
    o = o.reshape(gf, gh, gw, pf, p, p, ch).permute(6, 0, 3, 1, 4, 2, 5).reshape(1, ch, gf * pf, gh * p, gw * p)
    return o


def rope_half(x, pos, d, theta):
    inv = torch.tensor([theta ** (-2.0 * i / d) for i in range(d // 2)], dtype=torch.float64)
    ang = pos.double()[:, None] * inv[None, :]
    cos, sin = ang.cos().float(), ang.sin().float()
    x0, x1 = x[..., : d // 2], x[..., d // 2:]
    return torch.cat([x0 * cos - x1 * sin, x0 * sin + x1 * cos], -1)


def qwen3_features(W, ids, cfg):
    hs, ff, eps = cfg["hidden_size"], cfg["intermediate_size"], cfg["rms_norm_eps"]
    h, kvh, d = cfg["num_attention_heads"], cfg["num_key_value_heads"], cfg["head_dim"]
    x = W.table("model.embed_tokens.weight", (cfg["vocab_size"], hs))[ids]
    s = len(ids)
    pos = torch.arange(s)
    for i in range(cfg["num_hidden_layers"] - 1):
        p = f"model.layers.{i}"
        n = rms(x, W.s(p + ".input_layernorm.weight", (hs,)), eps)
        q = (n @ W.w(p + ".self_attn.q_proj.weight", (h * d, hs)).T).view(s, h, d).transpose(0, 1)
        k = (n @ W.w(p + ".self_attn.k_proj.weight", (kvh * d, hs)).T).view(s, kvh, d).transpose(0, 1)
        v = (n @ W.w(p + ".self_attn.v_proj.weight", (kvh * d, hs)).T).view(s, kvh, d).transpose(0, 1)
        q = rope_half(rms(q, W.s(p + ".self_attn.q_norm.weight", (d,)), eps), pos, d, cfg["rope_theta"])
        k = rope_half(rms(k, W.s(p + ".self_attn.k_norm.weight", (d,)), eps), pos, d, cfg["rope_theta"])
        k, v = k.repeat_interleave(h // kvh, 0), v.repeat_interleave(h // kvh, 0)
        o = softmax_attention(q, k, v, causal=True).transpose(0, 1).reshape(s, h * d)
        x = x + o @ W.w(p + ".self_attn.o_proj.weight", (hs, h * d)).T
        n = rms(x, W.s(p + ".post_attention_layernorm.weight", (hs,)), eps)
        g = n @ W.w(p + ".mlp.gate_proj.weight", (ff, hs)).T
        u = n @ W.w(p + ".mlp.up_proj.weight", (ff, hs)).T
        x = x + (torch.nn.functional.silu(g) * u) @ W.w(p + ".mlp.down_proj.weight", (hs, ff)).T
    return x[None]
