#!/usr/bin/python3
"""Reference GGUF files and block dequantization (numpy), written from the
published description of the GGUF container and the GGML block formats.

  gguf_ref.py make [OUT_DIR]   writes blocks.gguf (random blocks of every
                               block format plus float tensors, every metadata
                               type, alignment 64) and blocks_f32.gguf (the
                               same tensors dequantized to F32)
  gguf_ref.py read FILE        parses a GGUF file (e.g. one ZELV wrote) and
                               prints its metadata, tensor infos and the sum
                               of the dequantized values of each tensor

Dequantization runs in float32 with the operation order of the format
description: the scale products first (d * sc), then times the quantized
value, then minus the minimum product (dmin * m).
"""
import struct
import sys
from pathlib import Path

import numpy as np

F32 = np.float32

# GGML type id -> (name, block elements, block bytes)
TYPES = {
    0: ("F32", 1, 4), 1: ("F16", 1, 2), 2: ("Q4_0", 32, 18), 3: ("Q4_1", 32, 20), 6: ("Q5_0", 32, 22),
    7: ("Q5_1", 32, 24), 8: ("Q8_0", 32, 34), 9: ("Q8_1", 32, 36), 10: ("Q2_K", 256, 84), 11: ("Q3_K", 256, 110),
    12: ("Q4_K", 256, 144), 13: ("Q5_K", 256, 176), 14: ("Q6_K", 256, 210), 15: ("Q8_K", 256, 292),
    23: ("IQ4_XS", 256, 136), 30: ("BF16", 1, 2),
}
BY_NAME = {v[0]: k for k, v in TYPES.items()}


def f16(b, off):
    return np.frombuffer(bytes(b[off:off + 2]), dtype=np.float16).astype(F32)[0]


def nibbles(qs):
    qs = np.asarray(qs, dtype=np.int32)
    return qs & 15, qs >> 4


def deq_block(name, b):
    b = np.frombuffer(bytes(b), dtype=np.uint8)
    if name == "Q4_0":
        d = f16(b, 0)
        lo, hi = nibbles(b[2:18])
        q = np.concatenate([lo, hi]) - 8
        return q.astype(F32) * d
    if name == "Q4_1":
        d, m = f16(b, 0), f16(b, 2)
        lo, hi = nibbles(b[4:20])
        q = np.concatenate([lo, hi])
        return q.astype(F32) * d + m
    if name in ("Q5_0", "Q5_1"):
        one = name == "Q5_1"
        d = f16(b, 0)
        m = f16(b, 2) if one else F32(0)
        qh = struct.unpack_from("<I", bytes(b), 4 if one else 2)[0]
        lo, hi = nibbles(b[8:24] if one else b[6:22])
        bits = np.array([(qh >> j) & 1 for j in range(32)], dtype=np.int32)
        q = np.concatenate([lo, hi]) | (bits << 4)
        if one:
            return q.astype(F32) * d + m
        return (q - 16).astype(F32) * d
    if name in ("Q8_0", "Q8_1"):
        d = f16(b, 0)
        q = b[2:34] if name == "Q8_0" else b[4:36]
        return q.view(np.int8).astype(F32) * d
    if name == "Q8_K":
        d = np.frombuffer(bytes(b[0:4]), dtype=np.float32)[0]
        return b[4:260].view(np.int8).astype(F32) * d
    if name == "Q2_K":
        scales, qs = b[0:16].astype(np.int32), b[16:80].astype(np.int32)
        d, dmin = f16(b, 80), f16(b, 82)
        y = np.zeros(256, dtype=F32)
        for half in range(2):
            for j in range(4):
                q = (qs[32 * half:32 * half + 32] >> (2 * j)) & 3
                for part in range(2):
                    sc = scales[8 * half + 2 * j + part]
                    dl = d * F32(sc & 15)
                    ml = dmin * F32(sc >> 4)
                    base = 128 * half + 32 * j + 16 * part
                    y[base:base + 16] = dl * q[16 * part:16 * part + 16].astype(F32) - ml
        return y
    if name == "Q3_K":
        hm, qs, sb = b[0:32].astype(np.int32), b[32:96].astype(np.int32), b[96:108].astype(np.int32)
        d = f16(b, 108)
        # 16 six-bit scales: low four bits from bytes 0..7 (low nibbles for
        # scales 0..7, high nibbles for 8..15), high two bits from bytes 8..11.
        scales = []
        for g in range(16):
            low = (sb[g] & 15) if g < 8 else (sb[g - 8] >> 4)
            high = (sb[8 + g % 4] >> (2 * (g // 4))) & 3
            scales.append((low | (high << 4)) - 32)
        y = np.zeros(256, dtype=F32)
        for half in range(2):
            for j in range(4):
                low = (qs[32 * half:32 * half + 32] >> (2 * j)) & 3
                hbit = (hm >> (4 * half + j)) & 1
                q = low - np.where(hbit == 1, 0, 4)
                for part in range(2):
                    dl = d * F32(scales[8 * half + 2 * j + part])
                    base = 128 * half + 32 * j + 16 * part
                    y[base:base + 16] = dl * q[16 * part:16 * part + 16].astype(F32)
        return y
    if name in ("Q4_K", "Q5_K"):
        five = name == "Q5_K"
        d, dmin = f16(b, 0), f16(b, 2)
        s = b[4:16].astype(np.int32)
        qh = b[16:48].astype(np.int32)
        qs = (b[48:176] if five else b[16:144]).astype(np.int32)

        def scale_min(k):
            if k < 4:
                return s[k] & 63, s[k + 4] & 63
            return (s[k + 4] & 15) | ((s[k - 4] >> 6) << 4), (s[k + 4] >> 4) | ((s[k] >> 6) << 4)

        y = np.zeros(256, dtype=F32)
        for j in range(4):
            chunk = qs[32 * j:32 * j + 32]
            for part in range(2):
                sc, m = scale_min(2 * j + part)
                q = (chunk & 15) if part == 0 else (chunk >> 4)
                if five:
                    q = q + ((qh >> (2 * j + part)) & 1) * 16
                d1 = d * F32(sc)
                m1 = dmin * F32(m)
                y[64 * j + 32 * part:64 * j + 32 * part + 32] = d1 * q.astype(F32) - m1
        return y
    if name == "Q6_K":
        ql, qh = b[0:128].astype(np.int32), b[128:192].astype(np.int32)
        sc = b[192:208].view(np.int8).astype(np.int32)
        d = f16(b, 208)
        y = np.zeros(256, dtype=F32)
        for half in range(2):
            l0, h0, s0 = ql[64 * half:64 * half + 64], qh[32 * half:32 * half + 32], sc[8 * half:8 * half + 8]
            parts = [
                (l0[0:32] & 15) | (((h0 >> 0) & 3) << 4),
                (l0[32:64] & 15) | (((h0 >> 2) & 3) << 4),
                (l0[0:32] >> 4) | (((h0 >> 4) & 3) << 4),
                (l0[32:64] >> 4) | (((h0 >> 6) & 3) << 4),
            ]
            for p, q in enumerate(parts):
                for sub in range(2):
                    scale = d * F32(s0[2 * p + sub])
                    base = 128 * half + 32 * p + 16 * sub
                    y[base:base + 16] = scale * (q[16 * sub:16 * sub + 16] - 32).astype(F32)
        return y
    raise ValueError("no dequantization for " + name)


def dequantize(name, data, count):
    if name == "F32":
        return np.frombuffer(bytes(data), dtype=np.float32).copy()
    if name == "F16":
        return np.frombuffer(bytes(data), dtype=np.float16).astype(F32)
    if name == "BF16":
        u = np.frombuffer(bytes(data), dtype=np.uint16).astype(np.uint32) << 16
        return u.view(np.float32)
    _, be, bb = TYPES[BY_NAME[name]]
    out = [deq_block(name, data[i * bb:(i + 1) * bb]) for i in range(count // be)]
    return np.concatenate(out).astype(F32)


# ---------------------------------------------------------------------------
# Container

VT = {"u8": 0, "i8": 1, "u16": 2, "i16": 3, "u32": 4, "i32": 5, "f32": 6, "bool": 7, "string": 8, "array": 9,
      "u64": 10, "i64": 11, "f64": 12}
VT_NAME = {v: k for k, v in VT.items()}
FMT = {0: "<B", 1: "<b", 2: "<H", 3: "<h", 4: "<I", 5: "<i", 6: "<f", 7: "<B", 10: "<Q", 11: "<q", 12: "<d"}


def enc_str(s):
    b = s.encode("utf-8")
    return struct.pack("<Q", len(b)) + b


def enc_value(t, v):
    if t == VT["string"]:
        return enc_str(v)
    if t == VT["array"]:
        et, items = v
        return struct.pack("<IQ", et, len(items)) + b"".join(enc_value(et, x) for x in items)
    return struct.pack(FMT[t], v)


def write_gguf(path, meta, tensors, alignment=32):
    out = bytearray(b"GGUF" + struct.pack("<IQQ", 3, len(tensors), len(meta)))
    for key, t, v in meta:
        out += enc_str(key) + struct.pack("<I", t) + enc_value(t, v)
    offset, offsets = 0, []
    for name, shape, tid, data in tensors:
        dims = list(reversed(shape))  # innermost first
        out += enc_str(name) + struct.pack("<I", len(dims)) + b"".join(struct.pack("<Q", d) for d in dims)
        out += struct.pack("<IQ", tid, offset)
        offsets.append(offset)
        offset += (len(data) + alignment - 1) // alignment * alignment
    out += b"\0" * ((-len(out)) % alignment)
    start = len(out)
    for (name, shape, tid, data), off in zip(tensors, offsets):
        out += b"\0" * (start + off - len(out))
        out += data
    out += b"\0" * ((-(len(out) - start)) % alignment)
    Path(path).write_bytes(bytes(out))


class Reader:
    def __init__(self, data):
        self.b, self.p = data, 0

    def take(self, fmt):
        v = struct.unpack_from(fmt, self.b, self.p)
        self.p += struct.calcsize(fmt)
        return v[0]

    def string(self):
        n = self.take("<Q")
        s = self.b[self.p:self.p + n].decode("utf-8")
        self.p += n
        return s

    def value(self, t):
        if t == VT["string"]:
            return self.string()
        if t == VT["array"]:
            et, n = self.take("<I"), self.take("<Q")
            return (VT_NAME[et], [self.value(et) for _ in range(n)])
        return self.take(FMT[t])


def read_gguf(path):
    data = Path(path).read_bytes()
    r = Reader(data)
    assert data[:4] == b"GGUF", "bad magic"
    r.p = 4
    version, nt, nkv = r.take("<I"), r.take("<Q"), r.take("<Q")
    meta = []
    for _ in range(nkv):
        key = r.string()
        t = r.take("<I")
        meta.append((key, VT_NAME[t], r.value(t)))
    alignment = next((v for k, t, v in meta if k == "general.alignment"), 32)
    infos = []
    for _ in range(nt):
        name = r.string()
        nd = r.take("<I")
        dims = [r.take("<Q") for _ in range(nd)]
        infos.append((name, dims, r.take("<I"), r.take("<Q")))
    start = (r.p + alignment - 1) // alignment * alignment
    tensors = []
    for name, dims, tid, off in infos:
        tname, be, bb = TYPES[tid]
        count = int(np.prod(dims))
        nbytes = count // be * bb
        tensors.append((name, list(reversed(dims)), tname, data[start + off:start + off + nbytes], count))
    return version, meta, tensors


# ---------------------------------------------------------------------------
# Fixture generation

SCALES = np.array([0.0, -0.75, 2.0 ** -20, 3 * 2.0 ** -24, 0.013, 1.5, -2.0e-3, 0.25], dtype=np.float16)
# Byte offsets of the f16 scale fields of each block format.
SCALE_FIELDS = {
    "Q4_0": [0], "Q4_1": [0, 2], "Q5_0": [0], "Q5_1": [0, 2], "Q8_0": [0], "Q8_1": [0, 2],
    "Q2_K": [80, 82], "Q3_K": [108], "Q4_K": [0, 2], "Q5_K": [0, 2], "Q6_K": [208],
}


def random_blocks(rng, name, count):
    _, be, bb = TYPES[BY_NAME[name]]
    blocks = []
    for i in range(count // be):
        blk = bytearray(rng.integers(0, 256, bb, dtype=np.uint8).tobytes())
        if name == "Q8_K":
            blk[0:4] = struct.pack("<f", float(SCALES[i % len(SCALES)]) * 0.01)
        for k, off in enumerate(SCALE_FIELDS.get(name, [])):
            blk[off:off + 2] = SCALES[(i + 3 * k) % len(SCALES)].tobytes()
        blocks.append(bytes(blk))
    return b"".join(blocks)


def make(out_dir):
    out = Path(out_dir)
    out.mkdir(parents=True, exist_ok=True)
    rng = np.random.default_rng(20261217)
    meta = [
        ("general.alignment", VT["u32"], 64),
        ("general.architecture", VT["string"], "testnet"),
        ("t.u8", VT["u8"], 200), ("t.i8", VT["i8"], -100), ("t.u16", VT["u16"], 60000), ("t.i16", VT["i16"], -30000),
        ("t.u32", VT["u32"], 4000000000), ("t.i32", VT["i32"], -2000000000), ("t.f32", VT["f32"], 0.1),
        ("t.bool", VT["bool"], 1), ("t.string", VT["string"], "h\u00e9llo"), ("t.empty_string", VT["string"], ""),
        ("t.u64", VT["u64"], 2 ** 64 - 1), ("t.i64", VT["i64"], -(2 ** 63)), ("t.f64", VT["f64"], -1.0e300),
        ("t.strings", VT["array"], (VT["string"], ["a", "", "ccc"])),
        ("t.empty_array", VT["array"], (VT["i32"], [])),
        ("t.nested", VT["array"], (VT["array"], [(VT["u8"], [1, 2]), (VT["u8"], []), (VT["string"], ["x"])])),
    ]
    tensors, expected = [], []
    for name in ["Q4_0", "Q4_1", "Q5_0", "Q5_1", "Q8_0", "Q8_1", "Q2_K", "Q3_K", "Q4_K", "Q5_K", "Q6_K", "Q8_K"]:
        shape = [2, 3, 64] if TYPES[BY_NAME[name]][1] == 32 else [3, 512]
        count = int(np.prod(shape))
        data = random_blocks(rng, name, count)
        tensors.append(("w." + name.lower(), shape, BY_NAME[name], data))
        expected.append(("w." + name.lower(), shape, 0, dequantize(name, data, count).tobytes()))
    x = (rng.standard_normal(96) * 3).astype(F32)
    x[:4] = [0.0, -0.0, 6.0e-8, -65504.0]
    tensors.append(("w.f32", [96], 0, x.tobytes()))
    expected.append(("w.f32", [96], 0, x.tobytes()))
    h = rng.integers(0, 0x7c00, 96, dtype=np.uint16) | (rng.integers(0, 2, 96, dtype=np.uint16) << 15)
    tensors.append(("w.f16", [4, 24], 1, h.tobytes()))
    expected.append(("w.f16", [4, 24], 0, dequantize("F16", h.tobytes(), 96).tobytes()))
    bf = rng.integers(0, 0x7f80, 96, dtype=np.uint16) | (rng.integers(0, 2, 96, dtype=np.uint16) << 15)
    tensors.append(("w.bf16", [96], 30, bf.tobytes()))
    expected.append(("w.bf16", [96], 0, dequantize("BF16", bf.tobytes(), 96).tobytes()))
    # A type with no kernels: opens, fails only when asked for.
    tensors.append(("w.iq4_xs", [1, 256], 23, rng.integers(0, 256, 136, dtype=np.uint8).tobytes()))
    write_gguf(out / "blocks.gguf", meta, tensors, alignment=64)
    write_gguf(out / "blocks_f32.gguf", [], expected, alignment=32)
    print("wrote", out / "blocks.gguf", "and", out / "blocks_f32.gguf")


def read(path):
    version, meta, tensors = read_gguf(path)
    print("version", version)
    for key, t, v in meta:
        print("meta", key, t, v)
    for name, shape, tname, data, count in tensors:
        if tname in ("IQ4_XS",):
            print("tensor", name, shape, tname, "(no dequantization)")
            continue
        vals = dequantize(tname, data, count)
        print("tensor", name, shape, tname, "sum %.9g" % float(np.sum(vals.astype(np.float64))))


if __name__ == "__main__":
    if len(sys.argv) >= 2 and sys.argv[1] == "make":
        make(sys.argv[2] if len(sys.argv) > 2 else Path(__file__).resolve().parents[1] / "fixtures/tensor/gguf")
    elif len(sys.argv) == 3 and sys.argv[1] == "read":
        read(sys.argv[2])
    else:
        print(__doc__)
        sys.exit(2)
