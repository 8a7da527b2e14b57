#!/usr/bin/python3
"""Reference latents of the Z-Image denoising loop with a stand-in
transformer, in f64, written from the loop's description with numpy only.

The stand-in is stated exactly in both languages: for latents x of shape
(1, C, 1, H, W), time input t and caption features cap,
    pred[0, c] = (0.5 + t) x[0, c] + 0.1 (c + 1) mean(cap)
The loop: schedule (shift(x) = s x / (1 + (s - 1) x), u_i = 1 + (i / n)
(shift(1/1000) - 1), timesteps = 1000 u unshifted, sigmas = shift(u) then
0); img2img start n - 1 - floor(n strength) (0 when negative) and start
latents image (1 - u) + noise u with u = timesteps[start] / 1000; for each
step t = (1000 - timesteps[i]) / 1000, one pass, or with guidance above 1
and a negative caption a second pass and neg + g (pred - neg); velocity =
-pred; x += velocity (sigmas[i + 1] - sigmas[i]).

Run by hand: /usr/bin/python3 tests/reference/zimage_sampler.py
Writes tests/fixtures/zimage_sampler/cases.json.
"""
import json
import math
import os

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "..", "fixtures", "zimage_sampler", "cases.json")
C, H, W = 16, 2, 3


def schedule(n, s):
    shift = lambda x: s * x / (1 + (s - 1) * x)  # noqa: E731
    u = 1 + (np.arange(n, dtype=np.float64) / n) * (shift(1 / 1000) - 1)
    return 1000 * u, np.concatenate([shift(u), [0.0]])


def stand_in(x, t, cap):
    bias = 0.1 * (np.arange(C, dtype=np.float64) + 1) * cap.mean()
    return (0.5 + t) * x + bias.reshape(1, C, 1, 1, 1)


def loop(noise, image, cap, neg, n, shift, guidance, strength):
    ts, sig = schedule(n, shift)
    start = 0
    x = noise
    if image is not None:
        start = max(0, n - 1 - math.floor(n * strength))
        u = ts[start] / 1000
        x = image * (1 - u) + noise * u
    times = []
    for i in range(start, n):
        t = (1000 - ts[i]) / 1000
        x5 = x[:, :, None]
        pred = stand_in(x5, t, cap)
        times.append(t)
        if neg is not None and guidance > 1.0:
            npred = stand_in(x5, t, neg)
            times.append(t)
            pred = npred + guidance * (pred - npred)
        x = x + (-pred[:, :, 0]) * (sig[i + 1] - sig[i])
    return x, times, start


rng = np.random.default_rng(22)
noise = rng.standard_normal((1, C, H, W))
image = 0.5 * rng.standard_normal((1, C, H, W))
cap = rng.standard_normal((1, 5, 8))
neg = rng.standard_normal((1, 7, 8)) + 0.3

cases = []
for name, n, shift, guidance, use_neg, strength in [
    ("text, 9 steps, no guidance", 9, 1.15, 1.0, False, None),
    ("guidance 4 with a negative: two passes", 9, 1.15, 4.0, True, None),
    ("guidance 4 without a negative: one pass", 9, 1.15, 4.0, False, None),
    ("a negative at guidance 1 is not used", 9, 1.15, 1.0, True, None),
    ("shift 3, 4 steps, guidance 2.5", 4, 3.0, 2.5, True, None),
    ("one step", 1, 1.15, 1.0, False, None),
    ("img2img strength 0.5 starts at 4", 9, 1.15, 1.0, False, 0.5),
    ("img2img strength 0 runs the last step", 9, 1.15, 1.0, False, 0.0),
    ("img2img strength 1 runs every step", 9, 1.15, 4.0, True, 1.0),
]:
    img = image if strength is not None else None
    out, times, start = loop(noise, img, cap, neg if use_neg else None, n, shift, guidance, strength)
    cases.append({"name": name, "steps": n, "shift": shift, "guidance": guidance, "negative": use_neg,
                  "strength": strength, "start": start, "times": times, "expected": out.ravel().tolist()})

os.makedirs(os.path.dirname(OUT), exist_ok=True)
with open(OUT, "w") as f:
    json.dump({"shape": [1, C, H, W], "noise": noise.ravel().tolist(), "image": image.ravel().tolist(),
               "caption": {"shape": list(cap.shape), "values": cap.ravel().tolist()},
               "negative": {"shape": list(neg.shape), "values": neg.ravel().tolist()}, "cases": cases}, f, indent=1)
print(f"wrote {OUT}: {len(cases)} cases")
