"""The networks of the SDXL pipeline written out in torch from their
description, for the reference numbers of tests/nets/ (sdxl_nets.py) and the
torch side of bench/nets/compare_torch.py.

Weights come from an object with w(name, shape) (matrices), b (biases),
s (normalisation scales) and table (embeddings), each returning an f32
tensor of that shape. Everything computes in f32, except that the UNet's
cross-attention emulates an f16 fused kernel when `flash` is set: q, k and v
rounded to f16, the output rounded to f16.
"""
import json
import math
import os
import struct

import numpy as np
import torch
import torch.nn.functional as F


def write_safetensors(path, tensors):
    """tensors: name -> torch tensor (f16, f32 or i64)."""
    codes = {torch.float16: "F16", torch.float32: "F32", torch.int64: "I64"}
    header, blobs, off = {}, [], 0
    for k in sorted(tensors):
        t = tensors[k].contiguous()
        raw = t.numpy().tobytes()
        header[k] = {"dtype": codes[t.dtype], "shape": list(t.shape), "data_offsets": [off, off + len(raw)]}
        blobs.append(raw)
        off += len(raw)
    h = json.dumps(header, separators=(",", ":")).encode()
    h += b" " * ((8 - len(h) % 8) % 8)
    with open(path, "wb") as f:
        f.write(struct.pack("<Q", len(h)))
        f.write(h)
        for b in blobs:
            f.write(b)
    return os.path.getsize(path)


def fixture_folder(root, seed, max_file=1 << 20):
    """Empties `root` of .npy and .safetensors files, seeds torch (one
    thread) and returns write(name, tensors) and save(name, tensor), which
    refuse a weight file above `max_file` bytes."""
    os.makedirs(root, exist_ok=True)
    for f in os.listdir(root):
        if f.endswith(".npy") or f.endswith(".safetensors"):
            os.remove(os.path.join(root, f))
    torch.manual_seed(seed)
    torch.set_num_threads(1)

    def write(name, tensors):
        size = write_safetensors(os.path.join(root, name), tensors)
        assert size <= max_file, (name, size)

    def save(name, t):
        a = t.detach().contiguous().numpy() if isinstance(t, torch.Tensor) else np.asarray(t)
        np.save(os.path.join(root, name + ".npy"), a)

    return write, save


class Weights:
    """Random weights made on first use, kept as f16 values."""

    def __init__(self):
        self.t = {}

    def _make(self, name, shape, kind):
        if name not in self.t:
            if kind == "matrix":
                fan_in = int(np.prod(shape[1:]))
                v = torch.randn(*shape) / math.sqrt(fan_in)
            elif kind == "scale":
                v = 1.0 + 0.1 * torch.randn(*shape)
            elif kind == "table":
                v = 0.5 * torch.randn(*shape)
            else:
                v = 0.1 * torch.randn(*shape)
            self.t[name] = v.half()
        assert tuple(self.t[name].shape) == tuple(shape), name
        return self.t[name].float()

    def w(self, name, shape):
        return self._make(name, shape, "matrix")

    def b(self, name, shape):
        return self._make(name, shape, "bias")

    def s(self, name, shape):
        return self._make(name, shape, "scale")

    def table(self, name, shape):
        return self._make(name, shape, "table")


def linear(W, x, p, i, o, bias=True):
    return F.linear(x, W.w(p + ".weight", (o, i)), W.b(p + ".bias", (o,)) if bias else None)


def conv(W, x, p, i, o, k, stride, pad):
    return F.conv2d(x, W.w(p + ".weight", (o, i, k, k)), W.b(p + ".bias", (o,)), stride=stride, padding=pad)


def group_norm(W, x, p, groups, eps):
    c = x.shape[1]
    return F.group_norm(x, groups, W.s(p + ".weight", (c,)), W.b(p + ".bias", (c,)), eps)


def layer_norm(W, x, p, eps):
    c = x.shape[-1]
    return F.layer_norm(x, (c,), W.s(p + ".weight", (c,)), W.b(p + ".bias", (c,)), eps)


def h16(t):
    return t.half().float()


def clip(W, ids, vocab, e, inner, layers, heads, act, mask_after=None, keep_layer=None):
    b, s = ids.shape
    x = W.table("text_model.embeddings.token_embedding.weight", (vocab, e))[ids]
    x = x + W.table("text_model.embeddings.position_embedding.weight", (s, e))[None]
    r = torch.arange(s)
    mask = torch.zeros(s, s)
    lowest = torch.finfo(torch.float32).min
    mask[r[None, :] > r[:, None]] = lowest
    if mask_after is not None:
        mask[:, r > mask_after] = lowest
    d = e // heads
    kept = x if keep_layer == 0 else None
    for n in range(layers):
        p = f"text_model.encoder.layers.{n}"
        y = layer_norm(W, x, p + ".layer_norm1", 1e-5)
        q = linear(W, y, p + ".self_attn.q_proj", e, e) * d ** -0.5
        k = linear(W, y, p + ".self_attn.k_proj", e, e)
        v = linear(W, y, p + ".self_attn.v_proj", e, e)
        sp = lambda t: t.reshape(b, s, heads, d).transpose(1, 2)
        w = torch.softmax(sp(q) @ sp(k).transpose(-1, -2) + mask, dim=-1)
        o = (w @ sp(v)).transpose(1, 2).reshape(b, s, e)
        x = x + linear(W, o, p + ".self_attn.out_proj", e, e)
        y = layer_norm(W, x, p + ".layer_norm2", 1e-5)
        y = linear(W, y, p + ".mlp.fc1", e, inner)
        if act == "quick_gelu":
            y = y * torch.sigmoid(1.702 * y)
        else:
            y = F.gelu(y, approximate="tanh")
        x = x + linear(W, y, p + ".mlp.fc2", inner, e)
        if keep_layer == n + 1:
            kept = x
    return layer_norm(W, x, "text_model.final_layer_norm", 1e-5), kept


def resnet(W, x, temb, p, i, o, groups, eps, temb_width=None, out_scale=1.0):
    sc = conv(W, x, p + ".conv_shortcut", i, o, 1, 1, 0) if i != o else x
    h = conv(W, F.silu(group_norm(W, x, p + ".norm1", groups, eps)), p + ".conv1", i, o, 3, 1, 1)
    if temb is not None and temb_width is not None:
        h = h + linear(W, F.silu(temb), p + ".time_emb_proj", temb_width, o)[:, :, None, None]
    h = conv(W, F.silu(group_norm(W, h, p + ".norm2", groups, eps)), p + ".conv2", o, o, 3, 1, 1)
    return (sc + h) / out_scale


def downsample(W, x, p, c, padding):
    if padding == 0:
        return conv(W, F.pad(x, (0, 1, 0, 1)), p + ".conv", c, c, 3, 2, 0)
    return conv(W, x, p + ".conv", c, c, 3, 2, padding)


def upsample(W, x, p, c, size=None):
    size = size if size is not None else (2 * x.shape[2], 2 * x.shape[3])
    return conv(W, F.interpolate(x, size=size, mode="nearest"), p + ".conv", c, c, 3, 1, 1)


def attend(q, k, v, scale, flash, slice_size=None):
    """q (m, t, d), k and v (m, s, d)."""
    if flash:
        q, k, v = h16(q), h16(k), h16(v)
        return h16(torch.softmax(q @ k.transpose(-1, -2) * scale, dim=-1) @ v)
    rows = q.shape[0]
    step = slice_size if slice_size is not None and rows >= slice_size else rows
    out = []
    for r in range(0, rows, step):
        sc = q[r:r + step] @ (k[r:r + step].transpose(-1, -2) * scale)
        out.append(torch.softmax(sc, dim=-1) @ v[r:r + step])
    return torch.cat(out, 0)


def cross_attention(W, x, ctx, p, width, ctx_width, heads, flash, slice_size=None):
    ctx = x if ctx is None else ctx
    ctx_width = width if ctx_width is None else ctx_width
    b, t, _ = x.shape
    s = ctx.shape[1]
    d = width // heads
    q = linear(W, x, p + ".to_q", width, width, bias=False)
    k = linear(W, ctx, p + ".to_k", ctx_width, width, bias=False)
    v = linear(W, ctx, p + ".to_v", ctx_width, width, bias=False)
    g = lambda z, n: z.reshape(b, n, heads, d).permute(0, 2, 1, 3).reshape(b * heads, n, d)
    o = attend(g(q, t), g(k, s), g(v, s), 1.0 / math.sqrt(d), flash, slice_size)
    o = o.reshape(b, heads, t, d).permute(0, 2, 1, 3).reshape(b, t, width)
    return linear(W, o, p + ".to_out.0", width, width)


def transformer_block(W, x, ctx, p, width, ctx_width, heads, flash, slice_size=None):
    x = x + cross_attention(W, layer_norm(W, x, p + ".norm1", 1e-5), None, p + ".attn1", width, None, heads, flash,
                            slice_size)
    x = x + cross_attention(W, layer_norm(W, x, p + ".norm2", 1e-5), ctx, p + ".attn2", width, ctx_width, heads,
                            flash, slice_size)
    y = linear(W, layer_norm(W, x, p + ".norm3", 1e-5), p + ".ff.net.0.proj", width, 8 * width)
    a, gate = y.chunk(2, dim=-1)
    y = a * F.gelu(gate, approximate="tanh")
    return x + linear(W, y, p + ".ff.net.2", 4 * width, width)


def spatial_transformer(W, x, ctx, p, c, heads, depth, groups, ctx_width, linear_proj, flash, slice_size=None):
    b, _, hh, ww = x.shape
    n = c  # inner width = heads * head size = channels in every use here
    y = group_norm(W, x, p + ".norm", groups, 1e-6)
    if linear_proj:
        y = linear(W, y.permute(0, 2, 3, 1).reshape(b, hh * ww, c), p + ".proj_in", c, n)
    else:
        y = conv(W, y, p + ".proj_in", c, n, 1, 1, 0).permute(0, 2, 3, 1).reshape(b, hh * ww, n)
    for i in range(depth):
        y = transformer_block(W, y, ctx, f"{p}.transformer_blocks.{i}", n, ctx_width, heads, flash, slice_size)
    if linear_proj:
        y = linear(W, y, p + ".proj_out", n, c).reshape(b, hh, ww, c).permute(0, 3, 1, 2)
    else:
        y = conv(W, y.reshape(b, hh, ww, n).permute(0, 3, 1, 2), p + ".proj_out", n, c, 1, 1, 0)
    return y + x


def vae_attention(W, x, p, groups, eps, old_names, heads=1, rescale=1.0):
    b, c, hh, ww = x.shape
    t = hh * ww
    y = group_norm(W, x, p + ".group_norm", groups, eps).reshape(b, c, t).transpose(1, 2)
    names = ("query", "key", "value", "proj_attn") if old_names else ("to_q", "to_k", "to_v", "to_out.0")
    proj = lambda z, n: linear(W, z, p + "." + n, c, c)
    d = c // heads
    sp = lambda z: z.reshape(b, t, heads, d).transpose(1, 2)
    s = d ** -0.25
    q, k, v = sp(proj(y, names[0])), sp(proj(y, names[1])), sp(proj(y, names[2]))
    o = torch.softmax((q * s) @ (k * s).transpose(-1, -2), dim=-1) @ v
    o = proj(o.transpose(1, 2).reshape(b, t, c), names[3]).transpose(1, 2).reshape(b, c, hh, ww)
    return (o + x) / rescale


def timestep_features(t, batch, channels, flip=True, shift=0.0):
    half = channels // 2
    exponent = -math.log(10000) * torch.arange(0, half, dtype=torch.float32) / (half - shift)
    freq = torch.exp(exponent)
    args = (torch.ones(batch) * t)[:, None] * freq[None, :]
    return torch.cat([torch.cos(args), torch.sin(args)] if flip else [torch.sin(args), torch.cos(args)], dim=-1)


def unet(W, x, t, ctx, levels, lpb, ctx_width):
    n = len(levels)
    b0 = levels[0][0]
    T = 4 * b0
    eps = 1e-5
    f = 2 ** (n - 1)
    resize = x.shape[2] % f != 0 or x.shape[3] % f != 0
    emb = timestep_features(t, x.shape[0], b0)
    emb = linear(W, F.silu(linear(W, emb, "time_embedding.linear_1", b0, T)), "time_embedding.linear_2", T, T)
    h = conv(W, x, "conv_in", 4, b0, 3, 1, 1)
    skips = [h]
    for i, (c, depth, heads) in enumerate(levels):
        cin = b0 if i == 0 else levels[i - 1][0]
        for j in range(lpb):
            p = f"down_blocks.{i}"
            h = resnet(W, h, emb, f"{p}.resnets.{j}", cin if j == 0 else c, c, 32, eps, temb_width=T)
            if depth is not None:
                h = spatial_transformer(W, h, ctx, f"{p}.attentions.{j}", c, heads, depth, 32, ctx_width, True, True)
            skips.append(h)
        if i < n - 1:
            h = downsample(W, h, f"down_blocks.{i}.downsamplers.0", c, 1)
            skips.append(h)
    c, depth, heads = levels[-1]
    h = resnet(W, h, emb, "mid_block.resnets.0", c, c, 32, eps, temb_width=T)
    h = spatial_transformer(W, h, ctx, "mid_block.attentions.0", c, heads, depth or 1, 32, ctx_width, True, True)
    h = resnet(W, h, emb, "mid_block.resnets.1", c, c, 32, eps, temb_width=T)
    size = None
    for i in range(n):
        c, depth, heads = levels[n - 1 - i]
        prev = levels[n - 1][0] if i == 0 else levels[n - i][0]
        for j in range(lpb + 1):
            p = f"up_blocks.{i}"
            s = skips.pop()
            cin = (prev if j == 0 else c) + s.shape[1]
            h = resnet(W, torch.cat([h, s], dim=1), emb, f"{p}.resnets.{j}", cin, c, 32, eps, temb_width=T)
            if depth is not None:
                h = spatial_transformer(W, h, ctx, f"{p}.attentions.{j}", c, heads, depth, 32, ctx_width, True, True)
        if i < n - 1:
            if resize:
                size = tuple(skips[-1].shape[2:])
            h = upsample(W, h, f"up_blocks.{i}.upsamplers.0", c, size)
    h = F.silu(group_norm(W, h, "conv_norm_out", 32, eps))
    return conv(W, h, "conv_out", b0, 4, 3, 1, 1)


def vae_encode(W, img, blocks, latent, lpb):
    eps = 1e-6
    h = conv(W, img, "encoder.conv_in", 3, blocks[0], 3, 1, 1)
    for i, c in enumerate(blocks):
        cin = blocks[0] if i == 0 else blocks[i - 1]
        for j in range(lpb):
            h = resnet(W, h, None, f"encoder.down_blocks.{i}.resnets.{j}", cin if j == 0 else c, c, 32, eps)
        if i < len(blocks) - 1:
            h = downsample(W, h, f"encoder.down_blocks.{i}.downsamplers.0", c, 0)
    c = blocks[-1]
    h = resnet(W, h, None, "encoder.mid_block.resnets.0", c, c, 32, eps)
    h = vae_attention(W, h, "encoder.mid_block.attentions.0", 32, eps, old_names=False)
    h = resnet(W, h, None, "encoder.mid_block.resnets.1", c, c, 32, eps)
    h = conv(W, F.silu(group_norm(W, h, "encoder.conv_norm_out", 32, eps)), "encoder.conv_out", c, 2 * latent, 3, 1, 1)
    return conv(W, h, "quant_conv", 2 * latent, 2 * latent, 1, 1, 0)


def vae_decode(W, z, blocks, latent, lpb):
    eps = 1e-6
    R = blocks[::-1]
    h = conv(W, z, "post_quant_conv", latent, latent, 1, 1, 0)
    h = conv(W, h, "decoder.conv_in", latent, R[0], 3, 1, 1)
    h = resnet(W, h, None, "decoder.mid_block.resnets.0", R[0], R[0], 32, eps)
    h = vae_attention(W, h, "decoder.mid_block.attentions.0", 32, eps, old_names=False)
    h = resnet(W, h, None, "decoder.mid_block.resnets.1", R[0], R[0], 32, eps)
    for i, c in enumerate(R):
        cin = R[0] if i == 0 else R[i - 1]
        for j in range(lpb + 1):
            h = resnet(W, h, None, f"decoder.up_blocks.{i}.resnets.{j}", cin if j == 0 else c, c, 32, eps)
        if i < len(R) - 1:
            h = upsample(W, h, f"decoder.up_blocks.{i}.upsamplers.0", c)
    h = F.silu(group_norm(W, h, "decoder.conv_norm_out", 32, eps))
    return conv(W, h, "decoder.conv_out", R[-1], 3, 3, 1, 1)


def resnet_names(p, i, o, temb):
    out = [(f"{p}.norm1.weight", (i,)), (f"{p}.norm1.bias", (i,)),
           (f"{p}.conv1.weight", (o, i, 3, 3)), (f"{p}.conv1.bias", (o,)),
           (f"{p}.norm2.weight", (o,)), (f"{p}.norm2.bias", (o,)),
           (f"{p}.conv2.weight", (o, o, 3, 3)), (f"{p}.conv2.bias", (o,))]
    if i != o:
        out += [(f"{p}.conv_shortcut.weight", (o, i, 1, 1)), (f"{p}.conv_shortcut.bias", (o,))]
    if temb:
        out += [(f"{p}.time_emb_proj.weight", (o, temb)), (f"{p}.time_emb_proj.bias", (o,))]
    return out


def lin_names(p, i, o, bias=True):
    return [(f"{p}.weight", (o, i))] + ([(f"{p}.bias", (o,))] if bias else [])


def norm_names(p, c):
    return [(f"{p}.weight", (c,)), (f"{p}.bias", (c,))]


def conv_names(p, i, o, k):
    return [(f"{p}.weight", (o, i, k, k)), (f"{p}.bias", (o,))]


def st_names(p, c, depth, ctx):
    out = norm_names(p + ".norm", c) + lin_names(p + ".proj_in", c, c) + lin_names(p + ".proj_out", c, c)
    for i in range(depth):
        b = f"{p}.transformer_blocks.{i}"
        for a, cw in (("attn1", c), ("attn2", ctx)):
            out += lin_names(f"{b}.{a}.to_q", c, c, False) + lin_names(f"{b}.{a}.to_k", cw, c, False)
            out += lin_names(f"{b}.{a}.to_v", cw, c, False) + lin_names(f"{b}.{a}.to_out.0", c, c)
        out += lin_names(f"{b}.ff.net.0.proj", c, 8 * c) + lin_names(f"{b}.ff.net.2", 4 * c, c)
        for n in ("norm1", "norm2", "norm3"):
            out += norm_names(f"{b}.{n}", c)
    return out


def unet_names(levels, lpb, ctx):
    n = len(levels)
    b0 = levels[0][0]
    T = 4 * b0
    out = conv_names("conv_in", 4, b0, 3) + lin_names("time_embedding.linear_1", b0, T)
    out += lin_names("time_embedding.linear_2", T, T)
    for i, (c, depth, _) in enumerate(levels):
        cin = b0 if i == 0 else levels[i - 1][0]
        for j in range(lpb):
            out += resnet_names(f"down_blocks.{i}.resnets.{j}", cin if j == 0 else c, c, T)
            if depth is not None:
                out += st_names(f"down_blocks.{i}.attentions.{j}", c, depth, ctx)
        if i < n - 1:
            out += conv_names(f"down_blocks.{i}.downsamplers.0.conv", c, c, 3)
    c, depth, _ = levels[-1]
    out += resnet_names("mid_block.resnets.0", c, c, T) + resnet_names("mid_block.resnets.1", c, c, T)
    out += st_names("mid_block.attentions.0", c, depth or 1, ctx)
    for i in range(n):
        c, depth, _ = levels[n - 1 - i]
        prev = levels[n - 1][0] if i == 0 else levels[n - i][0]
        # skips of this level, used last to first: the level's own outputs,
        # then the entry of the level below
        for j in range(lpb + 1):
            skip = levels[n - i - 2][0] if (j == lpb and i + 1 < n) else (b0 if j == lpb else c)
            out += resnet_names(f"up_blocks.{i}.resnets.{j}", (prev if j == 0 else c) + skip, c, T)
            if depth is not None:
                out += st_names(f"up_blocks.{i}.attentions.{j}", c, depth, ctx)
        if i < n - 1:
            out += conv_names(f"up_blocks.{i}.upsamplers.0.conv", c, c, 3)
    out += norm_names("conv_norm_out", b0) + conv_names("conv_out", b0, 4, 3)
    return out


def vae_attn_names(p, c):
    out = norm_names(p + ".group_norm", c)
    for n in ("to_q", "to_k", "to_v", "to_out.0"):
        out += lin_names(f"{p}.{n}", c, c)
    return out


def vae_names(blocks, lpb, latent):
    n = len(blocks)
    out = conv_names("encoder.conv_in", 3, blocks[0], 3)
    for i, c in enumerate(blocks):
        cin = blocks[0] if i == 0 else blocks[i - 1]
        for j in range(lpb):
            out += resnet_names(f"encoder.down_blocks.{i}.resnets.{j}", cin if j == 0 else c, c, None)
        if i < n - 1:
            out += conv_names(f"encoder.down_blocks.{i}.downsamplers.0.conv", c, c, 3)
    top = blocks[-1]
    for part in ("encoder", "decoder"):
        out += resnet_names(f"{part}.mid_block.resnets.0", top, top, None)
        out += resnet_names(f"{part}.mid_block.resnets.1", top, top, None)
        out += vae_attn_names(f"{part}.mid_block.attentions.0", top)
    out += norm_names("encoder.conv_norm_out", top) + conv_names("encoder.conv_out", top, 2 * latent, 3)
    out += conv_names("quant_conv", 2 * latent, 2 * latent, 1) + conv_names("post_quant_conv", latent, latent, 1)
    out += conv_names("decoder.conv_in", latent, top, 3)
    R = blocks[::-1]
    for i, c in enumerate(R):
        cin = R[0] if i == 0 else R[i - 1]
        for j in range(lpb + 1):
            out += resnet_names(f"decoder.up_blocks.{i}.resnets.{j}", cin if j == 0 else c, c, None)
        if i < n - 1:
            out += conv_names(f"decoder.up_blocks.{i}.upsamplers.0.conv", c, c, 3)
    out += norm_names("decoder.conv_norm_out", blocks[0]) + conv_names("decoder.conv_out", blocks[0], 3, 3)
    return out


def clip_names(vocab, e, inner, layers):
    out = [("text_model.embeddings.token_embedding.weight", (vocab, e)),
           ("text_model.embeddings.position_embedding.weight", (77, e))]
    for n in range(layers):
        p = f"text_model.encoder.layers.{n}"
        for k in ("q_proj", "k_proj", "v_proj", "out_proj"):
            out += lin_names(f"{p}.self_attn.{k}", e, e)
        out += norm_names(p + ".layer_norm1", e) + norm_names(p + ".layer_norm2", e)
        out += lin_names(p + ".mlp.fc1", e, inner) + lin_names(p + ".mlp.fc2", inner, e)
    return out + norm_names("text_model.final_layer_norm", e)


def check_listing(listing, tensors, extra=()):
    got = {k: tuple(v.shape) for k, v in tensors.items() if k not in extra}
    want = dict(listing)
    assert len(want) == len(listing), "duplicate names"
    assert got == want, (sorted(set(got) ^ set(want))[:10],
                         [(k, got[k], want[k]) for k in got if k in want and got[k] != want[k]][:10])
