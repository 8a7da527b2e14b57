#!/usr/bin/python3
"""Reference numbers for the flow schedule, latent packing and step noise.

Written from the description of the algorithms, with numpy only:
  get_schedule   N + 1 times from 1 to 0, optionally shifted by
                 e / ((1/t - 1) + e), e = exp(mu) on the line through
                 (256, base) and (4096, max);
  pack/unpack    (b, c, h, w) <-> (b, (h/2)(w/2), 4c), feature ch*4 + dy*2 + dx;
  step noise     amplitude eta * sigma_up * sigma_down^2 * (1 - k/N)^2; plain
                 noise, noise orthogonalised per channel to the start latent,
                 the prediction and the latent; or tiled noise choosing per tile
                 of an 8 x 8 grid the candidate most (d > 0) or least (d < 0)
                 correlated with the prediction's tile, the last row and
                 column of tiles taking the cells left over.
The candidate draws are random normal numbers written into the fixture, so the
C++ test replays exactly the draws used here.

Run by hand: /usr/bin/python3 tests/reference/step_noise.py
Writes tests/fixtures/step_noise/cases.json.
"""
import json
import math
import os

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "..", "fixtures", "step_noise", "cases.json")
GRID = 8


def get_schedule(n, shift=None):
    ts = [float(v) / float(n) if n else float("nan") for v in range(n, -1, -1)]
    if shift is None:
        return ts
    seq_len, base, mx = shift
    m = (mx - base) / 3840.0
    mu = (m * -256.0 + base) + seq_len * m
    e = math.exp(mu)
    out = []
    for t in ts:
        inv = math.inf if t == 0.0 else 1.0 / t
        out.append(e / ((inv + -1.0) + e))
    return out


def pack(x):
    b, c, h, w = x.shape
    y = x.reshape(b, c, h // 2, 2, w // 2, 2).transpose(0, 2, 4, 1, 3, 5)
    return y.reshape(b, (h // 2) * (w // 2), 4 * c)


def unpack(x, height, width):
    b, n, f = x.shape
    hp, wp, c = -(-height // 16), -(-width // 16), f // 4
    assert n == hp * wp and f == 4 * c
    return x.reshape(b, hp, wp, c, 2, 2).transpose(0, 3, 1, 4, 2, 5).reshape(b, c, 2 * hp, 2 * wp)


def pearson(x, y):
    x = x.ravel().astype(np.float64)
    y = y.ravel().astype(np.float64)
    xc, yc = x - x.mean(), y - y.mean()
    sx, sy = math.sqrt(float(np.sum(xc * xc))), math.sqrt(float(np.sum(yc * yc)))
    if sx == 0.0 or sy == 0.0:
        return 0.0
    return float(np.sum(xc * yc)) / (sx * sy)


def ortho(ref, target):
    axis = 1 if ref.ndim == 4 else 2
    out = target.copy()
    for i in range(ref.shape[axis]):
        r = np.take(ref, [i], axis=axis)
        t = np.take(target, [i], axis=axis)
        norm = math.sqrt(float(np.sum(r * r)))
        if norm == 0.0:
            continue
        u = r / norm
        d = float(np.sum(u * t))
        idx = [slice(None)] * ref.ndim
        idx[axis] = slice(i, i + 1)
        out[tuple(idx)] = t - u * d
    return out


def amplitude(s, n, k, length, eta):
    down = math.sqrt(s * s - (s / n) * (s / n) * (n * n - s * s))
    up = math.sqrt(abs((n / s) * (n / s) * (s * s - n * n)))
    variance = eta * up * down * down
    fade = 1.0 - float(k) / float(length)
    return variance * fade * fade


def spans(extent):
    size = extent // GRID
    return [(i * size, extent - i * size if i == GRID - 1 else size) for i in range(GRID)]


def tiled(pred, d, rng, draws):
    rows, cols = spans(pred.shape[2]), spans(pred.shape[3])
    slots = {}
    for c in range(GRID):
        for r in range(GRID):
            (r0, nr), (c0, nc) = rows[r], cols[c]
            if nr == 0 or nc == 0:
                continue
            tile = pred[:, :, r0:r0 + nr, c0:c0 + nc]
            for _ in range(abs(d) + 1):
                cand = rng.standard_normal(tile.shape)
                draws.append(cand)
                score = pearson(tile, cand)
                key = r * GRID + c
                if key not in slots or (d > 0 and score >= slots[key][1]) or (d < 0 and score <= slots[key][1]):
                    slots[key] = (cand, score)
    out_rows = []
    for g in range(GRID):
        tiles = [slots[i][0] for i in range(g * GRID, g * GRID + GRID) if i in slots]
        if tiles:
            out_rows.append(np.concatenate(tiles, axis=3))
    return np.concatenate(out_rows, axis=2)


def case(name, rng, shape, d, s, n, k, length, eta, packed=None):
    latent = rng.standard_normal(shape)
    pred = rng.standard_normal(shape)
    start = rng.standard_normal(shape)
    draws = []
    scaled = amplitude(s, n, k, length, eta)
    if d in (-1, 0, 1):
        noise = rng.standard_normal(shape)
        draws.append(noise)
        if d != 0:
            for ref in (start, pred, latent):
                noise = ortho(ref, noise)
        expected = noise * scaled
    else:
        lat4, pred4 = latent, pred
        if packed:
            lat4, pred4 = unpack(latent, *packed), unpack(pred, *packed)
        expected = tiled(pred4, d, rng, draws) * scaled
        if packed:
            expected = pack(expected)
    c = {
        "name": name, "shape": list(shape), "d": d, "s_curr": s, "s_next": n, "step_index": k,
        "schedule_len": length, "eta": eta, "height": packed[0] if packed else 0, "width": packed[1] if packed else 0,
        "latent": latent.ravel().tolist(), "prediction": pred.ravel().tolist(), "start": start.ravel().tolist(),
        "draws": [{"shape": list(x.shape), "values": x.ravel().tolist()} for x in draws],
        "expected": expected.ravel().tolist(), "expected_shape": list(expected.shape),
    }
    return c


def main():
    rng = np.random.default_rng(20261217)
    cases = [
        case("plain", rng, (1, 2, 16, 16), 0, 0.8, 0.6, 3, 10, 1.0),
        case("orthogonal +1", rng, (1, 2, 16, 16), 1, 0.9, 0.7, 0, 10, 0.5),
        case("orthogonal -1", rng, (1, 3, 8, 8), -1, 0.5, 0.25, 5, 11, 2.0),
        case("most correlated of 3", rng, (1, 2, 16, 16), 2, 0.8, 0.6, 2, 10, 1.0),
        case("least correlated of 3", rng, (1, 2, 16, 16), -2, 0.8, 0.6, 2, 10, 1.0),
        case("most correlated of 4, uneven tiles", rng, (1, 2, 10, 13), 3, 0.7, 0.3, 1, 9, 1.5),
        case("smaller than the grid", rng, (1, 1, 4, 5), 2, 0.7, 0.3, 1, 9, 1.0),
        case("packed tokens", rng, (1, 64, 8), 2, 0.8, 0.6, 2, 10, 1.0, packed=(128, 128)),
    ]
    rank4 = rng.standard_normal((2, 3, 6, 10))
    packing = {"latent_shape": [2, 3, 6, 10], "latent": rank4.ravel().tolist(),
               "packed_shape": list(pack(rank4).shape), "packed": pack(rank4).ravel().tolist(),
               "height": 48, "width": 80}
    assert np.array_equal(unpack(pack(rank4), 48, 80), rank4)
    schedules = []
    for n, shift in [(4, None), (10, None), (1, None), (4, (4096, 0.5, 1.15)), (28, (1024, 0.5, 1.15)),
                     (3, (256, 0.5, 1.15)), (5, (0, -3.0, 40.0))]:
        schedules.append({"steps": n, "shift": list(shift) if shift else None, "values": get_schedule(n, shift)})
    with open(OUT, "w") as f:
        json.dump({"cases": cases, "packing": packing, "schedules": schedules}, f, separators=(",", ":"))
    print("wrote", OUT, os.path.getsize(OUT), "bytes")


if __name__ == "__main__":
    main()
