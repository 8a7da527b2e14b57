// 2-D convolution through oneDNN (f32), for builds that have it. oneDNN
// picks its own blocked layouts; the plain (n, c, h, w) activations are
// reordered in and out through buffers of the block cache. The layout its
// AVX2 kernels take, channels in blocks of 8 innermost, is reordered by our
// own thread team: each oneDNN call is an OpenMP region whose idle threads
// sleep (cpu/wait_policy.cpp), so every region starts with a futex wake-up
// of every thread, while the team is usually still awake from the kernel
// before. So a convolution is one OpenMP region, not three. A shape's
// primitive and reorders are made once; a kernel's reordered copy is kept
// while its tensor lives. oneDNN's scratch memory comes from the block
// cache as well. oneDNN's exceptions stay inside this file.
#include "tensor/cpu/conv_dnnl.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "tensor/cpu/common.hpp"
#include "tensor/cpu/cpu_backend.hpp"
#include "tensor/cpu/simd.hpp"

#if defined(ZELV_HAVE_DNNL)
#include <oneapi/dnnl/dnnl.hpp>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace zelv_tensor::cpu {

std::string ConvShape::to_string() const {
  auto i = [](std::int64_t v) { return std::to_string(v); };
  std::string s = "[" + i(n) + ", " + i(c) + ", " + i(h) + ", " + i(w) + "] -> " + i(co) + " channels, kernel " +
                  i(kh) + "x" + i(kw) + ", stride " + i(sh) + "x" + i(sw);
  if (dh != 1 || dw != 1) s += ", dilation " + i(dh) + "x" + i(dw);
  s += ", padding " + i(pt) + "/" + i(pb) + "/" + i(pl) + "/" + i(pr);
  if (groups != 1) s += ", " + i(groups) + " groups";
  return s;
}

#if defined(ZELV_HAVE_DNNL)

namespace {

using dnnl::memory;

dnnl::engine& engine() {
  static dnnl::engine eng(dnnl::engine::kind::cpu, 0);
  return eng;
}

// A shape's primitive with the reorders between the plain layouts and the
// ones it computes on (absent where they agree).
struct Plan {
  dnnl::convolution_forward conv;
  memory::desc src_md, wei_md, dst_md;
  memory::desc src_plain, wei_plain, dst_plain;
  std::optional<dnnl::reorder> src_in, dst_out, wei_in;  // dst_out of a plan with a residual adds what y holds
  bool src_c8 = false, dst_c8 = false;  // that layout is (n, c/8, h, w, 8): reordered by the team
  std::size_t scratch_bytes = 0;  // the most any of them asks for
};

struct PlanKey {
  std::int64_t v[20];
  bool operator==(const PlanKey& o) const { return std::equal(std::begin(v), std::end(v), std::begin(o.v)); }
};
struct PlanKeyHash {
  std::size_t operator()(const PlanKey& k) const {
    std::size_t h = 1469598103934665603ull;
    for (std::int64_t x : k.v) h = (h ^ static_cast<std::size_t>(x)) * 1099511628211ull;
    return h;
  }
};

PlanKey plan_key(const ConvShape& s, bool bias, bool sum) {
  return PlanKey{{s.n, s.c, s.h, s.w, s.co, s.kh, s.kw, s.oh, s.ow, s.groups, s.sh, s.sw, s.dh, s.dw, s.pt, s.pb, s.pl,
                  s.pr, bias ? 1 : 0, sum ? 1 : 0}};
}

// A kernel reordered for a plan, kept while the tensor's storage lives.
struct KeptWeights {
  std::weak_ptr<Storage> owner;
  std::vector<std::int64_t> key;  // storage, offset, dtype, shape, strides
  std::shared_ptr<const Plan> plan;  // held, so its address stays unique
  std::shared_ptr<Storage> data;  // the reordered kernel (its own buffer)
  std::size_t bytes = 0;
};

struct Caches {
  std::mutex mu;
  std::unordered_map<PlanKey, std::shared_ptr<const Plan>, PlanKeyHash> plans;
  std::list<KeptWeights> weights;  // most recently used first
  std::size_t weight_bytes = 0;
  std::size_t weight_limit = std::size_t{2} << 30;

  // Drops kernels whose tensors are gone, then the least recently used
  // ones until `extra` more bytes fit.
  void trim(std::size_t extra) {
    for (auto it = weights.begin(); it != weights.end();) {
      if (it->owner.expired()) {
        weight_bytes -= it->bytes;
        it = weights.erase(it);
      } else {
        ++it;
      }
    }
    while (!weights.empty() && weight_bytes + extra > weight_limit) {
      weight_bytes -= weights.back().bytes;
      weights.pop_back();
    }
  }
};

Caches& caches() {
  static Caches* c = new Caches;  // never destroyed: oneDNN objects outlive static teardown order
  return *c;
}

constexpr std::size_t kMaxPlans = 512;

// `sum`: the reorder out of the blocked layout adds what the plain output
// holds (the residual, put there first) to the convolution's f32 result,
// the bits of adding it after the call. (oneDNN's sum in the convolution
// itself starts its accumulators from the residual: other bits.)
std::shared_ptr<const Plan> make_plan(const ConvShape& s, bool bias, bool sum) {
  const auto f32 = memory::data_type::f32;
  const memory::dims src_dims{s.n, s.c, s.h, s.w};
  const memory::dims dst_dims{s.n, s.co, s.oh, s.ow};
  const bool grouped = s.groups > 1;
  const memory::dims wei_dims = grouped ? memory::dims{s.groups, s.co / s.groups, s.c / s.groups, s.kh, s.kw}
                                        : memory::dims{s.co, s.c, s.kh, s.kw};
  memory::desc src_any(src_dims, f32, memory::format_tag::any);
  memory::desc wei_any(wei_dims, f32, memory::format_tag::any);
  memory::desc dst_any(dst_dims, f32, memory::format_tag::any);
  memory::desc bias_md(memory::dims{s.co}, f32, memory::format_tag::x);
  dnnl::convolution_forward::desc desc(dnnl::prop_kind::forward_inference, dnnl::algorithm::convolution_direct,
                                       src_any, wei_any, bias ? bias_md : memory::desc(), dst_any, {s.sh, s.sw},
                                       {s.dh - 1, s.dw - 1}, {s.pt, s.pl}, {s.pb, s.pr});
  // Scratch memory from the block cache: oneDNN's own is allocated and freed
  // on every call, fresh pages each time.
  dnnl::primitive_attr attr;
  attr.set_scratchpad_mode(dnnl::scratchpad_mode::user);
  dnnl::convolution_forward::primitive_desc pd(desc, attr, engine());
  auto plan = std::make_shared<Plan>();
  plan->conv = dnnl::convolution_forward(pd);
  plan->scratch_bytes = pd.scratchpad_desc().get_size();
  plan->src_md = pd.src_desc();
  plan->wei_md = pd.weights_desc();
  plan->dst_md = pd.dst_desc();
  plan->src_plain = memory::desc(src_dims, f32, memory::format_tag::nchw);
  plan->wei_plain = memory::desc(wei_dims, f32, grouped ? memory::format_tag::goihw : memory::format_tag::oihw);
  plan->dst_plain = memory::desc(dst_dims, f32, memory::format_tag::nchw);
  auto reorder = [&](const memory::desc& from, const memory::desc& to, bool add = false) {
    dnnl::primitive_attr rattr;  // its own: attribute objects are shared handles
    rattr.set_scratchpad_mode(dnnl::scratchpad_mode::user);
    if (add) {
      dnnl::post_ops ops;
      ops.append_sum(1.0f);
      rattr.set_post_ops(ops);
    }
    dnnl::reorder::primitive_desc rpd(engine(), from, engine(), to, rattr);
    plan->scratch_bytes = std::max(plan->scratch_bytes, rpd.scratchpad_desc().get_size());
    return dnnl::reorder(rpd);
  };
  plan->src_c8 = plan->src_md == memory::desc(src_dims, f32, memory::format_tag::nChw8c);
  plan->dst_c8 = plan->dst_md == memory::desc(dst_dims, f32, memory::format_tag::nChw8c);
  if (plan->src_md != plan->src_plain && !plan->src_c8) plan->src_in = reorder(plan->src_plain, plan->src_md);
  if (plan->dst_md != plan->dst_plain && !plan->dst_c8) plan->dst_out = reorder(plan->dst_md, plan->dst_plain, sum);
  if (plan->wei_md != plan->wei_plain) plan->wei_in = reorder(plan->wei_plain, plan->wei_md);
  return plan;
}

std::vector<std::int64_t> weight_key(const Tensor& w) {
  std::vector<std::int64_t> k{static_cast<std::int64_t>(reinterpret_cast<std::uintptr_t>(w.storage().get())),
                              w.offset(), static_cast<std::int64_t>(w.dtype())};
  for (int d = 0; d < w.rank(); ++d) k.push_back(w.dim(d)), k.push_back(w.strides()[d]);
  return k;
}

Result<std::shared_ptr<Storage>> buffer(std::size_t bytes) { return cpu_backend().allocate(bytes); }

// Between (n, c, hw) and (n, ceil(c/8), hw, 8) on the team, in runs of
// positions of one block of 8 channels. The channels past c in the last
// block are zeros on the way in (oneDNN reads them) and skipped on the way
// out. A full block moves in 8x8 transposes where the processor has AVX2.
constexpr std::int64_t kRun = 1024;  // four runs (128 KiB) or more to a thread

#if defined(__x86_64__)
// rows r[0..7] of 8 floats each become their columns
__attribute__((target("avx2"))) inline void transpose8(__m256 r[8]) {
  const __m256 t0 = _mm256_unpacklo_ps(r[0], r[1]), t1 = _mm256_unpackhi_ps(r[0], r[1]);
  const __m256 t2 = _mm256_unpacklo_ps(r[2], r[3]), t3 = _mm256_unpackhi_ps(r[2], r[3]);
  const __m256 t4 = _mm256_unpacklo_ps(r[4], r[5]), t5 = _mm256_unpackhi_ps(r[4], r[5]);
  const __m256 t6 = _mm256_unpacklo_ps(r[6], r[7]), t7 = _mm256_unpackhi_ps(r[6], r[7]);
  const __m256 u0 = _mm256_shuffle_ps(t0, t2, 0x44), u1 = _mm256_shuffle_ps(t0, t2, 0xEE);
  const __m256 u2 = _mm256_shuffle_ps(t1, t3, 0x44), u3 = _mm256_shuffle_ps(t1, t3, 0xEE);
  const __m256 u4 = _mm256_shuffle_ps(t4, t6, 0x44), u5 = _mm256_shuffle_ps(t4, t6, 0xEE);
  const __m256 u6 = _mm256_shuffle_ps(t5, t7, 0x44), u7 = _mm256_shuffle_ps(t5, t7, 0xEE);
  r[0] = _mm256_permute2f128_ps(u0, u4, 0x20), r[1] = _mm256_permute2f128_ps(u1, u5, 0x20);
  r[2] = _mm256_permute2f128_ps(u2, u6, 0x20), r[3] = _mm256_permute2f128_ps(u3, u7, 0x20);
  r[4] = _mm256_permute2f128_ps(u0, u4, 0x31), r[5] = _mm256_permute2f128_ps(u1, u5, 0x31);
  r[6] = _mm256_permute2f128_ps(u2, u6, 0x31), r[7] = _mm256_permute2f128_ps(u3, u7, 0x31);
}

// Positions [p0, p1) of one full block, p1 - p0 a multiple of 8; `plain`
// is channel 0 of the block, its rows hw apart.
template <bool kToBlocked>
__attribute__((target("avx2"))) void move_block_avx2(float* plain, float* blocked, std::int64_t hw, std::int64_t p0,
                                                     std::int64_t p1, const float* add) {
  __m256 r[8];
  for (std::int64_t q = p0; q < p1; q += 8) {
    if constexpr (kToBlocked) {
      for (int i = 0; i < 8; ++i) r[i] = _mm256_loadu_ps(plain + i * hw + q);
      transpose8(r);
      for (int j = 0; j < 8; ++j) _mm256_storeu_ps(blocked + (q + j) * 8, r[j]);
    } else {
      for (int j = 0; j < 8; ++j) r[j] = _mm256_loadu_ps(blocked + (q + j) * 8);
      transpose8(r);
      if (add)
        for (int i = 0; i < 8; ++i) r[i] = _mm256_add_ps(r[i], _mm256_loadu_ps(add + i * hw + q));
      for (int i = 0; i < 8; ++i) _mm256_storeu_ps(plain + i * hw + q, r[i]);
    }
  }
}
#endif

// `add` (the way out only, laid out as `to`, or null): added to each value,
// the bits of adding it after the move.
template <bool kToBlocked>
void reorder_c8(const float* from, float* to, std::int64_t n, std::int64_t c, std::int64_t hw,
                const float* add = nullptr) {
  const std::int64_t cb = (c + 7) / 8, runs = (hw + kRun - 1) / kRun;
  const bool simd = has_avx2();
  parallel_for(n * cb * runs, 4, [&](std::int64_t b, std::int64_t e) {
    for (std::int64_t item = b; item < e; ++item) {
      const std::int64_t r = item % runs, blk = item / runs, ni = blk / cb, k = blk % cb;
      std::int64_t p0 = r * kRun;
      const std::int64_t p1 = std::min(hw, p0 + kRun);
      const std::int64_t lanes = std::min<std::int64_t>(8, c - k * 8);
      const std::int64_t plain = (ni * c + k * 8) * hw;  // channel k*8 of sample ni
      const std::int64_t blocked = blk * hw * 8;
#if defined(__x86_64__)
      if (simd && lanes == 8) {
        const std::int64_t whole = p0 + (p1 - p0) / 8 * 8;
        if constexpr (kToBlocked)
          move_block_avx2<true>(const_cast<float*>(from) + plain, to + blocked, hw, p0, whole, nullptr);
        else
          move_block_avx2<false>(to + plain, const_cast<float*>(from) + blocked, hw, p0, whole,
                                 add ? add + plain : nullptr);
        p0 = whole;
      }
#else
      (void)simd;
#endif
      if constexpr (kToBlocked) {
        float* dst = to + blocked;
        for (std::int64_t q = p0; q < p1; ++q) {
          for (std::int64_t i = 0; i < lanes; ++i) dst[q * 8 + i] = from[plain + i * hw + q];
          for (std::int64_t i = lanes; i < 8; ++i) dst[q * 8 + i] = 0.0f;
        }
      } else {
        const float* src = from + blocked;
        for (std::int64_t q = p0; q < p1; ++q)
          for (std::int64_t i = 0; i < lanes; ++i)
            to[plain + i * hw + q] = add ? src[q * 8 + i] + add[plain + i * hw + q] : src[q * 8 + i];
      }
    }
  });
}

}  // namespace

Status conv2d_dnnl(const float* x, const Tensor& w, const DenseWeights& dense, const float* bias,
                   const float* residual, float* y, const ConvShape& s) {
  Caches& cc = caches();
  std::shared_ptr<const Plan> plan;
  const PlanKey key = plan_key(s, bias != nullptr, residual != nullptr);
  {
    std::lock_guard lock(cc.mu);
    auto it = cc.plans.find(key);
    if (it != cc.plans.end()) plan = it->second;
  }
  try {
    if (!plan) {
      plan = make_plan(s, bias != nullptr, residual != nullptr);
      std::lock_guard lock(cc.mu);
      if (cc.plans.size() >= kMaxPlans) cc.plans.clear();  // a run never has this many shapes
      cc.plans.emplace(key, plan);
    }
  } catch (const std::exception& e) {
    return zelv::err("conv2d: oneDNN cannot make a convolution for " + s.to_string() + ": " + e.what());
  }

  try {
    dnnl::engine& eng = engine();
    dnnl::stream strm(eng);
    std::shared_ptr<Storage> scratch_buf;
    ZELV_TRY(scratch_buf, buffer(std::max<std::size_t>(plan->scratch_bytes, 1)));
    const memory scratch(memory::desc({static_cast<memory::dim>(std::max<std::size_t>(plan->scratch_bytes, 1))},
                                      memory::data_type::u8, memory::format_tag::x),
                         eng, scratch_buf->data());
    // The kernel: kept, or reordered now (and kept when it fits).
    std::shared_ptr<Storage> wei_buf;
    const std::vector<std::int64_t> wkey = weight_key(w);
    {
      std::lock_guard lock(cc.mu);
      for (auto it = cc.weights.begin(); it != cc.weights.end(); ++it) {
        if (it->plan == plan && it->key == wkey && !it->owner.expired()) {
          wei_buf = it->data;
          cc.weights.splice(cc.weights.begin(), cc.weights, it);
          break;
        }
      }
    }
    if (!wei_buf) {
      const std::size_t plain_bytes = plan->wei_plain.get_size(), bytes = plan->wei_md.get_size();
      ZELV_TRY(auto plain, buffer(plain_bytes));
      ZELV_CHECK(dense(static_cast<float*>(plain->data())));
      if (plan->wei_in) {
        // its own allocation, not the block cache: it may be kept
        auto* raw = static_cast<float*>(std::aligned_alloc(64, (bytes + 63) / 64 * 64));
        if (!raw) return zelv::err("conv2d: out of memory for the kernel of " + s.to_string());
        std::shared_ptr<void> owner(raw, [](void* p) { std::free(p); });
        wei_buf = std::make_shared<Storage>(Device::cpu(), raw, bytes, owner);
        memory from(plan->wei_plain, eng, plain->data()), to(plan->wei_md, eng, raw);
        plan->wei_in->execute(strm, {{DNNL_ARG_FROM, from}, {DNNL_ARG_TO, to}, {DNNL_ARG_SCRATCHPAD, scratch}});
      } else {
        wei_buf = plain;
      }
      std::lock_guard lock(cc.mu);
      if (bytes <= cc.weight_limit && plan->wei_in) {
        cc.trim(bytes);
        cc.weights.push_front(KeptWeights{w.storage(), wkey, plan, wei_buf, bytes});
        cc.weight_bytes += bytes;
      }
    }

    std::shared_ptr<Storage> src_buf, dst_buf;
    memory src_user(plan->src_plain, eng, const_cast<float*>(x)), dst_user(plan->dst_plain, eng, y);
    memory src_m = src_user, dst_m = dst_user;
    if (plan->src_in || plan->src_c8) {
      ZELV_TRY(src_buf, buffer(plan->src_md.get_size()));
      src_m = memory(plan->src_md, eng, src_buf->data());
      if (plan->src_c8)
        reorder_c8<true>(x, static_cast<float*>(src_buf->data()), s.n, s.c, s.h * s.w);
      else
        plan->src_in->execute(strm, {{DNNL_ARG_FROM, src_user}, {DNNL_ARG_TO, src_m}, {DNNL_ARG_SCRATCHPAD, scratch}});
    }
    if (plan->dst_out || plan->dst_c8) {
      ZELV_TRY(dst_buf, buffer(plan->dst_md.get_size()));
      dst_m = memory(plan->dst_md, eng, dst_buf->data());
    }
    const std::int64_t count = static_cast<std::int64_t>(plan->dst_plain.get_size() / sizeof(float));
    if (residual && plan->dst_out) {
      parallel_for(count, 1 << 15, [&](std::int64_t b, std::int64_t e) {
        std::memcpy(y + b, residual + b, static_cast<std::size_t>(e - b) * sizeof(float));
      });
    }
    std::unordered_map<int, memory> args{{DNNL_ARG_SRC, src_m},
                                         {DNNL_ARG_WEIGHTS, memory(plan->wei_md, eng, wei_buf->data())},
                                         {DNNL_ARG_DST, dst_m},
                                         {DNNL_ARG_SCRATCHPAD, scratch}};
    if (bias) args.emplace(DNNL_ARG_BIAS, memory(memory::desc({s.co}, memory::data_type::f32, memory::format_tag::x),
                                                 eng, const_cast<float*>(bias)));
    plan->conv.execute(strm, args);
    if (plan->dst_out)
      plan->dst_out->execute(strm, {{DNNL_ARG_FROM, dst_m}, {DNNL_ARG_TO, dst_user}, {DNNL_ARG_SCRATCHPAD, scratch}});
    strm.wait();
    if (plan->dst_c8) {
      reorder_c8<false>(static_cast<const float*>(dst_buf->data()), y, s.n, s.co, s.oh * s.ow, residual);
    } else if (residual && !plan->dst_out) {
      parallel_for(count, 1 << 15, [&](std::int64_t b, std::int64_t e) {
        for (std::int64_t i = b; i < e; ++i) y[i] += residual[i];
      });
    }
    return {};
  } catch (const std::exception& e) {
    return zelv::err("conv2d: oneDNN failed for " + s.to_string() + ": " + e.what());
  }
}

std::size_t conv_weight_cache_bytes() {
  Caches& cc = caches();
  std::lock_guard lock(cc.mu);
  cc.trim(0);
  return cc.weight_bytes;
}

void conv_weight_cache_limit(std::size_t bytes) {
  Caches& cc = caches();
  std::lock_guard lock(cc.mu);
  cc.weight_limit = bytes;
  cc.trim(0);
}

void conv_cache_release() {
  Caches& cc = caches();
  std::lock_guard lock(cc.mu);
  cc.weights.clear();
  cc.weight_bytes = 0;
  cc.plans.clear();
}

#else

std::size_t conv_weight_cache_bytes() { return 0; }
void conv_weight_cache_limit(std::size_t) {}
void conv_cache_release() {}

#endif

}  // namespace zelv_tensor::cpu
