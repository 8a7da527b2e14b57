#!/usr/bin/python3
"""Reference latents of the FLUX sampler with a stand-in transformer.

Written from the sampler's description with numpy only. The stand-in model is
stated exactly in both languages, in the model dtype f32:
    pred = img * vec[0, 0] + (t * 0.001) * txt[0, 0, 0]
for the one conditioning row it is given. Everything else is the sampler's
own arithmetic in f64: guidance as a second evaluation, implicit passes
x_mid = (x + v dt) / k + x (1 - 1/k) with momentum and noise added to the
prediction, momentum over the history, step noise (draws recorded here and
replayed by the C++ test) and the channel-wise peak-preserving add over the
packed features.

Run by hand: /usr/bin/python3 tests/reference/flux_sampler.py
Writes tests/fixtures/flux_sampler/cases.json.
"""
import json
import os
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from sd3_sampler import cpma, step_noise  # noqa: E402
from step_noise import get_schedule  # noqa: E402

OUT = os.path.join(HERE, "..", "fixtures", "flux_sampler", "cases.json")


def model(img, t, txt_row, vec_row):
    x = img.astype(np.float32)
    tb = np.float32(t) * np.float32(0.001)
    return x * np.float32(vec_row[0, 0]) + tb * np.float32(txt_row[0, 0, 0])


def sampler(img, ts, txt, vec, a, rng, draws, calls):
    guided = a["guidance"] != 1.0

    def velocity(at, t):
        calls[0] += 1
        p = model(at, t, txt[0:1], vec[0:1]).astype(np.float64)
        if not guided:
            return p
        calls[0] += 1
        q = model(at, t, txt[1:2], vec[1:2]).astype(np.float64)
        return p * a["guidance"] - q * (a["guidance"] + -1.0)

    x = img
    t_last = ts[0]
    prev = None
    hist = []
    n_times = len(ts)
    sbf = a["step_blend_factor"]
    for i in range(n_times - 1):
        tc, tn = ts[i], ts[i + 1]
        t32 = np.float32(tc)
        v = velocity(x, t32)
        dt = tn - tc
        on = tc != 0.0 and sbf != 0.0 and tn > 0.0
        if a["implicit_steps"] >= 2 and tn != 0.0:
            inv = 1.0 / float(a["implicit_steps"])
            keep = 1.0 - inv
            p = prev
            for _ in range(a["implicit_steps"] - 1):
                x_mid = (x + v * dt) * inv + x * keep
                v = velocity(x_mid, t32)
                if on and p is not None:
                    v = cpma(v, ((p - v) * (tc - t_last)) * sbf)
                if tc != 0.0:
                    z = step_noise(x_mid, tc, tn, i, n_times, a["eta"], a["d"], v, img, rng, draws)
                    if z is not None:
                        v = cpma(v, z)
                p = v
        x = x + v * dt
        if on and hist:
            total, count = None, 0
            for k in range(1, min(a["step_blend_count"], len(hist)) + 1):
                term = ((hist[len(hist) - k] - v) * (tc - t_last)) * sbf
                total = term if total is None else total + term
                count += 1
            if count:
                x = cpma(x, total / count)
        if tc != 0.0:
            z = step_noise(x, tc, tn, i, n_times, a["eta"], a["d"], v, img, rng, draws)
            if z is not None:
                x = cpma(x, z)
        prev = v
        hist.append(v)
        t_last = tc
    return x


def case(name, rng, ts, **kw):
    a = {"guidance": 1.0, "eta": 0.0, "step_blend_factor": 0.0, "step_blend_count": 0, "implicit_steps": 1, "d": 0}
    a.update(kw)
    img = rng.standard_normal((1, 4, 64))  # a 32 x 32 pixel image: 2 x 2 tokens of 16 channels
    txt = rng.uniform(-1.0, 1.0, (2, 3, 6))
    vec = rng.uniform(0.5, 1.0, (2, 5))
    draws, calls = [], [0]
    out = sampler(img, ts, txt, vec, a, rng, draws, calls)
    return {"name": name, "args": a, "timesteps": list(ts), "img": img.ravel().tolist(), "txt": txt.ravel().tolist(),
            "vec": vec.ravel().tolist(), "draws": [d.ravel().tolist() for d in draws], "calls": calls[0],
            "expected": out.ravel().tolist()}


def main():
    rng = np.random.default_rng(6105)
    cases = [
        case("one step to 0", rng, [1.0, 0.0], guidance=3.5),
        case("plain Euler without guidance", rng, get_schedule(4)),
        case("guidance 3.5 on a shifted schedule", rng, get_schedule(4, (4, 0.5, 1.15)), guidance=3.5),
        case("implicit passes with guidance and momentum", rng, get_schedule(4), guidance=2.0, implicit_steps=3,
             step_blend_factor=0.4, step_blend_count=2),
        case("step noise and momentum over the whole history", rng, get_schedule(5), eta=0.6,
             step_blend_factor=0.25, step_blend_count=9),
        case("orthogonal noise inside passes", rng, get_schedule(3), eta=0.5, implicit_steps=2, d=-1),
    ]
    os.makedirs(os.path.dirname(OUT), exist_ok=True)
    with open(OUT, "w") as f:
        json.dump({"cases": cases}, f, separators=(",", ":"))
    print("wrote", OUT, os.path.getsize(OUT), "bytes")


if __name__ == "__main__":
    main()
