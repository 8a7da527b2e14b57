#!/usr/bin/python3
"""Reference numbers for the Z-Image schedule table in
tests/diffusion/zimage_schedule_test.cpp (printed; copied into the test).

    /usr/bin/python3 tests/reference/zimage_schedule.py

Written from the description: shift(x) = s x / (1 + (s - 1) x); for i < n,
u_i = 1 + (i / n)(shift(1/1000) - 1); timesteps = 1000 u (unshifted);
sigmas = shift(u) and a final 0; img2img starts at n - 1 - floor(n x
strength) and mixes image x (1 - u) + noise x u with u = timesteps[start]/1000.
"""
import math

import numpy as np


def schedule(n, s):
    shift = lambda x: s * x / (1 + (s - 1) * x)  # noqa: E731
    u = 1 + (np.arange(n, dtype=np.float64) / n) * (shift(1 / 1000) - 1)
    return 1000 * u, np.concatenate([shift(u), [0.0]])


np.set_printoptions(precision=17)
for n, s in [(9, 1.15), (9, 3.0), (1, 1.15)]:
    ts, sig = schedule(n, s)
    print(f"steps {n} shift {s}")
    print(" timesteps", ", ".join(repr(float(v)) for v in ts))
    print(" sigmas", ", ".join(repr(float(v)) for v in sig))
    print(" t", ", ".join(repr(float((1000 - v) / 1000)) for v in ts))
for n, strength in [(9, 0.5), (9, 0.6), (9, 1.0), (9, 0.0), (20, 0.3)]:
    start = max(0, n - 1 - math.floor(n * strength))
    ts, _ = schedule(n, 1.15)
    u = ts[start] / 1000
    print(f"img2img steps {n} strength {strength}: start {start} noise {u!r} image {1 - u!r}")
