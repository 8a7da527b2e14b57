"""Reference results for the emulated device's cuBLASLt and cuDNN stand-ins.

Writes tests/fixtures/cuda_emulator/libs_cases.txt: every case's inputs (the
raw bits of each buffer as the test places it on the emulated device) and the
output buffer the call must leave, computed here with numpy (and ml_dtypes
for bfloat16) from the libraries' documented definitions:

  matmul:  D = alpha * op(A) op(B) + beta * C (+ bias per row of D), each
           matrix column-major with its leading dimension, batch b at
           b * stride; f32 scale for 16-bit and f32 data, f64 for f64 data;
           with beta = 0, C is not read.
  conv:    y = alpha * xcorr(x, w) + beta * y, NCHW, zero padding, stride,
           dilation, groups (input channels c = groups * w.c).
  add:     C = alpha * A + beta * C, each dimension of A equal to C's or 1.

Inputs are multiples of 1/4 in [-1.5, 1.5], so every product and sum is
exact in f32 and the only roundings are the documented ones: alpha * acc,
+ beta * C, + bias in the scale type, then once to the output type.

Run by hand:
  python3 -m venv /tmp/venv && /tmp/venv/bin/pip install numpy==2.4.6 ml_dtypes==0.7.0
  /tmp/venv/bin/python tests/reference/emulated_libs.py
"""

import os

import ml_dtypes
import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "..", "fixtures", "cuda_emulator", "libs_cases.txt")

TYPES = {
    "f16": (np.float16, np.uint16, np.float32),
    "bf16": (ml_dtypes.bfloat16, np.uint16, np.float32),
    "f32": (np.float32, np.uint32, np.float32),
    "f64": (np.float64, np.uint64, np.float64),
}


def values(count, seed):
    """count values k / 4 with k in [-6, 6], from a fixed integer hash."""
    i = np.arange(count, dtype=np.uint64)
    h = (i * np.uint64(2654435761) + np.uint64(seed) * np.uint64(40503)) & np.uint64(0xFFFFFFFF)
    k = ((h >> np.uint64(16)) % np.uint64(13)).astype(np.int64) - 6
    return k.astype(np.float64) / 4.0


def bits(arr, dtype):
    storage, word, _ = TYPES[dtype]
    return arr.astype(storage).view(word)


def listing(arr, dtype, seed):
    """A buffer's line: f32 and f64 inputs as the hash's seed and count (the
    test makes the same values: k / 4 is exact in both), others as bits."""
    if dtype in ("f32", "f64"):
        return "gen {} {}".format(seed, len(arr))
    return hexwords(bits(arr, dtype))


def hexwords(words):
    width = words.dtype.itemsize * 2
    return " ".join(format(int(w), "0{}x".format(width)) for w in words)


def scalar_bits(v, dtype):
    acc = TYPES[dtype][2]
    if acc == np.float64:
        return format(int(np.array([v], np.float64).view(np.uint64)[0]), "016x")
    return format(int(np.array([v], np.float32).view(np.uint32)[0]), "08x")


def span(rows, cols, ld, batch, stride):
    return (batch - 1) * stride + (cols - 1) * ld + rows


def matrix(store, rows, cols, ld, b, stride):
    idx = b * stride + np.arange(rows)[:, None] + np.arange(cols)[None, :] * ld
    return store[idx]


def matmul_case(out, name, dtype, ta, tb, m, n, k, batch=1, pad=(0, 0, 0), strides=None, alpha=1.0, beta=0.0,
                bias=False, inplace=False):
    storage, _, acc = TYPES[dtype]
    rows_a, cols_a = (k, m) if ta == "T" else (m, k)
    rows_b, cols_b = (n, k) if tb == "T" else (k, n)
    lda, ldb, ldc = rows_a + pad[0], rows_b + pad[1], m + pad[2]
    if strides is None:
        strides = (lda * cols_a, ldb * cols_b, ldc * n)
    sa, sb, sc = strides
    a = values(span(rows_a, cols_a, lda, batch, sa), 1).astype(storage)
    b = values(span(rows_b, cols_b, ldb, batch, sb), 2).astype(storage)
    c = values(span(m, n, ldc, batch, sc), 3).astype(storage)
    d0 = c.copy() if inplace else values(len(c), 4).astype(storage)
    bv = values(m, 5).astype(storage) if bias else None
    alpha_a, beta_a = acc(alpha), acc(beta)
    d = d0.copy()
    for t in range(batch):
        am = matrix(a, rows_a, cols_a, lda, t, sa).astype(np.float64)
        bm = matrix(b, rows_b, cols_b, ldb, t, sb).astype(np.float64)
        opa = am.T if ta == "T" else am
        opb = bm.T if tb == "T" else bm
        prod = (opa @ opb).astype(acc)  # exact: small multiples of 1/16
        v = alpha_a * prod
        if beta != 0.0:
            v = v + beta_a * matrix(c, m, n, ldc, t, sc).astype(acc)
        if bias:
            v = v + bv.astype(acc)[:, None]
        idx = t * sc + np.arange(m)[:, None] + np.arange(n)[None, :] * ldc
        d[idx] = v.astype(storage)
    out.append("matmul {} {} {} {} {} {} {} {} {} {} {} {} {} {} {} {} {} {}".format(
        name, dtype, ta, tb, m, n, k, batch, lda, ldb, ldc, sa, sb, sc, scalar_bits(alpha, dtype),
        scalar_bits(beta, dtype), int(bias), int(inplace)))
    out.append("A " + listing(a, dtype, 1))
    out.append("B " + listing(b, dtype, 2))
    out.append("C " + listing(c, dtype, 3))
    out.append("D0 " + (listing(d0, dtype, 3) if inplace else listing(d0, dtype, 4)))
    out.append("bias " + (listing(bv, dtype, 5) if bias else ""))
    out.append("D " + hexwords(bits(d, dtype)))


def conv_case(out, name, dtype, n, c, h, w, k, groups, r, s, pad=(0, 0), stride=(1, 1), dil=(1, 1), alpha=1.0,
              beta=0.0):
    storage = TYPES[dtype][0]
    cg = c // groups
    kg = k // groups
    x = values(n * c * h * w, 11).astype(storage)
    wt = values(k * cg * r * s, 12).astype(storage)
    oh = (h + 2 * pad[0] - ((r - 1) * dil[0] + 1)) // stride[0] + 1
    ow = (w + 2 * pad[1] - ((s - 1) * dil[1] + 1)) // stride[1] + 1
    y0 = values(n * k * oh * ow, 13).astype(storage)
    xs = np.pad(x.astype(np.float64).reshape(n, c, h, w), ((0, 0), (0, 0), (pad[0], pad[0]), (pad[1], pad[1])))
    ws = wt.astype(np.float64).reshape(k, cg, r, s)
    acc = np.zeros((n, k, oh, ow))
    for ky in range(r):
        for kx in range(s):
            y_lo, x_lo = ky * dil[0], kx * dil[1]
            patch = xs[:, :, y_lo:y_lo + stride[0] * (oh - 1) + 1:stride[0], x_lo:x_lo + stride[1] * (ow - 1) + 1:stride[1]]
            for g in range(groups):
                acc[:, g * kg:(g + 1) * kg] += np.einsum(
                    "nchw,kc->nkhw", patch[:, g * cg:(g + 1) * cg], ws[g * kg:(g + 1) * kg, :, ky, kx])
    v = np.float32(alpha) * acc.astype(np.float32).reshape(-1)
    if beta != 0.0:
        v = v + np.float32(beta) * y0.astype(np.float32)
    y = v.astype(storage)
    out.append("conv {} {} {} {} {} {} {} {} {} {} {} {} {} {} {} {} {} {}".format(
        name, dtype, n, c, h, w, k, groups, r, s, pad[0], pad[1], stride[0], stride[1], dil[0], dil[1],
        scalar_bits(alpha, "f32"), scalar_bits(beta, "f32")))
    out.append("x " + listing(x, dtype, 11))
    out.append("w " + listing(wt, dtype, 12))
    out.append("y0 " + listing(y0, dtype, 13))
    out.append("y " + hexwords(bits(y, dtype)))


def add_case(out, name, dtype, a_dims, c_dims, alpha=1.0, beta=1.0):
    storage = TYPES[dtype][0]
    a = values(int(np.prod(a_dims)), 21).astype(storage)
    c0 = values(int(np.prod(c_dims)), 22).astype(storage)
    av = np.broadcast_to(a.astype(np.float32).reshape(a_dims), c_dims).reshape(-1)
    v = np.float32(alpha) * av
    if beta != 0.0:
        v = v + np.float32(beta) * c0.astype(np.float32)
    cv = v.astype(storage)
    out.append("add {} {} {} {} {} {}".format(name, dtype, " ".join(map(str, a_dims)), " ".join(map(str, c_dims)),
                                              scalar_bits(alpha, "f32"), scalar_bits(beta, "f32")))
    out.append("A " + listing(a, dtype, 21))
    out.append("C0 " + listing(c0, dtype, 22))
    out.append("C " + hexwords(bits(cv, dtype)))


def convert_case(out, dtype):
    """f32 values at the edges of the 16-bit formats and their rounding."""
    f = np.float32
    edge = [0.0, -0.0, 1.0, -2.5, np.inf, -np.inf, np.nan, 3.4028235e38, -1e-45, 1e-45]
    if dtype == "f16":
        edge += [65504.0, 65519.0, 65520.0, 1e5, -70000.0,  # largest, still rounds down, rounds to inf
                 1.0 + 2.0 ** -11, 1.0 + 3 * 2.0 ** -11, 1.0 + 2.0 ** -11 + 2.0 ** -20,  # ties to even
                 2.0 ** -14, 2.0 ** -14 - 2.0 ** -25, 2.0 ** -24, 2.0 ** -25, 2.0 ** -25 + 2.0 ** -40, 3 * 2.0 ** -25,
                 2.0 ** -26, -5.96e-8, 6.1e-5, 1.5 * 2.0 ** -24, 2.5 * 2.0 ** -24]
    else:
        edge += [1.0 + 2.0 ** -8, 1.0 + 3 * 2.0 ** -8, 1.0 + 2.0 ** -8 + 2.0 ** -20, 3.3895314e38, 3.39e38,
                 1.17549435e-38, 5.9e-39, 1e-40, -1e-40]
    i = np.arange(64)
    edge += list((values(64, 31) * f(0.37) * (f(2.0) ** (i % 40 - 20).astype(np.float32))).astype(np.float32))
    x = np.array(edge, np.float32)
    if dtype == "bf16":  # NaNs with payloads, signalling ones too: the quiet NaN, sign kept
        x = np.concatenate([x, np.array([0x7f800001, 0xff800100, 0x7fa00000], np.uint32).view(np.float32)])
    storage = TYPES[dtype][0]
    out.append("convert {} {}".format(dtype, dtype))
    out.append("in " + hexwords(x.view(np.uint32)))
    with np.errstate(over="ignore", invalid="ignore"):
        out.append("out " + hexwords(x.astype(storage).view(np.uint16)))
    # Back to f32 (exact) for every 16-bit pattern class: normals, subnormals, inf.
    pats = np.array([0x0000, 0x8000, 0x0001, 0x03ff, 0x0400, 0x3c00, 0x7bff, 0x7c00, 0xfc00, 0x8001, 0x3555,
                     0x0080, 0x007f, 0x7f7f, 0x7f80, 0xff80, 0x4049], np.uint16)
    out.append("bits " + hexwords(pats))
    out.append("wide " + hexwords(pats.view(storage).astype(np.float32).view(np.uint32)))


def main():
    out = ["# Made by tests/reference/emulated_libs.py; do not edit."]
    convert_case(out, "f16")
    convert_case(out, "bf16")
    # Transposes, each data type, padded leading dimensions.
    matmul_case(out, "f32_nn", "f32", "N", "N", 5, 7, 9)
    matmul_case(out, "f32_tn_padded", "f32", "T", "N", 6, 5, 11, pad=(3, 1, 2))
    matmul_case(out, "f32_nt_scaled", "f32", "N", "T", 7, 4, 8, alpha=0.3, beta=0.7)
    matmul_case(out, "f32_tt", "f32", "T", "T", 3, 9, 5, pad=(1, 2, 0))
    matmul_case(out, "f64_nt_scaled", "f64", "N", "T", 5, 6, 7, alpha=0.1, beta=-0.3, pad=(1, 0, 3))
    matmul_case(out, "f16_nn_scaled", "f16", "N", "N", 9, 6, 13, alpha=0.37, beta=0.21)
    matmul_case(out, "f16_tn_bias", "f16", "T", "N", 8, 5, 16, alpha=0.1, bias=True)
    matmul_case(out, "bf16_nt_bias", "bf16", "N", "T", 6, 7, 10, alpha=0.3, beta=0.5, bias=True)
    matmul_case(out, "bf16_tt", "bf16", "T", "T", 4, 3, 17, alpha=1.7)
    # Strided batches: packed, padded, and a shared operand (stride 0).
    matmul_case(out, "f32_batch_packed", "f32", "N", "N", 4, 3, 5, batch=3, bias=True)
    matmul_case(out, "f32_batch_gaps", "f32", "T", "N", 3, 4, 6, batch=3, pad=(1, 1, 1), strides=(40, 33, 30))
    matmul_case(out, "f16_batch_shared_b", "f16", "N", "T", 5, 4, 6, batch=4, strides=(30, 0, 20), alpha=0.7)
    matmul_case(out, "bf16_batch_inplace", "bf16", "N", "N", 4, 4, 8, batch=2, alpha=0.5, beta=1.25,
                inplace=True)
    # Rounding of the result: overflow to inf in f16.
    matmul_case(out, "f16_overflow", "f16", "N", "N", 4, 4, 32, alpha=4096.0)
    # Larger than one block of the loops and than one thread's share.
    matmul_case(out, "f32_blocked", "f32", "N", "T", 270, 40, 260, alpha=0.25)

    conv_case(out, "f32_3x3_pad1", "f32", 2, 3, 5, 6, 4, 1, 3, 3, pad=(1, 1))
    conv_case(out, "f32_stride2_pad", "f32", 1, 2, 7, 8, 3, 1, 3, 3, pad=(1, 2), stride=(2, 3))
    conv_case(out, "f32_dilated", "f32", 1, 2, 9, 8, 2, 1, 3, 2, pad=(2, 1), dil=(2, 3))
    conv_case(out, "f32_grouped", "f32", 2, 6, 5, 5, 4, 2, 3, 3, pad=(1, 1))
    conv_case(out, "f32_depthwise_scaled", "f32", 1, 4, 6, 6, 4, 4, 3, 3, pad=(1, 1), alpha=0.3, beta=0.6)
    conv_case(out, "f16_1x1_scaled", "f16", 2, 5, 3, 4, 6, 1, 1, 1, alpha=0.37, beta=0.5)
    conv_case(out, "bf16_grouped_strided", "bf16", 1, 4, 8, 7, 6, 2, 3, 3, pad=(1, 1), stride=(2, 2), alpha=0.3)
    # Enough work for more than one thread.
    conv_case(out, "f32_threads", "f32", 1, 48, 20, 20, 16, 1, 3, 3, pad=(1, 1), alpha=0.5, beta=0.25)
    conv_case(out, "f16_dilated_stride", "f16", 1, 3, 10, 9, 2, 1, 2, 3, pad=(0, 2), stride=(3, 2), dil=(3, 2))

    add_case(out, "f32_channel_bias", "f32", (1, 4, 1, 1), (2, 4, 3, 3))
    add_case(out, "f32_full_scaled", "f32", (2, 3, 2, 2), (2, 3, 2, 2), alpha=0.3, beta=0.7)
    add_case(out, "f16_spatial", "f16", (1, 1, 3, 4), (2, 2, 3, 4), alpha=0.37, beta=1.0)
    add_case(out, "bf16_scalar_overwrite", "bf16", (1, 1, 1, 1), (1, 3, 2, 2), alpha=1.5, beta=0.0)
    add_case(out, "f32_batch_row", "f32", (2, 1, 1, 5), (2, 3, 4, 5), alpha=-1.0, beta=0.5)

    os.makedirs(os.path.dirname(OUT), exist_ok=True)
    with open(OUT, "w") as f:
        f.write("\n".join(out) + "\n")
    print("wrote", os.path.relpath(OUT), os.path.getsize(OUT), "bytes")


if __name__ == "__main__":
    main()
