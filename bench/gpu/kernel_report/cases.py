"""The cases the report models: what each operation of the CUDA back end
launches at a given shape, read from tensor/cuda/*.cu (grid, block, dynamic
shared memory), with the bytes it must move at least (every input read once,
every output written once) and its arithmetic by kind.

The first group are the rows of bench/tensor/cuda/cuda_bench.cpp (same names,
same shapes); the second the same operations at the shapes of one step of the
routes' networks (SDXL and FLUX at 1024x1024, the chat model's decode), one
operation per row; the third one step of each route's network (SDXL, FLUX
from its bf16 file and from a GGUF file, SD3.5 Large, Z-Image, the
autoencoders' decode) at its published shapes, launch by launch as the
network's code makes them, summed by what the launches are.

Work kinds: "tensor" flops run on f16 tensor cores with f32 accumulation,
"f32" flops on the CUDA cores, "special" results on the special function
units, "convert" int32 / f32 conversions at their own rate. Work of a kind without a published rate is listed in `unmodelled`
and named in the report, never folded into a bound.
"""

THREADS = 256  # kThreads of elementwise.cu, nn.cu and quant.cu
MMA_THREADS, MMA_TILE, MMA_K = 128, 64, 64  # kMmaThreads, kMmaTile, kMmaK of quant.cu
ACT_THREADS, ACT_ELEMS = 64, 256  # kActThreads, kActElems of quant.cu (input quantization)

F16, BF16, F32 = 2, 2, 4

# (elements per block, bytes per block): tensor/dtype.cpp
GGUF = {
    "q4_0": (32, 18), "q4_1": (32, 20), "q5_0": (32, 22), "q5_1": (32, 24), "q8_0": (32, 34),
    "q2k": (256, 84), "q3k": (256, 110), "q4k": (256, 144), "q5k": (256, 176), "q6k": (256, 210),
}
WITH_MIN = {"q4_1", "q5_1", "q2k", "q4k", "q5k"}
# zelv_tensor::DType's values of the block formats: the few-row and
# dequantizing kernels are templates on the format
DTYPE_CODE = {"q4_0": 7, "q4_1": 8, "q5_0": 9, "q5_1": 10, "q8_0": 11, "q8_1": 12,
              "q2k": 13, "q3k": 14, "q4k": 15, "q5k": 16, "q6k": 17, "q8k": 18}


def format_kernel(name, fmt):
    """The readable name of a kernel template on a block format."""
    return f"{name}<(zelv_tensor::DType){DTYPE_CODE[fmt]}>"


def run_elems(fmt):
    """Elements of the run of blocks a warp stages (Run<D>::elems of quant.cu)."""
    return 16 * 32 if GGUF[fmt][0] == 32 else 8 * 256


def rows_per_warp(fmt):
    """Weight rows a warp of the few-row product takes (rows_per_warp<D> of
    quant.cu): four where their staging fits 48 KiB, else two."""
    be, bb = GGUF[fmt]
    units = (run_elems(fmt) // be * bb + 30) // 16 + 1
    return 4 if units * 16 * 4 * (THREADS // 32) <= 48 * 1024 else 2


class Unmodelled(ValueError):
    """A shape or dtype this model cannot describe; the report names it."""


def grid_for(n, threads=THREADS):
    """common.hpp grid_for: blocks for a grid-stride loop, 1 .. 2^20."""
    return max(1, min(-(-n // threads), 1 << 20))


SPREAD_BLOCKS = 128  # kSpreadBlocks of elementwise.cu


def spread_launch(n):
    """elementwise.cu spread_for: (grid, block) of an element-wise launch of
    n threads' work: blocks of 256, or of fewer threads (128, 64) where 256
    would leave fewer than 128 blocks."""
    t = THREADS
    while t > 64 and -(-n // t) < SPREAD_BLOCKS:
        t //= 2
    return grid_for(n, t), t


def rows_grid(rows):
    return max(1, min(rows, 1 << 20))


class Launch:
    def __init__(self, what, kernel=None, library=None, grid=None, block=THREADS, dynamic_shared=0, opt_in=False,
                 bytes=0, tensor=0, int8=0, f32=0, special=0, convert=0, unmodelled=(), note=""):
        self.what = what
        self.kernel = kernel        # pattern of the kernel's readable name (our kernels)
        self.library = library      # cuBLASLt, cuDNN, the runtime: roofline only
        self.grid = grid            # blocks; None for a library's launch (its grid is its own)
        self.block = block
        self.dynamic_shared = dynamic_shared
        self.opt_in = opt_in        # cudaFuncSetAttribute raised the dynamic shared limit
        self.bytes = bytes
        self.tensor = tensor        # f16 / bf16 tensor-core flops (f32 accumulation)
        self.int8 = int8            # 8-bit integer tensor-core operations (s32 accumulation)
        self.f32 = f32
        self.special = special
        self.convert = convert      # int32 <-> f32 conversions (their own rate, gpus.py)
        self.unmodelled = list(unmodelled)
        self.note = note


class Case:
    def __init__(self, name, shape, outputs, launches, note="", bench=None, target=None):
        self.name = name
        self.published = {}         # a whole step: {GPU name: (seconds a step, where the figure comes from)}
        self.target = target        # which of the report's targets applies (see TARGETS)
        self.bench = bench          # the benchmark's name in cuda_bench.cpp, for a run on the emulated device
        self.fused = None           # the same work in the fused attention kernel, to compare with
        self.aggregate = False      # a whole step: launches summed by what they are
        self.shape = shape
        self.outputs = outputs      # output elements (instructions per output element)
        self.launches = launches
        self.note = note
        # the architectures of the report's GPUs on which the network takes
        # this path (None: all); the target is checked on their GPUs only
        self.runs_on = None
        # the compute capability the emulated device reports while the case
        # is counted (ZELV_CUDA_EMULATOR_CAPABILITY; None: its own 8.0), so
        # that the counted run takes the path of the GPUs in runs_on
        self.capability = None


# The targets a case is held to (report.py checks them).
TARGETS = {
    "bandwidth": "sector efficiency >= 0.9 and estimate <= 1.25x the memory bound",
    "matvec": "estimate <= 1.25x the memory bound (>= 0.8 of the bandwidth)",
    "attention": "<= 1.1 wavefronts per shared request, >= 90% of flops on tensor cores, "
                 "estimate <= 1.5x the tensor-core bound",
    "tensor_product": "on tensor cores, estimate <= 1.5x the tensor-core bound",
}


def target(name):
    def wrap(make):
        def made(*a, **kw):
            c = make(*a, **kw)
            c.target = name
            return c
        made.__doc__ = make.__doc__
        return made
    return wrap


# ---------------------------------------------------------------------------
# Operations

def gemm(name, m, k, n, es=F16, batch=1):
    """linear / matmul through cuBLASLt (gemm.cu): f16 and bf16 on tensor
    cores, f32 without TF32."""
    flops = 2 * batch * m * k * n
    moved = es * batch * (m * k + m * n) + es * k * n
    kind = {"tensor": flops} if es == 2 else {"f32": flops}
    return Case(name, f"[{batch}, {m}, {k}] x [{k}, {n}]", batch * m * n,
                [Launch("product", library="cuBLASLt", bytes=moved, **kind)])


@target("tensor_product")
def mixed_gemm(name, m, k, n, bf16=False):
    """matmul of f32 activations with an f16 / bf16 weight (gemm.cu) where
    mixed_kernel does not serve (mixed_products: f16 below compute
    capability 8.0, bf16 also on 8.6 and 8.9): the whole weight widened to
    f32 first, then an f32 product on the CUDA cores. Of the report's GPUs
    an f16 weight takes this path on none, a bf16 one on the GeForce parts."""
    wt = "bf16" if bf16 else "f16"
    c = Case(name, f"[{m}, {k}] f32 x {wt} [{k}, {n}]", m * n, [
        Launch("the weight widened to f32", kernel="cast_kernel", grid=grid_for(k * n), bytes=(F16 + F32) * k * n),
        Launch("f32 product", library="cuBLASLt", bytes=F32 * (m * k + k * n + m * n), f32=2 * m * k * n),
    ])
    if bf16:
        c.runs_on = frozenset({"sm_86", "sm_89"})
        c.note = "the path of a bf16 weight on compute capability 8.6 and 8.9 (the RTX 3060 and RTX 4090 here)"
    else:
        c.runs_on = frozenset()
        c.note = ("the path of an f16 weight below compute capability 8.0 only: the report's three GPUs run "
                  "mixed_kernel (\"..., on tensor cores\")")
    return c


MIX_TILE, MIX_K, MIX_THREADS = 64, 32, 128  # kMixTile, kMixK, kMixThreads of gemm.cu


@target("tensor_product")
def mixed_tc(name, m, k, n, bf16=False):
    """matmul of f32 activations with an f16 / bf16 weight (gemm.cu,
    mixed_kernel): per activation row its range (one warp a row), then
    64 x 64 output tiles on tensor cores, the weight read as it is (16-byte
    pieces) and each activation tile scaled and split once into parts of
    the weight's type: two f16 products (hi, lo) or three bf16 products
    (hi, mid, lo) per f32 product, f32 accumulation, the bias in the
    epilogue. The unit-stride form (16-byte pieces of both operands), as
    linear's contiguous weights give."""
    parts = 3 if bf16 else 2
    row_tiles, col_tiles = -(-m // MIX_TILE), -(-n // MIX_TILE)
    wt = "bf16" if bf16 else "f16"
    c = Case(name, f"[{m}, {k}] f32 x {wt} [{k}, {n}]", m * n, [
        Launch("mix_shift_kernel (each activation row's range)", kernel="mix_shift_kernel", grid=grid_for(m * 32),
               bytes=F32 * m * k + 4 * m),
        Launch(f"mixed_kernel (tensor cores, {parts} parts)", kernel=f"mixed_kernel<{'__nv_bfloat16' if bf16 else '__half'}, true>",
               grid=row_tiles * col_tiles,
               block=MIX_THREADS, bytes=F32 * m * k + F16 * k * n + F32 * m * n + 4 * m,
               tensor=parts * 2 * m * k * n,
               # the activation scaled and split once a column tile, the results scaled back
               f32=parts * m * k * col_tiles + m * n),
    ], note="the weight is never widened; " + (
        "bf16 runs here on compute capability 8.0, 9.0 and 10.0 only (the A100), whose tensor cores run "
        "f32-accumulated products at many times the f32 rate; elsewhere the weight is widened as before"
        if bf16 else "f16 on every device of compute capability 8.0 on"))
    c.runs_on = frozenset({"sm_80"}) if bf16 else None
    return c


PARTS_THREADS = 512  # kPartsThreads of nn.cu


def softmax_parts_kernel(elem, parts, d, aligned=True):
    """nn.cu's softmax_parts_kernel for rows of d: a block of 512 threads a
    row, the row in registers (1, 2, 4 or 8 groups of 4 a thread) up to
    16384, else (0) read three times; 16-byte accesses where rows are a
    multiple of 4 and x starts on 16 bytes."""
    groups = -(-d // (4 * PARTS_THREADS))
    regs = next((g for g in (1, 2, 4, 8) if groups <= g), 0)
    return f"softmax_parts_kernel<{elem}, {parts}, {regs}, {'true' if aligned and d % 4 == 0 else 'false'}>"


def softmax_f32_kernel(d, aligned=True):
    """nn.cu's softmax of contiguous f32 rows past the staged spans (longer
    than SOFTMAX_SPAN / 4 = 1024, no bias, not causal, not the log):
    softmax_parts_kernel on f32 probabilities whole."""
    return softmax_parts_kernel("float", 1, d, aligned)


def vae_attention_launches(rows, t, d, es, bf16=False):
    """One pass of the autoencoder's attention in f32 arithmetic (1024 query
    rows a pass, the scores in memory). f32 operands (es == F32): two f32
    products through cuBLASLt around softmax_parts_kernel on f32 rows. 16-bit operands
    (attention.cu, wide_attention): the scores as a tensor-core product with
    f32 output, softmax_parts_kernel (nn.cu: a block of 512 threads a row,
    the row held in registers up to 16384, its probabilities written as 2
    f16 parts scaled by 2^15, or 3 bf16 parts), then one tensor-core product
    per part into the same f32 output (the later ones adding to it)."""
    if es == F32:
        qk = Launch("scores (f32 product)", library="cuBLASLt", bytes=F32 * (rows * d + t * d + rows * t),
                    f32=2 * rows * t * d)
        qk.shape = (rows, d, t)
        pv = Launch("probabilities x V (f32 product)", library="cuBLASLt", bytes=F32 * (rows * t + t * d + rows * d),
                    f32=2 * rows * t * d)
        pv.shape = (rows, t, d)
        return [qk, Launch("softmax", kernel=softmax_f32_kernel(t), grid=rows_grid(rows), block=PARTS_THREADS,
                           bytes=2 * F32 * rows * t, f32=4 * rows * t, special=rows * t), pv]
    parts = 3 if bf16 else 2
    kernel = softmax_parts_kernel("__nv_bfloat16" if bf16 else "__half", parts, t)
    qk = Launch("scores (16-bit product, f32 output)", library="cuBLASLt", bytes=es * (rows * d + t * d) + F32 * rows * t,
                tensor=2 * rows * t * d)
    qk.shape = (rows, d, t)
    ls = [qk, Launch(f"softmax, the probabilities in {parts} 16-bit parts", kernel=kernel, grid=rows_grid(rows),
                     block=PARTS_THREADS, bytes=F32 * rows * t + parts * es * rows * t,
                     f32=(4 + 2 * parts) * rows * t, convert=2 * parts * rows * t, special=rows * t)]
    for i in range(parts):
        pv = Launch("probabilities x V (a 16-bit part, f32 output)", library="cuBLASLt",
                    bytes=es * (rows * t + t * d) + F32 * rows * d * (2 if i else 1), tensor=2 * rows * t * d)
        pv.shape = (rows, t, d)
        ls.append(pv)
    return ls


@target("bandwidth")
def vae_attention(name, es, rows=1024, t=16384, d=512):
    """attention with f32_arithmetic at the autoencoder's shape: one of the
    16 passes of its 1024x1024 decode (vae_attention_launches), f32 or f16."""
    dt = "f32" if es == F32 else "f16"
    return Case(name, f"q [1, 1, {rows}, {d}] {dt}, keys {t}", rows * d, vae_attention_launches(rows, t, d, es),
                note="f32 arithmetic as the autoencoder asks; the scores go through memory (heads of 512 are past "
                     "the fused kernels)")


def conv3x3(name, c_in, c_out, h, w, es=F16, bias=True):
    """conv2d through cuDNN (conv.cu); an f16 / bf16 bias is added in the
    convolution's epilogue (the fused forward), an f32 one in a second pass
    (cudnnAddTensor) over the output."""
    out = c_out * h * w
    fused = bias and es == 2
    launches = [Launch("convolution with the bias" if fused else "convolution", library="cuDNN",
                       bytes=es * (c_in * h * w + c_out * c_in * 9 + out + (c_out if fused else 0)),
                       tensor=2 * c_out * c_in * 9 * h * w, f32=out if fused else 0)]
    if bias and not fused:
        launches.append(Launch("bias (a second pass)", library="cuDNN", bytes=es * (2 * out + c_out), f32=out))
    return Case(name, f"[1, {c_in}, {h}, {w}] * [{c_out}, {c_in}, 3, 3]", out, launches)


# Kernels below the occupancy target on sm_86, and why (the kernel's own
# note says the same).
OCCUPANCY_NOTES = {
    "flash_kernel<256, 32, 2": "a head of 256 keeps 128 f32 accumulators a thread: at most 8 warps fit the "
                               "registers (17%), and the resident Q beside the tiles lets two blocks share a "
                               "multiprocessor's shared memory (8%)",
    "flash_f32_kernel<256": "a head of 256 keeps 64 f32 accumulators a lane and a V slice of 32 KB beside the "
                            "probabilities (57 KB): one block of 6 warps an sm_86 multiprocessor (12%); heads of "
                            "256 are rare in f32, and a smaller slice would break the 8 key groups a lane walks",
}


def occupancy_note(kernel):
    """Why `kernel` (a short name) may stay below the occupancy target, or None."""
    for prefix, why in OCCUPANCY_NOTES.items():
        if kernel.startswith(prefix + ",") or kernel.startswith(prefix + ">"):
            return why
    return None


def flash_tiles(d):
    """(padded head size, keys per tile, warps) attention.cu launches for head size d."""
    if d <= 64:
        return 64, 64, 4
    if d <= 128:
        return 128, 64, 4
    return 256, 32, 2


def flash_shared(dp, bk, warps):
    """Dynamic shared memory of flash_kernel<dp, bk, warps> (FlashTiles in
    attention.cu): rows padded by 8 halves; one K tile and one V tile
    transposed (four more rows after every 8 dimensions), K and
    V in one buffer from a head size of 128; Q resident above 128, else
    staged through the tile buffer."""
    bq = warps * 16
    q = 0 if dp <= 128 else bq * (dp + 8)
    k = bk * (dp + 8)
    v = (dp + 4 * (dp // 8)) * (bk + 8)
    tile = max(k, v) if dp >= 128 else k + v
    stage = bq * (dp + 8) if dp <= 128 else 0
    return 2 * (q + max(tile, stage))


@target("attention")
def flash_attention(name, t, heads, d, batch=1, tk=None, bf16=False):
    """attention.cu: padded head size 64 / 128 / 256, 16 query rows per warp;
    f16 (SDXL, SD3.5) or bf16 (FLUX and Z-Image through grouped_attention)."""
    tk = t if tk is None else tk
    if d % 8 or d > 256:
        raise Unmodelled(f"{name}: head size {d} (the kernel serves multiples of 8 up to 256)")
    dp, bk, warps = flash_tiles(d)
    bq = warps * 16
    qtiles = -(-t // bq)
    smem = flash_shared(dp, bk, warps)
    keys = -(-tk // bk) * bk
    rows = qtiles * bq
    scores = batch * heads * rows * keys
    kernel = f"flash_kernel<{dp}, {bk}, {warps}, {'__nv_bfloat16' if bf16 else '__half'}>"
    launch = Launch(kernel, kernel=kernel, note=occupancy_note(kernel) or "",
                    grid=batch * heads * qtiles, block=warps * 32, dynamic_shared=smem, opt_in=True,
                    bytes=F16 * batch * heads * d * (2 * t + 2 * tk),
                    # S = Q K^T and O += P V over the padded tiles
                    tensor=2 * 2 * scores * dp,
                    # per score: scale, max, subtract, sum; per row and tile the rescale of O
                    f32=4 * scores + batch * heads * rows * (keys // bk) * dp,
                    special=scores)
    return Case(name, f"q [{batch}, {t}, {heads}, {d}], keys {tk}", batch * t * heads * d, [launch])


F32_ROWS, F32_WARPS = 8, 6  # kF32Rows, kF32Warps of attention.cu
F32_KEYS, F32_KPITCH, F32_VKEYS = 128, 36, 32  # kF32Keys, kF32KPitch, kF32VKeys


def flash_f32_tiles(d):
    """(padded head size, keys per tile) of flash_f32_kernel for head size d."""
    dp = 64 if d <= 64 else (128 if d <= 128 else 256)
    return dp, F32_KEYS


def flash_f32_shared(dp):
    """Dynamic shared memory of flash_f32_kernel<dp> (F32Tiles): a K slice
    (128 keys x 32 dimensions, rows of 36 floats) or a V slice (32 keys x
    dp) in one buffer, the block's probabilities (48 x 128) and two floats a
    query (a tile's rescale, the running maximum)."""
    bq = F32_ROWS * F32_WARPS
    return 4 * (max(F32_KEYS * F32_KPITCH, F32_VKEYS * dp) + bq * F32_KEYS + 2 * bq)


def flash_attention_f32(name, t, heads, d, batch=1, tk=None):
    """attention.cu, f32 inputs (FLUX from a GGUF file through
    grouped_attention): the fused kernel's online softmax in f32 on the CUDA
    cores, 48 query rows a block (8 a warp), tiles of 128 keys; a lane holds
    8 queries x 4 keys of the scores and 2 queries x dp/8 dimensions of the
    output; the scores stay in registers."""
    tk = t if tk is None else tk
    if d % 8 or d > 256:
        raise Unmodelled(f"{name}: head size {d} (the kernel serves multiples of 8 up to 256)")
    dp, bk = flash_f32_tiles(d)
    bq = F32_ROWS * F32_WARPS
    qtiles = -(-t // bq)
    smem = flash_f32_shared(dp)
    keys = -(-tk // bk) * bk
    rows = qtiles * bq
    scores = batch * heads * rows * keys
    kernel = f"flash_f32_kernel<{dp}>"
    return Case(name, f"q [{batch}, {t}, {heads}, {d}] f32, keys {tk}", batch * t * heads * d, [
        Launch(kernel, kernel=kernel, note=occupancy_note(kernel) or "", grid=batch * heads * qtiles,
               block=F32_WARPS * 32, dynamic_shared=smem, opt_in=smem > 48 * 1024,
               bytes=F32 * batch * heads * d * (2 * t + 2 * tk),
               # S = Q K^T over d and O += P V over the padded head, then per score
               # scale, max, subtract, sum; per row and tile the rescale of O
               f32=2 * scores * d + 2 * scores * dp + 4 * scores + batch * heads * rows * (keys // bk) * dp,
               special=scores + batch * heads * rows * (keys // bk))],
        note="f32 keeps the f32 route's accuracy (a 16-bit form of the inputs would not meet the GGUF "
             "render's f32 tolerance); the scores never go through memory")


def quantize_act(m, k, fmt):
    be = GGUF[fmt][0]
    ab = 256 if be == 256 else 32
    return Launch("quantize_act_kernel", kernel=f"quantize_act_kernel<{ab}, true>",
                  grid=grid_for(m * k, ACT_ELEMS), block=ACT_THREADS,
                  bytes=F32 * m * k + m * k + 4 * (m * k // 32) + 4 * (m * k // 16),
                  f32=3 * m * k)


@target("attention")
def unfused_attention(name, t, heads, d, es=F32, score_budget=1 << 26):
    """zt::attention as nets/layers.cpp grouped_attention calls it where the
    fused kernel does not serve (f32 activations, as a FLUX GGUF file's, or
    head sizes it does not take): per pass as many heads as keep the scores
    within the budget, scores = Q K^T and P V through cuBLASLt with the
    scores in memory, the softmax between them, then the passes' outputs
    joined and the heads moved back beside each other (two copies)."""
    per_pass = max(1, score_budget // (t * t))
    kind = (lambda f: {"tensor": f}) if es == 2 else (lambda f: {"f32": f})
    launches = []
    h0 = 0
    while h0 < heads:
        n = min(per_pass, heads - h0)
        scores = n * t * t
        launches.append(Launch(f"scores of heads {h0}..{h0 + n - 1}", library="cuBLASLt",
                               bytes=es * (2 * n * t * d + scores), **kind(2 * scores * d)))
        sm = softmax_f32_kernel(t) if es == F32 and t > SOFTMAX_SPAN // 4 else "softmax_kernel"
        launches.append(Launch(sm, kernel=sm, grid=rows_grid(n * t), block=PARTS_THREADS if es == F32 else THREADS,
                               bytes=2 * es * scores, f32=4 * scores, special=scores))
        launches.append(Launch("probabilities x V", library="cuBLASLt", bytes=es * (scores + 2 * n * t * d),
                               **kind(2 * scores * d)))
        h0 += n
    out = heads * t * d
    launches.append(Launch("the passes joined", kernel=f"copy_kernel<{_uint(es)}>", grid=grid_for(out),
                           bytes=2 * es * out))
    launches.append(Launch("heads back beside each other", kernel=f"copy_kernel<{_uint(es)}>",
                           grid=grid_for(out), bytes=2 * es * out))
    c = Case(name, f"q [1, {heads}, {t}, {d}], {per_pass} heads a pass", out, launches,
             note=f"{es * per_pass * t * t / 1e6:.0f} MB of scores a pass, written once and read twice")
    c.fused = flash_attention(name + " (fused kernel)", t, heads, d, bf16=True)
    return c


@target("matvec")
def few_rows(name, m, k, n, fmt):
    """quantized_linear for m <= 8 rows (quant.cu): the input quantized to
    8 bits, one warp per weight row staging runs of its blocks with 16-byte
    loads, one 16-element group a lane with dp4a."""
    if fmt not in GGUF:
        raise Unmodelled(f"{name}: weight format {fmt}")
    be, bb = GGUF[fmt]
    if k % be or k % 16:
        raise Unmodelled(f"{name}: k = {k} is not a whole number of {fmt} blocks")
    if m > 8:
        raise Unmodelled(f"{name}: {m} rows take the many-row path")
    weight = n * (k // be) * bb
    groups = n * (k // 16)
    few = Launch("few_rows_kernel", kernel=format_kernel("few_rows_kernel", fmt), grid=grid_for(-(-n // rows_per_warp(fmt)) * 32),
                 bytes=weight + m * k + 4 * (m * k // 32) + 4 * (m * k // 16) + F32 * m * n,
                 # per group and input row: the scale products and the sum
                 f32=groups * m * (4 if fmt in WITH_MIN else 2),
                 unmodelled=[f"{2 * m * n * k / 1e9:.3g} G int8 multiply-adds in dp4a (no published rate)"])
    return Case(name, f"[{m}, {k}] x {fmt} [{n}, {k}]", m * n, [quantize_act(m, k, fmt), few])


def _many_row_shape(name, m, k, fmt):
    """The format's (block elements, block bytes) for a many-row product;
    Unmodelled where neither many-row kernel serves the shape."""
    if fmt not in GGUF:
        raise Unmodelled(f"{name}: weight format {fmt}")
    be, bb = GGUF[fmt]
    if k % be or k % 32:
        raise Unmodelled(f"{name}: k = {k} is not a whole number of {fmt} blocks of 32")
    if m <= 8:
        raise Unmodelled(f"{name}: {m} rows take the few-row path")
    return be, bb


def mma_threads(fmt):
    """Threads of a block of mma_rows_kernel (mma_threads<D>() of quant.cu):
    6 warps for the 32-element formats' 192 x 64 tile, 12 for the 256-element
    formats' (4 for q8k's 64 x 64)."""
    if fmt == "q8k":
        return MMA_THREADS
    return 3 * MMA_THREADS if fmt.endswith("k") else 3 * MMA_THREADS // 2


@target("tensor_product")
def mma_rows(name, m, k, n, fmt):
    """quantized_linear for m > 8 rows (quant.cu): the input quantized to
    the 8-bit form, then 192 x 64 output tiles (6 warps for the 32-element
    formats, 12 for the 256-element formats, sharing a step's decoded weight
    tile; 64 x 64 in 4 warps for q8k) on tensor cores in 8-bit
    integer mma of the input's values and the weight's values less their
    zero (its blocks staged and decoded once a row tile; a 256-element block,
    but q8k's, staged once for its four steps of 64). The 32-element formats
    (and q8k) apply their scales per span of 32 elements: per output and
    span two multiply-adds (the integer sum comes out of the mma as a
    float's bits, no conversion), and one more for q4_1 and q5_1, whose
    minimum needs the input's sums. The 256-element formats apply their
    integer sub-scales in integer (q2k and q3k in the decoded values
    themselves, q4k, q5k and q6k to each span's sum), the f32 scale once a
    block of 256: two multiply-adds an output and block, and, for q2k, q4k
    and q5k, two more for the minimum's product, an integer mma of the
    input's span sums (a high and a low byte) by the minima, two m16n8k16 a
    block of the tile's 16 x 8 (an eighth of the block's 8-bit work
    more); q4k, q5k and q6k convert their block sums (one conversion an
    output and block). Each f32 instruction is one lane of the f32 units
    (two flops of the peak)."""
    be, bb = _many_row_shape(name, m, k, fmt)
    rows = 64 if fmt == "q8k" else 192  # mma_rows<D>() of quant.cu
    row_tiles, col_tiles = -(-m // rows), -(-n // MMA_TILE)
    weight = n * (k // be) * bb
    offset = fmt in WITH_MIN
    int8, convert = 2 * m * k * n, 0
    if be == 256 and fmt != "q8k":
        blocks = k // 256
        f32 = 2 * m * n * blocks * (4 if offset else 2)
        if offset:
            int8 += 2 * m * n * blocks * 32  # two m16n8k16 a block: 2 x 16 of k
        if fmt in ("q4k", "q5k", "q6k"):
            convert = m * n * blocks
    else:
        f32 = 2 * m * n * (k // 32) * (3 if offset else 2)
    return Case(name, f"[{m}, {k}] f32 x {fmt} [{n}, {k}]", m * n, [
        quantize_act(m, k, fmt),
        Launch("mma_rows_kernel (tensor cores, 8-bit integer)", kernel=format_kernel("mma_rows_kernel", fmt),
               grid=row_tiles * col_tiles, block=mma_threads(fmt),
               # the weight, the input's values, steps (and sums where the format has a minimum), the output
               bytes=weight + m * k + 4 * (m * k // 32) + (4 * (m * k // 16) if offset else 0) + F32 * m * n,
               int8=int8, f32=f32, convert=convert),
    ], note="the 8-bit products at the published dense 8-bit integer tensor rate (gpus.py)")


# The many-row paths by compute capability (sixteen_bit_rows in quant.cu):
# the A100 (8.0) multiplies in 16 bits, the RTX 3060 (8.6) and RTX 4090
# (8.9) in 8-bit integers. Each bench case of the many-row product is priced
# on the path its GPUs take, and counted with the emulated device reporting
# that capability.
EIGHT_BIT_ROWS = frozenset({"sm_86", "sm_89"})
SIXTEEN_BIT_ROWS = frozenset({"sm_80"})


def mma_rows_at_86(name, m, k, n, fmt):
    c = mma_rows(name, m, k, n, fmt)
    c.runs_on = EIGHT_BIT_ROWS
    c.capability = "86"
    c.note += "; the path of compute capability 8.6 and 8.9 (the RTX 3060 and RTX 4090), counted as 8.6"
    return c


R16_ROWS, R16_COLS, R16_THREADS = 256, 64, 256  # rows16_kernel's tile and block (quant_rows16.cu)


@target("tensor_product")
def rows16(name, m, k, n, fmt):
    """quantized_linear for m > 8 rows on compute capability 8.0, 9.0 and
    10.0 (quant_rows16.cu): the input's 8-bit form widened to f16 under a
    power-of-two scale per row (one warp a row, the row read twice: for its
    largest magnitude, then for the form), then 256 x 64 output tiles of f16
    mma m16n8k16 with f32 accumulation, each weight tile dequantized once a
    row tile: per weight element and row tile an f32 multiply (and a
    subtraction for the formats with a minimum) and a subtraction that makes
    the byte a float, half a conversion to f16 (two a cvt.rn.f16x2.f32, at
    the rate of "all other type conversions"); per output the scale taken
    off and the bias."""
    be, bb = _many_row_shape(name, m, k, fmt)
    row_tiles, col_tiles = -(-m // R16_ROWS), -(-n // R16_COLS)
    weight = n * (k // be) * bb
    per_elem = 3 if fmt in WITH_MIN else 2
    c = Case(name, f"[{m}, {k}] f32 x {fmt} [{n}, {k}]", m * n, [
        Launch("input16_kernel (8-bit form to f16)", kernel=f"input16_kernel<{256 if be == 256 else 32}, true>",
               grid=grid_for(m * 32), block=THREADS,
               bytes=F32 * m * k + F16 * m * k + 4 * m,
               # per element: the step's product, the row scale, the clamp and the rounding's add
               f32=2 * 8 * m * k, convert=m * k + m * k // 2),
        Launch("rows16_kernel (tensor cores, f16)", kernel=format_kernel("rows16_kernel", fmt),
               grid=row_tiles * col_tiles, block=R16_THREADS,
               bytes=weight + F16 * m * k + 4 * m + F32 * m * n,
               tensor=2 * m * k * n,
               f32=2 * (n * k * row_tiles * per_elem + 2 * m * n),
               convert=n * k * row_tiles // 2),
    ], note="the 16-bit products at the published dense f16 tensor rate with f32 accumulation (gpus.py); the path "
            "of compute capability 8.0, 9.0 and 10.0 (the A100), counted as 8.0")
    c.runs_on = SIXTEEN_BIT_ROWS
    return c


@target("tensor_product")
def many_rows(name, m, k, n, fmt):
    """quantized_linear with set_force_dequantize(true) (quant.cu): the
    plain input; weight tiles of at most 256 MiB widened to f32, each
    multiplied by cuBLASLt in f32, the part copied into its columns of the
    output."""
    if fmt not in GGUF:
        raise Unmodelled(f"{name}: weight format {fmt}")
    be, bb = GGUF[fmt]
    if k % be:
        raise Unmodelled(f"{name}: k = {k} is not a whole number of {fmt} blocks")
    tile_rows = min(n, max(1, (256 << 20) // (k * 4)))
    launches = []
    j = 0
    while j < n:
        c = min(tile_rows, n - j)
        launches.append(Launch("dequant_kernel (tile to f32)", kernel=format_kernel("dequant_kernel", fmt),
                               grid=grid_for(c * 32),
                               bytes=c * (k // be) * bb + F32 * c * k, f32=2 * c * k))
        launches.append(Launch("f32 product of the tile", library="cuBLASLt",
                               bytes=F32 * (m * k + k * c + m * c), f32=2 * m * k * c))
        if c == n:
            launches.append(Launch("part into the output (contiguous)", library="cudaMemcpyAsync",
                                   bytes=2 * F32 * m * c))
        else:
            launches.append(Launch("part into its columns", kernel="copy_kernel<unsigned int>",
                                   grid=grid_for(m * c), bytes=2 * F32 * m * c))
        j += c
    c = Case(name, f"[{m}, {k}] f32 x {fmt} [{n}, {k}]", m * n, launches,
             note="the path of devices below compute capability 8.0 (after the input's 8-bit form) and of "
                  "set_force_dequantize(true), which no front end sets: the report's three GPUs run mma_rows")
    c.runs_on = frozenset()
    return c


@target("bandwidth")
def elementwise(name, kernel, n, reads, writes, flops_per=1, special_per=0, shape="", per_thread=1):
    """A grid-stride kernel over n elements (per_thread of them a thread):
    bytes read / written per element."""
    return Case(name, shape or f"{n} elements", n,
                [Launch(kernel, kernel=kernel, grid=spread_launch(n // per_thread)[0],
                        block=spread_launch(n // per_thread)[1], bytes=n * (reads + writes),
                        f32=flops_per * n, special=special_per * n)])


# elementwise.cu's kernels on aligned rows of a multiple of 8 elements (eight
# a thread, four where an operand is f32), by dtype: DType's values in
# tensor/dtype.hpp.
DTYPE_VALUE = {"f32": 1, "f16": 2, "bf16": 3}
GROUP = 8  # kGroup of elementwise.cu


def vec_kernel(kind, *dtypes):
    return f"{kind}_vec_kernel<" + ", ".join(f"(zelv_tensor::DType){DTYPE_VALUE[d]}" for d in dtypes) + ">"


@target("bandwidth")
def layer_norm(name, rows, d, es, rms=False, affine=True, dtype=None):
    """nn.cu: rows of up to 1024 (a multiple of 16 bytes) read once 16
    bytes a load (layer_norm_warp_kernel, `dtype` named), f32 rows a warp
    each, 16-bit ones half a warp each (two rows a warp), rows of up to 8
    loads 8 lanes each (four rows a warp); longer rows a multiple of 16
    bytes and up to 8192 a block each, read once 16 bytes a load
    (layer_norm_row_kernel: the fewest loads a thread that keep the block
    at 256 threads or fewer, 512 for f32);
    else one block of 256 threads per row; sums in f64."""
    n = rows * d
    note = ""
    block = THREADS
    group = 4 if es == F32 else 8
    if dtype and d % group == 0 and d <= 1024:
        chunks = 1 if d <= 128 else 2 if d <= 256 else 4 if d <= 512 else 8
        lanes = 8 if d // group <= 8 else 128 // group
        kernel = (f"layer_norm_warp_kernel<(zelv_tensor::DType){DTYPE_VALUE[dtype]}, {chunks}, {lanes}, "
                  f"{str(rms).lower()}>")
        grid = grid_for(-(-rows // (32 // lanes)), THREADS // 32)
    elif dtype and 1024 < d <= 8192 and d % group == 0:
        loads, most = d // group, (2 if es == F32 else 1) * THREADS
        c = next(k for k in (1, 2, 4) if loads <= k * most)
        block = (-(-loads // c) + 31) // 32 * 32
        kernel = f"layer_norm_row_kernel<(zelv_tensor::DType){DTYPE_VALUE[dtype]}, {c}, {str(rms).lower()}>"
        grid = rows_grid(rows)
    else:
        kernel, grid = "layer_norm_kernel", rows_grid(rows)
        if d < THREADS:
            note = f"rows of {d}: {THREADS - d} of the block's {THREADS} threads have no element"
    return Case(name, f"{rows} rows of {d}", n,
                [Launch(kernel, kernel=kernel, grid=grid, block=block,
                        bytes=es * 2 * n + (es * d * (1 if rms else 2) if affine else 0), f32=(5 if rms else 7) * n,
                        unmodelled=[f"{(2 if rms else 3) * n / 1e6:.3g} M f64 additions (the sums)"], note=note)])


@target("bandwidth")
def strided_copy(name, shape, n, launches):
    """elementwise.cu's copy_into of a strided view (see _unit_copy and
    _transpose_copy)."""
    return Case(name, shape, n, launches)


@target("bandwidth")
def group_norm(name, n, c, hw, groups, es, dtype=None):
    """nn.cu: statistics over chunks of 16384, then (planes a multiple of 8,
    `dtype` named) a block per plane and part of it with the plane's scale
    and shift computed once (group_plane_kernel), else their sums per group
    and the affine map per element."""
    items, count = n * groups, (c // groups) * hw
    chunks = max(1, -(-count // 16384))
    total = n * c * hw
    stats = Launch("group_stats_kernel", kernel="group_stats_kernel", grid=rows_grid(items * chunks),
                   bytes=es * total + 16 * items * chunks, unmodelled=[f"{3 * total / 1e6:.3g} M f64 operations"])
    if dtype and hw % 8 == 0:
        parts = min(-(-hw // (THREADS * 8)), 65535)
        kernel = f"group_plane_kernel<(zelv_tensor::DType){DTYPE_VALUE[dtype]}>"
        return Case(name, f"[{n}, {c}, {hw}] in {groups} groups", total, [
            stats,
            Launch(kernel, kernel=kernel, grid=n * c * parts,
                   bytes=2 * es * total + 16 * items * chunks + 2 * es * c, f32=2 * total),
        ])
    return Case(name, f"[{n}, {c}, {hw}] in {groups} groups", total, [
        stats,
        Launch("group_finish_kernel", kernel="group_finish_kernel", grid=grid_for(items),
               bytes=16 * items * chunks + 16 * items),
        Launch("group_apply_kernel", kernel="group_apply_kernel", grid=grid_for(total),
               bytes=2 * es * total + 16 * items + 2 * es * c, f32=2 * total,
               unmodelled=[f"{3 * total / 1e6:.3g} M f64 operations (scale and shift per element)"]),
    ])


SOFTMAX_SPAN = 4096          # kSoftmaxSpan of nn.cu
SOFTMAX_REGS = 10            # kSoftmaxRegs of nn.cu
SOFTMAX_SHORT_THREADS = 128  # kSoftmaxShortThreads of nn.cu


def softmax_short_rows(rows, d, es=F16):
    """(lanes a row, rows a block) of softmax_span_kernel for rows of d in
    registers: 8, 16 or 32 lanes a row for rows of up to 10 lanes' worth; a
    whole number of the block's passes of rows (SOFTMAX_SHORT_THREADS /
    lanes), as many as keep 256 blocks or more, at most the span's (half of
    SOFTMAX_SPAN for f32, softmax_short_span). None for longer rows."""
    lanes = next((n for n in (8, 16, 32) if d <= n * SOFTMAX_REGS), 0)
    if not lanes:
        return None
    pass_ = SOFTMAX_SHORT_THREADS // lanes
    span = SOFTMAX_SPAN // 2 if es == F32 else SOFTMAX_SPAN
    return lanes, min(pass_ * max(rows // (pass_ * 256), 1), span // d)


@target("bandwidth")
def softmax(name, rows, d, es, dtype=None):
    """nn.cu: rows of up to 1024 of a contiguous x (`dtype` named) staged a
    span of whole rows a block (softmax_span_kernel: rows of up to 320 in
    registers, 8, 16 or 32 lanes a row, 128 threads a block; longer ones a
    warp a row), longer f32 rows a block of 512 a row (softmax_f32_kernel),
    else a block a row."""
    if dtype and d <= SOFTMAX_SPAN // 4:
        short = softmax_short_rows(rows, d, es)
        if short:
            lanes, per = short
            threads = SOFTMAX_SHORT_THREADS
        else:
            lanes, per = 0, min(max(-(-rows // 256), 1), SOFTMAX_SPAN // d)
            threads = THREADS
        kernel = f"softmax_span_kernel<(zelv_tensor::DType){DTYPE_VALUE[dtype]}, {lanes}>"
        grid = rows_grid(-(-rows // per))
    elif dtype == "f32":
        kernel, grid, threads = softmax_f32_kernel(d), rows_grid(rows), PARTS_THREADS
    else:
        kernel, grid, threads = "softmax_kernel", rows_grid(rows), 64 if d <= 256 else THREADS
    return Case(name, f"{rows} rows of {d}", rows * d,
                [Launch(kernel, kernel=kernel, grid=grid, block=threads,
                        bytes=2 * es * rows * d, f32=4 * rows * d, special=2 * rows * d)])


@target("bandwidth")
def rope(name, rows, d, es, dtype="bf16", table_rows=None):
    """nn.cu: where x is contiguous and its rows 16-byte aligned
    (rope_vec_kernel), with cos / sin tables of unit-stride rows four pairs a
    thread (two in f32), with the tables read in place from a table of 2 x 2
    rotation matrices (`table_rows` of them: FLUX's position embedding) two
    pairs a thread (one in f32); else a pair a thread."""
    pairs = rows * (d // 2)
    matrices = table_rows is not None
    per = (2 if es == F32 else 4) // (2 if matrices else 1)
    vec = (d // 2) % per == 0 and (d * es) % 16 == 0
    kernel = (f"rope_vec_kernel<(zelv_tensor::DType){DTYPE_VALUE[dtype]}, {str(matrices).lower()}>" if vec
              else "rope_kernel")
    table = 4 * es * table_rows * (d // 2) if matrices else 0
    return Case(name, f"{rows} rows of {d}", rows * d,
                [Launch(kernel, kernel=kernel, grid=grid_for(pairs // per if vec else pairs),
                        bytes=2 * es * rows * d + table, f32=6 * pairs,
                        note="the table of rotation matrices read once (its rows are shared across heads)" if matrices
                        else "cos/sin rows are shared across heads: their bytes are left out")])


@target("bandwidth")
def upsample2x(name, n, c, h, w, es):
    """nn.cu: a contiguous input doubled, one thread per input element."""
    total = n * c * 4 * h * w
    return Case(name, f"[{n}, {c}, {h}, {w}] -> x2", total,
                [Launch("upsample2x_kernel", kernel=f"upsample2x_kernel<{_uint(es)}>", grid=grid_for(n * c * h * w),
                        bytes=es * (n * c * h * w + total))])


@target("bandwidth")
def index_select(name, ids, width, es):
    total = ids * width
    return Case(name, f"{ids} rows of {width}", total,
                [Launch("gather_kernel", kernel=f"gather_kernel<{_uint(es)}>", grid=grid_for(total),
                        bytes=2 * es * total + 8 * ids)])


def _uint(es):
    return {1: "unsigned char", 2: "unsigned short", 4: "unsigned int", 8: "unsigned long"}[es]


# ---------------------------------------------------------------------------
# The table

def _bench(make, bench):
    def made():
        c = make()
        c.bench = bench
        return c
    return made


def bench_cases():
    """The rows of bench/tensor/cuda/cuda_bench.cpp."""
    out = [
        _bench(lambda: gemm("BM_CudaGemmF16/640", 4096, 640, 640), "BM_CudaGemmF16/640"),
        _bench(lambda: gemm("BM_CudaGemmF16/5120", 4096, 640, 5120), "BM_CudaGemmF16/5120"),
        _bench(lambda: conv3x3("BM_CudaConv3x3", 320, 320, 128, 128), "BM_CudaConv3x3"),
        _bench(lambda: flash_attention("BM_CudaFlashAttention/64", 4096, 10, 64), "BM_CudaFlashAttention/64"),
        _bench(lambda: flash_attention("BM_CudaFlashAttention/128", 4096, 24, 128), "BM_CudaFlashAttention/128"),
    ]
    for i, fmt in enumerate(["q4_0", "q4_1", "q5_0", "q5_1", "q8_0", "q2k", "q3k", "q4k", "q5k", "q6k"]):
        out.append(_bench(lambda i=i, fmt=fmt: few_rows(f"BM_CudaMatVec/{i} ({fmt})", 1, 14336, 4096, fmt),
                          f"BM_CudaMatVec/{i}"))
    # /0 the default path, /1 with set_force_dequantize(true)
    out.append(_bench(lambda: rows16("BM_CudaFluxQuantized/0", 4096, 3072, 3072, "q8_0"), "BM_CudaFluxQuantized/0"))
    out.append(_bench(lambda: mma_rows_at_86("BM_CudaFluxQuantized/0 at 8.6", 4096, 3072, 3072, "q8_0"),
                      "BM_CudaFluxQuantized/0"))
    out.append(_bench(lambda: many_rows("BM_CudaFluxQuantized/1", 4096, 3072, 3072, "q8_0"), "BM_CudaFluxQuantized/1"))
    for i, fmt in enumerate(["q4_0", "q4_1", "q5_0", "q5_1", "q8_0", "q2k", "q3k", "q4k", "q5k", "q6k"]):
        out.append(_bench(lambda i=i, fmt=fmt: rows16(f"BM_CudaFluxQuantizedFormat/{i} ({fmt})", 4096, 3072, 3072,
                                                      fmt), f"BM_CudaFluxQuantizedFormat/{i}"))
        out.append(_bench(lambda i=i, fmt=fmt: mma_rows_at_86(f"BM_CudaFluxQuantizedFormat/{i} ({fmt}) at 8.6", 4096,
                                                              3072, 3072, fmt), f"BM_CudaFluxQuantizedFormat/{i}"))
    out.append(_bench(lambda: mixed_tc("BM_CudaMixedGemm/0 (f16 weight)", 4096, 3072, 3072), "BM_CudaMixedGemm/0"))
    out.append(_bench(lambda: mixed_tc("BM_CudaMixedGemm/1 (bf16 weight)", 4096, 3072, 3072, bf16=True),
                      "BM_CudaMixedGemm/1"))
    out.append(_bench(lambda: flash_attention_f32("BM_CudaFlashAttentionF32", 4096, 24, 128),
                      "BM_CudaFlashAttentionF32"))
    out.append(_bench(lambda: vae_attention("BM_CudaVaeAttention/0 (f32 operands)", F32), "BM_CudaVaeAttention/0"))
    out.append(_bench(lambda: vae_attention("BM_CudaVaeAttention/1 (f16 operands)", F16), "BM_CudaVaeAttention/1"))
    return out


def _not_run(case, why):
    """A case whose path none of the report's GPUs takes in the network
    (kept for the devices or shapes that do): its target is not checked."""
    case.runs_on = frozenset()
    case.note = (case.note + "; " if case.note else "") + "not run on the report's GPUs: " + why
    return case


def network_cases():
    """Single operations at the routes' published shapes: SDXL 1024x1024
    (latent 128x128, batch 2 with guidance, f16), FLUX 1024x1024 (4096 image
    + 256 text tokens, 24 heads of 128; the GGUF form computes in f32), the
    chat model's decode (Qwen3-4B: hidden 2560, MLP 9728, vocabulary 151936).
    The memory-bound rows are benchmarks of cuda_bench.cpp too (same shapes),
    so that --run-bench counts them."""
    return [
        _bench(lambda: group_norm("SDXL group_norm 320ch 128x128", 2, 320, 128 * 128, 32, F16, dtype="f16"), "BM_CudaSdxlGroupNorm"),
        _bench(lambda: layer_norm("SDXL layer_norm 640 x 4096 tokens", 2 * 4096, 640, F16, dtype="f16"), "BM_CudaSdxlLayerNorm"),
        _bench(lambda: layer_norm("SDXL layer_norm 1280 x 1024 tokens", 2 * 1024, 1280, F16, dtype="f16"),
               "BM_CudaLongRowNorm/0"),
        _bench(lambda: layer_norm("FLUX layer_norm 3072 x 4352 tokens (no affine)", 4352, 3072, BF16, affine=False,
                                  dtype="bf16"), "BM_CudaLongRowNorm/1"),
        _bench(lambda: layer_norm("Z-Image rms_norm 3840 x 4352 tokens", 4352, 3840, BF16, rms=True, dtype="bf16"),
               "BM_CudaLongRowNorm/2"),
        _bench(lambda: layer_norm("FLUX layer_norm 3072 x 4352 tokens (no affine, f32)", 4352, 3072, F32,
                                  affine=False, dtype="f32"), "BM_CudaLongRowNorm/3"),
        _bench(lambda: strided_copy("FLUX v with its heads beside each other (bf16)", "(1, 4352, 3, 24, 128) -> "
                                    "(24, 4352, 128)", 4352 * 3072,
                                    [_unit_copy(None, 4352 * 3072, BF16)]), "BM_CudaStridedCopy/0"),
        _bench(lambda: strided_copy("FLUX v with its heads beside each other (f32)", "(1, 4352, 3, 24, 128) -> "
                                    "(24, 4352, 128)", 4352 * 3072,
                                    [_unit_copy(None, 4352 * 3072, F32)]), "BM_CudaStridedCopy/1"),
        _bench(lambda: strided_copy("SDXL channel-last view 640ch 64x64", "(2, 640, 4096) -> (2, 4096, 640)",
                                    2 * 640 * 4096, [_transpose_copy(None, 2, 4096, 640, F16)]),
               "BM_CudaStridedCopy/2"),
        _bench(lambda: strided_copy("SDXL channels first again 640ch 64x64", "(2, 4096, 640) -> (2, 640, 4096)",
                                    2 * 640 * 4096, [_transpose_copy(None, 2, 640, 4096, F16)]),
               "BM_CudaStridedCopy/3"),
        _bench(lambda: strided_copy("SDXL skip joined 1280 + 1280ch 32x32", "2 x (2, 1280, 32, 32) along 1",
                                    2 * 2560 * 1024, [_unit_copy(None, 2 * 1280 * 1024, F16)] * 2),
               "BM_CudaStridedCopy/4"),
        _bench(lambda: strided_copy("Z-Image latents cut into patches of 2x2 (bf16)", "(16, 1, 1, 64, 2, 64, 2) -> "
                                    "(1, 64, 64, 1, 2, 2, 16)", 16 * 128 * 128,
                                    [_box_copy(None, 16 * 128 * 128, BF16)]), "BM_CudaPatchCopy/0"),
        _bench(lambda: strided_copy("Z-Image patches put back (bf16)", "(1, 64, 64, 1, 2, 2, 16) -> "
                                    "(16, 1, 1, 64, 2, 64, 2)", 16 * 128 * 128,
                                    [_box_copy(None, 16 * 128 * 128, BF16)]), "BM_CudaPatchCopy/1"),
        _bench(lambda: strided_copy("SD3.5 patches put back, batch 2 (f16)", "(2, 64, 64, 2, 2, 16) -> "
                                    "(2, 16, 64, 2, 64, 2)", 2 * 16 * 128 * 128,
                                    [_box_copy(None, 2 * 16 * 128 * 128, F16)]), "BM_CudaPatchCopy/2"),
        _bench(lambda: elementwise("SDXL geglu 2 x 4096 x 5120", vec_kernel("geglu", "f16"), 2 * 4096 * 5120, 2 * F16, F16, 12, 1,
                                     per_thread=GROUP), "BM_CudaSdxlGeglu"),
        _bench(lambda: elementwise("SDXL residual add 320ch 128x128", vec_kernel("binary", "f16"), 2 * 320 * 128 * 128,
                                     2 * F16, F16, per_thread=GROUP), "BM_CudaSdxlAdd"),
        _bench(lambda: Case("SDXL time term added over the planes 320ch 128x128", "[2, 320, 128, 128] + [2, 320, 1, 1]",
                            2 * 320 * 128 * 128, [_spread("binary_spread_kernel", 2 * 320 * 128 * 128, "f16")],
                            target="bandwidth"),
               "BM_CudaSdxlTimeAdd"),
        _bench(lambda: Case("SDXL autoencoder attention added back 512ch 128x128",
                            "(1, 16384, 512) seen as (1, 512, 128, 128) + (1, 512, 128, 128)", 512 * 128 * 128,
                            [_transpose_binary("binary_transpose_kernel", 1, 512, 128 * 128, F16, "f16")],
                            target="bandwidth"), "BM_CudaVaeAttentionAdd"),
        _bench(lambda: elementwise("SDXL silu 320ch 128x128", vec_kernel("unary", "f16"), 2 * 320 * 128 * 128, F16, F16, 3,
                                     1, per_thread=GROUP), "BM_CudaSdxlSilu"),
        _bench(lambda: upsample2x("SDXL upsample 1280ch 32->64", 2, 1280, 32, 32, F16), "BM_CudaSdxlUpsample"),
        lambda: flash_attention("SDXL attention 4096 tokens, 10 heads of 64", 4096, 10, 64, batch=2),
        lambda: flash_attention("FLUX attention as the transformer runs it (bf16), 4352 tokens, 24 heads of 128",
                                4352, 24, 128, bf16=True),
        lambda: _not_run(unfused_attention("FLUX attention from a GGUF file (f32, plain), 4352 tokens, 24 heads "
                                           "of 128", 4352, 24, 128),
                         "grouped_attention runs f32 heads of 128 in the fused kernel (\"..., fused\") on every "
                         "CUDA device; this is the path of heads it does not take"),
        lambda: flash_attention("attention 4096 tokens, 24 heads of 128", 4096, 24, 128),
        _bench(lambda: layer_norm("FLUX rms_norm of q, 24 heads of 128", 4352 * 24, 128, BF16, rms=True,
                                    dtype="bf16"), "BM_CudaFluxRmsNorm"),
        _bench(lambda: rope("FLUX rope of q, 24 heads of 128", 4352 * 24, 128, BF16), "BM_CudaFluxRope"),
        _bench(lambda: rope("FLUX rope of q from the rotary table (bf16), 24 heads of 128", 4352 * 24, 128, BF16,
                            table_rows=4352), "BM_CudaFluxRopeTable/0"),
        _bench(lambda: rope("FLUX rope of q from the rotary table (f32), 24 heads of 128", 4352 * 24, 128, F32,
                            dtype="f32", table_rows=4352), "BM_CudaFluxRopeTable/1"),
        _bench(lambda: rope("FLUX rope of q, its own tables (f32), 24 heads of 128", 4352 * 24, 128, F32,
                            dtype="f32"), "BM_CudaFluxRopeTable/2"),
        _bench(lambda: elementwise("FLUX cast f32 -> bf16 4352 x 3072", vec_kernel("cast", "f32", "bf16"), 4352 * 3072, F32,
                                     BF16, per_thread=4), "BM_CudaFluxCast"),
        _bench(lambda: softmax("text encoder softmax 77 x 77, 20 heads", 2 * 20 * 77, 77, F16, dtype="f16"), "BM_CudaTextSoftmax"),
        lambda: rows16("FLUX GGUF MLP up (q8_0)", 4096, 3072, 12288, "q8_0"),
        lambda: mma_rows_at_86("FLUX GGUF MLP up (q8_0) at 8.6", 4096, 3072, 12288, "q8_0"),
        lambda: mixed_gemm("FLUX from an F16 GGUF file: img qkv", 4096, 3072, 9216),
        lambda: few_rows("chat decode MLP up (q4k)", 1, 2560, 9728, "q4k"),
        lambda: few_rows("chat decode MLP down (q4k)", 1, 9728, 2560, "q4k"),
        lambda: few_rows("chat decode output head (q6k)", 1, 2560, 151936, "q6k"),
        _bench(lambda: index_select("chat prompt embedding 512 x 2560 f32", 512, 2560, F32), "BM_CudaEmbedding"),
        lambda: mixed_tc("FLUX from an F16 GGUF file: img qkv, on tensor cores", 4096, 3072, 9216),
        lambda: mixed_tc("FLUX from an F16 GGUF file: img MLP down, on tensor cores", 4096, 12288, 3072),
        lambda: mixed_tc("FLUX from a BF16 GGUF file: img qkv, on tensor cores", 4096, 3072, 9216, bf16=True),
        lambda: flash_attention_f32("FLUX attention from a GGUF file (f32, fused), 4352 tokens, 24 heads of 128",
                                    4352, 24, 128),
        lambda: mixed_gemm("FLUX from a BF16 GGUF file: img qkv, widened", 4096, 3072, 9216, bf16=True),
    ]


# ---------------------------------------------------------------------------
# A whole network step

def _lin(what, m, k, n, es):
    """A linear layer through cuBLASLt (bias in the epilogue)."""
    kind = {"tensor": 2 * m * k * n} if es == 2 else {"f32": 2 * m * k * n}
    launch = Launch(what, library="cuBLASLt", bytes=es * (m * k + k * n + m * n + n), **kind)
    launch.shape = (m, k, n)
    return launch


def _ew(what, kernel, n, es, reads=1, writes=1, flops=1, special=0):
    grid, block = spread_launch(n)
    return Launch(what, kernel=kernel, grid=grid, block=block, bytes=es * n * (reads + writes), f32=flops * n,
                  special=special * n)


def _vec(what, kind, n, dtype, reads=1, flops=1, special=0):
    """An elementwise.cu kernel on contiguous rows of a multiple of 8
    (binary_vec_kernel and its kin): 16 bytes of each operand a thread, 8
    elements of 16 bits or 4 of f32; `reads` full-size inputs (a broadcast
    row is left out)."""
    es = F32 if dtype == "f32" else 2
    grid, block = spread_launch(n // (16 // es))
    return Launch(what, kernel=vec_kernel(kind, dtype), grid=grid, block=block, bytes=es * n * (reads + 1),
                  f32=flops * n, special=special * n)


def _spread(what, n, dtype, reads=1):
    """elementwise.cu's binary_spread_kernel: a full-size input and one value
    a run (a per-channel term over planes, its bytes left out), 16 bytes of
    the full one a thread."""
    es = F32 if dtype == "f32" else 2
    grid, block = spread_launch(n // (16 // es))
    return Launch(what, kernel=f"binary_spread_kernel<(zelv_tensor::DType){DTYPE_VALUE[dtype]}>",
                  grid=grid, block=block, bytes=es * n * (reads + 1), f32=n)


def _transpose_binary(what, batches, rows, cols, es, dtype):
    """elementwise.cu's binary_transpose_kernel: one input running along the
    second-last dimension, the other along the last, tiles of the first of
    32 rows by 64 columns through shared memory, the other's and the
    output's columns two a lane (an even number of them; else 32 by 32, one
    a lane)."""
    pair = 2 if cols % 2 == 0 else 1
    tiles = -(-rows // 32) * -(-cols // (32 * pair)) * min(batches, 65535)
    return Launch(what, kernel=f"binary_transpose_kernel<(zelv_tensor::DType){DTYPE_VALUE[dtype]}, {pair}>",
                  grid=tiles, bytes=3 * es * batches * rows * cols, f32=batches * rows * cols)


def _norm(what, rows, d, es, dtype=None, rms=False, affine=True):
    """layer_norm / rms_norm of nn.cu: with `dtype` named as layer_norm
    picks its kernel (a warp a row up to 1024), else the block kernel."""
    if dtype:
        return _relabel(layer_norm("n", rows, d, es, rms=rms, affine=affine, dtype=dtype).launches, what)[0]
    return Launch(what, kernel="layer_norm_kernel", grid=rows_grid(rows), bytes=2 * es * rows * d, f32=7 * rows * d)


def _rope(what, rows, d, es, dtype=None, table_rows=None):
    if dtype:
        return _relabel(rope("r", rows, d, es, dtype=dtype, table_rows=table_rows).launches, what)[0]
    return Launch(what, kernel="rope_kernel", grid=grid_for(rows * d // 2), bytes=2 * es * rows * d, f32=3 * rows * d)


COPY16 = "copy_kernel<unsigned short>"
# latents cut into 2 x 2 patches and put back: boxes of four dimensions through shared memory (elementwise.cu)
BOX16 = "box_copy_kernel<4, unsigned short>"


def _copy(what, n, es):
    return _ew(what, f"copy_kernel<{_uint(es)}>", n, es, flops=0)


def _unit_copy(what, n, es):
    """elementwise.cu's copy_into where the rows are unit-stride in both
    operands and a multiple of 16 bytes (columns of a product, heads moved
    beside each other, parts joined): 16 bytes a thread; `what` None: the
    kernel's name."""
    grid, block = spread_launch(n * es // 16)
    return Launch(what or "copy_kernel<uint4>", kernel="copy_kernel<uint4>", grid=grid, block=block, bytes=2 * es * n)


def _box_copy(what, n, es):
    """copy_into of runs of 2 elements in one operand and the other's run
    elsewhere (patches of 2 x 2 and back): a box of 2048 elements a block of
    64 threads, through shared memory (box_copy_kernel)."""
    return Launch(what or BOX16, kernel=BOX16, grid=-(-n // 2048), block=64, bytes=2 * es * n)


def _transpose_copy(what, batches, rows, cols, es):
    """copy_into of the last two dimensions swapped (channels last and
    back): 32 x 32 tiles through shared memory; `what` None: the kernel's
    name."""
    tiles = -(-rows // 32) * -(-cols // 32) * min(batches, 65535)
    return Launch(what or f"transpose_copy_kernel<{_uint(es)}>", kernel=f"transpose_copy_kernel<{_uint(es)}>", grid=tiles, bytes=2 * es * batches * rows * cols)


def flux_step(name, img=4096, txt=256, es=BF16):
    """One pass of the FLUX transformer (nets/flux/model.cpp) from its bf16
    file at 1024x1024 (f32 for a GGUF file's, see flux_gguf_step): every
    launch of the 19 double and 38 single blocks as the code makes them, as
    the emulated device recorded them (bench/gpu/step_record.cpp): the
    modulations' SiLU and 1 + scale on their one row, the elementwise
    kernels in their 16-byte forms, the norms of q and k a warp a row, the
    rope of q and k reading cos / sin in place from the rotary table,
    the concatenations one copy a part (the joint sequence before the single
    blocks one device copy a part), the attention in the fused kernel, the
    input products and the last layer."""
    h, heads, d, mlp = 3072, 24, 128, 12288
    dt = "f32" if es == F32 else "bf16"
    L = img + txt
    ls = [_lin("input products", txt, 4096, h, es), _lin("input products", img, 64, h, es)]

    def modulation(count):  # SiLU of the conditioning row, its product
        return [_vec("modulation row (SiLU, 1 + scale)", "unary", h, dt, flops=3, special=1),
                _lin("modulation products (one row)", 1, h, count * h, es)]

    def scale_shift(n):  # x (1 + scale) + shift: the row's 1 + scale, a product and a sum over the rows
        return [_vec("modulation row (SiLU, 1 + scale)", "unary", h, dt),
                _vec("scale and shift", "binary", n * h, dt), _vec("scale and shift", "binary", n * h, dt)]

    def gated(n):  # residual + gate x
        return [_vec("gated residual", "binary", n * h, dt), _vec("gated residual", "binary", n * h, dt, reads=2)]

    def qk_norms(n):
        return [_norm("rms_norm of q and k", n * heads, d, es, dtype=dt, rms=True)] * 2

    def stream(n):  # the first half of a double block's stream before the joint attention
        return ([_norm("layer_norm", n, h, es, dtype=dt, affine=False)] + scale_shift(n) +
                [_lin("qkv / linear1 / proj products", n, h, 3 * h, es),
                 _unit_copy("copies (contiguous, cat)", n * h, es)] + qk_norms(n))

    def attention():
        a = []
        for _ in range(2):  # q, then k, cos and sin read in place from the table
            a.append(_rope("rope of q and k", L * heads, d, es, dtype=dt, table_rows=L))
        return a + _relabel(flash_attention("a", L, heads, d, bf16=True).launches, "attention (fused)")

    def after(n):  # a double block's stream after the attention
        return ([_lin("qkv / linear1 / proj products", n, h, h, es)] + gated(n) +
                [_norm("layer_norm", n, h, es, dtype=dt, affine=False)] + scale_shift(n) +
                [_lin("MLP products", n, h, mlp, es),
                 _vec("gelu", "unary", n * mlp, dt, flops=8, special=1),
                 _lin("MLP products", n, mlp, h, es)] + gated(n))

    for _ in range(19):
        ls += modulation(6) + modulation(6)
        ls += stream(img) + stream(txt)
        for _ in range(3):  # q, k, v of the text and the image joined
            ls += [_unit_copy("copies (contiguous, cat)", txt * h, es),
                   _unit_copy("copies (contiguous, cat)", img * h, es)]
        ls += attention()
        ls += after(img) + after(txt)
    ls += [Launch("joint sequence (device copies)", library="runtime", bytes=2 * es * n * h) for n in (txt, img)]
    for _ in range(38):
        ls += modulation(3) + [_norm("layer_norm", L, h, es, dtype=dt, affine=False)] + scale_shift(L)
        ls += [_lin("qkv / linear1 / proj products", L, h, 3 * h + mlp, es),
               _unit_copy("copies (contiguous, cat)", L * 3 * h, es),
               _unit_copy("copies (contiguous, cat)", L * h, es)] + qk_norms(L)
        ls += attention()
        ls += [_vec("gelu", "unary", L * mlp, dt, flops=8, special=1),
               _unit_copy("copies (contiguous, cat)", L * h, es), _unit_copy("copies (contiguous, cat)", L * mlp, es),
               _lin("MLP products", L, h + mlp, h, es)] + gated(L)
    ls += modulation(2)[:1] + [_lin("modulation products (one row)", 1, h, 2 * h, es),
                               _norm("layer_norm", img, h, es, dtype=dt, affine=False)] + scale_shift(img)
    ls.append(_lin("input products", img, h, 64, es))
    c = Case(name, f"{img} image + {txt} text tokens, {es * 8}-bit", img * 64, ls,
             note="the embedders of the time step and the pooled text (a few one-row products) are left out, "
                  "and the rotary tables are a render's (made once before its first step), not a step's; "
                  "the bf16 weights (23.8 GB) leave no room on a 24 GB card and do not fit 12 GB: a bound of the "
                  "work, not of those cards")
    c.aggregate = True
    c.published = FLUX_PUBLISHED
    return c


def _relabel(launches, what):
    for l in launches:
        l.what = what
    return launches


def _conv(batch, cin, cout, h, w, k=3, stride=1, es=F16):
    """conv2d through cuDNN with its bias (in the epilogue for f16 / bf16;
    for f32 broadcast into the output first, a copy through 32 x 32 tiles,
    and the product blended onto it on the CUDA cores, FMA math: conv.cu);
    h, w: the output's size."""
    out = batch * cout * h * w
    moved = es * (batch * cin * h * stride * w * stride + cout * cin * k * k + out)
    if es == 2:
        return [Launch("convolutions", library="cuDNN", bytes=moved + es * cout, tensor=2 * out * cin * k * k,
                       f32=out)]
    # the bias (stride 1 along channels, 0 along pixels) copied as a transposed plane where both sides
    # are 8 or more, else one value spread over each plane 16 bytes a thread (spread_copy_kernel; planes
    # of a whole number of 16 bytes)
    if cout >= 8:
        bias = _transpose_copy("convolution biases broadcast", batch, cout, h * w, es)
    elif (h * w * es) % 16 == 0:
        grid, block = spread_launch(out * es // 16)
        bias = Launch("convolution biases broadcast", kernel=f"spread_copy_kernel<{_uint(es)}>", grid=grid,
                      block=block)
    else:
        bias = _copy("convolution biases broadcast", out, es)
    bias.bytes = es * (out + cout)
    return [bias, Launch("convolutions", library="cuDNN", bytes=moved + es * out, f32=2 * out * cin * k * k + out)]


def sdxl_unet_step(name, side=128, batch=2, es=F16, context=77):
    """One pass of the SDXL UNet (nets/unet.cpp, nets/blocks.cpp,
    nets/attention.cpp) at a 128x128 latent with guidance (batch 2), f16,
    with the fused attention the route builds it with: levels of 320, 640
    and 1280 channels, transformers of depth 0, 2 and 10, heads of 64."""
    ls = []

    dt = "f16" if es == F16 else "bf16"

    def gn(c, hw):
        return _relabel(group_norm("g", batch, c, hw, 32, es, dtype=dt).launches, "group_norm")

    def silu(n):
        return _vec("silu", "unary", n, dt, flops=3, special=1)

    def resnet(cin, cout, hw_side):
        hw = hw_side * hw_side
        # the time embedding's SiLU and its projection to the block's channels, added per channel
        r = [silu(batch * 1280), _lin("time projections (two rows)", batch, 1280, cout, es)]
        r += gn(cin, hw) + [silu(batch * cin * hw)]
        r += _conv(batch, cin, cout, hw_side, hw_side, es=es)
        r.append(_spread("residual and time adds", batch * cout * hw, dt))
        r += gn(cout, hw) + [silu(batch * cout * hw)]
        r += _conv(batch, cout, cout, hw_side, hw_side, es=es)
        if cin != cout:
            r += _conv(batch, cin, cout, hw_side, hw_side, k=1, es=es)
        r.append(_vec("residual and time adds", "binary", batch * cout * hw, dt, reads=2))
        return r

    def transformer(c, hw_side, depth):
        t = hw_side * hw_side
        m, heads = batch * t, c // 64
        r = gn(c, t) + [_transpose_copy("copies (cat, layouts)", batch, t, c, es),
                        _lin("projections", m, c, c, es)]
        for _ in range(depth):
            r.append(_norm("layer_norm", m, c, es, dtype=dt))
            r += [_lin("projections", m, c, c, es)] * 3
            r += _relabel(flash_attention("a", t, heads, 64, batch).launches, "self-attention (fused)")
            r += [_lin("projections", m, c, c, es), _vec("residual and time adds", "binary", m * c, dt, reads=2),
                  _norm("layer_norm", m, c, es, dtype=dt), _lin("projections", m, c, c, es)]
            r += [_lin("projections", batch * context, 2048, c, es)] * 2
            r += _relabel(flash_attention("a", t, heads, 64, batch, tk=context).launches, "cross-attention (fused)")
            r += [_lin("projections", m, c, c, es), _vec("residual and time adds", "binary", m * c, dt, reads=2),
                  _norm("layer_norm", m, c, es, dtype=dt),
                  _lin("feed-forward products", m, c, 8 * c, es),
                  _vec("geglu", "geglu", m * 4 * c, dt, reads=2, flops=12, special=1),
                  _lin("feed-forward products", m, 4 * c, c, es),
                  _vec("residual and time adds", "binary", m * c, dt, reads=2)]
        r += [_lin("projections", m, c, c, es), _transpose_copy("copies (cat, layouts)", batch, c, t, es),
              _vec("residual and time adds", "binary", m * c, dt, reads=2)]
        return r

    s0, s1, s2 = side, side // 2, side // 4
    ls += _conv(batch, 4, 320, s0, s0, es=es)
    skips = [320]
    for _ in range(2):                     # down 0: 320 at 128x128
        ls += resnet(320, 320, s0)
        skips.append(320)
    ls += _conv(batch, 320, 320, s1, s1, stride=2, es=es)
    skips.append(320)
    cin = 320
    for _ in range(2):                     # down 1: 640 at 64x64
        ls += resnet(cin, 640, s1) + transformer(640, s1, 2)
        cin = 640
        skips.append(640)
    ls += _conv(batch, 640, 640, s2, s2, stride=2, es=es)
    skips.append(640)
    for _ in range(2):                     # down 2: 1280 at 32x32
        ls += resnet(cin, 1280, s2) + transformer(1280, s2, 10)
        cin = 1280
        skips.append(1280)
    ls += resnet(1280, 1280, s2) + transformer(1280, s2, 10) + resnet(1280, 1280, s2)   # mid
    x = 1280
    for c, side_, depth, up in ((1280, s2, 10, True), (640, s1, 2, True), (320, s0, 0, False)):
        for _ in range(3):
            sk = skips.pop()
            # the skip joined: one copy a part
            ls += [_unit_copy("copies (cat, layouts)", batch * part * side_ * side_, es) for part in (x, sk)]
            ls += resnet(x + sk, c, side_)
            if depth:
                ls += transformer(c, side_, depth)
            x = c
        if up:
            ls.append(Launch("upsample", kernel="upsample2x_kernel<unsigned short>",
                             grid=grid_for(batch * c * side_ * side_),
                             bytes=es * batch * c * 5 * side_ * side_))
            ls += _conv(batch, c, c, 2 * side_, 2 * side_, es=es)
    ls += gn(320, s0 * s0) + [silu(batch * 320 * s0 * s0)]
    ls += _conv(batch, 320, 4, s0, s0, es=es)
    c = Case(name, f"latent {batch} x 4 x {side} x {side}, {es * 8}-bit", batch * 4 * side * side, ls,
             note="the time embedding (two one-row products before the levels) is left out")
    c.aggregate = True
    c.published = SDXL_PUBLISHED
    return c


# Published speeds of torch on the same GPUs, per denoising step: whole
# images divided by their steps, so each figure also holds the text
# encoders, the autoencoder and the pipeline's own overhead (an upper bound
# of the step). A GPU without an entry had no public figure found.
SDXL_PUBLISHED = {
    "RTX 4090": (2.0 / 30, "diffusers 0.30 + PyTorch 2.5 (SDPA), 30 steps at 1024x1024 in 2.0 s, batch 1, "
                           "with text encoding and VAE decode: gigagpu.com/rtx-4090-24gb-sdxl-benchmark"),
    "A100 40GB": (3.315 / 30, "on an A100 80GB (400 W), not the 40 GB: diffusers + PyTorch nightly, bf16 + SDPA, "
                              "30 steps at 1024x1024 in 3.315 s, batch 1: huggingface.co/docs/diffusers/tutorials/"
                              "fast_diffusion (its collated_results_sdxl.csv)"),
}
FLUX_PUBLISHED = {
    "RTX 4090": (6.2 / 30, "FLUX.1-dev in 16-bit, diffusers 0.30 + PyTorch 2.5, 30 steps at 1024x1024 in 6.2 s, "
                           "with T5 encoding and VAE decode: gigagpu.com/rtx-4090-24gb-flux-dev-benchmark"),
}


def _gguf_lin(what, m, k, n, fmt, capability="86"):
    """A linear layer of a GGUF file's weight on f32 activations
    (quant.cu): the few-row path up to 8 rows, else the many-row one of the
    device's compute capability (sixteen_bit_rows: rows16 on 8.0, mma_rows
    on 8.6 and 8.9); each adds the bias in its epilogue."""
    if m <= 8:
        made = few_rows(what, m, k, n, fmt)
    else:
        made = (rows16 if capability == "80" else mma_rows)(what, m, k, n, fmt)
    return _relabel(made.launches, what)


def flux_gguf_step(name, fmt="q8_0", img=4096, txt=256, capability="86"):
    """The FLUX transformer's pass from a GGUF file (nets/flux/model.cpp
    with f32 activations): the launches of flux_step with every product of
    the file's weights on the quantized paths (the many-row products on the
    path of compute capability `capability`: mma_rows on "86", the GeForce
    parts', rows16 on "80", the A100's; few_rows for the one-row
    modulations), the elementwise and norm kernels in f32 and the attention
    in the fused kernel's f32 form (flash_attention_f32, as
    grouped_attention runs it on f32)."""
    bf = flux_step(name, img, txt, es=F32)
    ls = []
    h, heads, d = 3072, 24, 128
    for l in bf.launches:
        if l.library == "cuBLASLt" and l.what != "attention (fused)":
            m, k, n = l.shape
            ls += _gguf_lin(l.what, m, k, n, fmt, capability)
        elif l.what == "attention (fused)":
            ls += _relabel(flash_attention_f32("a", img + txt, heads, d).launches, "attention (fused, f32)")
        else:
            ls.append(l)
    c = Case(name, f"{img} image + {txt} text tokens, f32 activations, {fmt} weights", bf.outputs, ls,
             note="the embedders of the time step and the pooled text are left out; every product of the file "
                  f"taken as {fmt} (the file's small tensors may be kept in f16 / f32: they weigh little)")
    c.aggregate = True
    c.published = FLUX_GGUF_PUBLISHED
    return c


def sd35_step(name, side=128, batch=2, es=F16, depth=38, heads=38, context=333):
    """One pass of the SD3.5 Large MMDiT (nets/mmdit.cpp, nets/mmdit_blocks.cpp)
    at 1024x1024 with guidance (batch 2), f16: 4096 image tokens (patches of
    2 of the 128x128 latent), 333 text tokens (77 CLIP + 256 T5), 38 joint
    blocks of 2432 wide (38 heads of 64) with the heads' q / k RMS norms, the
    last block's text stream only projecting and normalising q, k, v (no output
    projection, no MLP); the fused attention. As the emulated device recorded it
    (bench/gpu/step_record.cpp): a modulation the SiLU of c and its product
    on the batch's two rows, x (1 + scale) + shift as the rows' 1 + scale and
    a product and a sum broadcasting them over the tokens (a run per batch
    entry spread over the tokens' rows), a gated residual the gate's
    product so and a 16-byte sum; the layer norms a block a row, those of q
    and k a warp a row; q and k split from the qkv product as views (the
    norms read them strided), the joint q, k, v one copy a part, each
    stream's part of the attention's output made contiguous by a copy; the
    time, pooled-text and text embedders and the position grid's crop."""
    h, d = heads * 64, 64
    t = (side // 2) ** 2
    L = t + context
    dt = "f16" if es == F16 else "bf16"
    ls = _conv(batch, 16, h, side // 2, side // 2, k=2, stride=2, es=es)
    # the position grid cropped to 64 x 64 (a copy), added to both batch entries (read once)
    ls += [_unit_copy("copies (cat, contiguous, crop)", t * h, es),
           _transpose_binary("position embedding", batch, h, t, es, dt)]
    # the time step's sinusoids (f32, cos and sin joined, to f16), the time and pooled-text MLPs, their sum
    ls += [_lin("embedders", batch, 1, 128, F32)]
    ls += [_vec("timestep sinusoids (f32)", "unary", batch * 128, "f32", flops=4, special=1)] * 2
    ls += [_unit_copy("copies (cat, contiguous, crop)", batch * 128, F32)] * 2
    to16 = _vec("timestep sinusoids (f32)", "cast", batch * 256, "f32")
    to16.kernel = f"cast_vec_kernel<(zelv_tensor::DType)1, (zelv_tensor::DType){DTYPE_VALUE[dt]}>"
    to16.bytes = (F32 + es) * batch * 256
    ls.append(to16)
    for k in (256, 2048):
        ls += [_lin("embedders", batch, k, h, es), _vec("modulation rows (SiLU, 1 + scale)", "unary", batch * h, dt,
                                                        flops=3, special=1), _lin("embedders", batch, h, h, es)]
    ls += [_vec("residual and gated adds", "binary", batch * h, dt, reads=2),
           _lin("embedders", batch * context, 4096, h, es)]

    def modulation(chunks):
        return [_vec("modulation rows (SiLU, 1 + scale)", "unary", batch * h, dt, flops=3, special=1),
                _lin("modulation products (two rows)", batch, h, chunks * h, es)]

    def scale_shift(n):  # layer_norm, then x (1 + scale) + shift
        return [_norm("layer_norm", batch * n, h, es, dtype=dt, affine=False),
                _vec("modulation rows (SiLU, 1 + scale)", "unary", batch * h, dt),
                _spread("scale and shift", batch * n * h, dt),
                _spread("scale and shift", batch * n * h, dt)]

    def gated(n):  # x + y * gate
        return [_spread("residual and gated adds", batch * n * h, dt),
                _vec("residual and gated adds", "binary", batch * n * h, dt, reads=2)]

    def pre(n, qkv_only=False):
        r = modulation(2 if qkv_only else 6) + scale_shift(n)
        r.append(_lin("qkv and projection products", batch * n, h, 3 * h, es))
        r += [_norm("rms_norm of q and k", batch * n * heads, d, es, dtype=dt, rms=True)] * 2
        # its q, k and v into the joint ones
        r += [_unit_copy("copies (cat, contiguous, crop)", batch * n * h, es)] * 3
        return r

    def post(n):
        r = [_unit_copy("copies (cat, contiguous, crop)", batch * n * h, es),
             _lin("qkv and projection products", batch * n, h, h, es)] + gated(n) + scale_shift(n)
        r += [_lin("MLP products", batch * n, h, 4 * h, es),
              _vec("gelu", "unary", batch * n * 4 * h, dt, flops=8, special=1),
              _lin("MLP products", batch * n, 4 * h, h, es)] + gated(n)
        return r

    for i in range(depth):
        last = i == depth - 1
        ls += pre(context, qkv_only=last) + pre(t)
        ls += _relabel(flash_attention("a", L, heads, d, batch).launches, "attention (fused)")
        if not last:
            ls += post(context)
        ls += post(t)
    ls += modulation(2) + scale_shift(t)
    ls += [_lin("qkv and projection products", batch * t, h, 64, es),
           _ew("patches put back", BOX16, batch * t * 64, es, flops=0)]
    c = Case(name, f"{t} image + {context} text tokens, batch {batch}, {es * 8}-bit", batch * t * 64, ls)
    c.aggregate = True
    c.published = SD35_PUBLISHED
    return c


def zimage_step(name, side=128, caption=512, es=BF16, layers=30, refiners=2, dim=3840, heads=30, ffn=10240):
    """One pass of the Z-Image transformer (nets/zimage/dit.cpp) at 1024x1024
    without guidance (Turbo): 4096 image tokens, a caption of 512 padded to
    a multiple of 32, two refiner stages of two blocks each (the image's
    modulated, the caption's not), then 30 blocks over the joined sequence;
    heads of 128 in the fused attention, bf16. As the emulated device
    recorded it (bench/gpu/step_record.cpp): the rms norms of 3840 a block a
    row and those of q and k a warp a row, the 16-byte elementwise kernels,
    four one-row operations of the modulation a modulated block (1 + scale,
    the gates), the streams and their rotary tables joined by device copies."""
    d = dim // heads
    t = (side // 2) ** 2
    cap = -(-caption // 32) * 32
    dt = "bf16" if es == BF16 else "f16"

    def rms(n, width=dim):
        return _norm("rms_norm", n, width, es, dtype=dt, rms=True)

    def block(n, modulated):
        mod = [_vec("modulation rows (1 + scale, gates)", "unary", dim, dt)] if modulated else []
        r = [_lin("modulation products (one row)", 1, 256, 4 * dim, es)] if modulated else []
        r.append(rms(n))
        if modulated:
            r += mod + [_vec("scale and gate", "binary", n * dim, dt)]
        r += [_lin("q / k / v / out products", n, dim, dim, es)] * 3
        r += [_norm("rms_norm of q and k", n * heads, d, es, dtype=dt, rms=True)] * 2
        r += [_rope("rope of q and k", n * heads, d, es, dtype=dt)] * 2
        r += _relabel(flash_attention("a", n, heads, d, bf16=True).launches, "attention (fused)")
        r += [_lin("q / k / v / out products", n, dim, dim, es), rms(n)]
        if modulated:
            r += mod + [_vec("scale and gate", "binary", n * dim, dt)]
        r += [_vec("residual adds", "binary", n * dim, dt, reads=2), rms(n)]
        if modulated:
            r += mod + [_vec("scale and gate", "binary", n * dim, dt)]
        r += [_lin("feed-forward products", n, dim, ffn, es),
              _lin("feed-forward products", n, dim, ffn, es),
              _vec("silu and its product", "unary", n * ffn, dt, flops=3, special=1),
              _vec("silu and its product", "binary", n * ffn, dt, reads=2),
              _lin("feed-forward products", n, ffn, dim, es), rms(n)]
        if modulated:
            r += mod + [_vec("scale and gate", "binary", n * dim, dt)]
        r.append(_vec("residual adds", "binary", n * dim, dt, reads=2))
        return r

    ls = [_ew("latents cut into patches", BOX16, t * 64, es, flops=0), rms(cap, 2560),
          _lin("embedders", t, 64, dim, es), _lin("embedders", cap, 2560, dim, es)]
    for _ in range(refiners):
        ls += block(t, True)
    for _ in range(refiners):
        ls += block(cap, False)
    # the image and the caption joined, and their rotary tables (cos, sin)
    ls += [Launch("joined streams (device copies)", library="runtime", bytes=2 * es * n * dim) for n in (t, cap)]
    ls += [Launch("joined streams (device copies)", library="runtime", bytes=2 * es * n * d // 2)
           for n in (t, cap) for _ in range(2)]
    for _ in range(layers):
        ls += block(t + cap, True)
    ls += [_vec("modulation rows (1 + scale, gates)", "unary", 256, dt),
           _lin("modulation products (one row)", 1, 256, dim, es),
           _norm("final layer_norm", t, dim, es, dtype=dt, affine=False),
           _vec("modulation rows (1 + scale, gates)", "unary", dim, dt),
           _vec("scale and gate", "binary", t * dim, dt), _lin("embedders", t, dim, 64, es),
           _ew("patches put back", BOX16, t * 64, es, flops=0)]
    c = Case(name, f"{t} image + {cap} caption tokens, {es * 8}-bit", t * 64, ls,
             note="the time embedder (two one-row products) and the rotary tables' making are left out; the "
                  "caption's length is the model's usual 512 (shorter prompts give fewer tokens)")
    c.aggregate = True
    c.published = ZIMAGE_PUBLISHED
    return c


def vae_decode(name, latent=4, side=128, dtype="f16", post_quant=True):
    """The autoencoder's decode of one 1024x1024 image (nets/vae.cpp) as
    one pass over the whole latent: conv_in to 512 channels, the mid block
    (two resnets around one attention of a single head of 512 over every
    latent pixel: through memory, the fused kernel takes heads up to 256),
    four levels of three resnets (512, 512, 256, 128 channels) with three 2x
    upsamplings, the last group_norm with silu and conv_out; the resnets as
    the UNet's (group_norm, silu, 3x3 convolution, twice, the residual add).
    The attention runs in f32 arithmetic on the 16-bit q, k and v
    (vae_attention_launches), 1024 queries a pass with the scores in memory,
    each pass's output a device copy into place, then narrowed to the
    network's type, as the emulated device recorded it
    (bench/gpu/step_record.cpp)."""
    dt = dtype
    es = F32 if dt == "f32" else 2
    # post_quant_conv (SDXL's autoencoder; the 16-channel one of FLUX and SD3.5 has none)
    ls = list(_conv(1, latent, latent, side, side, k=1, es=es)) if post_quant else []
    ls += _conv(1, latent, 512, side, side, es=es)

    def gn(c, hw):
        return _relabel(group_norm("g", 1, c, hw, 32, es, dtype=dt).launches, "group_norm")

    def silu(n):
        return _vec("silu", "unary", n, dt, flops=3, special=1)

    def resnet(cin, cout, sd):
        hw = sd * sd
        r = gn(cin, hw) + [silu(cin * hw)]
        r += _conv(1, cin, cout, sd, sd, es=es)
        r += gn(cout, hw) + [silu(cout * hw)]
        r += _conv(1, cout, cout, sd, sd, es=es)
        if cin != cout:
            r += _conv(1, cin, cout, sd, sd, k=1, es=es)
        r.append(_vec("residual adds", "binary", cout * hw, dt, reads=2))
        return r

    t = side * side
    ls += resnet(512, 512, side)
    ls += gn(512, t)
    ls += [_lin("attention projections", t, 512, 512, es)] * 3
    if es == F32:  # q and k scaled by 512^-1/4 each (the scores then unscaled)
        ls += [_vec("q, k scaled", "unary", t * 512, dt)] * 2
    scores = t * t
    rows = 1024  # queries a pass
    for _ in range(t // rows):
        ls += vae_attention_launches(rows, t, 512, es, bf16=dt == "bf16")
        ls.append(Launch("attention output into place (device copies)", library="runtime", bytes=2 * F32 * rows * 512))
    if es != F32:
        narrow = _vec("attention output narrowed", "cast", t * 512, "f32")
        narrow.kernel = f"cast_vec_kernel<(zelv_tensor::DType)1, (zelv_tensor::DType){DTYPE_VALUE[dt]}>"
        narrow.bytes = (es + F32) * t * 512
        ls.append(narrow)
    ls += [_lin("attention projections", t, 512, 512, es), _transpose_binary("residual adds", 1, 512, t, es, dt)]
    ls += resnet(512, 512, side)
    c_in, sd = 512, side
    for c_out, up in ((512, True), (512, True), (256, True), (128, False)):
        for _ in range(3):
            ls += resnet(c_in, c_out, sd)
            c_in = c_out
        if up:
            ls.append(Launch("upsample", kernel=f"upsample2x_kernel<{_uint(es)}>", grid=grid_for(c_out * sd * sd),
                             bytes=es * c_out * 5 * sd * sd))
            sd *= 2
            ls += _conv(1, c_out, c_out, sd, sd, es=es)
    ls += gn(128, sd * sd) + [silu(128 * sd * sd)]
    ls += _conv(1, 128, 3, sd, sd, es=es)
    c = Case(name, f"latent {latent} x {side} x {side} -> 3 x {sd} x {sd}, {dt}", 3 * sd * sd, ls,
             note="as one pass: the tiled decode's overlapping margins add a little more; the mid block's f32 "
                  f"scores ({F32 * scores / 1e9:.2f} GB in {t // 1024} passes) go through memory")
    c.aggregate = True
    c.published = {}
    return c


# Torch's published speeds of the other routes, per step (as above). The
# SD3.5 Large figures found for these GPUs are estimates from the memory
# bandwidth, not measurements, so none is given; the Z-Image Turbo figure
# is of a whole 9-step image with its text encoding and decode, from a blog
# that says little of its setting.
SD35_PUBLISHED = {}
ZIMAGE_PUBLISHED = {
    "RTX 4090": (1.2 / 9, "Z-Image Turbo, bf16, 9 steps at 1024x1024 in 1.2 s with text encoding and decode "
                          "(a blog post, setting loosely stated): yongjin360.com/news/455621"),
}
FLUX_GGUF_PUBLISHED = {}


def step_cases():
    """Whole steps, as sums of their launches' bounds."""
    return [lambda: sdxl_unet_step("SDXL UNet step 1024x1024 (f16, guidance batch 2)"),
            lambda: flux_step("FLUX transformer step 1024x1024 (bf16 file)"),
            lambda: flux_gguf_step("FLUX transformer step 1024x1024 (q8_0 GGUF file, f32 activations)"),
            lambda: sd35_step("SD3.5 Large MMDiT step 1024x1024 (f16, guidance batch 2)"),
            lambda: zimage_step("Z-Image transformer step 1024x1024 (bf16, no guidance)"),
            lambda: vae_decode("SDXL autoencoder decode 1024x1024 (f16)"),
            lambda: vae_decode("FLUX / SD3.5 autoencoder decode 1024x1024 (16 latent channels, f16)", latent=16,
                               post_quant=False),
            lambda: vae_decode("FLUX autoencoder decode 1024x1024 (16 latent channels, bf16)", latent=16,
                               dtype="bf16", post_quant=False),
            lambda: vae_decode("FLUX autoencoder decode 1024x1024 (16 latent channels, f32: the GGUF route)",
                               latent=16, dtype="f32", post_quant=False)]


def step_at(name, capability):
    """The hand-built step `name` of step_cases() on the paths of compute
    capability `capability` ("80", "86"; None: as step_cases() builds it)."""
    if capability is not None and name == "FLUX transformer step 1024x1024 (q8_0 GGUF file, f32 activations)":
        return flux_gguf_step(name, capability=capability)
    for make in step_cases():
        c = make()
        if c.name == name:
            return c
    raise KeyError(name)


# Steps not modelled: none at present; what a step's model leaves out is in
# its note.
UNMODELLED_STEPS = []
