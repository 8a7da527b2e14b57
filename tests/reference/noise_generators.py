#!/usr/bin/python3
"""Known answers for ZELV's seeded noise, computed independently.

Written from the published definitions only:
- ChaCha: RFC 7539, section 2.3 (quarter round, column and diagonal rounds,
  state = constants, key, counter, nonce; output = rounds(state) + state),
  here with 12 rounds, a 64-bit block counter in words 12-13 and a 64-bit
  nonce in words 14-15 (zero). The 20-round form is checked against the
  RFC's own test vector first.
- Seed expansion: PCG32's XSH-RR output over the 64-bit LCG
  (multiplier 6364136223846793005, increment 11634580027462260723),
  advancing before each output word.
- Ziggurat normal: Marsaglia & Tsang (2000) constants r = 3.442619855899,
  v = 9.91256303526217e-3, 128 layers, tail by Marsaglia's method, with the
  bit use fixed in ZELV's documentation: layer = w & 127, sign = bit 7,
  u = (w >> 11) * 2^-53.
- Gamma: Marsaglia & Tsang (2000), with the boost U^(1/a) for a < 1.
- Student-t: z * sqrt(k / chi2), chi2 = z^2 for k = 1, else Gamma(k/2, 2).

Run:  /usr/bin/python3 tests/reference/noise_generators.py
Writes tests/fixtures/noise/noise_reference.json.
"""
import json
import math
import os

MASK32 = 0xFFFFFFFF
MASK64 = 0xFFFFFFFFFFFFFFFF


def rotl32(v, n):
    return ((v << n) | (v >> (32 - n))) & MASK32


def quarter(s, a, b, c, d):
    s[a] = (s[a] + s[b]) & MASK32; s[d] = rotl32(s[d] ^ s[a], 16)
    s[c] = (s[c] + s[d]) & MASK32; s[b] = rotl32(s[b] ^ s[c], 12)
    s[a] = (s[a] + s[b]) & MASK32; s[d] = rotl32(s[d] ^ s[a], 8)
    s[c] = (s[c] + s[d]) & MASK32; s[b] = rotl32(s[b] ^ s[c], 7)


def chacha_block(state, rounds):
    s = list(state)
    for _ in range(rounds // 2):
        quarter(s, 0, 4, 8, 12); quarter(s, 1, 5, 9, 13)
        quarter(s, 2, 6, 10, 14); quarter(s, 3, 7, 11, 15)
        quarter(s, 0, 5, 10, 15); quarter(s, 1, 6, 11, 12)
        quarter(s, 2, 7, 8, 13); quarter(s, 3, 4, 9, 14)
    return [(x + y) & MASK32 for x, y in zip(s, state)]


CONSTANTS = [0x61707865, 0x3320646E, 0x79622D32, 0x6B206574]


def le_words(b):
    return [int.from_bytes(b[i:i + 4], "little") for i in range(0, len(b), 4)]


def rfc7539_self_check():
    # RFC 7539, 2.3.2: key 00..1f, nonce 000000090000004a00000000, counter 1.
    key = le_words(bytes(range(32)))
    nonce = le_words(bytes.fromhex("000000090000004a00000000"))
    state = CONSTANTS + key + [1] + nonce
    out = chacha_block(state, 20)
    want = [0xe4e7f110, 0x15593bd1, 0x1fdd0f50, 0xc47120a3, 0xc7f4d1c7, 0x0368c033, 0x9aaa2204, 0x4e6cd4c3,
            0x466482d2, 0x09aa9f07, 0x05d7c214, 0xa2028bd9, 0xd19c12b5, 0xb94e16de, 0xe883d0cb, 0x4e3c50a2]
    assert out == want, "ChaCha20 block does not match RFC 7539 2.3.2"
    return state, out


def pcg32_expand(seed):
    state = seed & MASK64
    words = []
    for _ in range(8):
        state = (state * 6364136223846793005 + 11634580027462260723) & MASK64
        xorshifted = (((state >> 18) ^ state) >> 27) & MASK32
        rot = state >> 59
        words.append(((xorshifted >> rot) | (xorshifted << ((32 - rot) % 32))) & MASK32)
    return words


class ChaCha12:
    def __init__(self, seed):
        self.key = pcg32_expand(seed)
        self.counter = 0
        self.buf = []

    def next_u32(self):
        if not self.buf:
            state = CONSTANTS + self.key + [self.counter & MASK32, self.counter >> 32, 0, 0]
            self.buf = chacha_block(state, 12)
            self.counter += 1
        return self.buf.pop(0)

    def next_u64(self):
        lo = self.next_u32()
        hi = self.next_u32()
        return lo | (hi << 32)


def uniform01(rng):
    return (rng.next_u64() >> 11) * 2.0 ** -53


def open01(rng):
    return ((rng.next_u64() >> 12) + 0.5) * 2.0 ** -52


ZIG_R = 3.442619855899
ZIG_V = 9.91256303526217e-3


def zig_f(x):
    return math.exp(-x * x / 2.0)


ZX = [0.0] * 129
ZX[0] = ZIG_V / zig_f(ZIG_R)
ZX[1] = ZIG_R
for i in range(1, 127):
    ZX[i + 1] = math.sqrt(-2.0 * math.log(ZIG_V / ZX[i] + zig_f(ZX[i])))
ZX[128] = 0.0
ZF = [zig_f(x) for x in ZX]

PATHS = {"rect": 0, "tail": 0, "wedge_accept": 0, "wedge_reject": 0}


def normal(rng):
    while True:
        w = rng.next_u64()
        i = w & 127
        neg = (w >> 7) & 1
        u = (w >> 11) * 2.0 ** -53
        x = u * ZX[i]
        if x < ZX[i + 1]:
            PATHS["rect"] += 1
            return -x if neg else x
        if i == 0:
            while True:
                a = -math.log(open01(rng)) / ZIG_R
                b = -math.log(open01(rng))
                if b + b >= a * a:
                    break
            PATHS["tail"] += 1
            x = ZIG_R + a
            return -x if neg else x
        if ZF[i] + uniform01(rng) * (ZF[i + 1] - ZF[i]) < zig_f(x):
            PATHS["wedge_accept"] += 1
            return -x if neg else x
        PATHS["wedge_reject"] += 1


def exponential(rng):
    return -math.log(open01(rng))


def gamma(rng, shape, scale):
    if shape == 1.0:
        return exponential(rng) * scale
    if shape < 1.0:
        g = gamma(rng, shape + 1.0, 1.0)
        u = open01(rng)
        return g * math.pow(u, 1.0 / shape) * scale
    d = shape - 1.0 / 3.0
    c = 1.0 / math.sqrt(9.0 * d)
    while True:
        while True:
            x = normal(rng)
            v = 1.0 + c * x
            if v > 0.0:
                break
        v = v * v * v
        u = open01(rng)
        x2 = x * x
        if u < 1.0 - 0.0331 * (x2 * x2):
            return d * v * scale
        if math.log(u) < 0.5 * x2 + d * (1.0 - v + math.log(v)):
            return d * v * scale


def chi_square(rng, k):
    if k == 1.0:
        z = normal(rng)
        return z * z
    return gamma(rng, k / 2.0, 2.0)


def student_t(rng, k):
    z = normal(rng)
    x = chi_square(rng, k)
    return z * math.sqrt(k / x)


def student_t_noise(d1, d2, d3, seed, dof):
    rng = ChaCha12(seed)
    return [min(max(student_t(rng, dof), -5.0), 5.0) for _ in range(d1 * d2 * d3)]


def main():
    out = {}
    state, block = rfc7539_self_check()
    out["chacha20_rfc_block"] = {"state": state, "block": block}
    out["pcg32_expand"] = [{"seed": s, "key": pcg32_expand(s)} for s in (0, 1, 42, MASK64)]
    streams = []
    for s in (0, 42):
        rng = ChaCha12(s)
        streams.append({"seed": s, "u32": [rng.next_u32() for _ in range(40)]})
    out["chacha12_stream"] = streams
    rng = ChaCha12(3)
    out["uniform"] = {"seed": 3, "uniform01": [uniform01(rng) for _ in range(8)],
                      "open01": [open01(rng) for _ in range(8)]}
    out["ziggurat_x"] = ZX
    rng = ChaCha12(7)
    normals = [normal(rng) for _ in range(4000)]
    assert all(v > 0 for v in PATHS.values()), PATHS
    out["normal"] = {"seed": 7, "values": normals, "paths": dict(PATHS)}
    rng = ChaCha12(11)
    out["exponential"] = {"seed": 11, "values": [exponential(rng) for _ in range(50)]}
    gammas = []
    for i, shape in enumerate((0.5, 0.75, 1.0, 1.5, 4.0, 5.5)):
        rng = ChaCha12(100 + i)
        gammas.append({"seed": 100 + i, "shape": shape, "scale": 2.0,
                       "values": [gamma(rng, shape, 2.0) for _ in range(300)]})
    out["gamma"] = gammas
    cases = []
    for (d1, d2, d3, seed, dof) in ((2, 3, 4, 1234, 8.0), (3, 3, 2, 99, 11.0), (4, 4, 4, 5, 1.0),
                                    (2, 2, 5, 0, 1.5), (2, 2, 5, 17, 2.0), (1, 1, 400, 2024, 3.0)):
        cases.append({"extents": [d1, d2, d3], "seed": seed, "dof": dof,
                      "values": student_t_noise(d1, d2, d3, seed, dof)})
    out["student_t_noise"] = cases
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures", "noise",
                        "noise_reference.json")
    with open(path, "w") as f:
        json.dump(out, f, indent=1)
        f.write("\n")


if __name__ == "__main__":
    main()
