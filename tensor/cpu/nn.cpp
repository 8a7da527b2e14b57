// Normalisation, softmax, resampling, gathers and rotary embeddings.
#include <cmath>
#include <limits>
#include <vector>

#include "tensor/cpu/common.hpp"
#include "tensor/cpu/cpu_backend.hpp"
#include "tensor/cpu/simd.hpp"

namespace zelv_tensor::cpu {

namespace {

std::vector<float> host_f32(const Tensor* t) {
  std::vector<float> v;
  if (!t) return v;
  v.resize(static_cast<std::size_t>(t->numel()));
  load_f32(t->dtype(), t->storage()->data(), t->offset(), t->strides()[0], t->numel(), v.data());
  return v;
}
std::vector<double> host_f64(const Tensor* t) {
  std::vector<double> v;
  if (!t) return v;
  v.resize(static_cast<std::size_t>(t->numel()));
  load_f64(t->dtype(), t->storage()->data(), t->offset(), t->strides()[0], t->numel(), v.data());
  return v;
}

// Shape with the last dimension set to 1: walking it visits row starts.
Tensor row_view(const Tensor& t) {
  Shape s = t.shape();
  s[s.rank() - 1] = 1;
  return Tensor(t.storage(), t.dtype(), s, t.strides(), t.offset());
}

}  // namespace

// ---------------------------------------------------------------------------
// Layer norm / RMS norm over the last dimension

Result<Tensor> CpuBackend::layer_norm(const Tensor& x, const Tensor* w, const Tensor* b, double eps, bool rms) {
  const DType dt = x.dtype();
  const std::int64_t d = x.dim(-1);
  const std::int64_t rows = d ? x.numel() / d : 0;
  ZELV_TRY(Tensor out, new_tensor(x.shape(), dt));
  Tensor rv = row_view(x);
  Walk wk = make_walk(rv.shape(), {&rv});
  const std::int64_t st = x.strides()[x.rank() - 1];
  const void* xb = x.storage()->data();
  void* ob = out.storage()->data();
  if (dt == DType::F64) {
    const auto wv = host_f64(w), bv = host_f64(b);
    parallel_for(rows, std::max<std::int64_t>(1, 8192 / std::max<std::int64_t>(d, 1)), [&](std::int64_t s, std::int64_t e) {
      std::vector<double> buf(static_cast<std::size_t>(d));
      walk_range(wk, s, e, [&](const std::int64_t* off, std::int64_t len, const std::int64_t* ist, std::int64_t lin) {
        for (std::int64_t r = 0; r < len; ++r) {
          load_f64(dt, xb, off[0] + r * ist[0], st, d, buf.data());
          double mean = 0;
          if (!rms) {
            for (double v : buf) mean += v;
            mean /= static_cast<double>(d);
          }
          double var = 0;
          for (double v : buf) var += (v - mean) * (v - mean);
          var /= static_cast<double>(d);
          const double rstd = 1.0 / std::sqrt(var + eps);
          for (std::int64_t i = 0; i < d; ++i) {
            double y = (buf[static_cast<std::size_t>(i)] - mean) * rstd;
            if (w) y *= wv[static_cast<std::size_t>(i)];
            if (b) y += bv[static_cast<std::size_t>(i)];
            buf[static_cast<std::size_t>(i)] = y;
          }
          store_f64(dt, ob, (lin + r) * d, d, buf.data());
        }
      });
    });
    return out;
  }
  const auto wv = host_f32(w), bv = host_f32(b);
  const bool avx = has_avx2();
  // Shifted sums: shift by the first element (0 for RMS).
  auto avx_stats = [&](const float* p, float& mean, double& var) {
    const float shift = rms || !std::isfinite(p[0]) ? 0.0f : p[0];
    double s1 = 0, s2 = 0;
    avx2::sum_sumsq_shifted(p, d, shift, &s1, &s2);
    const double ms = s1 / static_cast<double>(d);
    mean = rms ? 0.0f : static_cast<float>(shift + ms);
    var = rms ? s2 / static_cast<double>(d) : std::max(0.0, s2 / static_cast<double>(d) - ms * ms);
  };
  // f32 rows of unit stride are read in place and written straight out
  const bool direct = avx && dt == DType::F32 && st == 1;
  parallel_for(rows, std::max<std::int64_t>(1, 8192 / std::max<std::int64_t>(d, 1)), [&](std::int64_t s, std::int64_t e) {
    std::vector<float> buf(direct ? 0 : static_cast<std::size_t>(d));
    walk_range(wk, s, e, [&](const std::int64_t* off, std::int64_t len, const std::int64_t* ist, std::int64_t lin) {
      for (std::int64_t r = 0; r < len; ++r) {
        if (direct) {
          const float* p = static_cast<const float*>(xb) + off[0] + r * ist[0];
          float mean;
          double var;
          avx_stats(p, mean, var);
          const float rstd = static_cast<float>(1.0 / std::sqrt(var + eps));
          avx2::norm_affine(p, static_cast<float*>(ob) + (lin + r) * d, d, mean, rstd, w ? wv.data() : nullptr,
                            b ? bv.data() : nullptr);
          continue;
        }
        float* p = buf.data();
        load_f32(dt, xb, off[0] + r * ist[0], st, d, p);
        float mean;
        double var;
        if (avx) {
          avx_stats(p, mean, var);
        } else {
          double sum = 0;
          if (!rms)
            for (std::int64_t i = 0; i < d; ++i) sum += p[i];
          mean = rms ? 0.0f : static_cast<float>(sum / static_cast<double>(d));
          double sq = 0;
          for (std::int64_t i = 0; i < d; ++i) {
            const float c = p[i] - mean;
            sq += static_cast<double>(c) * c;
          }
          var = sq / static_cast<double>(d);
        }
        const float rstd = static_cast<float>(1.0 / std::sqrt(var + eps));
        if (avx) {
          avx2::norm_affine(p, p, d, mean, rstd, w ? wv.data() : nullptr, b ? bv.data() : nullptr);
        } else if (w && b) {
          for (std::int64_t i = 0; i < d; ++i) p[i] = (p[i] - mean) * rstd * wv[static_cast<std::size_t>(i)] + bv[static_cast<std::size_t>(i)];
        } else if (w) {
          for (std::int64_t i = 0; i < d; ++i) p[i] = (p[i] - mean) * rstd * wv[static_cast<std::size_t>(i)];
        } else if (b) {
          for (std::int64_t i = 0; i < d; ++i) p[i] = (p[i] - mean) * rstd + bv[static_cast<std::size_t>(i)];
        } else {
          for (std::int64_t i = 0; i < d; ++i) p[i] = (p[i] - mean) * rstd;
        }
        store_f32(dt, ob, (lin + r) * d, d, p);
      }
    });
  });
  return out;
}

// ---------------------------------------------------------------------------
// Group norm

Result<Tensor> CpuBackend::group_norm(const Tensor& x0, const Tensor* w, const Tensor* b, const NormParams& p) {
  ZELV_TRY(Tensor x, contiguous(x0));
  const DType dt = x.dtype();
  const std::int64_t n = x.dim(0), c = x.dim(1);
  const std::int64_t hw = c ? x.numel() / (n * c) : 0;
  const std::int64_t G = p.groups, cg = c / G;
  ZELV_TRY(Tensor out, new_tensor(x.shape(), dt));
  const void* xb = x.storage()->data();
  void* ob = out.storage()->data();
  const std::int64_t xoff = x.offset();
  const auto wv = host_f64(w), bv = host_f64(b);
  const bool f64 = dt == DType::F64;
  const bool direct = dt == DType::F32 && has_avx2();
  constexpr std::int64_t kChunk = 4096;
  // The SiLU is fused where it runs in AVX2 lanes as silu() does; otherwise
  // it is silu() on the result.
  const bool fused_silu = p.silu && !f64 && has_avx2();
  // One work item per (sample, group). Statistics: sums of (x - x0) and
  // (x - x0)^2 with x0 the group's first element, totals in f64.
  parallel_items(n * G, [&](std::int64_t item) {
    const std::int64_t ni = item / G, g = item % G;
    const std::int64_t base = (ni * c + g * cg) * hw;
    const std::int64_t count = cg * hw;
    std::vector<float> buf(f64 || direct ? 0 : static_cast<std::size_t>(kChunk));
    std::vector<double> dbuf(f64 ? static_cast<std::size_t>(kChunk) : 0);
    double mean = 0, var = 0;
    if (count > 0) {
      if (f64) {
        double s = 0;
        for (std::int64_t i = 0; i < count; i += kChunk) {
          const std::int64_t m = std::min(kChunk, count - i);
          load_f64(dt, xb, xoff + base + i, 1, m, dbuf.data());
          for (std::int64_t j = 0; j < m; ++j) s += dbuf[static_cast<std::size_t>(j)];
        }
        mean = s / static_cast<double>(count);
        double sq = 0;
        for (std::int64_t i = 0; i < count; i += kChunk) {
          const std::int64_t m = std::min(kChunk, count - i);
          load_f64(dt, xb, xoff + base + i, 1, m, dbuf.data());
          for (std::int64_t j = 0; j < m; ++j) {
            const double dlt = dbuf[static_cast<std::size_t>(j)] - mean;
            sq += dlt * dlt;
          }
        }
        var = sq / static_cast<double>(count);
      } else {
        float shift;
        load_f32(dt, xb, xoff + base, 1, 1, &shift);
        if (!std::isfinite(shift)) shift = 0;
        double s = 0, ss = 0;
        for (std::int64_t i = 0; i < count; i += kChunk) {
          const std::int64_t m = std::min(kChunk, count - i);
          const float* src;
          if (direct) {
            src = static_cast<const float*>(xb) + xoff + base + i;
          } else {
            load_f32(dt, xb, xoff + base + i, 1, m, buf.data());
            src = buf.data();
          }
          if (has_avx2()) {
            avx2::sum_sumsq_shifted(src, m, shift, &s, &ss);
          } else {
            for (std::int64_t j = 0; j < m; ++j) {
              const double v = static_cast<double>(src[j]) - shift;
              s += v;
              ss += v * v;
            }
          }
        }
        const double ms = s / static_cast<double>(count);
        mean = shift + ms;
        var = std::max(0.0, ss / static_cast<double>(count) - ms * ms);
      }
    }
    const double rstd = 1.0 / std::sqrt(var + p.eps);
    for (std::int64_t ch = 0; ch < cg; ++ch) {
      const std::int64_t cc = g * cg + ch;
      const double scale = rstd * (w ? wv[static_cast<std::size_t>(cc)] : 1.0);
      const double shift = (b ? bv[static_cast<std::size_t>(cc)] : 0.0) - mean * scale;
      const std::int64_t cb = (ni * c + cc) * hw;
      for (std::int64_t i = 0; i < hw; i += kChunk) {
        const std::int64_t m = std::min(kChunk, hw - i);
        if (f64) {
          load_f64(dt, xb, xoff + cb + i, 1, m, dbuf.data());
          for (std::int64_t j = 0; j < m; ++j)
            dbuf[static_cast<std::size_t>(j)] = dbuf[static_cast<std::size_t>(j)] * scale + shift;
          store_f64(dt, ob, cb + i, m, dbuf.data());
        } else if (direct) {
          float* o = static_cast<float*>(ob) + cb + i;
          avx2::scale_shift(static_cast<const float*>(xb) + xoff + cb + i, o, m, static_cast<float>(scale),
                            static_cast<float>(shift));
          if (fused_silu) avx2::gate(avx2::Gate::Silu, o, o, m);  // while the chunk is in cache
        } else {
          load_f32(dt, xb, xoff + cb + i, 1, m, buf.data());
          const float sc = static_cast<float>(scale), sh = static_cast<float>(shift);
          if (has_avx2()) {
            avx2::scale_shift(buf.data(), buf.data(), m, sc, sh);
          } else {
            for (std::int64_t j = 0; j < m; ++j) buf[static_cast<std::size_t>(j)] = buf[static_cast<std::size_t>(j)] * sc + sh;
          }
          store_f32(dt, ob, cb + i, m, buf.data());
          if (fused_silu) {
            // SiLU of the rounded norm, as silu() on the stored result
            load_f32(dt, ob, cb + i, 1, m, buf.data());
            avx2::gate(avx2::Gate::Silu, buf.data(), buf.data(), m);
            store_f32(dt, ob, cb + i, m, buf.data());
          }
        }
      }
    }
  });
  if (p.silu && !fused_silu) return unary(UnaryOp::Silu, out, 0, 0);
  return out;
}

// ---------------------------------------------------------------------------
// Softmax over the last dimension

Result<Tensor> CpuBackend::softmax(const Tensor& x, const SoftmaxOptions& opts, bool log) {
  const DType dt = x.dtype();
  const std::int64_t d = x.dim(-1);
  const std::int64_t rows = d ? x.numel() / d : 0;
  const std::int64_t qrows = x.rank() >= 2 ? x.dim(-2) : 1;
  ZELV_TRY(Tensor out, new_tensor(x.shape(), dt));
  Tensor rv = row_view(x);
  Tensor bview;
  if (opts.bias) bview = row_view(*opts.bias);
  Walk wk = opts.bias ? make_walk(rv.shape(), {&rv, &bview}) : make_walk(rv.shape(), {&rv});
  const std::int64_t st = x.strides()[x.rank() - 1];
  const std::int64_t bst = opts.bias ? opts.bias->strides()[x.rank() - 1] : 0;
  const void* xb = x.storage()->data();
  const void* bb = opts.bias ? opts.bias->storage()->data() : nullptr;
  const DType bdt = opts.bias ? opts.bias->dtype() : dt;
  void* ob = out.storage()->data();
  const bool use_avx = has_avx2();
  const bool fast = use_avx && dt == DType::F32 && st == 1 && !opts.bias && !log && opts.scale > 0 &&
                    std::isfinite(opts.scale);
  parallel_for(rows, std::max<std::int64_t>(1, 8192 / std::max<std::int64_t>(d, 1)), [&](std::int64_t s, std::int64_t e) {
    std::vector<double> dbuf, dbias;
    std::vector<float> buf, bbuf;
    if (dt == DType::F64) {
      dbuf.resize(static_cast<std::size_t>(d));
      dbias.resize(static_cast<std::size_t>(d));
    } else {
      buf.resize(static_cast<std::size_t>(d));
      bbuf.resize(static_cast<std::size_t>(d));
    }
    walk_range(wk, s, e, [&](const std::int64_t* off, std::int64_t len, const std::int64_t* ist, std::int64_t lin) {
      for (std::int64_t r = 0; r < len; ++r) {
        const std::int64_t row = lin + r;
        // valid columns: all, or [0, limit) with the causal mask
        std::int64_t limit = d;
        if (opts.causal) {
          const std::int64_t i = row % qrows;
          limit = std::clamp<std::int64_t>(i + 1 + (d - qrows), 0, d);
        }
        if (dt == DType::F64) {
          double* p = dbuf.data();
          load_f64(dt, xb, off[0] + r * ist[0], st, d, p);
          if (opts.bias) load_f64(bdt, bb, off[1] + r * ist[1], bst, d, dbias.data());
          double mx = -std::numeric_limits<double>::infinity();
          for (std::int64_t j = 0; j < limit; ++j) {
            p[j] = p[j] * opts.scale + (opts.bias ? dbias[static_cast<std::size_t>(j)] : 0.0);
            mx = std::max(mx, p[j]);
          }
          if (limit == 0 || mx == -std::numeric_limits<double>::infinity()) {
            for (std::int64_t j = 0; j < d; ++j) p[j] = log ? -std::numeric_limits<double>::infinity() : 0.0;
          } else {
            double sum = 0;
            for (std::int64_t j = 0; j < limit; ++j) sum += std::exp(p[j] - mx);
            const double ls = std::log(sum);
            for (std::int64_t j = 0; j < limit; ++j) p[j] = log ? p[j] - mx - ls : std::exp(p[j] - mx) / sum;
            for (std::int64_t j = limit; j < d; ++j) p[j] = log ? -std::numeric_limits<double>::infinity() : 0.0;
          }
          store_f64(dt, ob, row * d, d, p);
          continue;
        }
        if (fast) {
          // f32, unit stride, positive scale, no bias: straight from x to out.
          const float* xr = static_cast<const float*>(xb) + off[0] + r * ist[0];
          float* orow = static_cast<float*>(ob) + row * d;
          const float mx = avx2::max_array(xr, limit);
          const float sc = static_cast<float>(opts.scale);
          if (limit == 0 || mx != mx || mx == -std::numeric_limits<float>::infinity()) {
            const float fillv = (limit > 0 && mx != mx) ? std::numeric_limits<float>::quiet_NaN() : 0.0f;
            std::fill(orow, orow + d, fillv);
            continue;
          }
          const float sum = avx2::exp_affine_sum(xr, orow, limit, sc, sc * mx);
          avx2::scale(1.0f / sum, orow, limit);
          std::fill(orow + limit, orow + d, 0.0f);
          continue;
        }
        float* p = buf.data();
        load_f32(dt, xb, off[0] + r * ist[0], st, d, p);
        const float sc = static_cast<float>(opts.scale);
        if (opts.bias) {
          load_f32(bdt, bb, off[1] + r * ist[1], bst, d, bbuf.data());
          for (std::int64_t j = 0; j < limit; ++j) p[j] = p[j] * sc + bbuf[static_cast<std::size_t>(j)];
        } else if (sc != 1.0f) {
          for (std::int64_t j = 0; j < limit; ++j) p[j] *= sc;
        }
        float mx = -std::numeric_limits<float>::infinity();
        bool nan = false;
        for (std::int64_t j = 0; j < limit; ++j) {
          if (p[j] != p[j]) nan = true;
          mx = std::max(mx, p[j]);
        }
        if (nan) {
          for (std::int64_t j = 0; j < d; ++j) p[j] = std::numeric_limits<float>::quiet_NaN();
        } else if (limit == 0 || mx == -std::numeric_limits<float>::infinity()) {
          for (std::int64_t j = 0; j < d; ++j) p[j] = log ? -std::numeric_limits<float>::infinity() : 0.0f;
        } else {
          float sum;
          if (log) {
            double s2 = 0;
            for (std::int64_t j = 0; j < limit; ++j) s2 += std::exp(static_cast<double>(p[j] - mx));
            const float ls = static_cast<float>(std::log(s2));
            for (std::int64_t j = 0; j < limit; ++j) p[j] = p[j] - mx - ls;
            for (std::int64_t j = limit; j < d; ++j) p[j] = -std::numeric_limits<float>::infinity();
          } else {
            if (use_avx) {
              sum = avx2::exp_shift_sum(p, p, limit, mx);
            } else {
              sum = 0;
              for (std::int64_t j = 0; j < limit; ++j) {
                p[j] = std::exp(p[j] - mx);
                sum += p[j];
              }
            }
            const float inv = 1.0f / sum;
            for (std::int64_t j = 0; j < limit; ++j) p[j] *= inv;
            for (std::int64_t j = limit; j < d; ++j) p[j] = 0.0f;
          }
        }
        store_f32(dt, ob, row * d, d, p);
      }
    });
  });
  return out;
}

// ---------------------------------------------------------------------------
// Nearest upsampling (torch's "nearest": source = floor(dst * (in / out)) in
// f32, exact for equal and doubled sizes)

namespace {
std::vector<std::int64_t> nearest_index(std::int64_t in, std::int64_t out) {
  std::vector<std::int64_t> idx(static_cast<std::size_t>(out));
  const float scale = static_cast<float>(in) / static_cast<float>(out);
  for (std::int64_t i = 0; i < out; ++i) {
    if (out == in) idx[static_cast<std::size_t>(i)] = i;
    else if (out == 2 * in) idx[static_cast<std::size_t>(i)] = i >> 1;
    else
      idx[static_cast<std::size_t>(i)] =
          std::min<std::int64_t>(static_cast<std::int64_t>(std::floor(static_cast<float>(i) * scale)), in - 1);
  }
  return idx;
}

// One output row from its source row: doubled (each element twice), or
// through the column table.
template <class T>
void nearest_row(const T* src, std::int64_t sx, const std::int64_t* ix, bool doubled, T* dst, std::int64_t ow) {
  if (doubled) {
    for (std::int64_t i = 0; i < ow / 2; ++i) {
      const T v = src[i];
      dst[2 * i] = v;
      dst[2 * i + 1] = v;
    }
  } else {
    for (std::int64_t xo = 0; xo < ow; ++xo) dst[xo] = src[ix[xo] * sx];
  }
}

}  // namespace

Result<Tensor> CpuBackend::upsample_nearest2d(const Tensor& x, std::int64_t oh, std::int64_t ow) {
  const std::int64_t n = x.dim(0), c = x.dim(1), h = x.dim(2), w = x.dim(3);
  ZELV_TRY(Tensor out, new_tensor(Shape{n, c, oh, ow}, x.dtype()));
  const auto iy = nearest_index(h, oh), ix = nearest_index(w, ow);
  const std::size_t es = dtype_size(x.dtype());
  const std::uint8_t* xb = base_bytes(x);
  std::uint8_t* ob = base_bytes(out);
  const auto& st = x.strides();
  const bool doubled = ow == 2 * w && st[3] == 1;
  // One pass: each output row once, a row that repeats the one before it
  // (same source row, same chunk) copied from it.
  parallel_for(n * c * oh, std::max<std::int64_t>(2, 8192 / std::max<std::int64_t>(ow, 1)), [&](std::int64_t s, std::int64_t e) {
    for (std::int64_t r = s; r < e; ++r) {
      const std::int64_t y = r % oh, nc = r / oh, ci = nc % c, ni = nc / c;
      std::uint8_t* dst = ob + static_cast<std::size_t>(r * ow) * es;
      if (r > s && y > 0 && iy[static_cast<std::size_t>(y)] == iy[static_cast<std::size_t>(y - 1)]) {
        std::memcpy(dst, dst - static_cast<std::size_t>(ow) * es, static_cast<std::size_t>(ow) * es);
        continue;
      }
      const std::int64_t src_row = x.offset() + ni * st[0] + ci * st[1] + iy[static_cast<std::size_t>(y)] * st[2];
      const std::uint8_t* src = xb + static_cast<std::size_t>(src_row) * es;
      switch (es) {
        case 8:
          nearest_row(reinterpret_cast<const std::uint64_t*>(src), st[3], ix.data(), doubled,
                      reinterpret_cast<std::uint64_t*>(dst), ow);
          break;
        case 4:
          nearest_row(reinterpret_cast<const std::uint32_t*>(src), st[3], ix.data(), doubled,
                      reinterpret_cast<std::uint32_t*>(dst), ow);
          break;
        case 2:
          nearest_row(reinterpret_cast<const std::uint16_t*>(src), st[3], ix.data(), doubled,
                      reinterpret_cast<std::uint16_t*>(dst), ow);
          break;
        default:
          for (std::int64_t xo = 0; xo < ow; ++xo)
            std::memcpy(dst + static_cast<std::size_t>(xo) * es,
                        src + static_cast<std::size_t>(ix[static_cast<std::size_t>(xo)] * st[3]) * es, es);
      }
    }
  });
  return out;
}

// ---------------------------------------------------------------------------
// index_select

Result<Tensor> CpuBackend::index_select(const Tensor& t, const Tensor& ids, int dim) {
  ZELV_TRY(auto idv, to_vector_i64(ids));
  Shape s = t.shape();
  s[dim] = static_cast<std::int64_t>(idv.size());
  ZELV_TRY(Tensor out, new_tensor(s, t.dtype()));
  for (std::size_t i = 0; i < idv.size(); ++i) {
    Shape ps = t.shape();
    ps[dim] = 1;
    Tensor dst(out.storage(), out.dtype(), ps, out.strides(), static_cast<std::int64_t>(i) * out.strides()[dim]);
    Tensor src(t.storage(), t.dtype(), ps, t.strides(), t.offset() + idv[i] * t.strides()[dim]);
    ZELV_CHECK(copy_into(dst, src));
  }
  return out;
}

// ---------------------------------------------------------------------------
// Rotary embeddings

Result<Tensor> CpuBackend::rope(const Tensor& x, const Tensor& cs, const Tensor& sn, bool interleaved) {
  const DType dt = x.dtype();
  const std::int64_t d = x.dim(3), h2 = d / 2;
  ZELV_TRY(Tensor out, new_tensor(x.shape(), dt));
  Tensor xr = row_view(x), cr = row_view(cs), sr = row_view(sn);
  Walk wk = make_walk(xr.shape(), {&xr, &cr, &sr});
  const std::int64_t rows = x.numel() / std::max<std::int64_t>(d, 1);
  const std::int64_t xs = x.strides()[3], css = cs.strides()[3], sns = sn.strides()[3];
  const void* xb = x.storage()->data();
  const void* cb = cs.storage()->data();
  const void* sb = sn.storage()->data();
  void* ob = out.storage()->data();
  parallel_for(rows, 64, [&](std::int64_t s, std::int64_t e) {
    std::vector<double> xv(static_cast<std::size_t>(d)), cv(static_cast<std::size_t>(h2)), sv(static_cast<std::size_t>(h2)),
        ov(static_cast<std::size_t>(d));
    walk_range(wk, s, e, [&](const std::int64_t* off, std::int64_t len, const std::int64_t* ist, std::int64_t lin) {
      for (std::int64_t r = 0; r < len; ++r) {
        load_f64(dt, xb, off[0] + r * ist[0], xs, d, xv.data());
        load_f64(dt, cb, off[1] + r * ist[1], css, h2, cv.data());
        load_f64(dt, sb, off[2] + r * ist[2], sns, h2, sv.data());
        for (std::int64_t i = 0; i < h2; ++i) {
          const std::size_t a = static_cast<std::size_t>(interleaved ? 2 * i : i);
          const std::size_t bidx = static_cast<std::size_t>(interleaved ? 2 * i + 1 : i + h2);
          const double c = cv[static_cast<std::size_t>(i)], sn2 = sv[static_cast<std::size_t>(i)];
          if (dt == DType::F64) {
            ov[a] = xv[a] * c - xv[bidx] * sn2;
            ov[bidx] = xv[a] * sn2 + xv[bidx] * c;
          } else {
            // f32 arithmetic for the float dtypes
            const float x0 = static_cast<float>(xv[a]), x1 = static_cast<float>(xv[bidx]);
            const float cf = static_cast<float>(c), sf = static_cast<float>(sn2);
            ov[a] = static_cast<double>(x0 * cf - x1 * sf);
            ov[bidx] = static_cast<double>(x0 * sf + x1 * cf);
          }
        }
        store_f64(dt, ob, (lin + r) * d, d, ov.data());
      }
    });
  });
  return out;
}

}  // namespace zelv_tensor::cpu
