#!/usr/bin/python3
"""Reads a PNG with Pillow and prints what it found as JSON: size, mode,
pixel bytes, palette, transparency, zTXt texts and the chunk order.
Used by the image file tests as an independent PNG reader."""
import json
import struct
import sys
import zlib

from PIL import Image


def chunks(path):
    data = open(path, "rb").read()
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    pos, out, ztxt = 8, [], []
    while pos < len(data):
        (length,) = struct.unpack(">I", data[pos:pos + 4])
        kind = data[pos + 4:pos + 8].decode("latin-1")
        body = data[pos + 8:pos + 8 + length]
        (crc,) = struct.unpack(">I", data[pos + 8 + length:pos + 12 + length])
        assert zlib.crc32(data[pos + 4:pos + 8 + length]) == crc, "bad CRC in " + kind
        out.append(kind)
        if kind == "zTXt":
            key, rest = body.split(b"\0", 1)
            ztxt.append([key.decode("latin-1"), zlib.decompress(rest[1:]).decode("latin-1")])
        pos += 12 + length
    return out, ztxt


def main():
    path = sys.argv[1]
    im = Image.open(path)
    im.load()
    names, ztxt = chunks(path)
    info_text = {k: v for k, v in im.info.items() if isinstance(v, str)}
    trns = im.info.get("transparency")
    if isinstance(trns, bytes):
        trns = list(trns)
    print(json.dumps({
        "size": list(im.size),
        "mode": im.mode,
        "pixels": list(im.tobytes()),
        "palette": im.getpalette() if im.mode == "P" else None,
        "transparency": trns,
        "text": info_text,
        "ztxt": ztxt,
        "chunks": names,
    }))


if __name__ == "__main__":
    main()
