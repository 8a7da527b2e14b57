#!/usr/bin/python3
"""Reference numbers for causal attention over a cache (queries at the end
of the keys, key/value heads shared by groups of query heads, an optional
sliding window), in float64 with numpy alone:

    /usr/bin/python3 tests/reference/causal_attention.py

Writes tests/fixtures/tensor/causal/<case>__{q,k,v,out}.npy, f32, in the
layout q (b, tq, h, d), k and v (b, tk, hk, d). Query i of tq stands at
position p = i + tk - tq and sees key j when j <= p and, with a window w > 0,
p - j < w; query head n reads key/value head n // (h // hk). Scores are
q . k * d^-1/2, softmax over the keys a query sees.
"""
import os

import numpy as np

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures", "tensor", "causal")
os.makedirs(ROOT, exist_ok=True)
rng = np.random.default_rng(72)

# name: (b, tq, tk, h, hk, d, window); the first two cross several query and
# key tiles of both back ends, the third has three query heads to a
# key/value head and tq == tk, the last a head size that is no multiple of 8
CASES = {
    "offset": (1, 70, 200, 4, 2, 32, 0),
    "window": (1, 70, 200, 4, 2, 32, 37),
    "groups": (2, 60, 60, 3, 1, 8, 5),
    "narrow_head": (1, 9, 20, 2, 2, 6, 0),
}


def attend(q, k, v, window):
    b, tq, h, d = q.shape
    tk, hk = k.shape[1], k.shape[2]
    out = np.zeros((b, tq, h, d))
    for bi in range(b):
        for n in range(h):
            kh, vh = k[bi, :, n // (h // hk)], v[bi, :, n // (h // hk)]
            for i in range(tq):
                p = i + tk - tq
                seen = [j for j in range(tk) if j <= p and (window == 0 or p - j < window)]
                s = kh[seen] @ q[bi, i, n] / np.sqrt(d)
                e = np.exp(s - s.max())
                out[bi, i, n] = (e / e.sum()) @ vh[seen]
    return out


for name, (b, tq, tk, h, hk, d, window) in CASES.items():
    q = rng.standard_normal((b, tq, h, d)).astype(np.float32) * 2
    k = rng.standard_normal((b, tk, hk, d)).astype(np.float32)
    v = rng.standard_normal((b, tk, hk, d)).astype(np.float32)
    out = attend(q.astype(np.float64), k.astype(np.float64), v.astype(np.float64), window)
    for part, arr in (("q", q), ("k", k), ("v", v), ("out", out.astype(np.float32))):
        np.save(os.path.join(ROOT, f"{name}__{part}.npy"), arr)
