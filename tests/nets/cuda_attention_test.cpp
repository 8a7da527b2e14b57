// grouped_attention on the emulated CUDA device: f16, bf16 and f32 go
// through the fused kernel (grouped KV heads broadcast over their queries,
// ragged lengths, heads of 64, 128 and 256), head sizes the kernel does not
// take through plain attention; every result against the plain attention of
// the same inputs in f32 on the CPU.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "nets/layers.hpp"
#include "tests/support/cuda_device.hpp"
#include "tests/tensor/test_util.hpp"

using zt::DType;
using zt::Shape;
using zt::Tensor;

namespace {

Tensor rnd(const Shape& s, DType dt, std::uint64_t seed) {
  zt::Generator g(seed);
  return MUST(zt::to_dtype(MUST(g.randn(s, DType::F32, zt::Device::cpu(), 0.0, 1.0)), dt));
}

TEST(NetsCudaAttention, GroupedAttentionMatchesThePlainPath) {
  ZELV_NEED_CUDA();
  const zt::Device gpu = *zt::Device::cuda(0);
  struct Case {
    DType dt;
    std::int64_t b, kv, g, s, sk, d;
    double atol, rtol;
  };
  // f16 / bf16: the fused kernel's stated agreement; f32 (the fused kernel
  // in f32): the summation order only
  const Case cases[] = {{DType::F16, 1, 2, 3, 70, 100, 64, 2e-3, 1e-2},  {DType::BF16, 2, 1, 2, 65, 65, 128, 1e-2, 2e-2},
                        {DType::BF16, 1, 3, 1, 33, 40, 256, 1e-2, 2e-2}, {DType::F16, 2, 3, 1, 50, 50, 128, 2e-3, 1e-2}, {DType::BF16, 1, 2, 2, 20, 30, 12, 1e-2, 2e-2},
                        {DType::F32, 1, 2, 2, 40, 50, 64, 1e-5, 1e-4},   {DType::F32, 2, 1, 3, 70, 33, 128, 1e-5, 1e-4},
                        {DType::F32, 1, 2, 1, 20, 45, 256, 1e-5, 1e-4},  {DType::F32, 1, 1, 2, 9, 17, 12, 1e-5, 1e-4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(zt::dtype_name(c.dt)) + " kv " + std::to_string(c.kv) + " g " + std::to_string(c.g) +
                 " s " + std::to_string(c.s) + "/" + std::to_string(c.sk) + " d " + std::to_string(c.d));
    const Tensor q = rnd(Shape{c.b, c.kv, c.g, c.s, c.d}, c.dt, 41), k = rnd(Shape{c.b, c.kv, 1, c.sk, c.d}, c.dt, 42),
                 v = rnd(Shape{c.b, c.kv, 1, c.sk, c.d}, c.dt, 43);
    const double scale = 1.0 / std::sqrt(static_cast<double>(c.d));
    const Tensor got = MUST(zelv_nets::grouped_attention(MUST(zt::to_device(q, gpu)), MUST(zt::to_device(k, gpu)),
                                                         MUST(zt::to_device(v, gpu)), scale));
    ASSERT_EQ(got.shape(), q.shape());
    EXPECT_EQ(got.dtype(), c.dt);
    auto f32 = [](const Tensor& t) { return MUST(zt::to_dtype(t, DType::F32)); };
    zt::AttentionOptions o;
    o.scale = scale;
    const Tensor want = MUST(zt::attention(f32(q), f32(k), f32(v), o));
    EXPECT_CLOSE(f32(MUST(zt::to_device(got, zt::Device::cpu()))), MUST(zt::to_dtype(f32(MUST(zt::to_dtype(want, c.dt))), DType::F32)),
                 c.atol, c.rtol);
  }
}

}  // namespace
