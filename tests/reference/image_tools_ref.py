#!/usr/bin/python3
"""Expected outputs of the image tools for small images, computed from the
documented rules alone (borders, kernels, pass order, rounding, direction
sectors, noise generator), with numpy for the arrays and Python's math module
(the C library) for every transcendental function.

Prints one JSON object: name -> {"w", "h", "c", "data"} (row-major samples).
The C++ test builds the same inputs from the same formulas and compares.
"""
import json
import math

import numpy as np


def pattern(w, h, c):
    a = np.zeros((h, w, c), dtype=np.float64)
    for y in range(h):
        for x in range(w):
            for k in range(c):
                a[y, x, k] = (x * 37 + y * 91 + k * 53 + x * y * 7) % 256
    return a


def shapes(w, h):
    """Grey test picture for the edge detector: a bright box, a disc and a
    gentle ramp."""
    a = np.zeros((h, w, 1), dtype=np.float64)
    for y in range(h):
        for x in range(w):
            v = 40 + (x * 3 + y) % 11
            if 6 <= x < 16 and 5 <= y < 14:
                v = 200
            if (x - 18) ** 2 + (y - 14) ** 2 < 17:
                v = 120
            a[y, x, 0] = v
    return a


def out(arr):
    h, w, c = arr.shape
    return {"w": w, "h": h, "c": c, "data": [int(v) for v in arr.reshape(-1)]}


# ---------------------------------------------------------------- luma

def luma(img):
    h, w, _ = img.shape
    o = np.zeros((h, w, 1))
    for y in range(h):
        for x in range(w):
            r, g, b = img[y, x, 0], img[y, x, 1], img[y, x, 2]
            v = 0.2126 * r + 0.7152 * g + 0.0722 * b
            o[y, x, 0] = min(max(math.floor(v + 0.5), 0.0), 255.0)
    return o


# ---------------------------------------------------------------- Gaussian

def gaussian_kernel(sigma):
    r = int(math.ceil(2.0 * sigma))
    k = [math.exp(-float(x * x) / (2.0 * sigma * sigma)) for x in range(-r, r + 1)]
    s = 0.0
    for v in k:
        s += v
    return [v / s for v in k]


def separable(img, k):
    """Column pass, then row pass; edges repeat; no rounding in between."""
    h, w, c = img.shape
    r = len(k) // 2
    o = np.zeros((h, w, c))
    for y in range(h):
        col = np.zeros((w, c))
        for t in range(-r, r + 1):
            yy = min(max(y + t, 0), h - 1)
            col = col + k[t + r] * img[yy]
        for x in range(w):
            acc = np.zeros(c)
            for t in range(-r, r + 1):
                xx = min(max(x + t, 0), w - 1)
                acc = acc + k[t + r] * col[xx]
            o[y, x] = acc
    return o


def blur(img, sigma):
    s = separable(img, gaussian_kernel(sigma))
    return np.floor(np.clip(s + 1e-6, 0.0, 255.0))


# ---------------------------------------------------------------- Canny

def canny(grey, low, high):
    h, w, _ = grey.shape
    s = separable(grey, gaussian_kernel(1.4))[:, :, 0]

    def S(x, y):
        return s[min(max(y, 0), h - 1), min(max(x, 0), w - 1)]

    mag = np.zeros((h, w))
    sector = np.zeros((h, w), dtype=int)
    for y in range(h):
        for x in range(w):
            gx = (S(x + 1, y - 1) + 2.0 * S(x + 1, y) + S(x + 1, y + 1)) - (S(x - 1, y - 1) + 2.0 * S(x - 1, y) + S(x - 1, y + 1))
            gy = (S(x - 1, y + 1) + 2.0 * S(x, y + 1) + S(x + 1, y + 1)) - (S(x - 1, y - 1) + 2.0 * S(x, y - 1) + S(x + 1, y - 1))
            mag[y, x] = math.sqrt(gx * gx + gy * gy)
            a = math.atan2(gy, gx) * 180.0 / math.pi
            if a < 0.0:
                a += 180.0
            if a < 22.5 or a >= 157.5:
                q = 0
            elif a < 67.5:
                q = 1
            elif a < 112.5:
                q = 2
            else:
                q = 3
            sector[y, x] = q
    # Neighbours across the gradient: (dx, dy) pairs per sector, y down.
    nb = {0: ((-1, 0), (1, 0)), 1: ((1, 1), (-1, -1)), 2: ((0, -1), (0, 1)), 3: ((-1, 1), (1, -1))}

    def M(x, y):
        if x < 0 or y < 0 or x >= w or y >= h:
            return 0.0
        return mag[y, x]

    cls = np.zeros((h, w), dtype=int)
    for y in range(h):
        for x in range(w):
            (ax, ay), (bx, by) = nb[sector[y, x]]
            m = mag[y, x]
            v = m if (m >= M(x + ax, y + ay) and m >= M(x + bx, y + by)) else 0.0
            cls[y, x] = 2 if v >= high else (1 if v >= low else 0)
    o = np.zeros((h, w, 1))
    stack = [(x, y) for y in range(h) for x in range(w) if cls[y, x] == 2]
    for x, y in stack:
        o[y, x, 0] = 255
    while stack:
        x, y = stack.pop()
        for oy in (-1, 0, 1):
            for ox in (-1, 0, 1):
                nx, ny = x + ox, y + oy
                if 0 <= nx < w and 0 <= ny < h and cls[ny, nx] >= 1 and o[ny, nx, 0] == 0:
                    o[ny, nx, 0] = 255
                    stack.append((nx, ny))
    return o


# ---------------------------------------------------------------- noise

MASK = (1 << 64) - 1


class Normal:
    def __init__(self, seed):
        self.state = seed & MASK
        self.spare = None

    def u64(self):
        self.state = (self.state + 0x9E3779B97F4A7C15) & MASK
        z = self.state
        z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & MASK
        z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & MASK
        return z ^ (z >> 31)

    def uniform(self):
        return float(self.u64() >> 11) * 2.0 ** -53

    def normal(self):
        if self.spare is not None:
            v, self.spare = self.spare, None
            return v
        u1 = 1.0 - self.uniform()
        u2 = self.uniform()
        r = math.sqrt(-2.0 * math.log(u1))
        self.spare = r * math.sin(2.0 * math.pi * u2)
        return r * math.cos(2.0 * math.pi * u2)


def noise(img, seed, mean, std):
    g = Normal(seed)
    flat = img.reshape(-1).copy()
    for i in range(flat.size):
        v = flat[i] + (mean + std * g.normal())
        flat[i] = math.floor(min(max(v, 0.0), 255.0))
    return flat.reshape(img.shape)


# ---------------------------------------------------------------- resampling

def sinc(x):
    if x == 0.0:
        return 1.0
    a = math.pi * x
    return math.sin(a) / a


FILTERS = {
    "Triangle": (1.0, lambda x: 1.0 - abs(x) if abs(x) < 1.0 else 0.0),
    "CatmullRom": (2.0, None),  # see filter_value
    "Gaussian": (1.5, lambda x: math.exp(-2.0 * x * x) if abs(x) < 1.5 else 0.0),
    "Lanczos3": (3.0, lambda x: sinc(x) * sinc(x / 3.0) if abs(x) < 3.0 else 0.0),
}


def filter_value(name, x):
    ax = abs(x)
    if name == "CatmullRom":
        if ax < 1.0:
            return 1.5 * ax * ax * ax - 2.5 * ax * ax + 1.0
        if ax < 2.0:
            return -0.5 * ax * ax * ax + 2.5 * ax * ax - 4.0 * ax + 2.0
        return 0.0
    return FILTERS[name][1](x)


def taps(n_src, n_dst, name):
    ratio = n_src / n_dst
    if n_src == n_dst:
        return [(i, [1.0]) for i in range(n_dst)]
    if name == "Nearest":
        return [(min(n_src - 1, int(math.floor((i + 0.5) * ratio))), [1.0]) for i in range(n_dst)]
    scale = max(ratio, 1.0)
    support = FILTERS[name][0] * scale
    res = []
    for i in range(n_dst):
        center = (i + 0.5) * ratio
        lo = max(0, int(math.floor(center - support - 0.5)))
        hi = min(n_src - 1, int(math.ceil(center + support - 0.5)))
        ws = [filter_value(name, (j + 0.5 - center) / scale) for j in range(lo, hi + 1)]
        s = 0.0
        for v in ws:
            s += v
        res.append((lo, [v / s for v in ws]))
    return res


def resize(img, w, h, name):
    sh, sw, c = img.shape
    if (w, h) == (sw, sh):
        return img.copy()
    tv = taps(sh, h, name)
    th = taps(sw, w, name)
    o = np.zeros((h, w, c))
    for y in range(h):
        first, ws = tv[y]
        col = np.zeros((sw, c))
        for k, wt in enumerate(ws):
            col = col + wt * img[first + k]
        for x in range(w):
            fx, wx = th[x]
            acc = np.zeros(c)
            for k, wt in enumerate(wx):
                acc = acc + wt * col[fx + k]
            o[y, x] = np.clip(np.floor(acc + 0.5), 0.0, 255.0)
    return o


def resize_to_fill(img, w, h, name):
    sh, sw, _ = img.shape
    rw, rh = w / sw, h / sh
    if rw >= rh:
        nw, nh = w, max(h, int(round_half_away(sh * rw)))
    else:
        nw, nh = max(w, int(round_half_away(sw * rh))), h
    s = resize(img, nw, nh, name)
    ox, oy = (nw - w) // 2, (nh - h) // 2
    return s[oy:oy + h, ox:ox + w]


def round_half_away(v):
    return math.floor(v + 0.5) if v >= 0 else -math.floor(-v + 0.5)


def main():
    res = {}
    p = pattern(13, 9, 3)
    res["luma"] = out(luma(p))
    for sigma in (0.3, 1.0, 2.5):
        s32 = float(np.float32(sigma))
        res["blur_%g" % sigma] = out(blur(p, s32))
    res["canny"] = out(canny(shapes(24, 20), 1.0, 128.0))
    res["canny_pattern"] = out(canny(luma(p), 1.0, 128.0))
    res["noise"] = out(noise(pattern(6, 4, 3), 12345, 0.0, 10.0))
    res["invert"] = out(255.0 - p)
    res["rotate"] = out(np.rot90(pattern(5, 3, 3), k=-1))
    for name in ("Nearest", "Triangle", "CatmullRom", "Gaussian", "Lanczos3"):
        for (w, h) in ((7, 5), (20, 14), (13, 5), (4, 11)):
            res["resize_%s_%dx%d" % (name, w, h)] = out(resize(p, w, h, name))
    res["fill"] = out(resize_to_fill(pattern(40, 37, 3), 32, 32, "CatmullRom"))
    print(json.dumps(res))


if __name__ == "__main__":
    main()
