// Creation, read-back, dtype conversion, elementwise arithmetic, matmul and
// the generator, checked against hand-computed values.
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "test_util.hpp"

using zt::DType;
using zt::Shape;
using zt::Tensor;

TEST(TensorCreate, FillsAndReadsBack) {
  auto z = MUST(zt::zeros({2, 3}, DType::F32));
  EXPECT_EQ(z.shape(), (Shape{2, 3}));
  EXPECT_EQ(vec_f32(z), std::vector<float>(6, 0.0f));
  auto f = MUST(zt::full({4}, 2.5, DType::F16));
  EXPECT_EQ(vec_f32(f), std::vector<float>(4, 2.5f));
  auto a = MUST(zt::arange(0, 5, 1, DType::I64));
  EXPECT_EQ(MUST(zt::to_vector_i64(a)), (std::vector<std::int64_t>{0, 1, 2, 3, 4}));
  auto a2 = MUST(zt::arange(1, 0, -0.25, DType::F64));
  EXPECT_EQ(vec_f64(a2), (std::vector<double>{1, 0.75, 0.5, 0.25}));
  auto s = MUST(zt::scalar(3.0, DType::F32));
  EXPECT_EQ(s.rank(), 0);
  EXPECT_EQ(MUST(zt::to_scalar(s)), 3.0);
  EXPECT_FALSE(zt::to_scalar(z).ok());
  EXPECT_EQ(z.to_string(), "Tensor[dims 2, 3; f32, cpu]");
}

TEST(TensorCreate, RejectsBadInput) {
  std::vector<float> v(5);
  EXPECT_FALSE(zt::from_host(std::span<const float>(v), Shape{2, 3}).ok());
  EXPECT_FALSE(zt::zeros({-1, 2}, DType::F32).ok());
  EXPECT_FALSE(zt::zeros({std::int64_t{1} << 40, std::int64_t{1} << 40}, DType::F32).ok());
  EXPECT_FALSE(zt::arange(0, 1, 0, DType::F32).ok());
  // No machine has this device, GPU or not.
  EXPECT_FALSE(zt::Device::cuda(4096).ok());
}

// A run that asks for CUDA where it cannot be had goes to the CPU and says
// why once per process; `cpu` asks nothing of the driver.
TEST(TensorDevice, RunDeviceFallsBackToTheCpuAndSaysWhyOnce) {
  EXPECT_TRUE(zt::device_for_run(true).is_cpu());
  auto cuda = zt::Device::cuda(0);
  if (cuda.ok()) GTEST_SKIP() << "CUDA device 0 is available here";
  testing::internal::CaptureStdout();
  const zt::Device first = zt::device_for_run(false);
  const zt::Device second = zt::device_for_run(false);
  const std::string said = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(first.is_cpu());
  EXPECT_TRUE(second.is_cpu());
  EXPECT_EQ(said, cuda.error() + "; running on the CPU\n");
  EXPECT_NE(said.find("device cuda:0 is not available: "), std::string::npos) << said;
}

// The memory check before a network loads: the CPU takes anything; a CUDA
// device that cannot be opened says why.
TEST(TensorDevice, MemoryCheckOfTheCpuAndTexts) {
  EXPECT_TRUE(zt::check_fits(zt::Device::cpu(), "UNet", std::uint64_t{1} << 62).ok());
  EXPECT_FALSE(zt::device_memory(zt::Device::cpu()).ok());
  zt::set_device_memory_limit(zt::Device::cpu(), 1);  // nothing to bound
  EXPECT_TRUE(zt::check_fits(zt::Device::cpu(), "UNet", 2).ok());
  if (!zt::Device::cuda(0).ok()) {
    auto refused = zt::check_fits(zt::Device(zt::DeviceKind::Cuda, 0), "UNet", 1);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().rfind("cannot load the UNet: device cuda:0 is not available: ", 0), 0u)
        << refused.error();
  }
  EXPECT_EQ(zt::memory_text(512), "512 B");
  EXPECT_EQ(zt::memory_text(3 << 10), "3.0 KiB");
  EXPECT_EQ(zt::memory_text((std::uint64_t{5} << 20) + (std::uint64_t{1} << 19)), "5.5 MiB");
  EXPECT_EQ(zt::memory_text(std::uint64_t{23} << 29), "11.5 GiB");
}

// ---------------------------------------------------------------------------
// f16 / bf16 rounding

static std::uint16_t f16_bits_via_tensor(float x) {
  auto t = MUST(zt::to_dtype(host_f32({x}, {1}), DType::F16));
  auto b = MUST(zt::to_bytes(t));
  return static_cast<std::uint16_t>(b[0] | (b[1] << 8));
}

TEST(TensorDType, F16RoundsToNearestEven) {
  struct Case {
    float in;
    std::uint16_t out;
  } cases[] = {
      {1.0f, 0x3c00},
      {1.0f + std::ldexp(1.0f, -11), 0x3c00},      // tie, even stays
      {1.0f + 3 * std::ldexp(1.0f, -11), 0x3c02},  // tie, rounds up to even
      {1.0f + std::ldexp(1.0f, -11) + std::ldexp(1.0f, -20), 0x3c01},
      {65504.0f, 0x7bff},
      {65519.0f, 0x7bff},
      {65520.0f, 0x7c00},  // overflow to inf
      {-70000.0f, 0xfc00},
      {std::ldexp(1.0f, -24), 0x0001},         // smallest subnormal
      {std::ldexp(1.0f, -25), 0x0000},         // tie to even zero
      {3 * std::ldexp(1.0f, -26), 0x0001},     // above the tie
      {3 * std::ldexp(1.0f, -25), 0x0002},     // 1.5 ulp tie -> 2
      {std::ldexp(1.0f, -14), 0x0400},         // smallest normal
      {std::ldexp(1023.0f, -24) + std::ldexp(1.0f, -25), 0x0400},  // subnormal rounding up into normal
      {-0.0f, 0x8000},
      {std::numeric_limits<float>::infinity(), 0x7c00},
      {std::numeric_limits<float>::denorm_min(), 0x0000},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(zt::f32_to_f16(c.in), c.out) << c.in;
    EXPECT_EQ(f16_bits_via_tensor(c.in), c.out) << c.in;
  }
  const float nan = std::numeric_limits<float>::quiet_NaN();
  EXPECT_TRUE(std::isnan(zt::f16_to_f32(zt::f32_to_f16(nan))));
  EXPECT_TRUE(std::isnan(zt::f16_to_f32(f16_bits_via_tensor(nan))));
}

TEST(TensorDType, F16WideningIsExactForEveryValue) {
  for (std::uint32_t b = 0; b < 65536; ++b) {
    const auto h = static_cast<std::uint16_t>(b);
    const float f = zt::f16_to_f32(h);
    if (std::isnan(f)) continue;
    ASSERT_EQ(zt::f32_to_f16(f), h) << std::hex << b;
  }
}

TEST(TensorDType, BF16RoundsToNearestEven) {
  struct Case {
    float in;
    std::uint16_t out;
  } cases[] = {
      {1.0f, 0x3f80},
      {1.0f + std::ldexp(1.0f, -8), 0x3f80},      // tie, even
      {1.0f + 3 * std::ldexp(1.0f, -8), 0x3f82},  // tie, up to even
      {std::numeric_limits<float>::max(), 0x7f80},  // rounds to inf
      {std::numeric_limits<float>::denorm_min(), 0x0000},
      {std::ldexp(1.0f, -133), 0x0001},  // bf16 subnormal
      {-std::numeric_limits<float>::infinity(), 0xff80},
  };
  for (const auto& c : cases) EXPECT_EQ(zt::f32_to_bf16(c.in), c.out) << c.in;
}

// The vectorised conversion of large tensors agrees with the scalar rule on
// random bit patterns (NaNs only need to stay NaN).
TEST(TensorDType, VectorConversionMatchesScalar) {
  std::mt19937 rng(7);
  const std::int64_t n = 100003;
  std::vector<float> v(static_cast<std::size_t>(n));
  for (auto& x : v) x = zt::f32_from_bits(rng());
  auto t = host_f32(v, {n});
  for (DType dt : {DType::F16, DType::BF16}) {
    auto h = MUST(zt::to_bytes(MUST(zt::to_dtype(t, dt))));
    for (std::int64_t i = 0; i < n; ++i) {
      const auto got = static_cast<std::uint16_t>(h[2 * i] | (h[2 * i + 1] << 8));
      const auto want = dt == DType::F16 ? zt::f32_to_f16(v[i]) : zt::f32_to_bf16(v[i]);
      if (std::isnan(v[i])) {
        const float back = dt == DType::F16 ? zt::f16_to_f32(got) : zt::bf16_to_f32(got);
        ASSERT_TRUE(std::isnan(back));
      } else {
        ASSERT_EQ(got, want) << "value " << v[i] << " dtype " << zt::dtype_name(dt);
      }
    }
  }
}

TEST(TensorDType, FloatToIntegerDropsFractionAndSaturates) {
  auto t = host_f32({2.9f, 255.7f, -1.5f, 300.0f, 0.5f, std::nanf("")}, {6});
  EXPECT_EQ(MUST(zt::to_vector_u8(t)), (std::vector<std::uint8_t>{2, 255, 0, 255, 0, 0}));
  EXPECT_EQ(MUST(zt::to_vector_i64(t)), (std::vector<std::int64_t>{2, 255, -1, 300, 0, 0}));
  auto d = MUST(zt::to_dtype(MUST(zt::full({1}, 1e30, DType::F64)), DType::U32));
  EXPECT_EQ(MUST(zt::to_vector_i64(d))[0], 4294967295LL);
}

TEST(TensorDType, F64ToF16GoesThroughF32LikeTorch) {
  // 1 + 2^-11 + 2^-40 rounds to 1 + 2^-11 in f32 (a tie for f16), then to 1.
  const double x = 1.0 + std::ldexp(1.0, -11) + std::ldexp(1.0, -40);
  auto t = MUST(zt::to_dtype(MUST(zt::full({1}, x, DType::F64)), DType::F16));
  EXPECT_EQ(vec_f32(t)[0], 1.0f);
}

// ---------------------------------------------------------------------------
// Elementwise

TEST(TensorElementwise, BroadcastsAndHandlesStrides) {
  auto a = host_f32({1, 2, 3, 4, 5, 6}, {2, 3});
  auto b = host_f32({10, 20, 30}, {3});
  EXPECT_EQ(vec_f32(MUST(zt::add(a, b))), (std::vector<float>{11, 22, 33, 14, 25, 36}));
  auto col = host_f32({100, 200}, {2, 1});
  EXPECT_EQ(vec_f32(MUST(zt::mul(a, col))), (std::vector<float>{100, 200, 300, 800, 1000, 1200}));
  auto at = MUST(zt::transpose(a, 0, 1));  // (3, 2) strided
  EXPECT_FALSE(at.is_contiguous());
  auto s = MUST(zt::sub(at, host_f32({1, 2}, {2})));
  EXPECT_EQ(vec_f32(s), (std::vector<float>{0, 2, 1, 3, 2, 4}));
  EXPECT_EQ(vec_f32(MUST(zt::div(a, 2.0))), (std::vector<float>{0.5, 1, 1.5, 2, 2.5, 3}));
  EXPECT_EQ(vec_f32(MUST(zt::affine(a, 2.0, -1.0))), (std::vector<float>{1, 3, 5, 7, 9, 11}));
  EXPECT_EQ(vec_f32(MUST(zt::clamp(a, 2, 4))), (std::vector<float>{2, 2, 3, 4, 4, 4}));
  EXPECT_EQ(vec_f32(MUST(zt::maximum(a, b))), (std::vector<float>{10, 20, 30, 10, 20, 30}));
}

TEST(TensorElementwise, RejectsMismatches) {
  auto a = host_f32({1, 2, 3, 4, 5, 6}, {2, 3});
  auto r = zt::add(a, host_f32({1, 2}, {2}));
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("shape mismatch [2, 3] vs [2]"), std::string::npos) << r.error();
  auto h = MUST(zt::to_dtype(a, DType::F16));
  auto r2 = zt::add(a, h);
  ASSERT_FALSE(r2.ok());
  EXPECT_NE(r2.error().find("dtype mismatch f32 vs f16"), std::string::npos) << r2.error();
  EXPECT_FALSE(zt::exp(MUST(zt::arange(0, 3, 1, DType::I64))).ok());
}

TEST(TensorElementwise, HalfComputesInF32AndRoundsOnce) {
  // 2049 is not representable in f16; (1024 + 1024.5) must round once.
  auto a = MUST(zt::to_dtype(host_f32({1024}, {1}), DType::F16));
  auto r = MUST(zt::add(a, 1024.5));
  EXPECT_EQ(vec_f32(r)[0], 2048.0f);
  auto r2 = MUST(zt::add(a, 1025.5));
  EXPECT_EQ(vec_f32(r2)[0], 2050.0f);
}

TEST(TensorElementwise, IntegerArithmetic) {
  auto a = MUST(zt::arange(0, 6, 1, DType::I64));
  auto b = MUST(zt::mul(a, 3.0));
  EXPECT_EQ(MUST(zt::to_vector_i64(b)), (std::vector<std::int64_t>{0, 3, 6, 9, 12, 15}));
  auto s = MUST(zt::sum_all(a));
  EXPECT_EQ(s.dtype(), DType::I64);
  EXPECT_EQ(MUST(zt::to_scalar(s)), 15.0);
}

// ---------------------------------------------------------------------------
// Reductions

TEST(TensorReduce, AllAndOneDimension) {
  auto a = host_f32({1, 5, 3, 4, 2, 6}, {2, 3});
  EXPECT_EQ(MUST(zt::to_scalar(MUST(zt::sum_all(a)))), 21.0);
  EXPECT_EQ(MUST(zt::to_scalar(MUST(zt::mean_all(a)))), 3.5);
  EXPECT_EQ(MUST(zt::to_scalar(MUST(zt::max_all(a)))), 6.0);
  EXPECT_EQ(MUST(zt::to_scalar(MUST(zt::min_all(a)))), 1.0);
  EXPECT_EQ(MUST(zt::to_scalar(MUST(zt::argmax_all(a)))), 5.0);
  EXPECT_EQ(vec_f32(MUST(zt::sum(a, 0))), (std::vector<float>{5, 7, 9}));
  auto m = MUST(zt::max(a, 1, true));
  EXPECT_EQ(m.shape(), (Shape{2, 1}));
  EXPECT_EQ(vec_f32(m), (std::vector<float>{5, 6}));
  EXPECT_EQ(MUST(zt::to_vector_i64(MUST(zt::argmax(a, 1)))), (std::vector<std::int64_t>{1, 2}));
  EXPECT_EQ(vec_f32(MUST(zt::mean(MUST(zt::transpose(a, 0, 1)), 1))), (std::vector<float>{2.5, 3.5, 4.5}));
  auto withnan = host_f32({1, std::nanf(""), 3}, {3});
  EXPECT_TRUE(std::isnan(MUST(zt::to_scalar(MUST(zt::max_all(withnan))))));
  EXPECT_EQ(MUST(zt::to_scalar(MUST(zt::argmax_all(withnan)))), 1.0);
}

// ---------------------------------------------------------------------------
// matmul

TEST(TensorMatmul, SmallProductsAllLayouts) {
  auto a = host_f32({1, 2, 3, 4, 5, 6}, {2, 3});
  auto b = host_f32({7, 8, 9, 10, 11, 12}, {3, 2});
  const std::vector<float> want{58, 64, 139, 154};
  EXPECT_EQ(vec_f32(MUST(zt::matmul(a, b))), want);
  // transposed operands (strided views)
  auto at = MUST(zt::transpose(host_f32({1, 4, 2, 5, 3, 6}, {3, 2}), 0, 1));
  auto bt = MUST(zt::transpose(host_f32({7, 9, 11, 8, 10, 12}, {2, 3}), 0, 1));
  EXPECT_EQ(vec_f32(MUST(zt::matmul(at, bt))), want);
  // f64, f16 and bf16
  for (DType dt : {DType::F64, DType::F16, DType::BF16}) {
    auto r = MUST(zt::matmul(MUST(zt::to_dtype(a, dt)), MUST(zt::to_dtype(bt, dt))));
    EXPECT_EQ(r.dtype(), dt);
    EXPECT_EQ(vec_f32(r), want) << zt::dtype_name(dt);
  }
  // batch broadcast: (2, 2, 3) x (3, 2)
  auto a3 = MUST(zt::stack({a, MUST(zt::mul(a, 2.0))}, 0));
  auto r3 = MUST(zt::matmul(a3, b));
  EXPECT_EQ(r3.shape(), (Shape{2, 2, 2}));
  EXPECT_EQ(vec_f32(r3), (std::vector<float>{58, 64, 139, 154, 116, 128, 278, 308}));
  EXPECT_FALSE(zt::matmul(a, a).ok());
}

TEST(TensorMatmul, LinearWithAndWithoutBias) {
  auto x = host_f32({1, 2, 3, 4, 5, 6}, {1, 2, 3});
  auto w = host_f32({1, 0, 0, 0, 1, 0, 0, 0, 1, 1, 1, 1}, {4, 3});
  auto bias = host_f32({0.5, 0, 0, -1}, {4});
  auto y = MUST(zt::linear(x, w, &bias));
  EXPECT_EQ(y.shape(), (Shape{1, 2, 4}));
  EXPECT_EQ(vec_f32(y), (std::vector<float>{1.5, 2, 3, 5, 4.5, 5, 6, 14}));
  auto y2 = MUST(zt::linear(x, w));
  EXPECT_EQ(vec_f32(y2), (std::vector<float>{1, 2, 3, 6, 4, 5, 6, 15}));
  // no input features: every row is the bias (or zeros)
  auto x0 = MUST(zt::zeros(Shape{2, 3, 0}, DType::F32));
  auto w0 = MUST(zt::zeros(Shape{4, 0}, DType::F32));
  auto y0 = MUST(zt::linear(x0, w0, &bias));
  EXPECT_EQ(y0.shape(), (Shape{2, 3, 4}));
  std::vector<float> rows;
  for (int r = 0; r < 6; ++r) rows.insert(rows.end(), {0.5, 0, 0, -1});
  EXPECT_EQ(vec_f32(y0), rows);
  EXPECT_EQ(vec_f32(MUST(zt::linear(x0, w0))), std::vector<float>(24, 0.0f));
}

// f16 products are exactly an f32 product of the widened operands, rounded
// once, also when the weight is split into several widening panels.
TEST(TensorMatmul, HalfEqualsWidenedF32) {
  const std::int64_t m = 5, k = 16384, n = 600;  // at this depth the weight is widened in 256-column panels
  auto a = MUST(zt::to_dtype(MUST(zt::randn({m, k}, DType::F32)), DType::F16));
  auto w = MUST(zt::to_dtype(MUST(zt::randn({n, k}, DType::F32)), DType::F16));
  auto got = MUST(zt::linear(a, w));
  auto want = MUST(zt::to_dtype(MUST(zt::linear(MUST(zt::to_dtype(a, DType::F32)), MUST(zt::to_dtype(w, DType::F32)))),
                                DType::F16));
  EXPECT_EQ(MUST(zt::to_bytes(got)), MUST(zt::to_bytes(want)));
}

// f32 activations on f16/bf16 weights: bit-equal to converting the weight
// (and bias) to f32 first, across several widening panels; other mixes fail.
// Up to four input rows skip BLAS and read each weight row once: depths
// with and without a tail of the 8- and 32-wide steps, every weight dtype,
// bias or none; checked against a double sum within its f32 rounding bound,
// a row gives the same bits alone or among others, and a 16-bit weight the
// same bits as its f32 copy.
TEST(TensorMatmul, FewRowsAgainstWeightRows) {
  ASSERT_TRUE(zt::manual_seed(zt::Device::cpu(), 11).ok());
  const std::int64_t n = 70;
  for (std::int64_t k : {1, 7, 37, 64, 1000}) {
    SCOPED_TRACE(k);
    auto x = MUST(zt::randn({5, k}, DType::F32));
    const auto xv = vec_f32(x);
    auto w32 = MUST(zt::randn({n, k}, DType::F32));
    auto bias = MUST(zt::randn({n}, DType::F32));
    const auto bv = vec_f32(bias);
    for (DType wd : {DType::F32, DType::F16, DType::BF16}) {
      SCOPED_TRACE(zt::dtype_name(wd));
      auto w = MUST(zt::to_dtype(w32, wd));
      auto wf = MUST(zt::to_dtype(w, DType::F32));
      const auto wv = vec_f32(wf);
      for (bool with_bias : {false, true}) {
        const Tensor* b = with_bias ? &bias : nullptr;
        auto all = vec_f32(MUST(zt::linear(MUST(zt::narrow(x, 0, 0, 4)), w, b)));
        EXPECT_EQ(all, vec_f32(MUST(zt::linear(MUST(zt::narrow(x, 0, 0, 4)), wf, b))));
        for (std::int64_t m = 1; m <= 4; ++m) {
          auto y = vec_f32(MUST(zt::linear(MUST(zt::narrow(x, 0, 0, m)), w, b)));
          ASSERT_EQ(y.size(), static_cast<std::size_t>(m * n));
          for (std::int64_t i = 0; i < m; ++i)
            for (std::int64_t j = 0; j < n; ++j) {
              double s = with_bias ? bv[static_cast<std::size_t>(j)] : 0.0, mag = std::fabs(s);
              for (std::int64_t t = 0; t < k; ++t) {
                const double p = static_cast<double>(xv[static_cast<std::size_t>(i * k + t)]) *
                                 wv[static_cast<std::size_t>(j * k + t)];
                s += p;
                mag += std::fabs(p);
              }
              const auto o = static_cast<std::size_t>(i * n + j);
              EXPECT_NEAR(y[o], s, 1e-6 * static_cast<double>(k + 2) * mag) << i << " " << j;
              EXPECT_EQ(y[o], all[o]);
            }
        }
      }
    }
  }
}

TEST(TensorMatmul, F32ActivationsOnHalfWeightsEqualConvertingFirst) {
  const std::int64_t m = 3, k = 16384, n = 600;
  auto x = MUST(zt::randn({m, k}, DType::F32));
  for (DType wd : {DType::F16, DType::BF16}) {
    SCOPED_TRACE(zt::dtype_name(wd));
    auto w = MUST(zt::to_dtype(MUST(zt::randn({n, k}, DType::F32)), wd));
    auto b = MUST(zt::to_dtype(MUST(zt::randn({n}, DType::F32)), wd));
    auto w32 = MUST(zt::to_dtype(w, DType::F32));
    auto b32 = MUST(zt::to_dtype(b, DType::F32));
    auto got = MUST(zt::linear(x, w, &b));
    EXPECT_EQ(got.dtype(), DType::F32);
    EXPECT_EQ(MUST(zt::to_bytes(got)), MUST(zt::to_bytes(MUST(zt::linear(x, w32, &b32)))));
    EXPECT_EQ(MUST(zt::to_bytes(MUST(zt::linear(x, w, &b32)))), MUST(zt::to_bytes(MUST(zt::linear(x, w32, &b32)))));
    EXPECT_EQ(MUST(zt::to_bytes(MUST(zt::linear(x, w)))), MUST(zt::to_bytes(MUST(zt::linear(x, w32)))));
  }
  auto w16 = MUST(zt::to_dtype(MUST(zt::randn({4, 8}, DType::F32)), DType::F16));
  auto x64 = MUST(zt::randn({2, 8}, DType::F64));
  EXPECT_FALSE(zt::linear(x64, w16).ok());
  auto x16 = MUST(zt::to_dtype(MUST(zt::randn({2, 8}, DType::F32)), DType::F16));
  EXPECT_FALSE(zt::linear(x16, MUST(zt::to_dtype(w16, DType::F32))).ok());
  EXPECT_FALSE(zt::matmul(MUST(zt::randn({2, 8}, DType::F32)), MUST(zt::transpose(w16, 0, 1))).ok());
}

// ---------------------------------------------------------------------------
// Generator

TEST(TensorRandom, SeededStreamIsReproducibleAndContinues) {
  const auto cpu = zt::Device::cpu();
  ASSERT_TRUE(zt::manual_seed(cpu, 42).ok());
  auto a = vec_f64(MUST(zt::randn({1001}, DType::F64)));
  auto b = vec_f64(MUST(zt::randn({1001}, DType::F64)));
  EXPECT_NE(a, b);
  ASSERT_TRUE(zt::manual_seed(cpu, 42).ok());
  EXPECT_EQ(vec_f64(MUST(zt::randn({1001}, DType::F64))), a);
  EXPECT_EQ(vec_f64(MUST(zt::randn({1001}, DType::F64))), b);
  // Thread count does not change the numbers.
  zt::set_num_threads(1);
  ASSERT_TRUE(zt::manual_seed(cpu, 42).ok());
  EXPECT_EQ(vec_f64(MUST(zt::randn({1001}, DType::F64))), a);
  zt::set_num_threads(0);
}

TEST(TensorRandom, Distributions) {
  ASSERT_TRUE(zt::manual_seed(zt::Device::cpu(), 1).ok());
  auto n = vec_f64(MUST(zt::randn({200000}, DType::F32, zt::Device::cpu(), 2.0, 3.0)));
  double s = 0, sq = 0;
  for (double v : n) s += v;
  const double mean = s / static_cast<double>(n.size());
  for (double v : n) sq += (v - mean) * (v - mean);
  EXPECT_NEAR(mean, 2.0, 0.03);
  EXPECT_NEAR(std::sqrt(sq / static_cast<double>(n.size())), 3.0, 0.03);
  for (DType dt : {DType::F64, DType::F32, DType::F16, DType::BF16}) {
    auto u = vec_f64(MUST(zt::rand_uniform({100000}, dt)));
    double um = 0;
    for (double v : u) {
      ASSERT_GE(v, 0.0);
      ASSERT_LT(v, 1.0);
      um += v;
    }
    EXPECT_NEAR(um / static_cast<double>(u.size()), 0.5, 0.01);
  }
  EXPECT_FALSE(zt::randn({2}, DType::I64).ok());
}

// Block-quantized dtypes: bytes can be held and converted to and from float
// dtypes (tensor/quant.hpp); every other computing operation refuses them
// with a dtype error.
TEST(TensorDType, QuantizedDtypesAreHeldButNotComputed) {
  EXPECT_TRUE(zt::is_quantized(DType::Q8_0));
  EXPECT_EQ(zt::dtype_info(DType::Q8_0).block_elems, 32u);
  EXPECT_EQ(zt::dtype_storage_bytes(DType::Q8_0, 128).value(), 4u * 34u);
  EXPECT_FALSE(zt::dtype_storage_bytes(DType::Q4K, 100).has_value());  // not whole blocks
  std::vector<std::uint8_t> raw(2 * 2 * 34, 0);
  auto q = MUST(zt::from_bytes(raw.data(), raw.size(), DType::Q8_0, {2, 64}));
  EXPECT_EQ(q.dtype(), DType::Q8_0);
  EXPECT_EQ(MUST(zt::to_bytes(q)).size(), raw.size());
  auto r = zt::add(q, q);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("unsupported dtype q8_0"), std::string::npos) << r.error();
  EXPECT_EQ(vec_f32(MUST(zt::to_dtype(q, DType::F32))), std::vector<float>(128, 0.0f));
  EXPECT_FALSE(zt::to_dtype(q, DType::I64).ok());
  EXPECT_FALSE(zt::to_dtype(q, DType::Q4_0).ok());
  EXPECT_FALSE(zt::transpose(q, 0, 1).ok());
  EXPECT_EQ(zt::parse_dtype("bf16"), DType::BF16);
  EXPECT_FALSE(zt::parse_dtype("f8").has_value());
}

// f64 tensors keep full precision through the elementwise and reduction
// paths (the latent arithmetic of the samplers runs in f64).
TEST(TensorDType, F64KeepsFullPrecision) {
  const double tiny = 1e-12;
  auto a = MUST(zt::full({3}, 1.0, DType::F64));
  auto b = MUST(zt::add(a, tiny));
  auto d = vec_f64(MUST(zt::sub(b, a)));
  EXPECT_EQ(d[0], (1.0 + tiny) - 1.0);  // exact in f64, 0 in f32
  auto s = MUST(zt::to_scalar(MUST(zt::sum_all(MUST(zt::mul(b, 1.0 / 3.0))))));
  EXPECT_NEAR(s, 1.0 + tiny, 1e-15);
  auto e = vec_f64(MUST(zt::exp(MUST(zt::full({1}, 1.0, DType::F64)))));
  EXPECT_EQ(e[0], std::exp(1.0));
}

// Reductions, norms and softmax give the same bits at every thread count:
// each output accumulates in a fixed order.
TEST(TensorThreads, ResultsDoNotDependOnThreadCount) {
  ASSERT_TRUE(zt::manual_seed(zt::Device::cpu(), 3).ok());
  auto x = MUST(zt::randn({4, 64, 33, 17}, DType::F32));
  auto run = [&] {
    std::vector<std::vector<std::uint8_t>> r;
    r.push_back(MUST(zt::to_bytes(MUST(zt::sum_all(x)))));
    r.push_back(MUST(zt::to_bytes(MUST(zt::mean(x, 1)))));
    r.push_back(MUST(zt::to_bytes(MUST(zt::group_norm(x, 8, nullptr, nullptr, 1e-5)))));
    r.push_back(MUST(zt::to_bytes(MUST(zt::layer_norm(x, nullptr, nullptr, 1e-5)))));
    r.push_back(MUST(zt::to_bytes(MUST(zt::softmax(x)))));
    r.push_back(MUST(zt::to_bytes(MUST(zt::silu(MUST(zt::to_dtype(x, DType::F16)))))));
    return r;
  };
  zt::set_num_threads(1);
  EXPECT_EQ(zt::num_threads(), 1);
  const auto one = run();
  zt::set_num_threads(3);
  const auto three = run();
  zt::set_num_threads(0);
  EXPECT_EQ(one, three);
  EXPECT_EQ(run(), one);
}

// Operands whose matrix strides fit no BLAS layout (neither dimension has
// stride 1) are widened into dense panels first; the result is the same.
TEST(TensorMatmul, OperandsWithoutUnitStride) {
  ASSERT_TRUE(zt::manual_seed(zt::Device::cpu(), 8).ok());
  for (DType dt : {DType::F32, DType::F16}) {
    auto a_base = MUST(zt::to_dtype(MUST(zt::randn({6, 5, 4}, DType::F32)), dt));
    auto b_base = MUST(zt::to_dtype(MUST(zt::randn({3, 6, 4}, DType::F32)), dt));
    auto a = MUST(zt::permute(a_base, {2, 1, 0}));  // (4, 5, 6), strides (1, 4, 20)
    auto b = MUST(zt::permute(b_base, {2, 1, 0}));  // (4, 6, 3), strides (1, 4, 24)
    auto got = MUST(zt::matmul(a, b));
    auto want = MUST(zt::matmul(MUST(zt::contiguous(a)), MUST(zt::contiguous(b))));
    EXPECT_EQ(got.shape(), (Shape{4, 5, 3}));
    EXPECT_EQ(MUST(zt::to_bytes(got)), MUST(zt::to_bytes(want))) << zt::dtype_name(dt);
  }
}

// run() gives the same result at one thread and at three (the setting is
// put back to every core afterwards).
template <class F>
void expect_same_bits_at_one_and_three_threads(F run) {
  zt::set_num_threads(1);
  const auto one = run();
  zt::set_num_threads(3);
  const auto three = run();
  zt::set_num_threads(0);
  EXPECT_EQ(one, three);
}

// Few rows against keys stored row by row, in many small batches (the
// scores of one query position against cached keys, per key/value head):
// each batch equals its product summed in double on the host, with the same
// bits at every thread count.
TEST(TensorMatmul, FewRowsInManyBatches) {
  ASSERT_TRUE(zt::manual_seed(zt::Device::cpu(), 9).ok());
  const std::int64_t batches = 8, k = 64, n = 50;
  for (std::int64_t m : {1, 2, 4}) {
    SCOPED_TRACE(m);
    auto a = MUST(zt::randn({batches, m, k}, DType::F32));
    auto keys = MUST(zt::randn({batches, n, k}, DType::F32));
    auto b = MUST(zt::transpose(keys, 1, 2));  // (batches, k, n), each column contiguous
    expect_same_bits_at_one_and_three_threads([&] { return MUST(zt::to_bytes(MUST(zt::matmul(a, b)))); });
    const auto av = vec_f32(a), kv = vec_f32(keys), got = vec_f32(MUST(zt::matmul(a, b)));
    for (std::int64_t bi = 0; bi < batches; ++bi)
      for (std::int64_t i = 0; i < m; ++i)
        for (std::int64_t j = 0; j < n; ++j) {
          double want = 0;
          for (std::int64_t t = 0; t < k; ++t)
            want += static_cast<double>(av[static_cast<std::size_t>((bi * m + i) * k + t)]) *
                    kv[static_cast<std::size_t>((bi * n + j) * k + t)];
          EXPECT_NEAR(got[static_cast<std::size_t>((bi * m + i) * n + j)], want, 1e-4 * (1 + std::fabs(want)));
        }
  }
}

// Attention of a few query rows against keys and values read in place from
// a larger block (as a cache holds them): each output equals
// softmax(q k^T scale) v summed in double on the host, with the same bits at
// every thread count; a NaN in a query row makes that row NaN only.
TEST(TensorAttention, FewQueriesMatchTheirDefinition) {
  ASSERT_TRUE(zt::manual_seed(zt::Device::cpu(), 10).ok());
  const std::int64_t heads = 3, room = 50;
  for (std::int64_t d : {64, 40})
    for (std::int64_t t : {1, 37})
      for (std::int64_t m : {1, 2, 4}) {
        SCOPED_TRACE(std::to_string(d) + " " + std::to_string(t) + " " + std::to_string(m));
        auto q = MUST(zt::randn({1, heads, m, d}, DType::F32));
        auto k = MUST(zt::narrow(MUST(zt::randn({1, heads, room, d}, DType::F32)), 2, 0, t));
        auto v = MUST(zt::narrow(MUST(zt::randn({1, heads, room, d}, DType::F32)), 2, 0, t));
        ASSERT_FALSE(k.is_contiguous());
        zt::AttentionOptions o;
        o.scale = 1.0 / std::sqrt(static_cast<double>(d));
        expect_same_bits_at_one_and_three_threads([&] { return MUST(zt::to_bytes(MUST(zt::attention(q, k, v, o)))); });
        const auto got = vec_f32(MUST(zt::attention(q, k, v, o)));
        const auto qv = vec_f32(q), kv = vec_f32(MUST(zt::contiguous(k))), vv = vec_f32(MUST(zt::contiguous(v)));
        for (std::int64_t h = 0; h < heads; ++h)
          for (std::int64_t i = 0; i < m; ++i) {
            std::vector<double> p(static_cast<std::size_t>(t));
            double mx = -1e300, sum = 0;
            for (std::int64_t j = 0; j < t; ++j) {
              double sj = 0;
              for (std::int64_t c = 0; c < d; ++c)
                sj += static_cast<double>(qv[static_cast<std::size_t>((h * m + i) * d + c)]) *
                      kv[static_cast<std::size_t>((h * t + j) * d + c)];
              p[static_cast<std::size_t>(j)] = sj * o.scale;
              mx = std::max(mx, sj * o.scale);
            }
            for (auto& pj : p) sum += (pj = std::exp(pj - mx));
            for (std::int64_t c = 0; c < d; ++c) {
              double want = 0;
              for (std::int64_t j = 0; j < t; ++j)
                want += p[static_cast<std::size_t>(j)] / sum * vv[static_cast<std::size_t>((h * t + j) * d + c)];
              EXPECT_NEAR(got[static_cast<std::size_t>((h * m + i) * d + c)], want, 1e-5 * (1 + std::fabs(want)));
            }
          }
      }
  // A NaN in the second query row of the first head.
  auto qv = vec_f32(MUST(zt::randn({1, 2, 2, 16}, DType::F32)));
  qv[16 + 3] = std::numeric_limits<float>::quiet_NaN();
  auto k = MUST(zt::randn({1, 2, 5, 16}, DType::F32)), v = MUST(zt::randn({1, 2, 5, 16}, DType::F32));
  const auto out = vec_f32(MUST(zt::attention(host_f32(qv, {1, 2, 2, 16}), k, v, zt::AttentionOptions{})));
  for (std::size_t i = 0; i < out.size(); ++i) EXPECT_EQ(std::isnan(out[i]), i >= 16 && i < 32) << i;
}

// A generator of one's own gives the device stream of its seed, draw after
// draw, whatever else draws from the device generator in between.
TEST(Random, OwnGeneratorFollowsTheDeviceStream) {
  ASSERT_TRUE(zt::manual_seed(zt::Device::cpu(), 77).ok());
  auto a1 = MUST(zt::randn(zt::Shape{5}, zt::DType::F32));
  auto a2 = MUST(zt::randn(zt::Shape{2, 3}, zt::DType::F64));
  zt::Generator g(77);
  auto b1 = MUST(g.randn(zt::Shape{5}, zt::DType::F32));
  ASSERT_TRUE(zt::manual_seed(zt::Device::cpu(), 5).ok());
  (void)MUST(zt::randn(zt::Shape{9}, zt::DType::F32));
  auto b2 = MUST(g.randn(zt::Shape{2, 3}, zt::DType::F64));
  EXPECT_EQ(MUST(zt::to_bytes(a1)), MUST(zt::to_bytes(b1)));
  EXPECT_EQ(MUST(zt::to_bytes(a2)), MUST(zt::to_bytes(b2)));
  EXPECT_EQ(g.offset(), 3u + 3u);
  EXPECT_FALSE(g.randn(zt::Shape{2}, zt::DType::I64).ok());
}

// The work counter of the FLOP-rate benchmarks, and the reordered kernels
// the processor keeps for convolutions: held while the kernel lives, given
// back when it is dropped or the caches are released.
TEST(TensorCounters, FlopsAndKeptKernels) {
  auto x = MUST(zt::randn({1, 16, 24, 22}, DType::F32));
  auto b = MUST(zt::randn({32}, DType::F32));
  const std::size_t base = zt::processor_kept_kernel_bytes();  // of other live kernels
  std::uint64_t before = zt::processor_flops();
  {
    auto w = MUST(zt::randn({32, 16, 3, 3}, DType::F32));
    MUST(zt::conv2d(x, w, &b, zt::Conv2dParams::symmetric(1, 1)));
    EXPECT_EQ(zt::processor_flops() - before, 2ull * 32 * 16 * 9 * 24 * 22);
    const std::size_t kept = zt::processor_kept_kernel_bytes();
    if (kept == base) GTEST_SKIP() << "this build keeps no reordered kernels (no oneDNN)";
    EXPECT_GE(kept - base, 32u * 16 * 9 * 4);
    MUST(zt::conv2d(x, w, &b, zt::Conv2dParams::symmetric(1, 1)));  // the kept copy again
    EXPECT_EQ(zt::processor_kept_kernel_bytes(), kept);
  }
  // the kernel is gone: its copy goes with it
  EXPECT_EQ(zt::processor_kept_kernel_bytes(), base);
  auto w2 = MUST(zt::randn({32, 16, 3, 3}, DType::F32));
  MUST(zt::conv2d(x, w2, &b, zt::Conv2dParams::symmetric(1, 1)));
  EXPECT_GT(zt::processor_kept_kernel_bytes(), base);
  zt::release_cached_memory();
  EXPECT_EQ(zt::processor_kept_kernel_bytes(), 0u);

  before = zt::processor_flops();
  MUST(zt::linear(MUST(zt::randn({5, 7}, DType::F32)), MUST(zt::randn({3, 7}, DType::F32))));
  EXPECT_EQ(zt::processor_flops() - before, 2ull * 5 * 7 * 3);
}
