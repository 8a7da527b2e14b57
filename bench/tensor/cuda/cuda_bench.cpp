// The CUDA back end's kernels on the sizes the networks use: GEMM 4096 x 640
// x 640 and x 5120 in f16, a 3x3 convolution of 320 channels at 128², fused
// attention over 4096 positions with 10 heads of 64 (SDXL) and 24 of 128
// (FLUX), the same in f32 (FLUX from a GGUF file), the 4096 x 14336
// matrix-vector product per GGUF format and the FLUX-shaped quantized
// product (4096 x 3072 x 3072, q8_0) and the f32 x f16 / bf16-weight
// product at the same shape, the autoencoder's f32 attention over 16384
// tokens; the memory-bound operations at the
// SDXL and FLUX 1024x1024 shapes (norms, gelu, adds, casts, rope, softmax,
// upsampling, the gather of a prompt's embeddings, the latents' patches) and
// short reductions.
// Each iteration waits for the device,
// so the time is the kernel's. Without a CUDA device every case reports the
// reason and stops.
#include <benchmark/benchmark.h>

#include <cmath>
#include <span>
#include <vector>

#include "tensor/cuda/backend.hpp"
#include "tensor/quant.hpp"
#include "tensor/tensor.hpp"

namespace zt = zelv_tensor;
using zt::DType;
using zt::Shape;
using zt::Tensor;

namespace {

bool device(benchmark::State& st, zt::Device& d) {
  auto r = zt::Device::cuda(0);
  if (!r.ok()) {
    st.SkipWithError(r.error().c_str());
    return false;
  }
  d = *r;
  return true;
}

Tensor rnd(const Shape& s, DType dt, zt::Device d, double scale = 1.0) {
  zt::Generator g(7);
  auto t = g.randn(s, DType::F32, zt::Device::cpu(), 0.0, scale);
  auto c = zt::to_dtype(*t, dt);
  return *zt::to_device(*c, d);
}

template <class F>
void run(benchmark::State& st, F&& f) {
  if (!f().ok() || !zt::cuda::synchronize().ok()) {  // warm: algorithm choice, pool
    st.SkipWithError("the operation failed");
    return;
  }
  for (auto _ : st) {
    auto r = f();
    benchmark::DoNotOptimize(r);
    if (!zt::cuda::synchronize().ok()) st.SkipWithError("device error");
  }
}

void BM_CudaGemmF16(benchmark::State& st) {
  zt::Device d;
  if (!device(st, d)) return;
  const std::int64_t m = 4096, k = 640, n = st.range(0);
  Tensor x = rnd(Shape{m, k}, DType::F16, d), w = rnd(Shape{n, k}, DType::F16, d, 0.05);
  run(st, [&] { return zt::linear(x, w); });
  st.SetItemsProcessed(st.iterations() * 2 * m * k * n);
}
BENCHMARK(BM_CudaGemmF16)->Arg(640)->Arg(5120)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_CudaConv3x3(benchmark::State& st) {
  zt::Device d;
  if (!device(st, d)) return;
  Tensor x = rnd(Shape{1, 320, 128, 128}, DType::F16, d), w = rnd(Shape{320, 320, 3, 3}, DType::F16, d, 0.02);
  Tensor b = rnd(Shape{320}, DType::F16, d);
  run(st, [&] { return zt::conv2d(x, w, &b, zt::Conv2dParams::symmetric(1, 1)); });
}
BENCHMARK(BM_CudaConv3x3)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_CudaFlashAttention(benchmark::State& st) {
  zt::Device d;
  if (!device(st, d)) return;
  const std::int64_t t = 4096, dh = st.range(0), h = dh == 64 ? 10 : 24;
  Tensor q = rnd(Shape{1, t, h, dh}, DType::F16, d), k = rnd(Shape{1, t, h, dh}, DType::F16, d),
         v = rnd(Shape{1, t, h, dh}, DType::F16, d);
  run(st, [&] { return zt::flash_attention(q, k, v, 1.0f / std::sqrt(static_cast<float>(dh)), false); });
}
BENCHMARK(BM_CudaFlashAttention)->Arg(64)->Arg(128)->Unit(benchmark::kMicrosecond)->UseRealTime();

const DType kFormats[] = {DType::Q4_0, DType::Q4_1, DType::Q5_0, DType::Q5_1, DType::Q8_0, DType::Q2K,
                          DType::Q3K,  DType::Q4K,  DType::Q5K,  DType::Q6K};

// The weight's bytes per iteration, for the fraction of the device's
// memory bandwidth (compare_torch_cuda.py divides by the device's peak).
void BM_CudaMatVec(benchmark::State& st) {
  zt::Device d;
  if (!device(st, d)) return;
  const DType dt = kFormats[st.range(0)];
  const std::int64_t n = 4096, k = 14336;
  Tensor wf = rnd(Shape{n, k}, DType::F32, zt::Device::cpu(), 0.02);
  Tensor w = *zt::to_device(*zt::to_dtype(wf, dt), d);
  Tensor x = rnd(Shape{1, k}, DType::F32, d);
  st.SetLabel(std::string(zt::dtype_name(dt)));
  run(st, [&] { return zt::linear(x, w); });
  st.SetBytesProcessed(st.iterations() * static_cast<std::int64_t>(*zt::dtype_storage_bytes(dt, n * k)));
}
BENCHMARK(BM_CudaMatVec)->DenseRange(0, 9)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_CudaFluxQuantized(benchmark::State& st) {
  zt::Device d;
  if (!device(st, d)) return;
  const std::int64_t m = 4096, k = 3072, n = 3072;
  Tensor w = *zt::to_device(*zt::to_dtype(rnd(Shape{n, k}, DType::F32, zt::Device::cpu(), 0.02), DType::Q8_0), d);
  Tensor x = rnd(Shape{m, k}, DType::F32, d);
  zt::set_force_dequantize(st.range(0) != 0);
  run(st, [&] { return zt::linear(x, w); });
  zt::set_force_dequantize(false);
  st.SetItemsProcessed(st.iterations() * 2 * m * k * n);
}
BENCHMARK(BM_CudaFluxQuantized)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The many-row product of BM_CudaFluxQuantized/0 (a 4096-token FLUX product
// of the hidden size 3072) for each GGUF weight format of kFormats.
void BM_CudaFluxQuantizedFormat(benchmark::State& st) {
  zt::Device d;
  if (!device(st, d)) return;
  const DType dt = kFormats[st.range(0)];
  const std::int64_t m = 4096, k = 3072, n = 3072;
  Tensor w = *zt::to_device(*zt::to_dtype(rnd(Shape{n, k}, DType::F32, zt::Device::cpu(), 0.02), dt), d);
  Tensor x = rnd(Shape{m, k}, DType::F32, d);
  st.SetLabel(std::string(zt::dtype_name(dt)));
  run(st, [&] { return zt::linear(x, w); });
  st.SetItemsProcessed(st.iterations() * 2 * m * k * n);
}
BENCHMARK(BM_CudaFluxQuantizedFormat)->DenseRange(0, 9)->Unit(benchmark::kMillisecond)->UseRealTime();

// f32 attention as FLUX from a GGUF file runs it (24 heads of 128).
void BM_CudaFlashAttentionF32(benchmark::State& st) {
  zt::Device d;
  if (!device(st, d)) return;
  const std::int64_t t = 4096, h = 24, dh = 128;
  Tensor q = rnd(Shape{1, t, h, dh}, DType::F32, d), k = rnd(Shape{1, t, h, dh}, DType::F32, d),
         v = rnd(Shape{1, t, h, dh}, DType::F32, d);
  run(st, [&] { return zt::flash_attention(q, k, v, 1.0f / std::sqrt(static_cast<float>(dh)), false); });
}
BENCHMARK(BM_CudaFlashAttentionF32)->Unit(benchmark::kMillisecond)->UseRealTime();

// The autoencoder's mid-block attention at 1024x1024 (nets/attention.cpp):
// one of its 16 passes of 1024 query rows over the 16384 tokens of the
// 128x128 latent, one head of 512, in f32 arithmetic: /0 on f32 operands
// (16-bit projections widened), /1 on the f16 operands themselves.
void BM_CudaVaeAttention(benchmark::State& st) {
  zt::Device d;
  if (!device(st, d)) return;
  const std::int64_t rows = 1024, t = 16384, c = 512;
  const DType dt = st.range(0) ? DType::F16 : DType::F32;
  Tensor q = rnd(Shape{1, 1, rows, c}, dt, d), k = rnd(Shape{1, 1, t, c}, dt, d), v = rnd(Shape{1, 1, t, c}, dt, d);
  zt::AttentionOptions o;
  o.scale = 1.0 / std::sqrt(static_cast<double>(c));
  o.f32_arithmetic = true;
  run(st, [&] { return zt::attention(q, k, v, o); });
  st.SetItemsProcessed(st.iterations() * 4 * rows * t * c);
}
BENCHMARK(BM_CudaVaeAttention)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// f32 activations on an f16 (/0) or bf16 (/1) weight at a FLUX-from-GGUF
// shape (a 4096-token product of the hidden size 3072).
void BM_CudaMixedGemm(benchmark::State& st) {
  zt::Device d;
  if (!device(st, d)) return;
  const std::int64_t m = 4096, k = 3072, n = 3072;
  Tensor w = rnd(Shape{n, k}, st.range(0) ? DType::BF16 : DType::F16, d, 0.02);
  Tensor x = rnd(Shape{m, k}, DType::F32, d);
  run(st, [&] { return zt::linear(x, w); });
  st.SetItemsProcessed(st.iterations() * 2 * m * k * n);
}
BENCHMARK(BM_CudaMixedGemm)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The memory-bound operations at the shapes of one SDXL step (f16, latent
// 128x128, guidance batch 2) and one FLUX step (bf16, 4096 image + 256 text
// tokens, 24 heads of 128). The report's network rows of the same names
// model these launches.
#define ZELV_DEVICE_OR_RETURN \
  zt::Device d;               \
  if (!device(st, d)) return

void BM_CudaSdxlGroupNorm(benchmark::State& st) {
  ZELV_DEVICE_OR_RETURN;
  Tensor x = rnd(Shape{2, 320, 128, 128}, DType::F16, d), w = rnd(Shape{320}, DType::F16, d),
         b = rnd(Shape{320}, DType::F16, d);
  run(st, [&] { return zt::group_norm(x, 32, &w, &b, 1e-5); });
}
BENCHMARK(BM_CudaSdxlGroupNorm)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_CudaSdxlLayerNorm(benchmark::State& st) {
  ZELV_DEVICE_OR_RETURN;
  Tensor x = rnd(Shape{2, 4096, 640}, DType::F16, d), w = rnd(Shape{640}, DType::F16, d),
         b = rnd(Shape{640}, DType::F16, d);
  run(st, [&] { return zt::layer_norm(x, &w, &b, 1e-5); });
}
BENCHMARK(BM_CudaSdxlLayerNorm)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Rows longer than a warp's: SDXL's 1280-channel transformers (1024 tokens,
// f16, affine), FLUX's modulated norms (3072, bf16, no affine; 3 the same in
// the GGUF form's f32) and Z-Image's RMS norms (3840, bf16, a weight).
void BM_CudaLongRowNorm(benchmark::State& st) {
  ZELV_DEVICE_OR_RETURN;
  const int which = static_cast<int>(st.range(0));
  const std::int64_t rows = which == 0 ? 2 * 1024 : 4352, dim = which == 0 ? 1280 : which == 2 ? 3840 : 3072;
  const DType dt = which == 0 ? DType::F16 : which == 3 ? DType::F32 : DType::BF16;
  Tensor x = rnd(Shape{rows, dim}, dt, d), w = rnd(Shape{dim}, dt, d), b = rnd(Shape{dim}, dt, d);
  run(st, [&] {
    return which == 0 ? zt::layer_norm(x, &w, &b, 1e-5)
           : which == 2 ? zt::rms_norm(x, &w, 1e-6)
                        : zt::layer_norm(x, nullptr, nullptr, 1e-6);
  });
}
BENCHMARK(BM_CudaLongRowNorm)->DenseRange(0, 3)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The strided copies of the steps: FLUX's v taken out of the fused q, k, v
// product with its heads beside each other ((1, 4352, 3, 24, 128) ->
// (24, 4352, 128), bf16 and the GGUF form's f32), SDXL's channel-last view
// of a 640-channel feature map made contiguous and back, and a skip joined
// along the channels at 1280.
void BM_CudaStridedCopy(benchmark::State& st) {
  ZELV_DEVICE_OR_RETURN;
  const int which = static_cast<int>(st.range(0));
  if (which <= 1) {
    Tensor p = rnd(Shape{1, 4352, 3, 24, 128}, which == 0 ? DType::BF16 : DType::F32, d);
    Tensor v = *zt::select(*zt::permute(p, {2, 0, 3, 1, 4}), 0, 2);
    run(st, [&] { return zt::contiguous(v); });
  } else if (which == 2) {
    Tensor x = rnd(Shape{2, 640, 64 * 64}, DType::F16, d);
    Tensor t = *zt::transpose(x, 1, 2);
    run(st, [&] { return zt::contiguous(t); });
  } else if (which == 3) {
    Tensor x = rnd(Shape{2, 64 * 64, 640}, DType::F16, d);
    Tensor t = *zt::transpose(x, 1, 2);
    run(st, [&] { return zt::contiguous(t); });
  } else {
    Tensor a = rnd(Shape{2, 1280, 32, 32}, DType::F16, d), b = rnd(Shape{2, 1280, 32, 32}, DType::F16, d);
    run(st, [&] { return zt::cat({a, b}, 1); });
  }
}
BENCHMARK(BM_CudaStridedCopy)->DenseRange(0, 4)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The latents cut into patches of 2 x 2 and put back at 1024x1024 (16
// channels of 128 x 128): Z-Image's patchify (C, F, pF, H, p, W, p) ->
// (F, H, W, pF, p, p, C) and its inverse, SD3.5's unpatchify of a guidance
// batch of 2 (N, H, W, p, p, C) -> (N, C, H, p, W, p); bf16, f16.
void BM_CudaPatchCopy(benchmark::State& st) {
  ZELV_DEVICE_OR_RETURN;
  const int which = static_cast<int>(st.range(0));
  Tensor x;
  std::vector<int> perm;
  if (which == 0) {
    x = rnd(Shape{16, 1, 1, 64, 2, 64, 2}, DType::BF16, d);
    perm = {1, 3, 5, 2, 4, 6, 0};
  } else if (which == 1) {
    x = rnd(Shape{1, 64, 64, 1, 2, 2, 16}, DType::BF16, d);
    perm = {6, 0, 3, 1, 4, 2, 5};
  } else {
    x = rnd(Shape{2, 64, 64, 2, 2, 16}, DType::F16, d);
    perm = {0, 5, 1, 3, 2, 4};
  }
  Tensor v = *zt::permute(x, perm);
  run(st, [&] { return zt::contiguous(v); });
}
BENCHMARK(BM_CudaPatchCopy)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_CudaSdxlGeglu(benchmark::State& st) {
  ZELV_DEVICE_OR_RETURN;
  Tensor x = rnd(Shape{2, 4096, 2 * 5120}, DType::F16, d);
  run(st, [&] { return zt::geglu(x, zt::GeluForm::Erf); });
}
BENCHMARK(BM_CudaSdxlGeglu)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_CudaSdxlAdd(benchmark::State& st) {
  ZELV_DEVICE_OR_RETURN;
  Tensor a = rnd(Shape{2, 320, 128, 128}, DType::F16, d), b = rnd(Shape{2, 320, 128, 128}, DType::F16, d);
  run(st, [&] { return zt::add(a, b); });
}
BENCHMARK(BM_CudaSdxlAdd)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The resnet blocks' time term: the projected embedding of each image, one
// value a channel, added over the channel's plane (f16, 320 channels at
// 128x128, guidance batch 2).
void BM_CudaSdxlTimeAdd(benchmark::State& st) {
  ZELV_DEVICE_OR_RETURN;
  Tensor h = rnd(Shape{2, 320, 128, 128}, DType::F16, d), t = rnd(Shape{2, 320, 1, 1}, DType::F16, d);
  run(st, [&] { return zt::add(h, t); });
}
BENCHMARK(BM_CudaSdxlTimeAdd)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The autoencoder's attention added back onto its input: the projection's
// (tokens, channels) rows seen channel-first, (1, 16384, 512) as
// (1, 512, 128, 128), plus the input map (f16).
void BM_CudaVaeAttentionAdd(benchmark::State& st) {
  ZELV_DEVICE_OR_RETURN;
  Tensor p = rnd(Shape{1, 128 * 128, 512}, DType::F16, d), x = rnd(Shape{1, 512, 128, 128}, DType::F16, d);
  Tensor pt = *zt::reshape(*zt::transpose(p, 1, 2), {1, 512, 128, 128});
  run(st, [&] { return zt::add(pt, x); });
}
BENCHMARK(BM_CudaVaeAttentionAdd)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_CudaSdxlSilu(benchmark::State& st) {
  ZELV_DEVICE_OR_RETURN;
  Tensor x = rnd(Shape{2, 320, 128, 128}, DType::F16, d);
  run(st, [&] { return zt::silu(x); });
}
BENCHMARK(BM_CudaSdxlSilu)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_CudaSdxlUpsample(benchmark::State& st) {
  ZELV_DEVICE_OR_RETURN;
  Tensor x = rnd(Shape{2, 1280, 32, 32}, DType::F16, d);
  run(st, [&] { return zt::upsample_nearest2d(x, 64, 64); });
}
BENCHMARK(BM_CudaSdxlUpsample)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_CudaFluxRmsNorm(benchmark::State& st) {
  ZELV_DEVICE_OR_RETURN;
  Tensor x = rnd(Shape{1, 24, 4352, 128}, DType::BF16, d), w = rnd(Shape{128}, DType::BF16, d);
  run(st, [&] { return zt::rms_norm(x, &w, 1e-6); });
}
BENCHMARK(BM_CudaFluxRmsNorm)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_CudaFluxRope(benchmark::State& st) {
  ZELV_DEVICE_OR_RETURN;
  Tensor x = rnd(Shape{1, 24, 4352, 128}, DType::BF16, d);
  Tensor c = rnd(Shape{4352, 64}, DType::BF16, d), s = rnd(Shape{4352, 64}, DType::BF16, d);
  run(st, [&] { return zt::rope_interleaved(x, c, s); });
}
BENCHMARK(BM_CudaFluxRope)->Unit(benchmark::kMicrosecond)->UseRealTime();

// FLUX's rope of q as the transformer runs it: its cos and sin read from the
// table of 2 x 2 rotation matrices (1, 1, 4352, 64, 2, 2) the position
// embedder makes, in bf16 (/0) and in the GGUF form's f32 (/1); /2 the f32
// rope with tables of their own (unit-stride rows).
void BM_CudaFluxRopeTable(benchmark::State& st) {
  ZELV_DEVICE_OR_RETURN;
  const int which = static_cast<int>(st.range(0));
  const DType dt = which == 0 ? DType::BF16 : DType::F32;
  Tensor x = rnd(Shape{1, 24, 4352, 128}, dt, d);
  if (which == 2) {
    Tensor c = rnd(Shape{4352, 64}, dt, d), s = rnd(Shape{4352, 64}, dt, d);
    run(st, [&] { return zt::rope_interleaved(x, c, s); });
    return;
  }
  Tensor pe = rnd(Shape{1, 1, 4352, 64, 2, 2}, dt, d);
  Tensor col0 = *zt::select(pe, 5, 0);
  Tensor c = *zt::select(col0, 4, 0), s = *zt::select(col0, 4, 1);
  run(st, [&] { return zt::rope_interleaved(x, c, s); });
}
BENCHMARK(BM_CudaFluxRopeTable)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_CudaFluxCast(benchmark::State& st) {
  ZELV_DEVICE_OR_RETURN;
  Tensor x = rnd(Shape{4352, 3072}, DType::F32, d);
  run(st, [&] { return zt::to_dtype(x, DType::BF16); });
}
BENCHMARK(BM_CudaFluxCast)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_CudaTextSoftmax(benchmark::State& st) {
  ZELV_DEVICE_OR_RETURN;
  Tensor x = rnd(Shape{2, 20, 77, 77}, DType::F16, d);
  run(st, [&] { return zt::softmax(x); });
}
BENCHMARK(BM_CudaTextSoftmax)->Unit(benchmark::kMicrosecond)->UseRealTime();

// 512 prompt tokens from a table of 4096 rows of 2560 (the gather reads
// only the rows it picks: the vocabulary's size does not change the work).
void BM_CudaEmbedding(benchmark::State& st) {
  ZELV_DEVICE_OR_RETURN;
  Tensor table = rnd(Shape{4096, 2560}, DType::F32, d);
  std::vector<std::int64_t> ids(512);
  for (std::size_t i = 0; i < ids.size(); ++i) ids[i] = static_cast<std::int64_t>((i * 2654435761u) % 4096);
  Tensor gid = *zt::from_host(std::span<const std::int64_t>(ids), Shape{static_cast<std::int64_t>(ids.size())}, d);
  run(st, [&] { return zt::index_select(table, gid, 0); });
}
BENCHMARK(BM_CudaEmbedding)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Sums over a short dimension: [65536, R] over its last dimension and
// [R, 65536] over its first, f32 (where one thread per output takes over
// from one warp per output).
void BM_CudaReduceShort(benchmark::State& st) {
  ZELV_DEVICE_OR_RETURN;
  const std::int64_t r = st.range(0), n = 65536;
  const int dim = static_cast<int>(st.range(1));
  Tensor x = rnd(dim == 1 ? Shape{n, r} : Shape{r, n}, DType::F32, d);
  run(st, [&] { return zt::sum(x, dim, true); });
}
BENCHMARK(BM_CudaReduceShort)
    ->ArgsProduct({{1, 4, 8, 16, 32, 64}, {0, 1}})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

}  // namespace
