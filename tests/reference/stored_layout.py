#!/usr/bin/python3
"""Independent reader and writer of ZELV's stored render values.

Written from the layout description alone (standard library only): a value is
the u32 version index followed by the fields of that version's record, each
in its own layout, little-endian, no padding.

Modes (one value or number per input line, output one JSON object per line):
  roundtrip IN   IN holds hex values; prints {"hex": re-encoded, "version", "fields"}
  generate N S   prints N random values of all three versions made with seed S
  repr IN        IN holds "d <16 hex>" or "f <8 hex>"; prints {"text": shortest repr}

"fields" maps each field name to a canonical form: text as str, timestamps as
their stored text, integers as int, floats as {"bits": "<hex>"}, enumerations
as their index, lists as lists, LoRA entries as {"repo","files","strength"},
empty optionals as null.
"""

import json
import random
import struct
import sys

OPT = "opt"

# (name, kind) in stored order; kinds: text, ts, u8, u64, i64, f64, f32, enum, list_text, list_lora
V3 = [
    ("id", (OPT, "text")), ("status", "text"), ("notes", (OPT, "text")),
    ("created", (OPT, "ts")), ("started", (OPT, "ts")), ("finished", (OPT, "ts")),
    ("pos", (OPT, "text")), ("neg", (OPT, "text")), ("seed", (OPT, "u64")),
    ("width", (OPT, "u64")), ("height", (OPT, "u64")), ("steps", (OPT, "u64")),
    ("guidance", (OPT, "f64")), ("img2img", (OPT, "text")), ("img2imgstrength", "f64"),
    ("img2img_mode", (OPT, "enum")), ("img2img2", (OPT, "text")),
    ("img2img2strength", (OPT, "f64")), ("img2img2_mode", (OPT, "enum")),
    ("filename", (OPT, "text")), ("step", (OPT, "u64")), ("reponame", (OPT, "text")),
    ("repofiles", (OPT, "list_text")), ("pipeline_repo", (OPT, "text")),
    ("pipeline_name", (OPT, "text")), ("loras", (OPT, "list_lora")),
    ("bitdepth", (OPT, "u8")), ("eta", (OPT, "f64")), ("pipeline", (OPT, "text")),
    ("mean", (OPT, "f64")), ("stdev", (OPT, "f64")), ("step_blend_factor", (OPT, "f64")),
    ("step_blend_count", (OPT, "i64")), ("time_shift", (OPT, "f64")),
    ("implicit_steps", (OPT, "u64")), ("scheduler", (OPT, "text")),
    ("step_noise", (OPT, "enum")), ("start_noise", (OPT, "enum")),
    ("noise_divergence", (OPT, "i64")), ("json_data", (OPT, "text")), ("frames", (OPT, "u64")),
]
ADDED_IN_V3 = {"repofiles", "pipeline_repo", "pipeline_name", "loras", "json_data", "frames"}
V2 = [f for f in V3 if f[0] not in ADDED_IN_V3]
V1 = [f for f in V2 if f[0] != "step_blend_count"]
VERSIONS = [V1, V2, V3]
assert (len(V1), len(V2), len(V3)) == (34, 35, 41)


class Cut(Exception):
    pass


class Reader:
    def __init__(self, data):
        self.data = data
        self.pos = 0

    def take(self, n):
        if n > len(self.data) - self.pos:
            raise Cut("value cut short")
        b = self.data[self.pos:self.pos + n]
        self.pos += n
        return b

    def unpack(self, fmt):
        return struct.unpack(fmt, self.take(struct.calcsize(fmt)))[0]

    def text(self):
        n = self.unpack("<Q")
        return self.take(n).decode("utf-8")

    def value(self, kind):
        if isinstance(kind, tuple):
            tag = self.unpack("<B")
            if tag == 0:
                return None
            if tag != 1:
                raise ValueError("bad option tag %d" % tag)
            return self.value(kind[1])
        if kind in ("text", "ts"):
            return self.text()
        if kind == "u8":
            return self.unpack("<B")
        if kind == "u64":
            return self.unpack("<Q")
        if kind == "i64":
            return self.unpack("<q")
        if kind == "f64":
            return {"bits": "%016x" % self.unpack("<Q")}
        if kind == "f32":
            return {"bits": "%08x" % self.unpack("<I")}
        if kind == "enum":
            i = self.unpack("<I")
            if i > 2:
                raise ValueError("bad variant index %d" % i)
            return i
        if kind == "list_text":
            return [self.text() for _ in range(self.unpack("<Q"))]
        if kind == "list_lora":
            out = []
            for _ in range(self.unpack("<Q")):
                repo = self.text()
                files = [self.text() for _ in range(self.unpack("<Q"))]
                strength = self.value("f32")
                out.append({"repo": repo, "files": files, "strength": strength})
            return out
        raise AssertionError(kind)


def write(kind, v, out):
    if isinstance(kind, tuple):
        if v is None:
            out += b"\x00"
            return
        out += b"\x01"
        write(kind[1], v, out)
        return
    if kind in ("text", "ts"):
        b = v.encode("utf-8")
        out += struct.pack("<Q", len(b)) + b
    elif kind == "u8":
        out += struct.pack("<B", v)
    elif kind == "u64":
        out += struct.pack("<Q", v)
    elif kind == "i64":
        out += struct.pack("<q", v)
    elif kind == "f64":
        out += struct.pack("<Q", int(v["bits"], 16))
    elif kind == "f32":
        out += struct.pack("<I", int(v["bits"], 16))
    elif kind == "enum":
        out += struct.pack("<I", v)
    elif kind == "list_text":
        out += struct.pack("<Q", len(v))
        for s in v:
            write("text", s, out)
    elif kind == "list_lora":
        out += struct.pack("<Q", len(v))
        for e in v:
            write("text", e["repo"], out)
            write("list_text", e["files"], out)
            write("f32", e["strength"], out)
    else:
        raise AssertionError(kind)


def decode(data):
    r = Reader(data)
    version = r.unpack("<I")
    if version > 2:
        raise ValueError("bad version index %d" % version)
    fields = {name: r.value(kind) for name, kind in VERSIONS[version]}
    return version, fields


def encode(version, fields):
    out = bytearray(struct.pack("<I", version))
    for name, kind in VERSIONS[version]:
        write(kind, fields[name], out)
    return bytes(out)


def random_text(rng):
    alphabet = ["a", "Z", "0", " ", "\"", "\\", "\n", "\x00", "é", "ß", "€", "🎨", "中"]
    return "".join(rng.choice(alphabet) for _ in range(rng.randrange(0, 12)))


def random_timestamp(rng):
    year = rng.randrange(1, 10000)
    t = "%04d-%02d-%02dT%02d:%02d:%02d" % (year, rng.randrange(1, 13), rng.randrange(1, 29),
                                          rng.randrange(0, 24), rng.randrange(0, 60), rng.randrange(0, 60))
    frac = rng.choice(["", ".%03d" % rng.randrange(1, 1000), ".%06d" % rng.randrange(1, 10**6),
                       ".%09d" % rng.randrange(1, 10**9)])
    if frac.endswith("000") and len(frac) > 4:
        frac = ""  # keep the writer's canonical form: no trailing 000 group
    return t + frac + "Z"


def random_value(rng, kind):
    if isinstance(kind, tuple):
        return None if rng.random() < 0.3 else random_value(rng, kind[1])
    if kind == "text":
        return random_text(rng)
    if kind == "ts":
        return random_timestamp(rng)
    if kind == "u8":
        return rng.randrange(0, 256)
    if kind == "u64":
        return rng.choice([0, 1, 2**64 - 1, rng.randrange(0, 2**64)])
    if kind == "i64":
        return rng.choice([0, -1, -2**63, 2**63 - 1, rng.randrange(-2**63, 2**63)])
    if kind == "f64":
        return {"bits": "%016x" % rng.choice([0, 1 << 63, 0x7ff8000000000001, 0x3fe0000000000000,
                                             rng.randrange(0, 2**64)])}
    if kind == "f32":
        return {"bits": "%08x" % rng.choice([0, 1 << 31, 0x7fc00001, 0x3f800000, rng.randrange(0, 2**32)])}
    if kind == "enum":
        return rng.randrange(0, 3)
    if kind == "list_text":
        return [random_text(rng) for _ in range(rng.randrange(0, 4))]
    if kind == "list_lora":
        return [{"repo": random_text(rng), "files": random_value(rng, "list_text"),
                 "strength": random_value(rng, "f32")} for _ in range(rng.randrange(0, 3))]
    raise AssertionError(kind)


def shortest_f32(bits):
    x = struct.unpack("<f", struct.pack("<I", bits))[0]
    for digits in range(1, 10):
        s = "%.*e" % (digits - 1, x)
        try:
            back = struct.unpack("<f", struct.pack("<f", float(s)))[0]
        except OverflowError:  # rounded past the largest f32
            continue
        if back == x:
            return repr(float(s))
    raise AssertionError("no shortest form for %08x" % bits)


def main():
    mode = sys.argv[1]
    if mode == "roundtrip":
        for line in open(sys.argv[2]):
            line = line.strip()
            if not line:
                continue
            version, fields = decode(bytes.fromhex(line))
            print(json.dumps({"hex": encode(version, fields).hex(), "version": version, "fields": fields},
                             ensure_ascii=True))
    elif mode == "generate":
        rng = random.Random(int(sys.argv[3]))
        for i in range(int(sys.argv[2])):
            version = i % 3
            fields = {name: random_value(rng, kind) for name, kind in VERSIONS[version]}
            data = encode(version, fields)
            assert decode(data) == (version, fields)
            print(json.dumps({"hex": data.hex(), "version": version, "fields": fields}, ensure_ascii=True))
    elif mode == "repr":
        for line in open(sys.argv[2]):
            parts = line.split()
            if not parts:
                continue
            if parts[0] == "d":
                text = repr(struct.unpack("<d", bytes.fromhex(parts[1])[::-1])[0])
            else:
                text = shortest_f32(int(parts[1], 16))
            print(json.dumps({"text": text}))
    else:
        sys.exit("unknown mode " + mode)


if __name__ == "__main__":
    main()
