// Fused attention: for every (batch, key/value head) the keys and values are
// widened to f32 once (keys transposed); query tiles then walk the key tiles with an
// online softmax (running maximum and sum per query), so only a
// (query tile x key tile) block of scores ever exists.
//
// Few-query attention (a decode step against its cache): per batch, every
// key row is read once for all query rows, the scores get the softmax of
// the f32 path (CpuBackend::softmax), and every value row is read once per
// 16 columns; one batch per work item, so no result depends on the thread
// count.
#include <cmath>
#include <limits>
#include <vector>

#include "tensor/cpu/common.hpp"
#include "tensor/cpu/cpu_backend.hpp"
#include "tensor/cpu/simd.hpp"

namespace zelv_tensor::cpu {

namespace {

// 48 queries against 64 keys at a time: at 64 dimensions a key tile and a
// value tile are 16 KiB each in f32 and stay near the core beside the scores
// (128-key tiles ran the 4096-position attention a quarter slower).
constexpr std::int64_t kQTile = 48;
constexpr std::int64_t kKTile = 64;

void scores_scalar(const float* q, std::int64_t mq, std::int64_t d, const float* kt, std::int64_t ldk, std::int64_t nk,
                   float* s) {
  for (std::int64_t i = 0; i < mq; ++i) {
    float* srow = s + i * kKTile;
    std::fill(srow, srow + nk, 0.0f);
    for (std::int64_t dd = 0; dd < d; ++dd) {
      const float qv = q[i * d + dd];
      const float* krow = kt + dd * ldk;
      for (std::int64_t j = 0; j < nk; ++j) srow[j] += qv * krow[j];
    }
  }
}

void pv_scalar(const float* p, std::int64_t mq, std::int64_t nk, const float* v, std::int64_t ldv, std::int64_t d,
               float* o) {
  for (std::int64_t i = 0; i < mq; ++i)
    for (std::int64_t j = 0; j < nk; ++j) {
      const float pj = p[i * kKTile + j];
      for (std::int64_t dd = 0; dd < d; ++dd) o[i * d + dd] += pj * v[j * ldv + dd];
    }
}

}  // namespace

Result<Tensor> CpuBackend::flash_attention(const Tensor& q, const Tensor& k, const Tensor& v, float scale, bool causal,
                                           std::int64_t window) {
  const std::int64_t B = q.dim(0), tq = q.dim(1), H = q.dim(2), d = q.dim(3);
  const std::int64_t tk = k.dim(1), HK = k.dim(2), rep = H / HK;
  const DType dt = q.dtype();
  ZELV_TRY(Tensor out, new_tensor(q.shape(), dt));
  if (out.numel() == 0) return out;
  const std::int64_t BH = B * H, BHK = B * HK;
  // scores and values: two products of (tq, d) by (d, tk) multiply-adds
  count_flops(4.0 * static_cast<double>(BH) * static_cast<double>(tq) * static_cast<double>(tk) * static_cast<double>(d));
  // Widened keys, transposed per key tile to (d, kKTile) blocks (zero
  // padded), and values (tk, d), per (b, key/value head): about 2 * tk * d
  // floats per head, never a (tq, tk) matrix. f32 keys and values with
  // unit-stride rows (a cache's) are read in place instead: each work item
  // transposes the key tile it is at, and nothing grows with tk.
  const bool in_place = dt == DType::F32 && k.strides()[3] == 1 && v.strides()[3] == 1;
  const std::int64_t ktiles = (tk + kKTile - 1) / kKTile;
  const std::int64_t kt_head = ktiles * d * kKTile;
  ZELV_TRY(Scratch kts, scratch_f32(in_place ? 1 : BHK * kt_head));
  ZELV_TRY(Scratch vfs, scratch_f32(in_place ? 1 : BHK * tk * d));
  float* kt = kts.data();
  float* vf = vfs.data();
  const void* kb = k.storage()->data();
  const void* vb = v.storage()->data();
  const void* qb = q.storage()->data();
  if (!in_place && tk % kKTile != 0) {
    // zero the padding columns of each head's last key tile
    for (std::int64_t bh = 0; bh < BHK; ++bh) {
      float* last = kt + bh * kt_head + (ktiles - 1) * d * kKTile;
      for (std::int64_t dd = 0; dd < d; ++dd)
        std::fill(last + dd * kKTile + tk % kKTile, last + (dd + 1) * kKTile, 0.0f);
    }
  }
  if (!in_place) parallel_for(BHK * tk, 256, [&](std::int64_t s, std::int64_t e) {
    std::vector<float> row(static_cast<std::size_t>(d));
    for (std::int64_t it = s; it < e; ++it) {
      const std::int64_t bh = it / tk, j = it % tk, b = bh / HK, hh = bh % HK;
      load_f32(dt, kb, k.offset() + b * k.strides()[0] + j * k.strides()[1] + hh * k.strides()[2], k.strides()[3],
               d, row.data());
      float* ktp = kt + bh * kt_head + (j / kKTile) * d * kKTile + j % kKTile;
      for (std::int64_t dd = 0; dd < d; ++dd) ktp[dd * kKTile] = row[static_cast<std::size_t>(dd)];
      load_f32(dt, vb, v.offset() + b * v.strides()[0] + j * v.strides()[1] + hh * v.strides()[2], v.strides()[3],
               d, vf + (bh * tk + j) * d);
    }
  });

  const std::int64_t qtiles = (tq + kQTile - 1) / kQTile;
  const bool avx = has_avx2();
  void* ob = out.storage()->data();
  parallel_items(BH * qtiles, [&](std::int64_t item) {
    const std::int64_t bh = item / qtiles, qt = item % qtiles, b = bh / H, hh = bh % H;
    const std::int64_t q0 = qt * kQTile, mq = std::min(kQTile, tq - q0);
    std::vector<float> qs(static_cast<std::size_t>(kQTile * d));
    std::vector<float> s(static_cast<std::size_t>(kQTile * kKTile));
    std::vector<float> o(static_cast<std::size_t>(kQTile * d), 0.0f);
    std::vector<float> m(static_cast<std::size_t>(kQTile), -std::numeric_limits<float>::infinity());
    std::vector<float> l(static_cast<std::size_t>(kQTile), 0.0f);
    for (std::int64_t i = 0; i < mq; ++i) {
      load_f32(dt, qb, q.offset() + b * q.strides()[0] + (q0 + i) * q.strides()[1] + hh * q.strides()[2],
               q.strides()[3], d, qs.data() + i * d);
      for (std::int64_t dd = 0; dd < d; ++dd) qs[static_cast<std::size_t>(i * d + dd)] *= scale;
    }
    const std::int64_t bhk = b * HK + hh / rep;
    const float* ktp = nullptr;
    const float* vp = nullptr;
    std::int64_t ldv = d;
    std::vector<float> own_tile;  // in place: the current key tile, transposed
    const float* kin = nullptr;
    if (in_place) {
      own_tile.assign(static_cast<std::size_t>(d * kKTile), 0.0f);
      kin = static_cast<const float*>(kb) + k.offset() + b * k.strides()[0] + (hh / rep) * k.strides()[2];
      vp = static_cast<const float*>(vb) + v.offset() + b * v.strides()[0] + (hh / rep) * v.strides()[2];
      ldv = v.strides()[1];
    } else {
      ktp = kt + bhk * kt_head;
      vp = vf + bhk * tk * d;
    }
    // Causal: query i sees keys j <= i + (tk - tq); with a window, only
    // those past i + (tk - tq) - window too.
    const std::int64_t shift = tk - tq;
    const std::int64_t kend = causal ? std::clamp<std::int64_t>(q0 + mq + shift, 0, tk) : tk;
    const std::int64_t kbegin = window > 0 ? std::clamp<std::int64_t>(q0 + shift - window + 1, 0, tk) : 0;
    for (std::int64_t k0 = kbegin / kKTile * kKTile; k0 < kend; k0 += kKTile) {
      const std::int64_t nk = std::min(kKTile, kend - k0);
      const float* ktile = nullptr;
      if (!in_place) {
        ktile = ktp + (k0 / kKTile) * d * kKTile;
      } else {
        float* t = own_tile.data();
        for (std::int64_t j = 0; j < nk; ++j) {
          const float* krow = kin + (k0 + j) * k.strides()[1];
          for (std::int64_t dd = 0; dd < d; ++dd) t[dd * kKTile + j] = krow[dd];
        }
        for (std::int64_t dd = 0; dd < d && nk < kKTile; ++dd) std::fill(t + dd * kKTile + nk, t + (dd + 1) * kKTile, 0.0f);
        ktile = t;
      }
      if (avx) avx2::attn_scores(qs.data(), d, mq, ktile, kKTile, nk, d, s.data(), kKTile);
      else scores_scalar(qs.data(), mq, d, ktile, kKTile, nk, s.data());
      for (std::int64_t i = 0; i < mq; ++i) {
        float* srow = s.data() + i * kKTile;
        // the tile's keys this query sees: [first, valid)
        std::int64_t valid = nk, first = 0;
        if (causal) valid = std::clamp<std::int64_t>(q0 + i + shift + 1 - k0, 0, nk);
        if (window > 0) first = std::clamp<std::int64_t>(q0 + i + shift - window + 1 - k0, 0, valid);
        float* orow = o.data() + i * d;
        if (valid == first) {
          std::fill(srow, srow + nk, 0.0f);
          continue;
        }
        float* seen = srow + first;
        const std::int64_t count = valid - first;
        float mx = m[static_cast<std::size_t>(i)];
        if (avx) {
          mx = std::max(mx, avx2::max_array(seen, count));
        } else {
          for (std::int64_t j = 0; j < count; ++j) mx = std::max(mx, seen[j]);
        }
        const float corr = std::exp(m[static_cast<std::size_t>(i)] - mx);  // 0 on the first tile
        float sum;
        if (avx) {
          sum = avx2::exp_shift_sum(seen, seen, count, mx);
        } else {
          sum = 0;
          for (std::int64_t j = 0; j < count; ++j) {
            seen[j] = std::exp(seen[j] - mx);
            sum += seen[j];
          }
        }
        std::fill(srow, seen, 0.0f);
        std::fill(srow + valid, srow + nk, 0.0f);
        l[static_cast<std::size_t>(i)] = l[static_cast<std::size_t>(i)] * corr + sum;
        m[static_cast<std::size_t>(i)] = mx;
        if (corr != 1.0f) {
          if (avx) avx2::scale(corr, orow, d);
          else
            for (std::int64_t dd = 0; dd < d; ++dd) orow[dd] *= corr;
        }
      }
      if (avx) avx2::attn_pv(s.data(), kKTile, mq, nk, vp + k0 * ldv, ldv, d, o.data(), d);
      else pv_scalar(s.data(), mq, nk, vp + k0 * ldv, ldv, d, o.data());
    }
    for (std::int64_t i = 0; i < mq; ++i) {
      float* orow = o.data() + i * d;
      const float li = l[static_cast<std::size_t>(i)];
      const float inv = li > 0 ? 1.0f / li : 0.0f;
      for (std::int64_t dd = 0; dd < d; ++dd) orow[dd] *= inv;
      const std::int64_t oo = ((b * tq + q0 + i) * H + hh) * d;
      store_f32(dt, ob, oo, d, orow);
    }
  });
  return out;
}

Result<std::optional<Tensor>> CpuBackend::few_query_attention(const Tensor& q, const Tensor& k, const Tensor& v,
                                                              double scale) {
  const std::int64_t batches = q.dim(0), m = q.dim(1), d = q.dim(2), t = k.dim(1);
  const bool fits = has_avx2() && q.dtype() == DType::F32 && k.dtype() == DType::F32 && v.dtype() == DType::F32 &&
                    m >= 1 && m <= 4 && t >= 1 && q.strides()[2] == 1 && k.strides()[2] == 1 && v.strides()[2] == 1 &&
                    scale > 0 && std::isfinite(scale);
  if (!fits) return std::optional<Tensor>{};
  ZELV_TRY(Tensor out, new_tensor(Shape{batches, m, d}, DType::F32));
  const float* qb = static_cast<const float*>(q.storage()->data()) + q.offset();
  const float* kb = static_cast<const float*>(k.storage()->data()) + k.offset();
  const float* vb = static_cast<const float*>(v.storage()->data()) + v.offset();
  float* ob = base_ptr<float>(out);
  const float sc = static_cast<float>(scale);
  parallel_items(batches, [&](std::int64_t b) {
    const float* qp = qb + b * q.strides()[0];
    const float* kp = kb + b * k.strides()[0];
    std::vector<float> s(static_cast<std::size_t>(m * t));
    float dots[4];
    for (std::int64_t j = 0; j < t; ++j) {
      avx2::wide_dots(avx2::Wide::F32, kp + j * k.strides()[1], qp, q.strides()[1], static_cast<int>(m), d, dots);
      for (std::int64_t i = 0; i < m; ++i) s[static_cast<std::size_t>(i * t + j)] = dots[i];
    }
    for (std::int64_t i = 0; i < m; ++i) {
      float* row = s.data() + i * t;
      const float mx = avx2::max_array(row, t);
      if (mx != mx || mx == -std::numeric_limits<float>::infinity()) {
        // NaN scores give NaN rows; all -inf gives zeros, as the softmax does.
        std::fill(row, row + t, mx != mx ? std::numeric_limits<float>::quiet_NaN() : 0.0f);
        continue;
      }
      const float sum = avx2::exp_affine_sum(row, row, t, sc, sc * mx);
      avx2::scale(1.0f / sum, row, t);
    }
    float* op = ob + b * m * d;
    std::fill(op, op + m * d, 0.0f);
    avx2::attn_pv(s.data(), t, m, t, vb + b * v.strides()[0], v.strides()[1], d, op, d);
  });
  return std::optional<Tensor>{std::move(out)};
}

}  // namespace zelv_tensor::cpu
