#!/usr/bin/python3
"""Seed inputs of the fuzz targets for downloaded and outside files.

  /usr/bin/python3 tests/reference/fuzz_file_seeds.py FUZZ_CORPUS_DIR

Writes, below FUZZ_CORPUS_DIR:
  safetensors_fuzz/  small safetensors files: floats, integers, 8-bit
                     floats, a scalar, an empty tensor, metadata, unaligned
                     offsets;
  shard_index_fuzz/  shard index texts naming the shards the target keeps
                     in its cache (s1 "a" "b", s2 "c", s3 "a", s4 damaged);
  image_fuzz/        one byte naming the format (the target's table: png 0,
                     jpg 1, webp 2, gif 3, tif 4, bmp 5, ico 6, tga 7, dds 8,
                     hdr 9, exr 10, ppm 11, qoi 12, ff 13), then a small
                     image of that format, 40 x 34 pixels (sides above 32,
                     so that the cut to multiples of 32 is exercised) or
                     tinier. Pillow writes the formats it has; the others
                     are written here from their layouts.
"""
import io
import json
import os
import struct
import sys
import zlib

from PIL import Image


def put(folder, name, data):
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def safetensors(tensors, metadata=None, pad=0):
    """tensors: list of (name, dtype, shape, raw bytes)."""
    header = {}
    data = b""
    for name, dtype, shape, raw in tensors:
        data += b"\0" * pad
        header[name] = {"dtype": dtype, "shape": shape, "data_offsets": [len(data), len(data) + len(raw)]}
        data += raw
    if metadata:
        header["__metadata__"] = metadata
    text = json.dumps(header, separators=(",", ":")).encode()
    return struct.pack("<Q", len(text)) + text + data


def safetensors_seeds(out):
    f32 = struct.pack("<4f", 0.0, 1.0, -2.5, 3.0e38)
    f16 = struct.pack("<6e", 0.0, 1.0, -1.0, 0.5, 65504.0, -0.25)
    put(out, "floats.safetensors",
        safetensors([("w", "F32", [2, 2], f32), ("h", "F16", [3, 2], f16), ("b", "BF16", [2], b"\x80\x3f\x00\xc0")],
                    {"format": "pt"}))
    put(out, "integers.safetensors",
        safetensors([("i", "I64", [2], struct.pack("<2q", -1, 7)), ("u", "U8", [3], b"\x01\x02\x03"),
                     ("j", "I32", [1], struct.pack("<i", 5)), ("flag", "BOOL", [2], b"\x00\x01")]))
    put(out, "float8.safetensors",
        safetensors([("e4", "F8_E4M3", [4], b"\x00\x38\x7f\xff"), ("e5", "F8_E5M2", [2, 2], b"\x3c\x7c\xfc\x00")]))
    put(out, "scalar-and-empty.safetensors",
        safetensors([("s", "F32", [], struct.pack("<f", 2.0)), ("e", "F16", [0, 3], b""),
                     ("d", "F64", [1], struct.pack("<d", 0.125))]))
    put(out, "unaligned.safetensors", safetensors([("a", "F32", [1], struct.pack("<f", 1.0)),
                                                   ("b", "F16", [2], struct.pack("<2e", 2.0, 3.0))], pad=1))


def index_text(weight_map):
    return json.dumps({"metadata": {"total_size": 24}, "weight_map": weight_map}).encode()


def shard_index_seeds(out):
    put(out, "two-shards.json", index_text({"a": "s1.safetensors", "b": "s1.safetensors", "c": "s2.safetensors"}))
    put(out, "tensor-in-two-shards.json", index_text({"a": "s1.safetensors", "b": "s3.safetensors"}))
    put(out, "index-disagrees.json", index_text({"a": "s2.safetensors", "z": "s2.safetensors"}))
    put(out, "damaged-shard.json", index_text({"a": "s4.safetensors"}))
    put(out, "missing-shard.json", index_text({"a": "s9.safetensors"}))
    put(out, "leaves-the-folder.json", index_text({"a": "../s1.safetensors", "b": "/etc/s1.safetensors"}))


def pattern(mode, w=40, h=34):
    img = Image.new("RGBA", (w, h))
    img.putdata([((x * 6) % 256, (y * 7) % 256, (x * y) % 256, 255 - x * 3) for y in range(h) for x in range(w)])
    return img.convert(mode)


def pil(img, fmt, **kw):
    b = io.BytesIO()
    img.save(b, fmt, **kw)
    return b.getvalue()


def png_chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)


def png16(w, h):
    raw = b"".join(b"\0" + b"".join(struct.pack(">H", (x * 1500 + y * 900) % 65536) for x in range(w))
                   for y in range(h))
    return (b"\x89PNG\r\n\x1a\n" + png_chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 16, 0, 0, 0, 0)) +
            png_chunk(b"IDAT", zlib.compress(raw)) + png_chunk(b"IEND", b""))


def ppm(w, h):
    return b"P6\n%d %d\n255\n" % (w, h) + pattern("RGB", w, h).tobytes()


def farbfeld(w, h):
    px = pattern("RGBA", w, h).tobytes()
    return b"farbfeld" + struct.pack(">II", w, h) + b"".join(bytes([v, v]) for v in px)


def qoi(w, h):
    # every pixel as QOI_OP_RGB, then the end marker
    body = b"".join(b"\xfe" + bytes(p[:3]) for p in pattern("RGBA", w, h).getdata())
    return b"qoif" + struct.pack(">IIBB", w, h, 3, 0) + body + b"\0" * 7 + b"\1"


def hdr(w, h):
    # flat (not run-length) RGBE pixels
    head = b"#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y %d +X %d\n" % (h, w)
    return head + b"".join(bytes([(x * 5) % 256, (y * 7) % 256, 100, 128]) for y in range(h) for x in range(w))


def dds_dxt1(w, h):
    header = bytearray(124)
    struct.pack_into("<IIIIIII", header, 0, 124, 0x1007, h, w, 0, 0, 1)
    struct.pack_into("<II4s", header, 72, 32, 0x4, b"DXT1")
    blocks = b"".join(struct.pack("<HHI", 0xF800, 0x001F, 0x1B1B1B1B) for _ in range(((w + 3) // 4) * ((h + 3) // 4)))
    return b"DDS " + bytes(header) + blocks


def ico_of_png(png):
    return struct.pack("<HHH", 0, 1, 1) + struct.pack("<BBBBHHII", 16, 16, 0, 0, 1, 32, len(png), 22) + png


def image_seeds(out):
    seeds = {
        "png-rgb": (0, pil(pattern("RGB"), "PNG")),
        "png-grey-alpha": (0, pil(pattern("LA"), "PNG")),
        "png-palette": (0, pil(pattern("P", 12, 9), "PNG", transparency=0)),
        "png-16bit-grey": (0, png16(40, 34)),
        "jpg-rgb": (1, pil(pattern("RGB"), "JPEG", quality=60)),
        "jpg-grey-progressive": (1, pil(pattern("L", 17, 9), "JPEG", progressive=True)),
        "jpg-cmyk": (1, pil(pattern("CMYK", 8, 8), "JPEG")),
        "webp-lossless": (2, pil(pattern("RGBA"), "WEBP", lossless=True)),
        "webp-lossy": (2, pil(pattern("RGB", 16, 16), "WEBP", quality=50)),
        "gif": (3, pil(pattern("P"), "GIF")),
        "tif-rgb": (4, pil(pattern("RGB"), "TIFF")),
        "tif-deflate-rgba": (4, pil(pattern("RGBA", 9, 5), "TIFF", compression="tiff_adobe_deflate")),
        "bmp": (5, pil(pattern("RGB"), "BMP")),
        "ico-png": (6, ico_of_png(pil(pattern("RGBA", 16, 16), "PNG"))),
        "ico-dib": (6, pil(pattern("RGBA", 16, 16), "ICO", sizes=[(16, 16)], bitmap_format="bmp")),
        "tga": (7, pil(pattern("RGB"), "TGA")),
        "tga-rle": (7, pil(pattern("RGBA", 8, 8), "TGA", compression="tga_rle")),
        "dds-dxt1": (8, dds_dxt1(8, 8)),
        "hdr": (9, hdr(40, 34)),
        "ppm": (11, ppm(40, 34)),
        "pgm-ascii": (11, b"P2\n3 2\n255\n0 128 255\n7 8 9\n"),
        "qoi": (12, qoi(40, 34)),
        "ff": (13, farbfeld(5, 3)),
    }
    for name, (selector, data) in seeds.items():
        put(out, name, bytes([selector]) + data)


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    root = sys.argv[1]
    safetensors_seeds(os.path.join(root, "safetensors_fuzz"))
    shard_index_seeds(os.path.join(root, "shard_index_fuzz"))
    image_seeds(os.path.join(root, "image_fuzz"))


if __name__ == "__main__":
    main()
