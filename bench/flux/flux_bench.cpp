// One FLUX double-stream block and one single-stream block at full width
// (3072, 24 heads of 128, MLP 12288) on random weights: f32, and the GGUF
// forms (F16, Q8_0, Q4_K weights) with the quantizing product and with the
// dequantize-first switch. bench/flux/compare_torch.py runs the torch
// reference blocks on the same shapes and threads for the f32 ratio; the
// quantized rows compare against the F16 row of this binary.
//
// Environment: ZELV_BENCH_TXT / ZELV_BENCH_IMG (tokens, default 256 and
// 4080 as for a 1024 x 1020 image), ZELV_BENCH_THREADS (default: all cores),
// ZELV_BENCH_FORMS (comma list of f32,f16,q8_0,q4_k; default all).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <map>
#include <string>

#include "bench/flop_rate.hpp"
#include "nets/flux/model.hpp"
#include "tensor/quant.hpp"

namespace fx = zelv_nets::flux;
namespace zt = zelv_tensor;

namespace {

constexpr std::int64_t kH = 3072, kHeads = 24, kMlp = 12288;

std::int64_t env_int(const char* name, std::int64_t fallback) {
  const char* v = std::getenv(name);
  return v ? std::atoll(v) : fallback;
}

zt::Tensor must(zelv::Result<zt::Tensor> r) {
  if (!r.ok()) {
    std::fprintf(stderr, "%s\n", r.error().c_str());
    std::abort();
  }
  return std::move(r).value();
}

fx::FluxLinear linear(std::int64_t in, std::int64_t out, zt::DType dt) {
  auto w = must(zt::randn(zt::Shape{out, in}, zt::DType::F32, zt::Device::cpu(), 0.0, 1.0 / std::sqrt(double(in))));
  if (dt != zt::DType::F32) w = must(zt::to_dtype(w, dt));
  return {w, must(zt::randn(zt::Shape{out}, zt::DType::F32, zt::Device::cpu(), 0.0, 0.1))};
}

fx::QkNorm qk() {
  return {must(zt::ones(zt::Shape{kH / kHeads}, zt::DType::F32)), must(zt::ones(zt::Shape{kH / kHeads}, zt::DType::F32))};
}

fx::SelfAttention attn(zt::DType dt) {
  fx::SelfAttention a;
  a.qkv = linear(kH, 3 * kH, dt);
  a.proj = linear(kH, kH, dt);
  a.norm = qk();
  a.num_heads = kHeads;
  return a;
}

struct Inputs {
  zt::Tensor img, txt, vec, pe, seq;
};

const Inputs& inputs() {
  static const Inputs in = [] {
    const std::int64_t lt = env_int("ZELV_BENCH_TXT", 256), li = env_int("ZELV_BENCH_IMG", 4080);
    Inputs i;
    i.img = must(zt::randn(zt::Shape{1, li, kH}, zt::DType::F32));
    i.txt = must(zt::randn(zt::Shape{1, lt, kH}, zt::DType::F32));
    i.vec = must(zt::randn(zt::Shape{1, kH}, zt::DType::F32));
    i.seq = must(zt::cat({i.txt, i.img}, 1));
    std::vector<float> ids(static_cast<std::size_t>((lt + li) * 3), 0.0f);
    for (std::int64_t k = 0; k < li; ++k) {
      ids[static_cast<std::size_t>((lt + k) * 3 + 1)] = float(k / 64);
      ids[static_cast<std::size_t>((lt + k) * 3 + 2)] = float(k % 64);
    }
    auto idt = must(zt::from_host(std::span<const float>(ids), zt::Shape{1, lt + li, 3}));
    i.pe = must(fx::EmbedNd{128, 10000, {16, 56, 56}}.forward(idt));
    return i;
  }();
  return in;
}

zt::DType form_dtype(int form) {
  switch (form) {
    case 0: return zt::DType::F32;
    case 1: return zt::DType::F16;
    case 2: return zt::DType::Q8_0;
    default: return zt::DType::Q4K;
  }
}

void setup(benchmark::State& state) {
  zt::set_num_threads(static_cast<int>(env_int("ZELV_BENCH_THREADS", 0)));
  zt::set_force_dequantize(state.range(1) != 0);
}

void BM_DoubleBlock(benchmark::State& state) {
  setup(state);
  const zt::DType dt = form_dtype(static_cast<int>(state.range(0)));
  fx::DoubleStreamBlock b;
  b.img_mod = {linear(kH, 6 * kH, dt), 6};
  b.txt_mod = {linear(kH, 6 * kH, dt), 6};
  b.img_attn = attn(dt);
  b.txt_attn = attn(dt);
  b.img_mlp = {linear(kH, kMlp, dt), linear(kMlp, kH, dt)};
  b.txt_mlp = {linear(kH, kMlp, dt), linear(kMlp, kH, dt)};
  const auto& in = inputs();
  const zelv_bench::FlopRate rate;
  for (auto _ : state) {
    auto r = b.forward(in.img, in.txt, in.vec, in.pe);
    if (!r.ok()) state.SkipWithError(r.error().c_str());
    benchmark::DoNotOptimize(r);
  }
  rate.report(state);
  state.SetLabel(std::string(zt::dtype_name(dt)) + (state.range(1) ? " dequantize-first" : ""));
}

void BM_SingleBlock(benchmark::State& state) {
  setup(state);
  const zt::DType dt = form_dtype(static_cast<int>(state.range(0)));
  fx::SingleStreamBlock b;
  b.linear1 = linear(kH, 3 * kH + kMlp, dt);
  b.linear2 = linear(kH + kMlp, kH, dt);
  b.norm = qk();
  b.modulation = {linear(kH, 3 * kH, dt), 3};
  b.hidden_size = kH;
  b.mlp_size = kMlp;
  b.num_heads = kHeads;
  const auto& in = inputs();
  const zelv_bench::FlopRate rate;
  for (auto _ : state) {
    auto r = b.forward(in.seq, in.vec, in.pe);
    if (!r.ok()) state.SkipWithError(r.error().c_str());
    benchmark::DoNotOptimize(r);
  }
  rate.report(state);
  state.SetLabel(std::string(zt::dtype_name(dt)) + (state.range(1) ? " dequantize-first" : ""));
}

// (form, switch): f32, f16, then q8_0 and q4_k in both switch positions.
void forms(benchmark::internal::Benchmark* b) {
  b->Args({0, 0})->Args({1, 0})->Args({2, 0})->Args({2, 1})->Args({3, 0})->Args({3, 1});
  b->Unit(benchmark::kMillisecond)->Iterations(3)->Repetitions(1)->UseRealTime();
}

}  // namespace

BENCHMARK(BM_DoubleBlock)->Apply(forms);
BENCHMARK(BM_SingleBlock)->Apply(forms);
