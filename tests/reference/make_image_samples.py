#!/usr/bin/python3
"""Writes small sample images in the formats Pillow can write, into the
folder given as the first argument, and prints as JSON, for each file,
Pillow's own decoding of it as 8-bit RGB: the decoders of ZELV must agree.

The pattern is the one of the C++ tests:
  sample(x, y, k) = (x*37 + y*91 + k*53 + x*y*7) % 256
"""
import json
import os
import sys

from PIL import Image


def pattern(w, h, c):
    return bytes((x * 37 + y * 91 + k * 53 + x * y * 7) % 256
                 for y in range(h) for x in range(w) for k in range(c))


def main():
    out = sys.argv[1]
    w, h = 11, 7
    rgb = Image.frombytes("RGB", (w, h), pattern(w, h, 3))
    rgba = Image.frombytes("RGBA", (w, h), pattern(w, h, 4))
    grey = Image.frombytes("L", (w, h), pattern(w, h, 1))
    bits = grey.point(lambda v: 255 if v > 127 else 0).convert("1")
    icon = Image.frombytes("RGB", (16, 16), pattern(16, 16, 3))

    files = {
        "rgb.png": (rgb, {}),
        "rgba.png": (rgba, {}),
        "grey.png": (grey, {}),
        "photo.jpg": (rgb, {"quality": 95}),
        "grey.jpg": (grey, {"quality": 95}),
        "lossless.webp": (rgb, {"lossless": True}),
        "alpha.webp": (rgba, {"lossless": True}),
        "lossy.webp": (rgb, {"quality": 80}),
        "pal.gif": (rgb.convert("P", palette=Image.Palette.ADAPTIVE, colors=64), {}),
        "rgb.tiff": (rgb, {}),
        "lzw.tiff": (rgba, {"compression": "tiff_lzw"}),
        "rgb.bmp": (rgb, {}),
        "grey.bmp": (grey, {}),
        "icon.ico": (icon, {"sizes": [(16, 16)]}),
        "rgb.tga": (rgb, {}),
        "rle.tga": (rgba, {"compression": "tga_rle"}),
        "rgba.dds": (rgba, {}),
        "rgb.ppm": (rgb, {}),
        "grey.pgm": (grey, {}),
        "bits.pbm": (bits, {}),
    }
    expect = {}
    for name, (im, opts) in files.items():
        path = os.path.join(out, name)
        im.save(path, **opts)
        back = Image.open(path)
        back.load()
        dec = back.convert("RGB")
        expect[name] = {"w": dec.size[0], "h": dec.size[1], "rgb": list(dec.tobytes())}
    print(json.dumps(expect))


if __name__ == "__main__":
    main()
