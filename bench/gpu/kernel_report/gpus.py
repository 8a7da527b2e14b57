"""Published figures of the architectures and GPUs the report models.

Architecture limits are those of NVIDIA's CUDA C++ Programming Guide
("Technical Specifications per Compute Capability", and the shared memory
sections of compute capability 8.x) and the Ampere / Ada tuning guides:

                                 sm_80 (A100)   sm_86 (GA10x)   sm_89 (Ada)
  resident warps per SM               64              48              48
  resident blocks per SM              32              16              24
  32-bit registers per SM          65536           65536           65536
  registers per thread (max)         255             255             255
  shared memory per SM (max)      164 KiB         100 KiB         100 KiB
  shared memory per block (max)   163 KiB          99 KiB          99 KiB
  shared memory capacities     0 8 16 32 64     0 8 16 32 64    0 8 16 32 64
  (carve-out, KiB)              100 132 164         100             100

Every block is charged 1 KiB of shared memory the system reserves; shared
memory is handed out in 128-byte units; registers are allocated per warp in
units of 256, and warps per SM sub-partition (4 per SM) so the warps a
register budget admits are rounded down to a multiple of 4. A block asking
for more than 48 KiB of dynamic shared memory needs the opt-in attribute
(cudaFuncAttributeMaxDynamicSharedMemorySize).

GPU figures (dense, boost clock, no sparsity):

  RTX 3060 12 GB (GA106, sm_86): 28 SMs, 1777 MHz boost, 192-bit GDDR6 at
    15 Gbps = 360 GB/s; f32 12.74 TFLOPS (3584 cores x 2 x 1.777 GHz);
    f16 tensor with f32 accumulation 25.5 TFLOPS: GeForce Ampere SMs do 512
    f16 FMA per clock with f16 accumulation and half that with f32
    accumulation (NVIDIA Ampere GA102 architecture whitepaper, the RTX 3090 /
    3080 columns: 71 / 59.5 TFLOPS f16-f32 at 82 / 68 SMs), so
    28 x 256 x 2 x 1.777 GHz. NVIDIA's RTX 3060 product page gives the
    3584 CUDA cores (28 SMs of 128), the clock and the memory.
  RTX 4090 (AD102, sm_89): 128 SMs, 2520 MHz boost, 384-bit GDDR6X at 21
    Gbps = 1008 GB/s; f32 82.6 TFLOPS; f16 tensor with f32 accumulation
    165.2 TFLOPS (NVIDIA Ada GPU architecture whitepaper, appendix table of
    the RTX 4090).
  A100 40 GB (GA100, sm_80): 108 SMs, 1410 MHz boost, HBM2 1555 GB/s; f32
    19.5 TFLOPS; f16 tensor 312 TFLOPS, with f32 accumulation as with f16
    (the data-centre part does not halve it; NVIDIA A100 datasheet and the
    Ampere GA100 whitepaper).

The f16 tensor figures above (f32 accumulation) price every f16 / bf16 mma
with f32 accumulators, the 16-bit many-row quantized product's
(rows16_kernel) among them; its conversions of f32 pairs to f16
(cvt.rn.f16x2.f32) are "all other type conversions" below.

Dense 8-bit integer tensor rate (s32 accumulation): the A100 624 TOPS (its
datasheet), the RTX 4090 660.6 TOPS (the Ada whitepaper's table), the RTX
3060 101.9 TOPS: GeForce Ampere SMs do four times their f16-with-f32 rate
in 8-bit integers (the GA102 whitepaper's RTX 3090 column: 284 against 71),
so 28 x 1024 x 2 x 1.777 GHz.

Special functions (ex2, rcp, ...): 16 results per clock per SM on compute
capability 8.0, 8.6 and 8.9 (the Programming Guide's table of arithmetic
instruction throughput). The same table gives 16 results per clock per SM
for the conversions between 32-bit integers and 32-bit floats ("all other
type conversions") on 8.0, 8.6 and 8.9, against 64 (8.0) or 128 (8.6, 8.9)
for an f32 add, multiply or multiply-add: a conversion is priced at that rate
of its own, and an f32 add or multiply takes one lane of the f32 units as a
multiply-add does (two flops of the published f32 peak, which counts a
multiply-add as two). Instruction issue: 4 warp schedulers per SM, one
warp instruction each per clock. Shared memory: 32 banks of 4 bytes per SM,
which serve one wavefront (a request's accesses to distinct words of
distinct banks) per clock; a request whose lanes hit n different words of
one bank takes n wavefronts (the Programming Guide's shared memory sections
of compute capability 5.x and later, which 8.x keep).
"""

KIB = 1024


class Arch:
    def __init__(self, name, max_warps, max_blocks, smem_per_sm_kib, smem_per_block_kib, carveouts_kib):
        self.name = name
        self.max_warps = max_warps
        self.max_blocks = max_blocks
        self.registers = 65536
        self.max_registers_per_thread = 255
        self.register_unit = 256           # registers per warp, allocation unit
        self.warp_granularity = 4          # warps, for the register budget
        self.max_threads_per_block = 1024
        self.smem_per_sm = smem_per_sm_kib * KIB
        self.smem_per_block = smem_per_block_kib * KIB
        self.smem_default_limit = 48 * KIB  # without the opt-in attribute
        self.smem_reserved_per_block = 1 * KIB
        self.smem_unit = 128
        self.carveouts = [c * KIB for c in carveouts_kib]


ARCHS = {
    "sm_80": Arch("sm_80", 64, 32, 164, 163, [0, 8, 16, 32, 64, 100, 132, 164]),
    "sm_86": Arch("sm_86", 48, 16, 100, 99, [0, 8, 16, 32, 64, 100]),
    "sm_89": Arch("sm_89", 48, 24, 100, 99, [0, 8, 16, 32, 64, 100]),
}


class Gpu:
    def __init__(self, name, arch, sms, boost_ghz, bandwidth_gbs, f32_tflops, f16_tensor_tflops, int8_tensor_tops):
        self.name = name
        self.arch = arch
        self.sms = sms
        self.boost_ghz = boost_ghz
        self.bandwidth = bandwidth_gbs * 1e9        # bytes / s
        self.f32 = f32_tflops * 1e12                 # flops / s
        self.f16_tensor = f16_tensor_tflops * 1e12   # flops / s, f32 accumulation
        self.int8_tensor = int8_tensor_tops * 1e12   # operations / s, s32 accumulation
        self.special = sms * 16 * boost_ghz * 1e9    # results / s
        self.convert = sms * 16 * boost_ghz * 1e9    # int32 <-> f32 conversions / s
        self.issue = sms * 4 * boost_ghz * 1e9       # warp instructions / s
        self.shared = sms * 1 * boost_ghz * 1e9      # shared-memory wavefronts / s


GPUS = [
    Gpu("RTX 3060 12GB", "sm_86", 28, 1.777, 360.0, 12.74, 25.5, 101.9),
    Gpu("RTX 4090", "sm_89", 128, 2.520, 1008.0, 82.6, 165.2, 660.6),
    Gpu("A100 40GB", "sm_80", 108, 1.410, 1555.0, 19.5, 312.0, 624.0),
]
