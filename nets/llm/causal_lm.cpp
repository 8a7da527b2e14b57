#include "nets/llm/causal_lm.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <optional>

#include <fmt/format.h>

namespace zelv_nets::llm {

using zelv::err;

std::string_view arch_name(Arch arch) {
  switch (arch) {
    case Arch::Qwen2: return "qwen2";
    case Arch::Qwen3: return "qwen3";
    case Arch::Gemma3: return "gemma3";
  }
  return "?";
}

namespace {

bool is_integer(zt::GgufType t) {
  using G = zt::GgufType;
  return t == G::U8 || t == G::I8 || t == G::U16 || t == G::I16 || t == G::U32 || t == G::I32 || t == G::U64 ||
         t == G::I64;
}
bool is_signed(zt::GgufType t) {
  using G = zt::GgufType;
  return t == G::I8 || t == G::I16 || t == G::I32 || t == G::I64;
}

// A whole-number key of any integer type, in 1..limit.
Result<std::optional<std::int64_t>> count_key(const zt::GgufFile& f, const std::string& key, std::int64_t limit,
                                              bool required) {
  const zt::GgufValue* v = f.find_value(key);
  if (v == nullptr) {
    if (required) return err(fmt::format("missing metadata key {} in {}", key, f.label()));
    return std::optional<std::int64_t>{};
  }
  if (!is_integer(v->type))
    return err(fmt::format("metadata key {} in {} has type {}, expected an integer", key, f.label(),
                           zt::gguf_type_name(v->type)));
  const bool neg = is_signed(v->type) && v->i < 0;
  const std::uint64_t u = is_signed(v->type) ? static_cast<std::uint64_t>(v->i) : v->u;
  if (neg || u == 0 || u > static_cast<std::uint64_t>(limit))
    return err(fmt::format("metadata key {} in {} is {}, expected 1 to {}", key, f.label(),
                           neg ? std::to_string(v->i) : std::to_string(u), limit));
  return std::optional<std::int64_t>{static_cast<std::int64_t>(u)};
}

Result<std::optional<double>> float_key(const zt::GgufFile& f, const std::string& key) {
  const zt::GgufValue* v = f.find_value(key);
  if (v == nullptr) return std::optional<double>{};
  if (v->type != zt::GgufType::F32 && v->type != zt::GgufType::F64)
    return err(fmt::format("metadata key {} in {} has type {}, expected a float", key, f.label(),
                           zt::gguf_type_name(v->type)));
  if (!std::isfinite(v->f) || v->f <= 0)
    return err(fmt::format("metadata key {} in {} is {}, expected a positive number", key, f.label(), v->f));
  return std::optional<double>{v->f};
}

std::string shape_text(const Shape& s) {
  std::string out = "[";
  for (int i = 0; i < s.rank(); ++i) out += (i ? ", " : "") + std::to_string(s[i]);
  return out + "]";
}

// The names and shapes a network of `c` reads, in load order.
struct Wanted {
  std::string name;
  Shape shape;
};
std::vector<Wanted> wanted_tensors(const Config& c, bool with_output) {
  const std::int64_t q = c.heads * c.head_dim, kv = c.kv_heads * c.head_dim;
  std::vector<Wanted> w;
  w.push_back({"token_embd.weight", Shape{c.vocab, c.width}});
  for (std::int64_t i = 0; i < c.layers; ++i) {
    const std::string p = "blk." + std::to_string(i) + ".";
    w.push_back({p + "attn_norm.weight", Shape{c.width}});
    w.push_back({p + "attn_q.weight", Shape{q, c.width}});
    w.push_back({p + "attn_k.weight", Shape{kv, c.width}});
    w.push_back({p + "attn_v.weight", Shape{kv, c.width}});
    if (c.arch == Arch::Qwen2) {
      w.push_back({p + "attn_q.bias", Shape{q}});
      w.push_back({p + "attn_k.bias", Shape{kv}});
      w.push_back({p + "attn_v.bias", Shape{kv}});
    } else {
      w.push_back({p + "attn_q_norm.weight", Shape{c.head_dim}});
      w.push_back({p + "attn_k_norm.weight", Shape{c.head_dim}});
    }
    w.push_back({p + "attn_output.weight", Shape{c.width, q}});
    if (c.arch == Arch::Gemma3) w.push_back({p + "post_attention_norm.weight", Shape{c.width}});
    w.push_back({p + "ffn_norm.weight", Shape{c.width}});
    w.push_back({p + "ffn_gate.weight", Shape{c.ff, c.width}});
    w.push_back({p + "ffn_up.weight", Shape{c.ff, c.width}});
    w.push_back({p + "ffn_down.weight", Shape{c.width, c.ff}});
    if (c.arch == Arch::Gemma3) w.push_back({p + "post_ffw_norm.weight", Shape{c.width}});
  }
  w.push_back({"output_norm.weight", Shape{c.width}});
  if (with_output) w.push_back({"output.weight", Shape{c.vocab, c.width}});
  return w;
}

bool is_norm(const std::string& name) {
  return name.find("norm") != std::string::npos;
}

}  // namespace

Result<Config> config_from_gguf(const zt::GgufFile& f, Arch arch) {
  ZELV_TRY(const std::string found, f.get_string("general.architecture"));
  const std::string_view want = arch_name(arch);
  if (found != want)
    return err(fmt::format("{} holds a {} model, expected {}", f.label(), found, want));
  const std::string a(want);
  Config c;
  c.arch = arch;
  ZELV_TRY(auto layers, count_key(f, a + ".block_count", kMaxLayers, true));
  ZELV_TRY(auto width, count_key(f, a + ".embedding_length", kMaxWidth, true));
  ZELV_TRY(auto ff, count_key(f, a + ".feed_forward_length", kMaxWidth * 8, true));
  ZELV_TRY(auto heads, count_key(f, a + ".attention.head_count", kMaxHeads, true));
  ZELV_TRY(auto kv_heads, count_key(f, a + ".attention.head_count_kv", kMaxHeads, false));
  ZELV_TRY(auto key_length, count_key(f, a + ".attention.key_length", kMaxWidth, false));
  ZELV_TRY(auto eps, float_key(f, a + ".attention.layer_norm_rms_epsilon"));
  ZELV_TRY(auto base, float_key(f, a + ".rope.freq_base"));
  c.layers = *layers;
  c.width = *width;
  c.ff = *ff;
  c.heads = *heads;
  c.kv_heads = kv_heads ? *kv_heads : c.heads;
  if (c.heads % c.kv_heads != 0)
    return err(fmt::format("{}: {} attention heads cannot share {} key/value heads", f.label(), c.heads, c.kv_heads));
  if (key_length) {
    c.head_dim = *key_length;
  } else {
    if (c.width % c.heads != 0)
      return err(fmt::format("{}: width {} is not a multiple of {} heads", f.label(), c.width, c.heads));
    c.head_dim = c.width / c.heads;
  }
  if (c.head_dim % 2 != 0) return err(fmt::format("{}: head width {} is odd", f.label(), c.head_dim));
  if (c.heads * c.head_dim > kMaxWidth)
    return err(fmt::format("{}: {} heads of width {} are too wide", f.label(), c.heads, c.head_dim));
  if (eps) c.eps = *eps;
  if (base) c.rope_base = *base;
  if (arch == Arch::Gemma3) {
    ZELV_TRY(auto window, count_key(f, a + ".attention.sliding_window", std::numeric_limits<std::int32_t>::max(), true));
    c.sliding_window = *window;
    if (const zt::GgufValue* type = f.find_value(a + ".rope.scaling.type")) {
      if (type->type != zt::GgufType::String)
        return err(fmt::format("metadata key {}.rope.scaling.type in {} is not a string", a, f.label()));
      if (type->s == "linear") {
        ZELV_TRY(auto factor, float_key(f, a + ".rope.scaling.factor"));
        if (factor) c.rope_scale = *factor;
      } else if (type->s != "none") {
        return err(fmt::format("{}: unsupported RoPE scaling {}", f.label(), type->s));
      }
    }
  }

  // The tensor table must agree before anything is read: the vocabulary
  // from the embedding table, then every tensor by name and shape.
  const zt::GgufTensorInfo* embd = f.find_tensor("token_embd.weight");
  if (embd == nullptr) return err(fmt::format("cannot find tensor token_embd.weight in {}", f.label()));
  if (embd->shape.rank() != 2 || embd->shape[1] != c.width)
    return err(fmt::format("shape mismatch for token_embd.weight in {}, got {}, expected [vocabulary, {}]", f.label(),
                           shape_text(embd->shape), c.width));
  c.vocab = embd->shape[0];
  c.tied_output = f.find_tensor("output.weight") == nullptr;
  const std::uint64_t per_layer = c.arch == Arch::Gemma3 ? 13 : c.arch == Arch::Qwen2 ? 12 : 11;
  if (static_cast<std::uint64_t>(c.layers) * per_layer > f.tensors().size())
    return err(fmt::format("{} declares {} layers but holds only {} tensors", f.label(), c.layers, f.tensors().size()));
  for (const auto& w : wanted_tensors(c, !c.tied_output)) {
    const zt::GgufTensorInfo* info = f.find_tensor(w.name);
    if (info == nullptr) return err(fmt::format("cannot find tensor {} in {}", w.name, f.label()));
    if (info->shape.to_vector() != w.shape.to_vector())
      return err(fmt::format("shape mismatch for {} in {}, got {}, expected {}", w.name, f.label(),
                             shape_text(info->shape), shape_text(w.shape)));
  }
  return c;
}

Result<CausalLm> CausalLm::load(const Config& c, const TensorSource& source) {
  return load_parts(c, source, c.layers, true);
}

Result<CausalLm> CausalLm::load_leading_layers(const Config& c, const TensorSource& source, std::int64_t layers) {
  if (layers < 0 || layers > c.layers)
    return err(fmt::format("cannot load {} of the network's {} layers", layers, c.layers));
  return load_parts(c, source, layers, false);
}

Result<CausalLm> CausalLm::load_parts(const Config& c, const TensorSource& source, std::int64_t layers, bool head) {
  CausalLm m;
  m.config_ = c;
  m.has_head_ = head;
  const auto wanted = wanted_tensors(c, !c.tied_output);
  std::size_t next = 0;
  auto take = [&](Tensor& into) -> zelv::Status {
    const Wanted& w = wanted[next++];
    ZELV_TRY(Tensor t, source(w.name, w.shape));
    // Norm scales and biases are small: computed in f32 whatever the file holds.
    if ((is_norm(w.name) || w.name.ends_with(".bias")) && t.dtype() != zt::DType::F32) {
      ZELV_TRY(t, zt::to_dtype(t, zt::DType::F32));
    }
    into = std::move(t);
    return {};
  };
  ZELV_CHECK(take(m.embed_));
  m.layers_.resize(static_cast<std::size_t>(layers));
  for (auto& l : m.layers_) {
    ZELV_CHECK(take(l.attn_norm));
    ZELV_CHECK(take(l.wq));
    ZELV_CHECK(take(l.wk));
    ZELV_CHECK(take(l.wv));
    if (c.arch == Arch::Qwen2) {
      ZELV_CHECK(take(l.bq));
      ZELV_CHECK(take(l.bk));
      ZELV_CHECK(take(l.bv));
    } else {
      ZELV_CHECK(take(l.q_norm));
      ZELV_CHECK(take(l.k_norm));
    }
    ZELV_CHECK(take(l.wo));
    if (c.arch == Arch::Gemma3) ZELV_CHECK(take(l.post_attn_norm));
    ZELV_CHECK(take(l.ffn_norm));
    ZELV_CHECK(take(l.gate));
    ZELV_CHECK(take(l.up));
    ZELV_CHECK(take(l.down));
    if (c.arch == Arch::Gemma3) ZELV_CHECK(take(l.post_ffw_norm));
  }
  if (!head) return m;
  ZELV_CHECK(take(m.out_norm_));
  if (c.tied_output) {
    m.output_ = m.embed_;
  } else {
    ZELV_CHECK(take(m.output_));
  }
  return m;
}

Result<CausalLm> CausalLm::from_gguf(const zt::GgufStore& store, Arch arch) {
  ZELV_TRY(Config c, config_from_gguf(store.file(), arch));
  return load(c, [&](const std::string& name, const Shape& shape) { return store.get(name, shape); });
}

void CausalLm::clear_cache() {
  for (auto& l : layers_) {
    l.cache_k.clear();
    l.cache_v.clear();
  }
  cached_ = 0;
}

void CausalLm::set_expected_positions(std::int64_t positions) {
  expected_positions_ = positions;
  for (auto& l : layers_) {
    l.cache_k.set_expected_length(positions);
    l.cache_v.set_expected_length(positions);
  }
}

void CausalLm::release_cache() {
  for (auto& l : layers_) {
    l.cache_k = zt::GrowingTensor(2);
    l.cache_v = zt::GrowingTensor(2);
  }
  cached_ = 0;
  set_expected_positions(expected_positions_);
}

namespace {

// cos and sin (n, head_dim / 2) for positions start.. with `base`, the
// positions divided by `scale`.
Result<std::pair<Tensor, Tensor>> rope_tables(std::int64_t start, std::int64_t n, std::int64_t head_dim, double base,
                                              double scale, zt::Device device) {
  const std::int64_t half = head_dim / 2;
  std::vector<float> c(static_cast<std::size_t>(n * half)), s(c.size());
  for (std::int64_t t = 0; t < n; ++t) {
    const double pos = static_cast<double>(start + t) / scale;
    for (std::int64_t i = 0; i < half; ++i) {
      const double inv = 1.0 / std::pow(base, static_cast<double>(2 * i) / static_cast<double>(head_dim));
      const double a = pos * inv;
      c[static_cast<std::size_t>(t * half + i)] = static_cast<float>(std::cos(a));
      s[static_cast<std::size_t>(t * half + i)] = static_cast<float>(std::sin(a));
    }
  }
  ZELV_TRY(Tensor ct, zt::from_host(std::span<const float>(c), Shape{n, half}, device));
  ZELV_TRY(Tensor st, zt::from_host(std::span<const float>(s), Shape{n, half}, device));
  return std::pair{ct, st};
}

// (1, n, heads * d) -> (1, heads, n, d)
Result<Tensor> split_heads(const Tensor& x, std::int64_t heads, std::int64_t d) {
  const std::int64_t n = x.dim(1);
  ZELV_TRY(Tensor r, zt::reshape(x, {1, n, heads, d}));
  return zt::transpose(r, 1, 2);
}

Result<Tensor> linear(const Tensor& x, const Tensor& w, const Tensor& b) {
  return zt::linear(x, w, b.defined() ? &b : nullptr);
}

// Splits elapsed time into StepTimes parts: lap(part) adds the time since
// the previous lap (or the start) to that part. Does nothing without times.
class LmStepClock {
 public:
  using Clock = std::chrono::steady_clock;
  explicit LmStepClock(StepTimes* times) : times_(times) {
    if (times_) last_ = Clock::now();
  }
  void lap(double StepTimes::*part) {
    if (!times_) return;
    const auto now = Clock::now();
    times_->*part += std::chrono::duration<double>(now - last_).count();
    last_ = now;
  }

 private:
  StepTimes* times_;
  Clock::time_point last_;
};

}  // namespace

Result<Tensor> CausalLm::layer_forward(Layer& l, std::int64_t index, const Tensor& x, std::int64_t start) {
  const Config& c = config_;
  const std::int64_t n = x.dim(1);
  LmStepClock clock(times_);
  ZELV_TRY(Tensor h, zt::rms_norm(x, &l.attn_norm, c.eps));
  clock.lap(&StepTimes::norm);
  ZELV_TRY(Tensor q, linear(h, l.wq, l.bq));
  ZELV_TRY(Tensor k, linear(h, l.wk, l.bk));
  ZELV_TRY(Tensor v, linear(h, l.wv, l.bv));
  clock.lap(&StepTimes::products);
  ZELV_TRY(q, split_heads(q, c.heads, c.head_dim));
  ZELV_TRY(k, split_heads(k, c.kv_heads, c.head_dim));
  ZELV_TRY(v, split_heads(v, c.kv_heads, c.head_dim));
  if (l.q_norm.defined()) {
    ZELV_TRY(q, zt::rms_norm(q, &l.q_norm, c.eps));
    ZELV_TRY(k, zt::rms_norm(k, &l.k_norm, c.eps));
  }
  clock.lap(&StepTimes::norm);
  const bool global = c.global_layer(index);
  const double base = c.arch == Arch::Gemma3 && !global ? c.local_rope_base : c.rope_base;
  const double rope_scale = c.arch == Arch::Gemma3 && global ? c.rope_scale : 1.0;
  ZELV_TRY(auto tables, rope_tables(start, n, c.head_dim, base, rope_scale, x.device()));
  ZELV_TRY(q, zt::rope_half(q, tables.first, tables.second));
  ZELV_TRY(k, zt::rope_half(k, tables.first, tables.second));
  clock.lap(&StepTimes::rope);
  ZELV_CHECK(l.cache_k.append(k));
  ZELV_CHECK(l.cache_v.append(v));
  k = l.cache_k.view();
  v = l.cache_v.view();
  const std::int64_t total = start + n;
  const std::int64_t rep = c.heads / c.kv_heads;
  const double scale = 1.0 / std::sqrt(static_cast<double>(c.head_dim));
  // Gemma's local layers: keys `window` or more positions behind a query are
  // hidden, so none before the first query's window is read.
  const std::int64_t window = c.arch == Arch::Gemma3 && !global ? c.sliding_window : 0;
  if (window > 0 && total > window) {
    const std::int64_t from = std::max<std::int64_t>(0, start - window + 1);
    ZELV_TRY(k, zt::narrow(k, 2, from, total - from));
    ZELV_TRY(v, zt::narrow(v, 2, from, total - from));
  }
  Tensor a;
  if (n == 1) {
    // One new position sees every key left (the mask hides nothing): the
    // query heads of a key/value head are the rows of one product with its
    // cached keys and one with its values, both read in place.
    ZELV_TRY(Tensor qc, zt::contiguous(q));
    ZELV_TRY(Tensor rows, zt::reshape(qc, {1, c.kv_heads, rep, c.head_dim}));
    zt::AttentionOptions opts;
    opts.scale = scale;
    ZELV_TRY(a, zt::attention(rows, k, v, opts));
    ZELV_TRY(a, zt::reshape(a, {1, c.heads, n, c.head_dim}));
    ZELV_TRY(a, zt::transpose(a, 1, 2));
  } else {
    // Tiles of queries against tiles of the cached keys with an online
    // softmax: no (n, total) scores. Queries stand at the last n positions.
    ZELV_TRY(Tensor qt, zt::transpose(q, 1, 2));
    ZELV_TRY(Tensor kt, zt::transpose(k, 1, 2));
    ZELV_TRY(Tensor vt, zt::transpose(v, 1, 2));
    ZELV_TRY(a, zt::causal_attention(qt, kt, vt, static_cast<float>(scale), window));
  }
  ZELV_TRY(a, zt::contiguous(a));
  ZELV_TRY(a, zt::reshape(a, {1, n, c.heads * c.head_dim}));
  clock.lap(&StepTimes::attention);
  ZELV_TRY(a, zt::linear(a, l.wo));
  clock.lap(&StepTimes::products);
  if (l.post_attn_norm.defined()) {
    ZELV_TRY(a, zt::rms_norm(a, &l.post_attn_norm, c.eps));
  }
  ZELV_TRY(Tensor y, zt::add(x, a));
  clock.lap(&StepTimes::other);

  ZELV_TRY(h, zt::rms_norm(y, &l.ffn_norm, c.eps));
  clock.lap(&StepTimes::norm);
  ZELV_TRY(Tensor g, zt::linear(h, l.gate));
  ZELV_TRY(Tensor u, zt::linear(h, l.up));
  clock.lap(&StepTimes::products);
  if (c.arch == Arch::Gemma3) {
    ZELV_TRY(g, zt::gelu_tanh(g));
  } else {
    ZELV_TRY(g, zt::silu(g));
  }
  ZELV_TRY(g, zt::mul(g, u));
  clock.lap(&StepTimes::other);
  ZELV_TRY(Tensor f, zt::linear(g, l.down));
  clock.lap(&StepTimes::products);
  if (l.post_ffw_norm.defined()) {
    ZELV_TRY(f, zt::rms_norm(f, &l.post_ffw_norm, c.eps));
  }
  auto out = zt::add(y, f);
  clock.lap(&StepTimes::other);
  return out;
}

Result<Tensor> CausalLm::run_layers(const Tensor& ids, std::int64_t start) {
  if (ids.shape().rank() != 2 || ids.dim(0) != 1 || ids.dim(1) < 1)
    return err(fmt::format("the network takes ids of shape [1, n], got {}", shape_text(ids.shape())));
  if (start == 0) clear_cache();
  if (start != cached_)
    return err(fmt::format("position {} does not follow the {} cached positions", start, cached_));
  const std::int64_t n = ids.dim(1);
  LmStepClock clock(times_);
  // Ids made on the host follow the weights to their device.
  ZELV_TRY(Tensor on_device, zt::to_device(ids, embed_.device()));
  ZELV_TRY(Tensor x, zt::embedding(on_device, embed_));
  if (x.dtype() != zt::DType::F32) {
    ZELV_TRY(x, zt::to_dtype(x, zt::DType::F32));
  }
  if (config_.arch == Arch::Gemma3) {
    ZELV_TRY(x, zt::mul(x, std::sqrt(static_cast<double>(config_.width))));
  }
  clock.lap(&StepTimes::other);
  for (std::size_t i = 0; i < layers_.size(); ++i) {
    auto y = layer_forward(layers_[i], static_cast<std::int64_t>(i), x, start);
    if (!y) {
      clear_cache();  // a half-updated cache must not serve the next call
      return err(std::move(y).error());
    }
    x = std::move(*y);
  }
  cached_ = start + n;
  return x;
}

Result<Tensor> CausalLm::forward(const Tensor& ids, std::int64_t start) {
  if (!has_head_) return err("the network was loaded without its output head");
  const auto begin = std::chrono::steady_clock::now();
  if (ids.shape().rank() != 2 || ids.dim(0) != 1 || ids.dim(1) < 1)
    return err(fmt::format("the network takes ids of shape [1, n], got {}", shape_text(ids.shape())));
  // A long prompt goes through the cache a chunk at a time, so that the
  // layers' activations stay those of one chunk; only the last position's
  // hidden state meets the head.
  const std::int64_t n = ids.dim(1);
  Tensor x;
  for (std::int64_t done = 0; done < n; done += prompt_chunk_) {
    const std::int64_t part = std::min(prompt_chunk_, n - done);
    Tensor chunk = ids;
    if (part < n) {
      ZELV_TRY(chunk, zt::narrow(ids, 1, done, part));
    }
    ZELV_TRY(x, run_layers(chunk, start + done));
  }
  LmStepClock clock(times_);
  ZELV_TRY(x, zt::narrow(x, 1, x.dim(1) - 1, 1));
  ZELV_TRY(x, zt::rms_norm(x, &out_norm_, config_.eps));
  ZELV_TRY(Tensor logits, zt::linear(x, output_));
  clock.lap(&StepTimes::head);
  if (times_) times_->total += std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  return zt::reshape(logits, {1, config_.vocab});
}

void CausalLm::set_prompt_chunk(std::int64_t ids) { prompt_chunk_ = std::max<std::int64_t>(1, ids); }

std::uint64_t CausalLm::working_bytes(std::int64_t pass_ids, std::int64_t positions) const {
  const Config& c = config_;
  const auto u = [](std::int64_t v) { return static_cast<std::uint64_t>(std::max<std::int64_t>(v, 0)); };
  const std::uint64_t f = sizeof(float), layers = layers_.size();
  const std::uint64_t kv_row = u(c.kv_heads) * u(c.head_dim);
  // f32 keys and values of every layer at every position
  const std::uint64_t cache = 2 * f * layers * kv_row * u(positions);
  // one chunk through one layer: the residual stream and its norms, the
  // projections with their head-major copies, the attention's output and
  // its layout copy, the feed-forward's gate, up and product
  const std::uint64_t rows = u(std::min(pass_ids, prompt_chunk_));
  const std::uint64_t q_row = u(c.heads) * u(c.head_dim);
  const std::uint64_t per_row = 4 * u(c.width) + 4 * q_row + 4 * kv_row + 3 * u(c.ff) + u(c.head_dim);
  const std::uint64_t pass = f * rows * per_row + f * u(c.vocab);
  return cache + pass;
}

Result<Tensor> CausalLm::hidden_states(const Tensor& ids) {
  // One pass: the cache needs room for these ids only.
  if (ids.rank() == 2) {
    for (auto& l : layers_) {
      l.cache_k.set_expected_length(ids.dim(1));
      l.cache_v.set_expected_length(ids.dim(1));
    }
  }
  // Through the cache a chunk at a time, as forward does: the layers'
  // activations stay those of one chunk beside the states kept.
  Result<Tensor> x = err("no ids");
  if (ids.rank() == 2 && ids.dim(1) > prompt_chunk_) {
    std::vector<Tensor> parts;
    for (std::int64_t done = 0; done < ids.dim(1); done += prompt_chunk_) {
      auto chunk = zt::narrow(ids, 1, done, std::min(prompt_chunk_, ids.dim(1) - done));
      if (!chunk) return err(std::move(chunk).error());
      auto part = run_layers(*chunk, done);
      if (!part) {
        release_cache();
        return err(std::move(part).error());
      }
      parts.push_back(std::move(*part));
    }
    x = zt::cat(std::span<const Tensor>(parts), 1);
  } else {
    x = run_layers(ids, 0);
  }
  release_cache();  // a feature extractor keeps no room for later steps
  return x;
}

}  // namespace zelv_nets::llm
