#!/usr/bin/python3
"""Reference outputs of the SD3 triple text encoder (tests/diffusion/sd3_text_encoder_test.cpp).

Run with Debian's python3-torch (1.13) and python3-numpy:
    /usr/bin/python3 tests/reference/sd3_encoder.py
Writes tests/fixtures/sd3_encoder/: tiny CLIP-L, CLIP-G (with its
"text_projection") and T5 encoders as f16 safetensors files with the real
names; cases.json: per case the prompt, the length hint, the T5 position
count and the CLIP and T5 ids it stands for (the test checks the tokenizer
fixtures give them); the expected context and y of case i as f16 .npy files
(context_i.npy, y_i.npy).

Written from the description of the encoder: CLIP ids cut into R rounds of
77 (R from the hint, or the id count), each padded with the id of "!"; per
round the raw output of the second-from-last layer joins the hidden states,
the final-normed output at the round's last id is the pooled vector (empty
rounds keep the previous one); y = CLIP-L pooled, then CLIP-G pooled through
the projection; the CLIP context is L and G side by side, zero-padded to the
T5 width, followed by T5's states over the ids padded with 0 to the position
count (never cut). Computed in f32 on the f16 weights; context and y rounded
to f16 at the end.

Also the AuraFlow form (pile_cases.json, pile_context_i.npy, pile_y_i.npy):
a T5 narrower than the context (its states zero-padded to the context width
like the CLIP states), written as three shards pile_t5-0000N-of-00003
with a position bias in every block as pile-T5 files carry them (each
block uses its own), ids from the LLaMA-style tokenizer fixture.
"""
import json
import math
import os
import sys

import numpy as np
import torch

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from sd3_nets_lib import t5  # noqa: E402
from sdxl_nets_lib import Weights, clip, write_safetensors  # noqa: E402

OUT = os.path.join(HERE, "..", "fixtures", "sd3_encoder")
torch.set_num_threads(1)

PAD = 33  # "!" in the tiny CLIP tokenizer fixture
BOS, EOS, A = 591, 592, 353  # "<|startoftext|>", "<|endoftext|>", "a</w>"
T5_A, T5_EOS = 4, 1  # "▁a", "</s>"
CLIP_L = dict(vocab=600, e=16, inner=32, layers=2, heads=2, act="quick_gelu")
CLIP_G = dict(vocab=600, e=24, inner=48, layers=2, heads=2, act="gelu_tanh")
T5 = dict(vocab_size=200, d_model=48, d_kv=8, d_ff=64, num_layers=1, num_heads=6,
          relative_attention_num_buckets=32, relative_attention_max_distance=128)


def clip_rounds(W, c, ids, hint):
    n = hint if hint is not None else len(ids)
    rounds = int(math.ceil(n / 77))
    hidden, pooled = [], None
    for r in range(rounds):
        part = ids[77 * r:77 * (r + 1)]
        padded = torch.tensor([part + [PAD] * (77 - len(part))])
        last, pen = clip(W, padded, c["vocab"], c["e"], c["inner"], c["layers"], c["heads"], c["act"],
                         keep_layer=c["layers"] - 1)
        if part:
            pooled = last[0, len(part) - 1]
        hidden.append(pen)
    return torch.cat(hidden, 1), pooled


PILE_T5 = dict(vocab_size=512, d_model=32, d_kv=8, d_ff=48, num_layers=3, num_heads=4,
               relative_attention_num_buckets=32, relative_attention_max_distance=128)
CONTEXT = 48


def encode(Ws, clip_ids, t5_ids, hint, positions, t5_cfg=T5):
    wl, wg, wt = Ws
    lh, lp = clip_rounds(wl, CLIP_L, clip_ids, hint)
    gh, gp = clip_rounds(wg, CLIP_G, clip_ids, hint)
    proj = wg.w("text_projection.weight", (CLIP_G["e"], CLIP_G["e"]))
    y = torch.cat([lp, gp @ proj.t()])[None]
    ctx = torch.cat([lh, gh], -1)
    ctx = torch.cat([ctx, torch.zeros(1, ctx.shape[1], CONTEXT - ctx.shape[2])], -1)
    ids = t5_ids + [0] * max(0, positions - len(t5_ids))
    ts = t5(wt, torch.tensor([ids]), t5_cfg)
    ts = torch.cat([ts, torch.zeros(1, ts.shape[1], CONTEXT - ts.shape[2])], -1).half().float()
    return torch.cat([ctx.half().float(), ts], 1).half(), y.half()


def words(n):
    return " ".join(["a"] * n)


def main():
    os.makedirs(OUT, exist_ok=True)
    torch.manual_seed(20261219)
    Ws = [Weights(), Weights(), Weights()]
    zero = torch.zeros(1, 77, dtype=torch.int64)
    for W, c in zip(Ws[:2], (CLIP_L, CLIP_G)):
        clip(W, zero, c["vocab"], c["e"], c["inner"], c["layers"], c["heads"], c["act"])
    Ws[1].w("text_projection.weight", (CLIP_G["e"], CLIP_G["e"]))
    t5(Ws[2], torch.zeros(1, 2, dtype=torch.int64), T5)
    for W, name in zip(Ws, ("clip_l", "clip_g", "t5")):
        write_safetensors(os.path.join(OUT, name + ".safetensors"), W.t)
    photo_clip = [BOS, 353, 579, 367, 530, 353, 558, EOS]  # "a photo of a cat"
    photo_t5 = [4, 60, 9, 17, 4, 35, 1]
    cases = [
        dict(name="one round, 256 positions", prompt="a photo of a cat", hint=None, positions=256,
             clip_ids=photo_clip, t5_ids=photo_t5),
        dict(name="78 ids, two rounds", prompt=words(76), hint=None, positions=77,
             clip_ids=[BOS] + [A] * 76 + [EOS], t5_ids=[T5_A] * 76 + [T5_EOS]),
        dict(name="hint adds padding rounds", prompt="a photo of a cat", hint=200, positions=77,
             clip_ids=photo_clip, t5_ids=photo_t5),
        dict(name="hint 1 cuts, T5 longer than its positions", prompt=words(100), hint=1, positions=77,
             clip_ids=[BOS] + [A] * 100 + [EOS], t5_ids=[T5_A] * 100 + [T5_EOS]),
    ]
    with torch.no_grad():
        for i, c in enumerate(cases):
            ctx, y = encode(Ws, c["clip_ids"], c["t5_ids"], c["hint"], c["positions"])
            np.save(os.path.join(OUT, f"context_{i}.npy"), ctx.numpy())
            np.save(os.path.join(OUT, f"y_{i}.npy"), y.numpy())
    with open(os.path.join(OUT, "cases.json"), "w") as f:
        json.dump(cases, f)
        f.write("\n")

    # AuraFlow: the same CLIP encoders, a narrow pile-T5 in three shards.
    torch.manual_seed(20261220)
    pile = Weights()
    nb, heads = PILE_T5["relative_attention_num_buckets"], PILE_T5["num_heads"]
    for i in range(1, PILE_T5["num_layers"]):
        pile.table(f"encoder.block.{i}.layer.0.SelfAttention.relative_attention_bias.weight", (nb, heads))
    t5(pile, torch.zeros(1, 2, dtype=torch.int64), PILE_T5)
    shards = [{}, {}, {}]
    for name, v in pile.t.items():
        if name.startswith("encoder.block."):
            shards[int(name.split(".")[2])][name] = v
        else:
            shards[0 if name == "shared.weight" else 2][name] = v
    for i, part in enumerate(shards):
        write_safetensors(os.path.join(OUT, f"pile_t5-{i + 1:05d}-of-00003.safetensors"), part)
    # "a photo of a cat" by the reference tokenizer the fixture was checked with
    photo_llama = [2, 344, 290, 337, 294, 289, 373, 344, 384]
    pile_cases = [
        dict(name="narrow T5 padded to the context", prompt="a photo of a cat", hint=None, positions=256,
             clip_ids=photo_clip, t5_ids=photo_llama),
    ]
    with torch.no_grad():
        for i, c in enumerate(pile_cases):
            ctx, y = encode([Ws[0], Ws[1], pile], c["clip_ids"], c["t5_ids"], c["hint"], c["positions"], PILE_T5)
            np.save(os.path.join(OUT, f"pile_context_{i}.npy"), ctx.numpy())
            np.save(os.path.join(OUT, f"pile_y_{i}.npy"), y.numpy())
    with open(os.path.join(OUT, "pile_cases.json"), "w") as f:
        json.dump(pile_cases, f)
        f.write("\n")


if __name__ == "__main__":
    main()
