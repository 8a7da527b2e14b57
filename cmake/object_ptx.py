#!/usr/bin/env python3
"""Writes the PTX that nvcc embedded in a host object file.

    object_ptx.py <objcopy> <arch> <object> <out.ptx>

The object's fat binary (section .nv_fatbin) is copied out with objcopy;
of its PTX images for compute_<arch> or older, the newest is written to
<out.ptx>, inflated where nvcc compressed it (zstd, through libzstd). The
container's layout is the one tests/support/cuda_emulator/fatbin.hpp
describes. Exits with a message, writing nothing, where the object holds no
such PTX.
"""
import ctypes
import ctypes.util
import os
import struct
import subprocess
import sys
import tempfile

CONTAINER_MAGIC = 0xBA55ED50
IMAGE_HEADER_MIN = 64
COMPRESSED = 0x8000
PTX = 1


def fail(msg):
    sys.exit(f"object_ptx: {msg}")


def fatbin_section(objcopy, obj):
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "fatbin")
        r = subprocess.run([objcopy, "-O", "binary", "--only-section=.nv_fatbin", obj, out],
                           capture_output=True, text=True)
        if r.returncode != 0:
            fail(f"{objcopy} failed on {obj}: {r.stderr.strip()}")
        with open(out, "rb") as f:
            return f.read()


def ptx_images(data, obj):
    """(arch, compressed, payload, uncompressed size) of every PTX image."""
    images, at = [], 0
    # One container per translation unit; a section may hold several.
    while at + 16 <= len(data):
        magic, _version, header, body = struct.unpack_from("<IHHQ", data, at)
        if magic != CONTAINER_MAGIC:
            break
        end = at + header + body
        if header < 16 or end > len(data):
            fail(f"the fat binary of {obj} gives impossible sizes")
        pos = at + header
        while pos < end:
            if end - pos < IMAGE_HEADER_MIN:
                fail(f"an image header of {obj} runs past its container")
            kind, _v, ih, size = struct.unpack_from("<HHIQ", data, pos)
            if ih < IMAGE_HEADER_MIN or pos + ih + size > end:
                fail(f"an image of {obj} runs past its container")
            (stored,) = struct.unpack_from("<I", data, pos + 16)
            (arch,) = struct.unpack_from("<I", data, pos + 28)
            (flags,) = struct.unpack_from("<Q", data, pos + 40)
            (full,) = struct.unpack_from("<Q", data, pos + 56)
            compressed = bool(flags & COMPRESSED)
            n = stored if compressed and 0 < stored <= size else size
            if kind == PTX:
                images.append((arch, compressed, data[pos + ih:pos + ih + n], full))
            pos += ih + size
        # Containers are aligned to 8 bytes within the section.
        at = (end + 7) & ~7
    return images


def inflate(payload, size, obj):
    name = ctypes.util.find_library("zstd") or "libzstd.so.1"
    try:
        lib = ctypes.CDLL(name)
    except OSError:
        fail(f"the PTX of {obj} is compressed and libzstd cannot be loaded")
    lib.ZSTD_decompress.restype = ctypes.c_size_t
    lib.ZSTD_decompress.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_void_p, ctypes.c_size_t]
    lib.ZSTD_isError.argtypes = [ctypes.c_size_t]
    lib.ZSTD_getFrameContentSize.restype = ctypes.c_ulonglong
    lib.ZSTD_getFrameContentSize.argtypes = [ctypes.c_void_p, ctypes.c_size_t]
    if size == 0:
        size = lib.ZSTD_getFrameContentSize(payload, len(payload))
        if size >= (1 << 63):
            fail(f"the compressed PTX of {obj} gives no size")
    if size > (256 << 20):
        fail(f"the PTX of {obj} is too large")
    buf = ctypes.create_string_buffer(size)
    got = lib.ZSTD_decompress(buf, size, payload, len(payload))
    if lib.ZSTD_isError(got):
        fail(f"the PTX of {obj} does not inflate")
    return buf.raw[:got]


def main():
    if len(sys.argv) != 5:
        fail("usage: object_ptx.py <objcopy> <arch> <object> <out.ptx>")
    objcopy, arch, obj, out = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
    fits = [i for i in ptx_images(fatbin_section(objcopy, obj), obj) if i[0] <= arch]
    if not fits:
        fail(f"{obj} holds no PTX for compute_{arch} or older: build with {arch}-virtual")
    best_arch, compressed, payload, full = max(fits, key=lambda i: i[0])
    text = inflate(payload, full, obj) if compressed else payload
    text = text.split(b"\0", 1)[0]
    tmp = out + ".tmp"
    with open(tmp, "wb") as f:
        f.write(text)
    os.replace(tmp, out)


if __name__ == "__main__":
    main()
