#!/usr/bin/python3
"""Reference latents of the SD3 flow-matching sampler with a stand-in model.

Written from the sampler's description with numpy only. The stand-in velocity
model is simple enough to state in both languages exactly, in f32:
    pred[b] = x16[b] * y[b, 0] + (t[b] * 0.001) * context[b, 0, 0]
where x16 is the latent rounded to f16 (the sampler always feeds the model a
half-precision copy). Everything else is the sampler's own arithmetic in f64:
guidance, implicit refinement, guide pull, momentum over earlier velocities,
step noise (with the draws recorded here and replayed by the C++ test) and
the channel-wise peak-preserving add.

Run by hand: /usr/bin/python3 tests/reference/sd3_sampler.py
Writes tests/fixtures/sd3_sampler/cases.json.
"""
import json
import os
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from step_noise import amplitude, get_schedule, ortho  # noqa: E402

OUT = os.path.join(HERE, "..", "fixtures", "sd3_sampler", "cases.json")


def model(x, t, y, ctx):
    x16 = x.astype(np.float16).astype(np.float32)
    out = np.empty_like(x16)
    for b in range(x16.shape[0]):
        tb = np.float32(t[b]) * np.float32(0.001)
        out[b] = x16[b] * np.float32(y[b, 0]) + tb * np.float32(ctx[b, 0, 0])
    return out


def velocity(x, t, y, ctx, cfg, unsampling):
    if unsampling:
        return model(x, [t], y[:1], ctx[:1]).astype(np.float64)
    pred = model(np.concatenate([x, x], axis=0), [t, t], y, ctx).astype(np.float64)
    return pred[0:1] * cfg - pred[1:2] * (cfg - 1.0)


def peak(a):
    return max(float(np.max(a)), abs(float(np.min(a))))


def cpma(base, add):
    """Channel by channel (axis 1 of a latent, axis 2 of packed tokens), the
    sum rescaled to the base channel's peak magnitude."""
    axis = 1 if base.ndim == 4 else 2
    out = base.copy()
    for c in range(base.shape[axis]):
        idx = [slice(None)] * base.ndim
        idx[axis] = slice(c, c + 1)
        idx = tuple(idx)
        b, a = base[idx], add[idx]
        pb = peak(b)
        s = a + b
        ps = peak(s)
        if ps == 0.0:
            continue
        out[idx] = (s / ps) * pb
    return out


def step_noise(latent, s, n, k, length, eta, d, pred, x0, rng, draws):
    if eta <= 0 or n <= 0:
        return None
    scaled = amplitude(s, n, k, length, eta)
    noise = rng.standard_normal(latent.shape)
    draws.append(noise)
    if d in (1, -1):
        for ref in (x0, pred, latent):
            noise = ortho(ref, noise)
    return noise * scaled


def sampler(x, ts, y, ctx, a, rng, draws):
    ts = list(ts)
    if a["unsampling"]:
        ts.reverse()
    values = len(ts)
    x0 = x
    hist = []
    s_prev = ts[0]
    guide = a.get("guide")
    guide_mode = a["mode"] == "Guide" and guide is not None
    blend = max(a["step_blend_count"], 0)
    for i in range(values - 1):
        s, nx = ts[i], ts[i + 1]
        n = a["t_start"] + i
        dt = nx - s
        v = velocity(x, np.float32(s * 1000.0), y, ctx, a["cfg"], a["unsampling"])
        if a["implicit_steps"] >= 2 and nx != 0.0:
            w = 1.0 / a["implicit_steps"]
            mid = np.float32((s + nx) / 2.0 * 1000.0)
            xw = x
            pv = None
            for k in range(1, a["implicit_steps"]):
                xw = (xw + v * dt) * w + x * (1.0 - w)
                v = velocity(xw, mid, y, ctx, a["cfg"], a["unsampling"])
                if k >= 2 and s != 0.0 and a["step_blend_factor"] != 0.0 and nx > 0.0:
                    v = cpma(v, ((pv - v) * (s - s_prev)) * a["step_blend_factor"])
                if s != 0.0:
                    noise = step_noise(xw, s, nx, n, values, a["eta"], a["d"], v, x0, rng, draws)
                    if noise is not None:
                        v = cpma(v, noise)
                pv = v
            x = x + v * dt
        else:
            scale_eps = a["strength"] if guide_mode and n < values else 1.0
            x = x + v * (scale_eps * dt)
        if guide is not None and n < values and a["mode"] == "Guide":
            keep = 1.0 - a["strength"]
            x = x + ((x - guide) / s) * (dt * keep)
        if s != 0.0 and a["step_blend_factor"] != 0.0 and nx > 0.0 and hist:
            total, count = None, 0
            for k in range(1, min(blend, len(hist)) + 1):
                term = ((hist[len(hist) - k] - v) * (s - s_prev)) * a["step_blend_factor"]
                total = term if total is None else total + term
                count += 1
            if count:
                x = cpma(x, total / count)
        if s != 0.0:
            noise = step_noise(x, s, nx, n, values, a["eta"], a["d"], v, x0, rng, draws)
            if noise is not None:
                x = cpma(x, noise)
        hist.append(v)
        s_prev = s
    return x


def case(name, rng, ts, **kw):
    a = {"t_start": 0, "cfg": 4.0, "strength": 0.0, "eta": 0.0, "step_blend_factor": 0.0, "step_blend_count": 0,
         "implicit_steps": 1, "unsampling": False, "d": 0, "mode": "Classic"}
    a.update(kw)
    shape = (1, 16, 4, 4)
    x = rng.standard_normal(shape)
    y = rng.uniform(0.5, 1.0, (2, 8))
    ctx = rng.uniform(-1.0, 1.0, (2, 3, 8))
    guide = rng.standard_normal(shape) if a["mode"] == "Guide" else None
    a["guide"] = guide
    draws = []
    out = sampler(x, ts, y, ctx, a, rng, draws)
    a.pop("guide")
    return {"name": name, "args": a, "timesteps": list(ts), "x": x.ravel().tolist(), "y": y.ravel().tolist(),
            "context": ctx.ravel().tolist(), "guide": None if guide is None else guide.ravel().tolist(),
            "draws": [d.ravel().tolist() for d in draws], "expected": out.ravel().tolist()}


def main():
    rng = np.random.default_rng(5103)
    cases = [
        case("guided Euler on a shifted schedule", rng, get_schedule(4, (16, 0.5, 1.15))),
        case("implicit refinement with momentum", rng, get_schedule(5), implicit_steps=3, step_blend_factor=0.5,
             step_blend_count=2, cfg=3.5),
        case("step noise and momentum", rng, get_schedule(4), eta=0.7, step_blend_factor=0.3, step_blend_count=3),
        case("guide mode from step 1", rng, get_schedule(5)[1:], mode="Guide", strength=0.3, t_start=1, cfg=2.0),
        case("unsampling", rng, get_schedule(3), unsampling=True),
        case("orthogonal noise in refinement sub-steps", rng, get_schedule(3), eta=0.5, implicit_steps=2, d=1,
             step_blend_factor=0.2, step_blend_count=1),
    ]
    os.makedirs(os.path.dirname(OUT), exist_ok=True)
    with open(OUT, "w") as f:
        json.dump({"cases": cases}, f, separators=(",", ":"))
    print("wrote", OUT, os.path.getsize(OUT), "bytes")


if __name__ == "__main__":
    main()
