// A chat network's logits and greedy reply do not depend on the thread
// count: small random-weight models written as GGUF files at test time (wide
// enough that products, attention, norms and the head split their work
// across a team), a prompt long enough for the attention cache to be split
// too, then greedy steps, at 1, 3 and 8 threads, compared bit for bit.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>

#include "nets/llm/causal_lm.hpp"
#include "tensor/gguf.hpp"
#include "tensor/quant.hpp"
#include "tensor/tensor.hpp"
#include "tests/tensor/test_util.hpp"

namespace {

namespace llm = zelv_nets::llm;
using zt::DType;
using zt::GgufValue;

struct TinyShape {
  llm::Arch arch;
  std::int64_t layers, width, ff, heads, kv_heads, head_dim, vocab;
};

std::string arch_key(llm::Arch a) { return std::string(llm::arch_name(a)); }

// A whole GGUF file in memory: the tensor names and shapes of the family,
// random weights in `dt` (norm scales and biases in f32).
std::vector<std::uint8_t> tiny_model(const TinyShape& s, DType dt, unsigned seed) {
  const std::string a = arch_key(s.arch);
  std::mt19937 gen(seed);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<zt::GgufWriteTensor> tensors;
  auto add = [&](const std::string& name, std::vector<std::int64_t> shape, double scale, bool dense) {
    std::int64_t n = 1;
    for (auto d : shape) n *= d;
    std::vector<float> v(static_cast<std::size_t>(n));
    for (auto& x : v) x = static_cast<float>(scale) * normal(gen);
    zt::Tensor t = MUST(zt::from_host(std::span<const float>(v), zt::Shape(std::span<const std::int64_t>(shape))));
    if (!dense && dt != DType::F32) t = MUST(zt::to_dtype(t, dt));
    tensors.push_back(MUST(zt::gguf_tensor(name, t)));
  };
  auto norm = [&](const std::string& name, std::int64_t n) {
    std::vector<float> v(static_cast<std::size_t>(n));
    for (auto& x : v) x = 1.0f + 0.1f * normal(gen);
    tensors.push_back(MUST(zt::gguf_tensor(name, host_f32(v, {n}))));
  };
  const std::int64_t W = s.width, F = s.ff, qd = s.heads * s.head_dim, kvd = s.kv_heads * s.head_dim;
  add("token_embd.weight", {s.vocab, W}, 1.0, false);
  for (std::int64_t i = 0; i < s.layers; ++i) {
    const std::string p = "blk." + std::to_string(i) + ".";
    norm(p + "attn_norm.weight", W);
    add(p + "attn_q.weight", {qd, W}, 1 / std::sqrt(double(W)), false);
    add(p + "attn_k.weight", {kvd, W}, 1 / std::sqrt(double(W)), false);
    add(p + "attn_v.weight", {kvd, W}, 1 / std::sqrt(double(W)), false);
    if (s.arch == llm::Arch::Qwen2) {
      add(p + "attn_q.bias", {qd}, 0.1, true);
      add(p + "attn_k.bias", {kvd}, 0.1, true);
      add(p + "attn_v.bias", {kvd}, 0.1, true);
    } else {
      norm(p + "attn_q_norm.weight", s.head_dim);
      norm(p + "attn_k_norm.weight", s.head_dim);
    }
    add(p + "attn_output.weight", {W, qd}, 1 / std::sqrt(double(qd)), false);
    if (s.arch == llm::Arch::Gemma3) norm(p + "post_attention_norm.weight", W);
    norm(p + "ffn_norm.weight", W);
    add(p + "ffn_gate.weight", {F, W}, 1 / std::sqrt(double(W)), false);
    add(p + "ffn_up.weight", {F, W}, 1 / std::sqrt(double(W)), false);
    add(p + "ffn_down.weight", {W, F}, 1 / std::sqrt(double(F)), false);
    if (s.arch == llm::Arch::Gemma3) norm(p + "post_ffw_norm.weight", W);
  }
  norm("output_norm.weight", W);
  add("output.weight", {s.vocab, W}, 3 / std::sqrt(double(W)), false);
  std::vector<std::pair<std::string, GgufValue>> meta = {
      {"general.architecture", GgufValue::make_string(a)},
      {a + ".block_count", GgufValue::make_u32(static_cast<std::uint32_t>(s.layers))},
      {a + ".embedding_length", GgufValue::make_u32(static_cast<std::uint32_t>(W))},
      {a + ".feed_forward_length", GgufValue::make_u32(static_cast<std::uint32_t>(F))},
      {a + ".attention.head_count", GgufValue::make_u32(static_cast<std::uint32_t>(s.heads))},
      {a + ".attention.head_count_kv", GgufValue::make_u32(static_cast<std::uint32_t>(s.kv_heads))},
      {a + ".attention.key_length", GgufValue::make_u32(static_cast<std::uint32_t>(s.head_dim))},
      {a + ".attention.layer_norm_rms_epsilon", GgufValue::make_f32(1e-6f)},
      {a + ".rope.freq_base", GgufValue::make_f32(10000.0f)},
  };
  if (s.arch == llm::Arch::Gemma3) meta.emplace_back(a + ".attention.sliding_window", GgufValue::make_u32(48));
  return MUST(zt::encode_gguf(meta, tensors));
}

struct Greedy {
  std::vector<std::vector<float>> logits;  // the prompt's last row, then each step's
  std::vector<std::uint32_t> reply;
};

// The prompt in one pass, then greedy steps through the cache.
Greedy greedy(llm::CausalLm& net, const std::vector<std::uint32_t>& prompt, int steps) {
  Greedy r;
  auto ids = [](const std::vector<std::uint32_t>& v) {
    return MUST(zt::from_host(std::span<const std::uint32_t>(v), zt::Shape{1, static_cast<std::int64_t>(v.size())}));
  };
  auto l = MUST(net.forward(ids(prompt), 0));
  for (int step = 0;; ++step) {
    r.logits.push_back(vec_f32(l));
    const auto& last = r.logits.back();
    r.reply.push_back(static_cast<std::uint32_t>(std::max_element(last.begin(), last.end()) - last.begin()));
    if (step + 1 == steps) break;
    l = MUST(net.forward(ids({r.reply.back()}), static_cast<std::int64_t>(prompt.size()) + step));
  }
  return r;
}

// Every family, dense and block-quantized weights, both product paths.
TEST(ChatNetworkThreads, RepliesDoNotDependOnThreadCount) {
  const std::vector<TinyShape> shapes = {
      {llm::Arch::Qwen3, 2, 256, 768, 4, 2, 64, 4096},
      {llm::Arch::Qwen2, 2, 256, 512, 4, 2, 64, 2048},
      {llm::Arch::Gemma3, 6, 256, 512, 4, 1, 64, 2048},
  };
  std::vector<std::uint32_t> prompt(470);
  for (std::size_t i = 0; i < prompt.size(); ++i) prompt[i] = static_cast<std::uint32_t>((i * 7919 + 13) % 2048);
  for (const auto& s : shapes) {
    for (DType dt : {DType::F32, DType::Q8_0, DType::Q4K}) {
      for (bool dequantize_first : {false, true}) {
        if (dequantize_first && dt == DType::F32) continue;
        SCOPED_TRACE(arch_key(s.arch) + " " + std::string(zt::dtype_name(dt)) + (dequantize_first ? " widened" : ""));
        const auto bytes = tiny_model(s, dt, 5);
        auto file = MUST(zt::GgufFile::from_buffer(bytes.data(), bytes.size(), "tiny.gguf"));
        auto store = MUST(zt::GgufStore::from_file(file));
        auto net = MUST(llm::CausalLm::from_gguf(store, s.arch));
        zt::set_force_dequantize(dequantize_first);
        std::vector<Greedy> runs;
        for (int threads : {1, 3, 8}) {
          zt::set_num_threads(threads);
          runs.push_back(greedy(net, prompt, 6));
        }
        zt::set_force_dequantize(false);
        zt::set_num_threads(0);
        for (std::size_t i = 1; i < runs.size(); ++i) {
          EXPECT_EQ(runs[i].reply, runs[0].reply) << "run " << i;
          ASSERT_EQ(runs[i].logits.size(), runs[0].logits.size());
          for (std::size_t step = 0; step < runs[0].logits.size(); ++step) {
            const auto& x = runs[0].logits[step];
            const auto& y = runs[i].logits[step];
            ASSERT_EQ(x.size(), y.size());
            std::size_t differ = 0;
            float worst = 0;
            for (std::size_t j = 0; j < x.size(); ++j)
              if (std::memcmp(&x[j], &y[j], 4) != 0) {
                ++differ;
                worst = std::max(worst, std::abs(x[j] - y[j]));
              }
            EXPECT_EQ(differ, 0u) << "run " << i << " step " << step << ": largest difference " << worst;
          }
        }
      }
    }
  }
}

}  // namespace
