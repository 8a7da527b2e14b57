// Block-quantized tensors: quantize/dequantize round trips, products with
// block weights on both paths of the process-wide switch, embedding on block
// tables and the errors of bad products.
#include <random>

#include "tensor/quant.hpp"
#include "test_util.hpp"

using zt::DType;
using zt::Shape;
using zt::Tensor;

namespace {

const std::vector<DType> kBlockTypes = {DType::Q4_0, DType::Q4_1, DType::Q5_0, DType::Q5_1, DType::Q8_0, DType::Q8_1,
                                        DType::Q2K,  DType::Q3K,  DType::Q4K,  DType::Q5K,  DType::Q6K,  DType::Q8K};

std::vector<float> random_vec(std::size_t n, unsigned seed, float scale = 1.0f) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> nd;
  std::vector<float> v(n);
  for (auto& x : v) x = nd(rng) * scale;
  return v;
}

// How each format quantizes, for the round-trip bound: groups of `group`
// elements get their own step; `levels` steps span a group (its range for
// formats with a minimum, its largest magnitude for symmetric ones);
// super-block formats round each group's step up to a multiple of a shared
// step of (largest group step) / `sc_levels`.
struct Geometry {
  int group;
  int levels;
  bool with_min;
  int sc_levels;  // 0: the step is stored per group
};
Geometry geometry(DType dt) {
  switch (dt) {
    case DType::Q4_0: return {32, 7, false, 0};
    case DType::Q5_0: return {32, 15, false, 0};
    case DType::Q8_0: case DType::Q8_1: return {32, 127, false, 0};
    case DType::Q4_1: return {32, 15, true, 0};
    case DType::Q5_1: return {32, 31, true, 0};
    case DType::Q2K: return {16, 3, true, 15};
    case DType::Q3K: return {16, 3, false, 31};
    case DType::Q4K: return {32, 15, true, 63};
    case DType::Q5K: return {32, 31, true, 63};
    case DType::Q6K: return {16, 31, false, 127};
    case DType::Q8K: return {256, 127, false, 0};
    default: return {1, 1, false, 0};
  }
}

// Largest error allowed for element i of a round trip of `x`: half the step
// the quantizer may pick for its group, plus the f16 rounding of scales and
// stored minimums.
std::vector<float> half_step_bounds(DType dt, const std::vector<float>& x) {
  const Geometry g = geometry(dt);
  const int be = static_cast<int>(zt::dtype_info(dt).block_elems);
  std::vector<float> bound(x.size());
  for (std::size_t b0 = 0; b0 < x.size(); b0 += static_cast<std::size_t>(be)) {
    std::vector<float> need, mins;
    float max_need = 0, max_min = 0;
    for (int s = 0; s < be; s += g.group) {
      float lo = x[b0 + s], hi = x[b0 + s], amax = 0;
      for (int i = 0; i < g.group; ++i) {
        lo = std::min(lo, x[b0 + s + i]);
        hi = std::max(hi, x[b0 + s + i]);
        amax = std::max(amax, std::fabs(x[b0 + s + i]));
      }
      if (g.with_min && g.sc_levels) lo = std::min(lo, 0.0f);
      mins.push_back(std::fabs(lo));
      max_min = std::max(max_min, -lo);
      need.push_back(g.with_min ? (hi - lo) / static_cast<float>(g.levels) : amax / static_cast<float>(g.levels));
    }
    for (float n : need) max_need = std::max(max_need, n);
    const float dmin = g.sc_levels && g.with_min ? max_min / static_cast<float>(g.sc_levels) : 0.0f;
    for (int s = 0, k = 0; s < be; s += g.group, ++k) {
      float step = need[static_cast<std::size_t>(k)] + dmin / static_cast<float>(g.levels);
      if (g.sc_levels) step += (max_need + dmin / static_cast<float>(g.levels)) / static_cast<float>(g.sc_levels);
      const float b = 0.5f * step * (1.0f + 1.0f / 256) + mins[static_cast<std::size_t>(k)] / 1024 + 1e-7f;
      for (int i = 0; i < g.group; ++i) bound[b0 + s + i] = b;
    }
  }
  return bound;
}

// Elements per step of the 8-bit input a product with `dt` uses: one step
// per 256-element block for the super-block formats, per 32 otherwise.
std::int64_t input_block(DType dt) { return zt::dtype_info(dt).block_elems == 256 ? 256 : 32; }

// The input as the quantizing path sees it: per block of `block` elements a
// step max|x| / 127 (f32) and values round(x / step) clamped to +-127.
std::vector<float> quantized_input(const std::vector<float>& x, std::int64_t block) {
  std::vector<float> out(x.size());
  for (std::size_t b = 0; b < x.size(); b += static_cast<std::size_t>(block)) {
    float amax = 0;
    for (std::size_t l = b; l < b + static_cast<std::size_t>(block); ++l) amax = std::max(amax, std::fabs(x[l]));
    const float step = amax / 127.0f;
    const float inv = step > 0 ? 1.0f / step : 0.0f;
    for (std::size_t l = b; l < b + static_cast<std::size_t>(block); ++l)
      out[l] = std::nearbyint(std::clamp(x[l] * inv, -127.0f, 127.0f)) * step;
  }
  return out;
}

// Reference product in f64 from the dequantized weight and the bound of the
// quantizing path per output: per input block (`block` elements sharing one
// step) half its 8-bit step (max|x| / 254) plus the rounding of the step
// itself, times the block's sum of |w|, plus an f32 summation term over
// sum |w x|.
struct RefProduct {
  std::vector<double> y, quant_bound, sum_bound;
};
RefProduct reference(const std::vector<float>& x, std::int64_t rows, std::int64_t k, const std::vector<float>& w,
                     std::int64_t n, const std::vector<float>* bias, std::int64_t block = 32) {
  RefProduct r;
  r.y.resize(static_cast<std::size_t>(rows * n));
  r.quant_bound.resize(r.y.size());
  r.sum_bound.resize(r.y.size());
  const double eps = 1.0 / (1 << 23);
  for (std::int64_t i = 0; i < rows; ++i)
    for (std::int64_t j = 0; j < n; ++j) {
      double y = 0, absum = 0, qb = 0;
      for (std::int64_t b = 0; b < k; b += block) {
        double amax = 0, wabs = 0;
        for (std::int64_t l = b; l < b + block; ++l) {
          const double xv = x[static_cast<std::size_t>(i * k + l)], wv = w[static_cast<std::size_t>(j * k + l)];
          y += xv * wv;
          absum += std::fabs(xv * wv);
          amax = std::max(amax, std::fabs(xv));
          wabs += std::fabs(wv);
        }
        qb += (amax / 254.0 + amax * 4 * eps) * wabs;
      }
      const std::size_t o = static_cast<std::size_t>(i * n + j);
      const double bv = bias ? (*bias)[static_cast<std::size_t>(j)] : 0.0;
      r.y[o] = y + bv;
      r.sum_bound[o] = static_cast<double>(k + 4) * eps * (absum + std::fabs(bv)) + 1e-30;
      r.quant_bound[o] = qb + r.sum_bound[o];
    }
  return r;
}

}  // namespace

TEST(Quant, QuantizeThenDequantizeWithinHalfStep) {
  for (DType dt : kBlockTypes) {
    SCOPED_TRACE(std::string(zt::dtype_name(dt)));
    // Normal values, a block of zeros, a block of one sign, a tiny block.
    auto v = random_vec(4 * 512, 11);
    for (int i = 256; i < 512; ++i) v[static_cast<std::size_t>(i)] = 0.0f;
    for (int i = 512; i < 768; ++i) v[static_cast<std::size_t>(i)] = std::fabs(v[static_cast<std::size_t>(i)]) + 3.0f;
    for (int i = 768; i < 1024; ++i) v[static_cast<std::size_t>(i)] *= 1e-3f;
    auto x = host_f32(v, {4, 512});
    auto q = MUST(zt::to_dtype(x, dt));
    EXPECT_EQ(q.dtype(), dt);
    auto back = vec_f32(MUST(zt::to_dtype(q, DType::F32)));
    const auto bound = half_step_bounds(dt, v);
    for (std::size_t i = 0; i < v.size(); ++i)
      ASSERT_LE(std::fabs(back[i] - v[i]), bound[i]) << "element " << i << " of " << v[i] << " came back " << back[i];
  }
  EXPECT_FALSE(zt::to_dtype(host_f32(std::vector<float>(48, 1.0f), {48}), DType::Q4_0).ok());
}

// Products with every block format: 1, 2, 3, 4, 7, 13 and 64 input rows
// (runs of the many-row kernels with and without a last, shorter run),
// leading dims, a strided input, output rows not a multiple of the tile or
// of a panel's eight; both
// positions of the switch; f16/bf16 weights widened in the kernel. The
// quantizing path is held to two references: the exact input within the
// quantization bound, and the input quantized as the path does within the
// summation term alone (which any misread weight bit breaks). Depths 512 and,
// for the 32-element formats, 288 (a run of blocks that is not a multiple of
// eight). The quantizing path gives the same bits at one thread and at
// every thread (every path at 1, 3 and 8 threads: threads_test.cpp), and
// each row of a product of up to four rows the same bits as that row alone.
TEST(Quant, ProductsWithinTheirBounds) {
  const std::int64_t n = 37;
  std::vector<DType> types = kBlockTypes;
  types.push_back(DType::F16);
  types.push_back(DType::BF16);
  for (std::int64_t k : {512, 288}) {
    const auto wv = random_vec(static_cast<std::size_t>(n * k), 21, 0.5f);
    const auto bv = random_vec(static_cast<std::size_t>(n), 22);
    auto bias = host_f32(bv, {n});
    for (DType dt : types) {
      if (k % zt::dtype_info(dt).block_elems != 0) continue;
      SCOPED_TRACE(std::string(zt::dtype_name(dt)) + " depth " + std::to_string(k));
      auto w = MUST(zt::to_dtype(host_f32(wv, {n, k}), dt));
      const auto wd = vec_f32(MUST(zt::to_dtype(w, DType::F32)));
      const std::int64_t ib = input_block(dt);
      for (std::int64_t rows : {1, 2, 3, 4, 7, 13, 64}) {
        SCOPED_TRACE(rows);
        const auto xv = random_vec(static_cast<std::size_t>(rows * k), 100 + static_cast<unsigned>(rows));
        const auto ref = reference(xv, rows, k, wd, n, &bv, ib);
        const auto seen = reference(quantized_input(xv, ib), rows, k, wd, n, &bv, ib);
        for (bool dequant_first : {false, true}) {
          zt::set_force_dequantize(dequant_first);
          // Leading dims (rows split as rows/1 x 1) and the plain 2-d form.
          auto x = host_f32(xv, {rows, 1, k});
          auto y = vec_f32(MUST(zt::linear(x, w, &bias)));
          ASSERT_EQ(y.size(), ref.y.size());
          const bool exact_path = dequant_first || !zt::is_quantized(dt);
          for (std::size_t o = 0; o < y.size(); ++o) {
            const double b = exact_path ? ref.sum_bound[o] : ref.quant_bound[o];
            ASSERT_LE(std::fabs(y[o] - ref.y[o]), b) << "output " << o << " switch " << dequant_first;
            if (!exact_path) {
              ASSERT_LE(std::fabs(y[o] - seen.y[o]), seen.sum_bound[o]) << "output " << o << " against its 8-bit input";
            }
          }
          if (!exact_path) {
            zt::set_num_threads(1);
            const auto y1 = vec_f32(MUST(zt::linear(x, w, &bias)));
            zt::set_num_threads(0);
            EXPECT_EQ(y1, y) << "one thread";
          }
          if (!exact_path && rows <= 4)
            for (std::int64_t i = 0; i < rows; ++i) {
              const std::vector<float> xi(xv.begin() + i * k, xv.begin() + (i + 1) * k);
              const auto alone = vec_f32(MUST(zt::linear(host_f32(xi, {1, k}), w, &bias)));
              EXPECT_EQ(alone, std::vector<float>(y.begin() + i * n, y.begin() + (i + 1) * n)) << "row " << i << " alone";
            }
        }
        zt::set_force_dequantize(false);
      }
      // A strided (transposed) input gives the same as its contiguous copy.
      const auto xv = random_vec(static_cast<std::size_t>(3 * k), 7);
      auto xt = MUST(zt::transpose(host_f32(xv, {k, 3}), 0, 1));  // (3, k) view with strides (1, 3)
      auto xc = MUST(zt::contiguous(xt));
      EXPECT_EQ(vec_f32(MUST(zt::linear(xt, w))), vec_f32(MUST(zt::linear(xc, w))));
      // matmul with a block weight stored (out, in) equals linear without bias.
      if (zt::is_quantized(dt)) {
        auto x3 = host_f32(xv, {1, 3, k});
        EXPECT_EQ(vec_f32(MUST(zt::matmul(x3, w))), vec_f32(MUST(zt::linear(x3, w))));
      }
    }
  }
}

// Products large enough to be split into many runs of output rows: every
// output is computed once and within its bound, with the same bits at one
// thread and at every thread, for each path of few and of many input rows.
TEST(Quant, LargeProductsSplitAcrossThreads) {
  const std::int64_t n = 1000, k = 512;
  const auto wv = random_vec(static_cast<std::size_t>(n * k), 71, 0.5f);
  for (DType dt : {DType::Q4_0, DType::Q8_0, DType::Q4K, DType::Q6K}) {
    auto w = MUST(zt::to_dtype(host_f32(wv, {n, k}), dt));
    const auto wd = vec_f32(MUST(zt::to_dtype(w, DType::F32)));
    for (std::int64_t rows : {1, 3, 13}) {
      SCOPED_TRACE(std::string(zt::dtype_name(dt)) + " rows " + std::to_string(rows));
      const auto xv = random_vec(static_cast<std::size_t>(rows * k), 72);
      const auto ref = reference(xv, rows, k, wd, n, nullptr, input_block(dt));
      auto x = host_f32(xv, {rows, k});
      const auto y = vec_f32(MUST(zt::linear(x, w)));
      for (std::size_t o = 0; o < y.size(); ++o) ASSERT_LE(std::fabs(y[o] - ref.y[o]), ref.quant_bound[o]) << o;
      zt::set_num_threads(1);
      const auto y1 = vec_f32(MUST(zt::linear(x, w)));
      zt::set_num_threads(0);
      EXPECT_EQ(y1, y);
    }
  }
}

// An input row holding a NaN or an infinity gives non-finite outputs on
// every path, as a float product does, and leaves the other rows finite.
TEST(Quant, NonFiniteInputsGiveNonFiniteOutputs) {
  const std::int64_t k = 512, n = 4, all = 8;
  auto xv = random_vec(static_cast<std::size_t>(all * k), 61);
  xv[static_cast<std::size_t>(k + 5)] = std::nanf("");
  xv[static_cast<std::size_t>(2 * k + 300)] = INFINITY;
  xv[static_cast<std::size_t>(3 * k + 511)] = -INFINITY;
  const auto wv = random_vec(static_cast<std::size_t>(n * k), 62);
  for (DType dt : kBlockTypes) {
    auto w = MUST(zt::to_dtype(host_f32(wv, {n, k}), dt));
    for (bool dequant_first : {false, true}) {
      zt::set_force_dequantize(dequant_first);
      // One row alone, four beside each other (the few-row path) and all
      // eight (the many-row path).
      for (std::int64_t rows : {1, 4, 8}) {
        for (std::int64_t r = 0; r < all; r += rows) {
          std::vector<float> part(xv.begin() + r * k, xv.begin() + (r + rows) * k);
          const auto y = vec_f32(MUST(zt::linear(host_f32(part, {rows, k}), w)));
          for (std::size_t o = 0; o < y.size(); ++o) {
            const std::int64_t row = r + static_cast<std::int64_t>(o) / n;
            EXPECT_EQ(std::isfinite(y[o]), row == 0 || row > 3)
                << zt::dtype_name(dt) << " switch " << dequant_first << " row " << row << " output " << o;
          }
        }
      }
    }
    zt::set_force_dequantize(false);
  }
}

// A wrong nibble order (elements 0..15 and 16..31 swapped within blocks)
// breaks the bound: the bound is tight enough to catch layout faults.
TEST(Quant, BoundCatchesSwappedHalves) {
  const std::int64_t k = 256, n = 8;
  const auto wv = random_vec(static_cast<std::size_t>(n * k), 31);
  auto w = MUST(zt::to_dtype(host_f32(wv, {n, k}), DType::Q4_0));
  auto wd = vec_f32(MUST(zt::to_dtype(w, DType::F32)));
  std::vector<float> swapped = wd;
  for (std::size_t b = 0; b < swapped.size(); b += 32)
    for (int l = 0; l < 16; ++l) std::swap(swapped[b + static_cast<std::size_t>(l)], swapped[b + 16 + static_cast<std::size_t>(l)]);
  const auto xv = random_vec(static_cast<std::size_t>(k), 32);
  const auto y = vec_f32(MUST(zt::linear(host_f32(xv, {1, k}), w)));
  const auto bad = reference(xv, 1, k, swapped, n, nullptr);
  int outside = 0;
  for (std::size_t o = 0; o < y.size(); ++o) outside += std::fabs(y[o] - bad.y[o]) > bad.quant_bound[o];
  EXPECT_GE(outside, 6);
}

TEST(Quant, EmbeddingDequantizesRows) {
  const auto tv = random_vec(10 * 256, 41);
  auto table = MUST(zt::to_dtype(host_f32(tv, {10, 256}), DType::Q6K));
  const auto full = vec_f32(MUST(zt::to_dtype(table, DType::F32)));
  auto ids = MUST(zt::from_host(std::span<const std::int64_t>(std::vector<std::int64_t>{3, 0, 9, 3}), {2, 2}));
  auto e = MUST(zt::embedding(ids, table));
  EXPECT_EQ(e.shape(), (Shape{2, 2, 256}));
  const auto ev = vec_f32(e);
  const std::int64_t pick[4] = {3, 0, 9, 3};
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 256; ++c)
      ASSERT_EQ(ev[static_cast<std::size_t>(r * 256 + c)], full[static_cast<std::size_t>(pick[r] * 256 + c)]);
  auto out_of_range = MUST(zt::from_host(std::span<const std::int64_t>(std::vector<std::int64_t>{10}), {1}));
  EXPECT_NE(zt::embedding(out_of_range, table).error().find("out of range"), std::string::npos);
}

TEST(Quant, BadProductsNameShapesAndDtypes) {
  auto w = MUST(zt::to_dtype(host_f32(random_vec(4 * 64, 51), {4, 64}), DType::Q8_0));
  auto x16 = MUST(zt::to_dtype(host_f32(random_vec(64, 52), {1, 64}), DType::F16));
  EXPECT_EQ(zt::linear(x16, w).error(), "linear: a q8_0 [4, 64] weight needs an f32 input, got f16 [1, 64]");
  auto x = host_f32(random_vec(32, 53), {1, 32});
  EXPECT_EQ(zt::linear(x, w).error(), "linear: shape mismatch, input f32 [1, 32] with weight q8_0 [4, 64]");
  EXPECT_EQ(zt::matmul(x, w).error(), "matmul: shape mismatch, input f32 [1, 32] with weight q8_0 [4, 64]");
  // Rows that split a block (bytes held as 3 blocks of 2 x 48 elements).
  std::vector<std::uint8_t> raw(3 * 18, 0);
  auto split = MUST(zt::from_bytes(raw.data(), raw.size(), DType::Q4_0, {2, 48}));
  EXPECT_EQ(zt::linear(host_f32(random_vec(48, 55), {1, 48}), split).error(),
            "linear: weight q4_0 [2, 48] rows are not whole blocks");
  auto id0 = MUST(zt::from_host(std::span<const std::int64_t>(std::vector<std::int64_t>{0}), {1}));
  EXPECT_FALSE(zt::embedding(id0, split).ok());
  auto bad_bias = host_f32({1, 2, 3}, {3});
  EXPECT_NE(zt::linear(host_f32(random_vec(64, 54), {1, 64}), w, &bad_bias).error().find("does not match weight"),
            std::string::npos);
}

TEST(Quant, CpuFeaturesReport) {
  const auto f = zt::cpu_features();
  EXPECT_FALSE(f.neon);
  if (f.avx2) {
    EXPECT_TRUE(f.avx);
  }
}
