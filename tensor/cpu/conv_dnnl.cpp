// 2-D convolution through oneDNN (f32), for builds that have it. oneDNN
// picks its own blocked layouts; the plain (n, c, h, w) activations are
// reordered in and out through buffers of the block cache. A shape's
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

#if defined(ZELV_HAVE_DNNL)
#include <oneapi/dnnl/dnnl.hpp>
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
  if (plan->src_md != plan->src_plain) plan->src_in = reorder(plan->src_plain, plan->src_md);
  if (plan->dst_md != plan->dst_plain) plan->dst_out = reorder(plan->dst_md, plan->dst_plain, sum);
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
    if (plan->src_in) {
      ZELV_TRY(src_buf, buffer(plan->src_md.get_size()));
      src_m = memory(plan->src_md, eng, src_buf->data());
      plan->src_in->execute(strm, {{DNNL_ARG_FROM, src_user}, {DNNL_ARG_TO, src_m}, {DNNL_ARG_SCRATCHPAD, scratch}});
    }
    if (plan->dst_out) {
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
    if (residual && !plan->dst_out) {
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
