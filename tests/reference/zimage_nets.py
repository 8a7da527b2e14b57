#!/usr/bin/python3
"""Reference numbers for the Z-Image network tests (tests/nets/zimage_test.cpp).

Run with Debian's python3-torch (1.13) and python3-numpy:
    /usr/bin/python3 tests/reference/zimage_nets.py
Writes tests/fixtures/nets/zimage/: tiny random-weight networks with the real
tensor names (safetensors, f16 values, each under 1 MB), their config.json
files, inputs and outputs as .npy files. Everything computes in f32.

Also zimage_full_names.txt: the names and shapes of the full-size Turbo
transformer and Qwen 3 encoder, from listings checked here against the
names the tiny networks above use.

The networks are written out in zimage_nets_lib.py.
"""
import json
import os
import sys

import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from sdxl_nets_lib import Weights, fixture_folder  # noqa: E402
from zimage_nets_lib import dit_forward, qwen3_features  # noqa: E402

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures", "nets", "zimage")
write, save = fixture_folder(ROOT, 20261222)


# ---------------------------------------------------------------------------
# Z-Image transformer

DIT = {
    "all_patch_size": [2], "all_f_patch_size": [1], "in_channels": 16, "dim": 48, "n_layers": 2,
    "n_refiner_layers": 2, "n_heads": 2, "n_kv_heads": 2, "norm_eps": 1e-5, "qk_norm": True,
    "cap_feat_dim": 40, "rope_theta": 256.0, "t_scale": 1000.0, "axes_dims": [8, 8, 8],
    "axes_lens": [128, 64, 64],
}
T_MID, C_DIM, FFN = 32, 48, 128


W = Weights()
cases = [("a", 0.3, (1, 16, 1, 6, 10), 5), ("b", 0.85, (1, 16, 1, 8, 8), 37)]
for name, t, shape, cap_n in cases:
    lat = torch.randn(*shape)
    cap = torch.randn(1, cap_n, DIT["cap_feat_dim"])
    out = dit_forward(W, lat, t, cap, DIT, (T_MID, C_DIM, FFN))
    save(f"dit_{name}_latents", lat)
    save(f"dit_{name}_caption", cap)
    save(f"dit_{name}_t", torch.tensor([t], dtype=torch.float64))
    save(f"dit_{name}_out", out)
write("dit.safetensors", W.t)
with open(os.path.join(ROOT, "dit_config.json"), "w") as f:
    json.dump(DIT, f, indent=1)


# ---------------------------------------------------------------------------
# Qwen 3 text encoder

QWEN = {
    "vocab_size": 96, "hidden_size": 32, "intermediate_size": 56, "num_hidden_layers": 3,
    "num_attention_heads": 4, "num_key_value_heads": 2, "head_dim": 16, "rms_norm_eps": 1e-6,
    "rope_theta": 1000000.0,
}


QW = Weights()
ids = torch.randint(0, QWEN["vocab_size"], (11,))
feat = qwen3_features(QW, ids, QWEN)
save("qwen3_ids", ids)
save("qwen3_features", feat)
write("qwen3.safetensors", QW.t)
with open(os.path.join(ROOT, "qwen3_config.json"), "w") as f:
    json.dump(QWEN, f, indent=1)


# ---------------------------------------------------------------------------
# Full-size listings (names and shapes only)


def dit_names(cfg, t_mid, c_dim, ffn):
    dim, ch = cfg["dim"], cfg["in_channels"]
    p, pf = cfg["all_patch_size"][0], cfg["all_f_patch_size"][0]
    d = dim // cfg["n_heads"]
    kv = cfg["n_kv_heads"] * d
    px = f"{p}-{pf}"
    out = {
        "t_embedder.mlp.0.weight": (t_mid, 256), "t_embedder.mlp.0.bias": (t_mid,),
        "t_embedder.mlp.2.weight": (c_dim, t_mid), "t_embedder.mlp.2.bias": (c_dim,),
        f"all_x_embedder.{px}.weight": (dim, pf * p * p * ch), f"all_x_embedder.{px}.bias": (dim,),
        "cap_embedder.0.weight": (cfg["cap_feat_dim"],),
        "cap_embedder.1.weight": (dim, cfg["cap_feat_dim"]), "cap_embedder.1.bias": (dim,),
        "x_pad_token": (1, dim), "cap_pad_token": (1, dim),
        f"all_final_layer.{px}.linear.weight": (pf * p * p * ch, dim),
        f"all_final_layer.{px}.linear.bias": (pf * p * p * ch,),
        f"all_final_layer.{px}.adaLN_modulation.1.weight": (dim, c_dim),
        f"all_final_layer.{px}.adaLN_modulation.1.bias": (dim,),
    }
    blocks = [(f"noise_refiner.{i}", True) for i in range(cfg["n_refiner_layers"])]
    blocks += [(f"context_refiner.{i}", False) for i in range(cfg["n_refiner_layers"])]
    blocks += [(f"layers.{i}", True) for i in range(cfg["n_layers"])]
    for b, modulated in blocks:
        for n in ["attention_norm1", "attention_norm2", "ffn_norm1", "ffn_norm2"]:
            out[f"{b}.{n}.weight"] = (dim,)
        out[f"{b}.attention.to_q.weight"] = (dim, dim)
        out[f"{b}.attention.to_k.weight"] = (kv, dim)
        out[f"{b}.attention.to_v.weight"] = (kv, dim)
        out[f"{b}.attention.to_out.0.weight"] = (dim, dim)
        out[f"{b}.attention.norm_q.weight"] = (d,)
        out[f"{b}.attention.norm_k.weight"] = (d,)
        out[f"{b}.feed_forward.w1.weight"] = (ffn, dim)
        out[f"{b}.feed_forward.w3.weight"] = (ffn, dim)
        out[f"{b}.feed_forward.w2.weight"] = (dim, ffn)
        if modulated:
            out[f"{b}.adaLN_modulation.0.weight"] = (4 * dim, c_dim)
            out[f"{b}.adaLN_modulation.0.bias"] = (4 * dim,)
    return out


def qwen3_names(cfg, layers):
    hs, ff = cfg["hidden_size"], cfg["intermediate_size"]
    q, kv, d = cfg["num_attention_heads"] * cfg["head_dim"], cfg["num_key_value_heads"] * cfg["head_dim"], cfg["head_dim"]
    out = {"model.embed_tokens.weight": (cfg["vocab_size"], hs)}
    for i in range(layers):
        p = f"model.layers.{i}"
        out.update({
            p + ".input_layernorm.weight": (hs,), p + ".post_attention_layernorm.weight": (hs,),
            p + ".self_attn.q_proj.weight": (q, hs), p + ".self_attn.k_proj.weight": (kv, hs),
            p + ".self_attn.v_proj.weight": (kv, hs), p + ".self_attn.o_proj.weight": (hs, q),
            p + ".self_attn.q_norm.weight": (d,), p + ".self_attn.k_norm.weight": (d,),
            p + ".mlp.gate_proj.weight": (ff, hs), p + ".mlp.up_proj.weight": (ff, hs),
            p + ".mlp.down_proj.weight": (hs, ff),
        })
    return out


def shapes(ws):
    return {k: tuple(v.shape) for k, v in ws.t.items()}


assert dit_names(DIT, T_MID, C_DIM, FFN) == shapes(W), "transformer listing differs from the tiny network"
assert qwen3_names(QWEN, QWEN["num_hidden_layers"] - 1) == shapes(QW), "encoder listing differs"

TURBO = dict(DIT, dim=3840, n_layers=30, n_refiner_layers=2, n_heads=30, n_kv_heads=30, cap_feat_dim=2560,
             axes_dims=[32, 48, 48], axes_lens=[1536, 512, 512])
QWEN3_4B = dict(vocab_size=151936, hidden_size=2560, intermediate_size=9728, num_hidden_layers=36,
                num_attention_heads=32, num_key_value_heads=8, head_dim=128)
with open(os.path.join(ROOT, "zimage_full_names.txt"), "w") as f:
    f.write("# net name dtype shape...: the Z-Image Turbo transformer and its Qwen 3 text encoder\n")
    for k, v in sorted(dit_names(TURBO, 1024, 256, 10240).items()):
        f.write(f"transformer {k} BF16 {' '.join(map(str, v))}\n")
    enc = qwen3_names(QWEN3_4B, 36)
    enc["model.norm.weight"] = (2560,)
    for k, v in sorted(enc.items()):
        f.write(f"text_encoder {k} BF16 {' '.join(map(str, v))}\n")
