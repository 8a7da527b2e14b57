// The seeded sampler and the repeat penalty.
#include <gtest/gtest.h>

#include <cmath>
#include <set>

#include "chat/sampling.hpp"

namespace {

using zelv_chat::LogitsSampler;
using zelv_chat::SamplingMode;

const std::vector<float> kLogits = {0.5f, 3.0f, 2.9f, -1.0f, 2.0f, 0.0f};

std::vector<std::uint32_t> draws(std::uint64_t seed, SamplingMode mode, int n = 200) {
  LogitsSampler s(seed, mode);
  std::vector<std::uint32_t> out;
  for (int i = 0; i < n; ++i) {
    auto id = s.sample(kLogits);
    EXPECT_TRUE(id.ok());
    out.push_back(*id);
  }
  return out;
}

std::set<std::uint32_t> distinct(const std::vector<std::uint32_t>& v) { return {v.begin(), v.end()}; }

TEST(LogitsSampler, ModesDrawFromTheirSets) {
  struct Case {
    std::string what;
    SamplingMode mode;
    std::set<std::uint32_t> ids;  // exactly the ids seen in 400 draws
  };
  const std::vector<Case> cases = {
      {"greedy ignores k, p and seed", {0.0, 2, 0.5}, {1}},
      {"negative temperature is greedy", {-1.0, std::nullopt, std::nullopt}, {1}},
      {"top-k 1", {1.0, 1, std::nullopt}, {1}},
      {"top-k 2", {1.0, 2, std::nullopt}, {1, 2}},
      {"top-k 3", {1.0, 3, std::nullopt}, {1, 2, 4}},
      {"nucleus 0.3 is the top id", {1.0, std::nullopt, 0.3}, {1}},
      {"nucleus 0.6 needs two", {1.0, std::nullopt, 0.6}, {1, 2}},
      {"k then p", {1.0, 3, 0.9}, {1, 2, 4}},
      {"p 0 is the whole distribution", {1.0, std::nullopt, 0.0}, {0, 1, 2, 3, 4, 5}},
      {"p 1 is the whole distribution", {1.0, std::nullopt, 1.0}, {0, 1, 2, 3, 4, 5}},
      {"hot sampling reaches everything", {5.0, std::nullopt, std::nullopt}, {0, 1, 2, 3, 4, 5}},
  };
  for (const auto& c : cases) {
    for (std::uint64_t seed : {1u, 2u}) EXPECT_EQ(distinct(draws(seed, c.mode, 400)), c.ids) << c.what;
  }
}

TEST(LogitsSampler, OneSeedOneSequence) {
  const SamplingMode mode{0.8, std::nullopt, std::nullopt};
  EXPECT_EQ(draws(42, mode), draws(42, mode));
  EXPECT_NE(draws(42, mode), draws(43, mode));
  // Draws follow the probabilities: id 1 about e^0.1 times as often as id 2.
  const auto many = draws(7, {1.0, 2, std::nullopt}, 20000);
  const double ones = static_cast<double>(std::count(many.begin(), many.end(), 1u));
  EXPECT_NEAR(ones / many.size(), 1.0 / (1.0 + std::exp(-0.1)), 0.02);
}

TEST(LogitsSampler, NonFiniteLogitsFailTheDraw) {
  for (float bad : {NAN, INFINITY, -INFINITY}) {
    for (double t : {0.0, 1.0}) {
      LogitsSampler s(1, {t, std::nullopt, std::nullopt});
      std::vector<float> l = kLogits;
      l[3] = bad;
      auto id = s.sample(l);
      ASSERT_FALSE(id.ok());
      EXPECT_NE(id.error().find("non-finite"), std::string::npos);
    }
  }
  LogitsSampler s(1, {1.0, std::nullopt, std::nullopt});
  EXPECT_FALSE(s.sample(std::vector<float>{}).ok());
  // A temperature so small that the scaled logits overflow still draws the top id.
  LogitsSampler cold(1, {1e-30, std::nullopt, std::nullopt});
  EXPECT_EQ(*cold.sample(kLogits), 1u);
}

TEST(RepeatPenalty, OncePerIdBySign) {
  std::vector<float> l = {2.0f, -2.0f, 0.0f, 4.0f};
  zelv_chat::apply_repeat_penalty(l, 2.0f, std::vector<std::uint32_t>{0, 1, 0, 0, 2, 99, 1});
  EXPECT_EQ(l, (std::vector<float>{1.0f, -4.0f, 0.0f, 4.0f}));
  std::vector<float> same = {2.0f, -2.0f};
  zelv_chat::apply_repeat_penalty(same, 2.0f, {});
  EXPECT_EQ(same, (std::vector<float>{2.0f, -2.0f}));
}

}  // namespace
