// Every operation of the chat and diffusion networks gives the same bits at
// 1, 3 and 8 threads. Shapes are chosen so that the work is split across the
// team, products have depths on both sides of the block depths a BLAS
// library uses (where its own threaded and serial drivers part ways), and
// attention runs over a long key cache.
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "tensor/cpu/simd.hpp"
#include "tensor/quant.hpp"
#include "tests/tensor/test_util.hpp"

namespace {

using zt::DType;
using zt::Shape;

struct OpCase {
  std::string name;
  std::function<zt::Tensor()> run;
};

std::vector<std::uint8_t> bytes_of(const zt::Tensor& t) { return MUST(zt::to_bytes(MUST(zt::contiguous(t)))); }

zt::Tensor rnd(std::vector<std::int64_t> s, DType dt = DType::F32) {
  auto t = MUST(zt::randn(Shape(std::span<const std::int64_t>(s)), DType::F32));
  return dt == DType::F32 ? t : MUST(zt::to_dtype(t, dt));
}

TEST(TensorThreads, EveryOperationGivesTheSameBitsAtAnyThreadCount) {
  ASSERT_TRUE(zt::manual_seed(zt::Device::cpu(), 36).ok());
  std::vector<OpCase> cases;
  // Products: plain, batched, transposed operands, few and many rows,
  // depths from below to well above a BLAS block depth.
  for (std::int64_t k : {64, 200, 450, 513, 1000, 2100}) {
    for (std::int64_t m : {1, 3, 7, 64, 300}) {
      auto a = rnd({m, k});
      auto w = rnd({96, k});
      auto wt = MUST(zt::transpose(w, 0, 1));
      auto wc = MUST(zt::contiguous(wt));
      const std::string tag = " m" + std::to_string(m) + " k" + std::to_string(k);
      cases.push_back({"matmul" + tag, [=] { return MUST(zt::matmul(a, wc)); }});
      cases.push_back({"matmul weight^T" + tag, [=] { return MUST(zt::matmul(a, wt)); }});
      auto bias = rnd({96});
      cases.push_back({"linear" + tag, [=] { return MUST(zt::linear(a, w, &bias)); }});
      auto w16 = MUST(zt::to_dtype(w, DType::F16));
      cases.push_back({"linear f16 weight" + tag, [=] { return MUST(zt::linear(a, w16, &bias)); }});
      if (k % 32 == 0) {
        auto q = MUST(zt::to_dtype(w, DType::Q8_0));
        cases.push_back({"linear q8_0" + tag, [=] { return MUST(zt::linear(a, q, &bias)); }});
        cases.push_back({"linear q8_0 widened" + tag, [=] {
                           zt::set_force_dequantize(true);
                           auto y = MUST(zt::linear(a, q, &bias));
                           zt::set_force_dequantize(false);
                           return y;
                         }});
      }
    }
  }
  // Block products of the 256-element formats, few and many rows, output
  // rows not a multiple of eight.
  for (DType dt : {DType::Q4K, DType::Q6K}) {
    for (std::int64_t m : {3, 7, 300}) {
      auto a = rnd({m, 768});
      auto q = rnd({100, 768}, dt);
      cases.push_back({"linear " + std::string(zt::dtype_name(dt)) + " m" + std::to_string(m),
                       [=] { return MUST(zt::linear(a, q)); }});
    }
  }
  {
    // cut into tiles of rows and columns, both with a remainder
    auto a = rnd({300, 513});
    auto w = rnd({790, 513});
    cases.push_back({"linear in tiles", [=] { return MUST(zt::linear(a, w)); }});
    // the bias written tile by tile, on views with offsets and wide rows
    auto bias = rnd({790});
    auto a_view = MUST(zt::narrow(rnd({300, 600}), 1, 40, 513));
    auto w_view = MUST(zt::narrow(MUST(zt::narrow(rnd({800, 520}), 1, 3, 513)), 0, 6, 790));
    cases.push_back({"linear in tiles with bias", [=] { return MUST(zt::linear(a, w, &bias)); }});
    cases.push_back({"linear in tiles of views", [=] { return MUST(zt::linear(a_view, w_view, &bias)); }});
    auto big = rnd({1100, 300});
    auto wide = rnd({1500, 300});
    auto wide_bias = rnd({1500});
    cases.push_back({"linear in many tiles with bias", [=] { return MUST(zt::linear(big, wide, &wide_bias)); }});
  }
  {
    auto a = rnd({4, 2, 300, 513});
    auto b = rnd({4, 1, 513, 130});
    cases.push_back({"matmul broadcast batch", [=] { return MUST(zt::matmul(a, b)); }});
    auto h = rnd({2, 300, 513}, DType::F16);
    auto g = rnd({2, 513, 130}, DType::F16);
    cases.push_back({"matmul f16", [=] { return MUST(zt::matmul(h, g)); }});
  }
  // Attention as the chat networks call it: query heads grouped by their
  // key/value head, one query row (a decode step) and a prompt, long caches.
  for (std::int64_t tq : {1, 2, 300}) {
    for (std::int64_t tk : {300, 1200}) {
      if (tq > tk) continue;
      auto q = rnd({1, 2, 2, tq, 64});
      auto k = rnd({1, 2, 1, tk, 64});
      auto v = rnd({1, 2, 1, tk, 64});
      zt::AttentionOptions o;
      o.scale = 0.125;
      o.causal = true;
      cases.push_back({"attention tq" + std::to_string(tq) + " tk" + std::to_string(tk),
                       [=] { return MUST(zt::attention(q, k, v, o)); }});
    }
  }
  {
    auto q = rnd({1, 300, 4, 64}, DType::F16), k = rnd({1, 700, 4, 64}, DType::F16),
         v = rnd({1, 700, 4, 64}, DType::F16);
    cases.push_back({"flash_attention", [=] { return MUST(zt::flash_attention(q, k, v, 0.125f, false)); }});
  }
  // Convolutions of the image networks.
  for (std::int64_t c : {4, 64, 100, 320}) {
    auto x = rnd({2, c, 24, 24});
    auto w3 = rnd({64, c, 3, 3});
    auto w1 = rnd({64, c, 1, 1});
    auto b = rnd({64});
    cases.push_back({"conv3x3 c" + std::to_string(c),
                     [=] { return MUST(zt::conv2d(x, w3, &b, zt::Conv2dParams::symmetric(1, 1))); }});
    cases.push_back({"conv1x1 c" + std::to_string(c),
                     [=] { return MUST(zt::conv2d(x, w1, &b, zt::Conv2dParams::symmetric(1, 0))); }});
    cases.push_back({"conv3x3 stride 2 c" + std::to_string(c),
                     [=] { return MUST(zt::conv2d(x, w3, &b, zt::Conv2dParams::symmetric(2, 1))); }});
    auto x16 = MUST(zt::to_dtype(x, DType::F16)), w16 = MUST(zt::to_dtype(w3, DType::F16)),
         b16 = MUST(zt::to_dtype(b, DType::F16));
    cases.push_back({"conv3x3 f16 c" + std::to_string(c),
                     [=] { return MUST(zt::conv2d(x16, w16, &b16, zt::Conv2dParams::symmetric(1, 1))); }});
  }
  {
    // cut into two groups of output channels, with a residual
    auto x = rnd({2, 20, 17, 13}), w = rnd({320, 20, 3, 3}), b = rnd({320}), r = rnd({2, 320, 17, 13});
    cases.push_back({"conv3x3 320 outputs with residual",
                     [=] { return MUST(zt::conv2d_add(x, w, &b, r, zt::Conv2dParams::symmetric(1, 1))); }});
    // dilated, padded on two sides only, no bias
    zt::Conv2dParams p;
    p.pad_top = p.pad_left = 2;
    p.dilation_h = p.dilation_w = 2;
    auto w2 = rnd({48, 20, 3, 3});
    cases.push_back({"conv3x3 dilated", [=] { return MUST(zt::conv2d(x, w2, nullptr, p)); }});
  }
  // Norms, softmax and reductions over long and short rows.
  {
    auto x = rnd({3, 64, 2048});
    auto w = rnd({2048});
    cases.push_back({"rms_norm", [=] { return MUST(zt::rms_norm(x, &w, 1e-6)); }});
    cases.push_back({"layer_norm", [=] { return MUST(zt::layer_norm(x, &w, &w, 1e-6)); }});
    cases.push_back({"softmax", [=] { return MUST(zt::softmax(x)); }});
    cases.push_back({"sum_all", [=] { return MUST(zt::sum_all(x)); }});
    cases.push_back({"mean", [=] { return MUST(zt::mean(x, 1)); }});
    auto img = rnd({2, 320, 32, 32});
    cases.push_back({"group_norm", [=] { return MUST(zt::group_norm(img, 32, nullptr, nullptr, 1e-5)); }});
    auto big = rnd({1 << 20});
    cases.push_back({"sum_all long", [=] { return MUST(zt::sum_all(big)); }});
  }

  std::vector<std::vector<std::vector<std::uint8_t>>> results;
  for (int threads : {1, 3, 8}) {
    zt::set_num_threads(threads);
    results.emplace_back();
    for (const auto& c : cases) results.back().push_back(bytes_of(c.run()));
  }
  zt::set_num_threads(0);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(results[1][i], results[0][i]) << cases[i].name << " at 3 threads";
    EXPECT_EQ(results[2][i], results[0][i]) << cases[i].name << " at 8 threads";
  }
}

// The f32 product (on AVX2) sums every output in one order fixed by the depth alone,
// however the rows, the columns and the depth are cut: any block of rows
// (five or more) and columns of a product has the bits of the same block of
// the whole, and so does the whole at 1, 2, 3 and 8 threads. Ragged shapes
// around the product's panels (6 rows, 16 columns), depth blocks (320 at one
// thread, 256 at more: 513, 1100 and 1400 are cut differently) and
// column blocks (4096 at one thread; at more, as many columns as keep B's
// panels over the whole depth within 16 MiB: 40 x 1100 . 1100 x 4000 takes
// two) and bands of rows (at more threads, as many rows as keep A's panels
// within 16 MiB: 3000 x 1400 takes two); bias on and off, 16-bit weights,
// views.
TEST(TensorThreads, ProductBlocksHaveTheBitsOfTheWhole) {
  ASSERT_TRUE(zt::manual_seed(zt::Device::cpu(), 38).ok());
  struct Shape3 {
    std::int64_t m, k, n;
  };
  for (const Shape3 s : {Shape3{5, 1, 17}, Shape3{37, 513, 70}, Shape3{250, 300, 97}, Shape3{13, 257, 4111},
                         Shape3{401, 64, 1000}, Shape3{40, 1100, 4000},
                         Shape3{3000, 1400, 40}}) {
    for (DType wdt : {DType::F32, DType::F16, DType::BF16}) {
      for (bool with_bias : {true, false}) {
        const std::string tag = "m" + std::to_string(s.m) + " k" + std::to_string(s.k) + " n" + std::to_string(s.n) +
                                " " + std::string(zt::dtype_name(wdt)) + (with_bias ? " bias" : "");
        SCOPED_TRACE(tag);
        auto x = rnd({s.m, s.k});
        auto w = rnd({s.n, s.k}, wdt);
        auto bias = rnd({s.n});
        const zt::Tensor* b = with_bias ? &bias : nullptr;
        zt::set_num_threads(1);
        auto whole = MUST(zt::linear(x, w, b));
        for (int threads : {2, 3, 8}) {
          zt::set_num_threads(threads);
          EXPECT_EQ(bytes_of(MUST(zt::linear(x, w, b))), bytes_of(whole)) << threads << " threads";
        }
        zt::set_num_threads(0);
        // blocks of rows and columns cut anywhere, views into x and w: the
        // packed product's property; the portable kernels' tiled product
        // (ZELV_TENSOR_NO_SIMD=1, or no AVX2) only keeps its bits across
        // thread counts
        if (!zt::cpu::has_avx2()) continue;
        const std::int64_t r0 = s.m / 3, rows = std::max<std::int64_t>(5, s.m - r0 - 1);
        const std::int64_t c0 = s.n / 5 + 1, cols = s.n - c0 - 2;
        if (r0 + rows > s.m || cols <= 0) continue;
        auto xb = MUST(zt::narrow(x, 0, r0, rows));
        auto wb = MUST(zt::narrow(w, 0, c0, cols));
        auto bb = MUST(zt::narrow(bias, 0, c0, cols));
        auto part = MUST(zt::linear(xb, wb, with_bias ? &bb : nullptr));
        auto want = MUST(zt::narrow(MUST(zt::narrow(whole, 0, r0, rows)), 1, c0, cols));
        EXPECT_EQ(bytes_of(part), bytes_of(want)) << "block";
        // activations seen transposed give the same bits
        auto x_cols = MUST(zt::transpose(MUST(zt::contiguous(MUST(zt::transpose(x, 0, 1)))), 0, 1));
        EXPECT_EQ(bytes_of(MUST(zt::linear(x_cols, w, b))), bytes_of(whole)) << "transposed activations";
      }
    }
  }
}

}  // namespace

namespace {

// Several threads running products and loops at once (the team serves one
// caller, the others fall back to OpenMP) each get the single caller's bits.
TEST(TensorThreads, ConcurrentCallersGetTheSameBits) {
  ASSERT_TRUE(zt::manual_seed(zt::Device::cpu(), 37).ok());
  auto a = rnd({300, 513});
  auto w = rnd({200, 513});
  auto x = rnd({64, 2048});
  zt::set_num_threads(4);
  auto work = [&] {
    return std::pair{bytes_of(MUST(zt::linear(a, w))), bytes_of(MUST(zt::softmax(MUST(zt::silu(x)))))};
  };
  const auto want = work();
  std::vector<std::thread> callers;
  std::vector<int> bad(4, 0);
  for (int t = 0; t < 4; ++t)
    callers.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i)
        if (work() != want) ++bad[static_cast<std::size_t>(t)];
    });
  for (auto& c : callers) c.join();
  zt::set_num_threads(0);
  EXPECT_EQ(bad, std::vector<int>(4, 0));
}

}  // namespace

namespace {

// Thousands of short loops in a row, the team's workers going from one to
// the next (and, with ZELV_TENSOR_SPIN_US=0, to sleep after each): every
// one completes with the right result.
TEST(TensorThreads, ManyShortLoopsInARow) {
  auto x = MUST(zt::full({1 << 15}, 2.0, DType::F32));
  zt::set_num_threads(8);
  std::size_t wrong = 0;
  for (int i = 0; i < 5000; ++i) {
    auto y = vec_f32(MUST(zt::mul(x, 0.5)));
    wrong += y.front() != 1.0f || y.back() != 1.0f;
  }
  zt::set_num_threads(0);
  EXPECT_EQ(wrong, 0u);
}

}  // namespace
