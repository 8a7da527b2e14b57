#!/usr/bin/python3
"""Tiny random-weight chat models in GGUF files and their logits from torch.

  /usr/bin/python3 tests/reference/chat_models.py [OUT_DIR]
  /usr/bin/python3 tests/reference/chat_models.py --fuzz-seeds DIR

The second form writes only the seed inputs of the model loader's fuzz
target: one-layer models of each family, a few kilobytes each.

Writes qwen2.gguf, qwen3.gguf and gemma3.gguf (Q8_0, Q4_0, Q4_K and F32
tensors under the GGUF names of each family) and chat_models.json with, for
each model: the prompt ids, the logits of the last prompt position, the
greedy continuation (each step fed back one id at a time) and the logits of
the last step. The networks run in float64 on the dequantized weights:

  x = embedding (Gemma 3: times sqrt(width))
  per layer: h = rmsnorm(x) * attn_norm; q, k, v projections (+ bias on
  Qwen 2); Qwen 3 / Gemma 3 rms-normalise q and k per head; RoPE on the two
  halves of each head; grouped-query causal attention, scale 1/sqrt(head
  width); Gemma 3 layers other than every sixth see only the last `window`
  positions (own included) with RoPE base 10000, global ones divide the
  positions by the linear scaling factor; output projection (Gemma 3: one
  more rmsnorm); residual; rmsnorm, gate/up, SiLU (Gemma 3: GELU tanh),
  down (Gemma 3: one more rmsnorm); residual. Final rmsnorm, head (tied to
  the embedding table when "output" is absent).

Gemma norm weights are stored as 1 + w, as converters write them, and used
as stored. The seed of each model is chosen so that every greedy step's top
two logits stay at least MARGIN apart.
"""
import json
import math
import struct
import sys
from pathlib import Path

import numpy as np
import torch

sys.path.insert(0, str(Path(__file__).resolve().parent))
import gguf_ref as G  # noqa: E402

VT = G.VT
MARGIN = 0.25


def f16_bytes(x):
    return np.float16(x).tobytes()


def q8_0(rng, rows, cols, d):
    blocks = []
    for _ in range(rows * cols // 32):
        blocks.append(f16_bytes(d * rng.uniform(0.6, 1.4)) + rng.integers(-127, 128, 32, dtype=np.int8).tobytes())
    return b"".join(blocks)


def q4_0(rng, rows, cols, d):
    blocks = []
    for _ in range(rows * cols // 32):
        blocks.append(f16_bytes(d * rng.uniform(0.6, 1.4)) + rng.integers(0, 256, 16, dtype=np.uint8).tobytes())
    return b"".join(blocks)


def q4_k(rng, rows, cols, d):
    blocks = []
    for _ in range(rows * cols // 256):
        dd = d * rng.uniform(0.6, 1.4)
        blocks.append(f16_bytes(dd) + f16_bytes(dd * 7.5) + rng.integers(0, 256, 12, dtype=np.uint8).tobytes() +
                      rng.integers(0, 256, 128, dtype=np.uint8).tobytes())
    return b"".join(blocks)


def make_tensor(rng, name, shape, kind, scale):
    """(gguf tensor tuple, float64 numpy array of the dequantized values)"""
    rows, cols = (shape[0], shape[1]) if len(shape) == 2 else (1, shape[0])
    count = rows * cols
    if kind == "F32":
        x = (rng.standard_normal(count) * scale).astype(np.float32)
        data, tid = x.tobytes(), 0
    elif kind == "Q8_0":
        data, tid = q8_0(rng, rows, cols, scale / 73.0), 8
    elif kind == "Q4_0":
        data, tid = q4_0(rng, rows, cols, scale / 4.6), 2
    elif kind == "Q4_K":
        data, tid = q4_k(rng, rows, cols, scale / 170.0), 12
    else:
        raise ValueError(kind)
    values = G.dequantize(G.TYPES[tid][0], data, count).astype(np.float64).reshape(shape)
    return (name, list(shape), tid, data), values


def norm_tensor(rng, name, n, gemma):
    x = (1.0 + rng.standard_normal(n) * 0.1).astype(np.float32)
    return (name, [n], 0, x.tobytes()), x.astype(np.float64)


MODELS = {
    "qwen2": dict(arch="qwen2", layers=2, width=64, heads=4, kv=2, key_length=None, ff=128, vocab=368,
                  base=1000000.0, eps=1e-6, tied=True, prompt_len=7,
                  kinds=dict(embd="Q8_0", q="Q8_0", k="Q8_0", v="Q8_0", o="Q8_0", gate="Q8_0", up="F32",
                             down="Q4_0", out=None)),
    "qwen3": dict(arch="qwen3", layers=2, width=256, heads=2, kv=1, key_length=64, ff=256, vocab=368,
                  base=1000000.0, eps=1e-6, tied=False, prompt_len=7,
                  kinds=dict(embd="Q4_K", q="Q4_K", k="Q4_K", v="Q4_K", o="Q8_0", gate="Q4_K", up="Q4_K",
                             down="Q4_K", out="Q8_0")),
    "gemma3": dict(arch="gemma3", layers=6, width=64, heads=2, kv=1, key_length=32, ff=128, vocab=424,
                   base=1000000.0, eps=1e-6, tied=True, prompt_len=11, window=4, scale=8.0,
                   kinds=dict(embd="Q8_0", q="Q8_0", k="F32", v="Q8_0", o="Q8_0", gate="Q8_0", up="Q8_0",
                              down="Q8_0", out=None)),
}


def build(cfg, seed):
    rng = np.random.default_rng(seed)
    a = cfg["arch"]
    hd = cfg["key_length"] or cfg["width"] // cfg["heads"]
    qd, kvd = cfg["heads"] * hd, cfg["kv"] * hd
    W, F, V = cfg["width"], cfg["ff"], cfg["vocab"]
    k = cfg["kinds"]
    tensors, w = [], {}

    def add(name, shape, kind, scale):
        t, v = make_tensor(rng, name, shape, kind, scale)
        tensors.append(t)
        w[name] = v

    def addn(name, n):
        t, v = norm_tensor(rng, name, n, a == "gemma3")
        tensors.append(t)
        w[name] = v

    add("token_embd.weight", (V, W), k["embd"], 1.0 if a != "gemma3" else 1.0 / math.sqrt(W))
    for i in range(cfg["layers"]):
        p = "blk.%d." % i
        addn(p + "attn_norm.weight", W)
        add(p + "attn_q.weight", (qd, W), k["q"], 1 / math.sqrt(W))
        add(p + "attn_k.weight", (kvd, W), k["k"], 1 / math.sqrt(W))
        add(p + "attn_v.weight", (kvd, W), k["v"], 1 / math.sqrt(W))
        if a == "qwen2":
            add(p + "attn_q.bias", (qd,), "F32", 0.1)
            add(p + "attn_k.bias", (kvd,), "F32", 0.1)
            add(p + "attn_v.bias", (kvd,), "F32", 0.1)
        else:
            addn(p + "attn_q_norm.weight", hd)
            addn(p + "attn_k_norm.weight", hd)
        add(p + "attn_output.weight", (W, qd), k["o"], 1 / math.sqrt(qd))
        if a == "gemma3":
            addn(p + "post_attention_norm.weight", W)
        addn(p + "ffn_norm.weight", W)
        add(p + "ffn_gate.weight", (F, W), k["gate"], 1 / math.sqrt(W))
        add(p + "ffn_up.weight", (F, W), k["up"], 1 / math.sqrt(W))
        add(p + "ffn_down.weight", (W, F), k["down"], 1 / math.sqrt(F))
        if a == "gemma3":
            addn(p + "post_ffw_norm.weight", W)
    addn("output_norm.weight", W)
    if not cfg["tied"]:
        add("output.weight", (V, W), k["out"], 3.0 / math.sqrt(W))
    meta = [
        ("general.architecture", VT["string"], a),
        (a + ".block_count", VT["u32"], cfg["layers"]),
        (a + ".context_length", VT["u32"], 4096),
        (a + ".embedding_length", VT["u32"], W),
        (a + ".feed_forward_length", VT["u32"], F),
        (a + ".attention.head_count", VT["u32"], cfg["heads"]),
        (a + ".attention.head_count_kv", VT["u32"], cfg["kv"]),
        (a + ".attention.layer_norm_rms_epsilon", VT["f32"], cfg["eps"]),
        (a + ".rope.freq_base", VT["f32"], cfg["base"]),
    ]
    if cfg["key_length"]:
        meta.append((a + ".attention.key_length", VT["u32"], hd))
        meta.append((a + ".attention.value_length", VT["u32"], hd))
    if a == "gemma3":
        meta.append((a + ".attention.sliding_window", VT["u32"], cfg["window"]))
        meta.append((a + ".rope.scaling.type", VT["string"], "linear"))
        meta.append((a + ".rope.scaling.factor", VT["f32"], cfg["scale"]))
    return meta, tensors, {n: torch.tensor(v, dtype=torch.float64) for n, v in w.items()}, hd


def rmsnorm(x, w, eps):
    return x / torch.sqrt((x * x).mean(-1, keepdim=True) + eps) * w


def rope(x, positions, base, hd):
    half = hd // 2
    inv = 1.0 / base ** (torch.arange(half, dtype=torch.float64) * 2 / hd)
    ang = positions[:, None] * inv[None, :]
    c, s = torch.cos(ang), torch.sin(ang)
    x1, x2 = x[..., :half], x[..., half:]
    return torch.cat([x1 * c - x2 * s, x1 * s + x2 * c], -1)


def forward(cfg, w, hd, ids):
    """logits (len(ids), vocab) for every position of a full causal pass"""
    a = cfg["arch"]
    eps = cfg["eps"]
    n = len(ids)
    H, KV = cfg["heads"], cfg["kv"]
    x = w["token_embd.weight"][torch.tensor(ids)]
    if a == "gemma3":
        x = x * math.sqrt(cfg["width"])
    pos = torch.arange(n, dtype=torch.float64)
    for i in range(cfg["layers"]):
        p = "blk.%d." % i
        h = rmsnorm(x, w[p + "attn_norm.weight"], eps)
        q = h @ w[p + "attn_q.weight"].T
        k = h @ w[p + "attn_k.weight"].T
        v = h @ w[p + "attn_v.weight"].T
        if a == "qwen2":
            q, k, v = q + w[p + "attn_q.bias"], k + w[p + "attn_k.bias"], v + w[p + "attn_v.bias"]
        q = q.view(n, H, hd).transpose(0, 1)
        k = k.view(n, KV, hd).transpose(0, 1)
        v = v.view(n, KV, hd).transpose(0, 1)
        if a != "qwen2":
            q = rmsnorm(q, w[p + "attn_q_norm.weight"], eps)
            k = rmsnorm(k, w[p + "attn_k_norm.weight"], eps)
        is_global = a != "gemma3" or (i + 1) % 6 == 0
        base = cfg["base"] if is_global else 10000.0
        scale = cfg.get("scale", 1.0) if (a == "gemma3" and is_global) else 1.0
        q = rope(q, pos / scale, base, hd)
        k = rope(k, pos / scale, base, hd)
        k = k.repeat_interleave(H // KV, 0)
        v = v.repeat_interleave(H // KV, 0)
        s = q @ k.transpose(1, 2) / math.sqrt(hd)
        qi = torch.arange(n)[:, None]
        kj = torch.arange(n)[None, :]
        mask = kj > qi
        if a == "gemma3" and not is_global:
            mask = mask | (qi - kj >= cfg["window"])
        s = s.masked_fill(mask, float("-inf"))
        o = torch.softmax(s, -1) @ v
        o = o.transpose(0, 1).reshape(n, H * hd) @ w[p + "attn_output.weight"].T
        if a == "gemma3":
            o = rmsnorm(o, w[p + "post_attention_norm.weight"], eps)
        x = x + o
        h = rmsnorm(x, w[p + "ffn_norm.weight"], eps)
        g = h @ w[p + "ffn_gate.weight"].T
        u = h @ w[p + "ffn_up.weight"].T
        g = torch.nn.functional.gelu(g, approximate="tanh") if a == "gemma3" else torch.nn.functional.silu(g)
        f = (g * u) @ w[p + "ffn_down.weight"].T
        if a == "gemma3":
            f = rmsnorm(f, w[p + "post_ffw_norm.weight"], eps)
        x = x + f
    x = rmsnorm(x, w["output_norm.weight"], eps)
    head = w["token_embd.weight"] if cfg["tied"] else w["output.weight"]
    return x @ head.T


def margin(logits):
    top = torch.topk(logits, 2).values
    return float(top[0] - top[1])


def run(cfg, w, hd, prompt, steps):
    ids = list(prompt)
    full = forward(cfg, w, hd, ids)
    prompt_logits = full[-1]
    margins = [margin(prompt_logits)]
    out = [int(torch.argmax(prompt_logits))]
    last = prompt_logits
    for _ in range(steps):
        ids.append(out[-1])
        last = forward(cfg, w, hd, ids)[-1]
        margins.append(margin(last))
        out.append(int(torch.argmax(last)))
    return prompt_logits, out, last, min(margins)


def main(out_dir):
    out = Path(out_dir)
    out.mkdir(parents=True, exist_ok=True)
    result = {}
    for key, cfg in MODELS.items():
        for seed in range(100, 200):
            meta, tensors, w, hd = build(cfg, seed)
            rng = np.random.default_rng(seed + 7)
            prompt = [int(i) for i in rng.integers(0, cfg["vocab"], cfg["prompt_len"])]
            prompt_logits, greedy, last, m = run(cfg, w, hd, prompt, 6)
            if m >= MARGIN:
                break
        else:
            raise SystemExit("no seed with wide margins for " + key)
        G.write_gguf(out / (key + ".gguf"), meta, tensors)
        result[key] = dict(file=key + ".gguf", seed=seed, min_margin=m, prompt=prompt, greedy=greedy,
                           prompt_logits=[round(float(v), 6) for v in prompt_logits],
                           last_logits=[round(float(v), 6) for v in last])
        print(key, "seed", seed, "margin %.3f" % m, "logit range %.2f..%.2f" % (float(prompt_logits.min()),
                                                                              float(prompt_logits.max())),
              "size", (out / (key + ".gguf")).stat().st_size)
    (out / "chat_models.json").write_text(json.dumps(result, indent=1) + "\n")


# Fuzz seeds: one layer, small widths; every tensor kind the files carry.
SEEDS = {
    "qwen2": dict(MODELS["qwen2"], layers=1, width=32, heads=2, kv=1, ff=32, vocab=8,
                  kinds=dict(embd="Q8_0", q="F32", k="Q8_0", v="Q4_0", o="Q8_0", gate="F32", up="Q8_0",
                             down="Q8_0", out=None)),
    "qwen3": dict(MODELS["qwen3"], layers=1, width=32, heads=2, kv=1, key_length=16, ff=256, vocab=8,
                  kinds=dict(embd="F32", q="Q8_0", k="Q8_0", v="F32", o="Q8_0", gate="Q8_0", up="F32",
                             down="Q4_K", out="Q8_0")),
    "gemma3": dict(MODELS["gemma3"], layers=1, width=32, heads=2, kv=1, key_length=16, ff=32, vocab=8, window=2,
                   kinds=dict(embd="Q8_0", q="Q8_0", k="F32", v="Q8_0", o="Q8_0", gate="Q8_0", up="Q8_0",
                              down="Q8_0", out=None)),
}


def fuzz_seeds(out_dir):
    out = Path(out_dir)
    out.mkdir(parents=True, exist_ok=True)
    for key, cfg in SEEDS.items():
        meta, tensors, _, _ = build(cfg, 1)
        G.write_gguf(out / (key + ".gguf"), meta, tensors)
        print(key, "size", (out / (key + ".gguf")).stat().st_size)


if __name__ == "__main__" and sys.argv[1:2] == ["--fuzz-seeds"]:
    fuzz_seeds(sys.argv[2])
elif __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else str(Path(__file__).resolve().parents[1] / "fixtures" / "chat"))
