// The tiny chat models of tests/reference/chat_models.py (GGUF files of the
// Qwen 2, Qwen 3 and Gemma 3 families) and their float64 torch logits, for
// the chat networks' tests on the processor and on the device.
#pragma once

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "nets/llm/causal_lm.hpp"
#include "tensor/tensor.hpp"

namespace zelv_test::chat_reference {

namespace fs = std::filesystem;
namespace zt = zelv_tensor;
namespace llm = zelv_nets::llm;

inline fs::path chat_fixture(const std::string& name) { return fs::path(ZELV_SOURCE_DIR) / "tests/fixtures/chat" / name; }

inline const nlohmann::json& reference() {
  static const nlohmann::json j = [] {
    std::ifstream in(chat_fixture("chat_models.json"));
    return nlohmann::json::parse(in);
  }();
  return j;
}

inline llm::Arch arch_of(const std::string& key) {
  if (key == "qwen2") return llm::Arch::Qwen2;
  if (key == "qwen3") return llm::Arch::Qwen3;
  return llm::Arch::Gemma3;
}

inline zt::Tensor ids_tensor(const std::vector<std::uint32_t>& ids) {
  auto t = zt::from_host(std::span<const std::uint32_t>(ids), zt::Shape{1, static_cast<std::int64_t>(ids.size())});
  EXPECT_TRUE(t.ok());
  return *t;
}

inline std::vector<float> row(const zt::Tensor& logits) {
  auto v = zt::to_vector_f32(logits);
  EXPECT_TRUE(v.ok());
  return *v;
}

inline std::size_t argmax(const std::vector<float>& v) { return std::max_element(v.begin(), v.end()) - v.begin(); }

// Largest |a - b| over the logits, relative to the reference's spread.
inline double rel_error(const std::vector<float>& got, const nlohmann::json& want) {
  double worst = 0, spread = 0;
  for (std::size_t i = 0; i < got.size(); ++i) {
    worst = std::max(worst, std::abs(got[i] - want[i].get<double>()));
    spread = std::max(spread, std::abs(want[i].get<double>()));
  }
  return worst / spread;
}

// The reference's prompt through `net` (its cache on the weights' device) in
// chunks of `chunk` ids: the prompt logits within `tol` of the reference's,
// then the greedy continuation, one id at a time, gives the reference's ids.
inline void expect_chunked_prompt_matches(llm::CausalLm& net, const std::string& key, std::int64_t chunk, double tol) {
  SCOPED_TRACE(key + " in chunks of " + std::to_string(chunk));
  const auto& ref = reference().at(key);
  const auto prompt = ref.at("prompt").get<std::vector<std::uint32_t>>();
  net.set_prompt_chunk(chunk);
  auto logits = net.forward(ids_tensor(prompt), 0);
  ASSERT_TRUE(logits.ok()) << logits.error();
  const auto first = row(*logits);
  EXPECT_LT(rel_error(first, ref.at("prompt_logits")), tol);
  EXPECT_EQ(net.cached_positions(), static_cast<std::int64_t>(prompt.size()));
  const auto greedy = ref.at("greedy").get<std::vector<std::uint32_t>>();
  std::vector<std::uint32_t> got = {static_cast<std::uint32_t>(argmax(first))};
  for (std::size_t step = 0; step + 1 < greedy.size(); ++step) {
    auto l = net.forward(ids_tensor({got.back()}), static_cast<std::int64_t>(prompt.size() + step));
    ASSERT_TRUE(l.ok()) << l.error();
    got.push_back(static_cast<std::uint32_t>(argmax(row(*l))));
  }
  EXPECT_EQ(got, greedy);
}

}  // namespace zelv_test::chat_reference
