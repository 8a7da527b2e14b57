#!/usr/bin/python3
"""Baseline for the PNG saving benchmark: Pillow saves the same 1024x1024
RGB pixels with one zTXt chunk at zlib level 6 (libpng's default level).
Prints the mean seconds per save as JSON.

usage: png_save_pil_timing.py <output folder> <repetitions> <record text>
"""
import json
import os
import sys
import time

import numpy as np
from PIL import Image, PngImagePlugin


def pattern(w, h):
    y, x = np.mgrid[0:h, 0:w].astype(np.int64)
    k = np.arange(3, dtype=np.int64)
    v = (x[..., None] * 37 + y[..., None] * 91 + k * 53 + (x * y)[..., None] * 7) % 256
    return v.astype(np.uint8)


def main():
    folder, reps, record = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    text = "[" + ",".join(str(b) for b in record.encode("utf-8")) + "]"
    im = Image.fromarray(pattern(1024, 1024), "RGB")
    info = PngImagePlugin.PngInfo()
    info.add_text("velmarinth", text, zip=True)
    path = os.path.join(folder, "pil.png")
    im.save(path, compress_level=6, pnginfo=info)  # warm up
    start = time.perf_counter()
    for _ in range(reps):
        im.save(path, compress_level=6, pnginfo=info)
    elapsed = (time.perf_counter() - start) / reps
    print(json.dumps({"seconds_per_save": elapsed, "bytes": os.path.getsize(path)}))


if __name__ == "__main__":
    main()
