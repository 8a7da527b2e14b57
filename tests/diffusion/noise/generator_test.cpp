// The seeded generator and samplers against known answers from the
// independent implementation in tests/reference/noise_generators.py.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <nlohmann/json.hpp>

#include "diffusion/noise/chacha.hpp"
#include "diffusion/noise/distributions.hpp"
#include "diffusion/noise/noisegen.hpp"

namespace {

using nlohmann::json;

const json& reference() {
  static const json j = [] {
    std::ifstream in(std::string(ZELV_SOURCE_DIR) + "/tests/fixtures/noise/noise_reference.json");
    return json::parse(in);
  }();
  return j;
}

void expect_values(const std::vector<double>& got, const json& want, const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (std::size_t i = 0; i < got.size(); ++i) {
    const double w = want[i].get<double>();
    ASSERT_NEAR(got[i], w, 1e-12 * std::max(1.0, std::abs(w))) << what << " index " << i;
  }
}

TEST(ChaCha, BlockFunctionMatchesRfc7539Vector) {
  // RFC 7539 2.3.2, reproduced by the reference script with 20 rounds.
  const auto& c = reference()["chacha20_rfc_block"];
  std::array<std::uint32_t, 16> state{};
  for (int i = 0; i < 16; ++i) state[i] = c["state"][i].get<std::uint32_t>();
  const auto block = zelv_diffusion::noise::ChaCha20Rng::block(state);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(block[i], c["block"][i].get<std::uint32_t>()) << i;
  // The same block through the stream: key, counter 1 and the RFC's nonce
  // spread over words 13..15.
  std::array<std::uint32_t, 8> key{};
  for (int i = 0; i < 8; ++i) key[i] = state[4 + i];
  const std::uint64_t counter = state[12] | (std::uint64_t{state[13]} << 32);
  const std::uint64_t nonce = state[14] | (std::uint64_t{state[15]} << 32);
  zelv_diffusion::noise::ChaCha20Rng rng(key, counter, nonce);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(rng.next_u32(), c["block"][i].get<std::uint32_t>()) << i;
}

TEST(ChaCha, SeedExpansionAndStreamAcrossBlocks) {
  for (const auto& c : reference()["pcg32_expand"]) {
    const auto key = zelv_diffusion::noise::pcg32_expand_seed(c["seed"].get<std::uint64_t>());
    for (int i = 0; i < 8; ++i) EXPECT_EQ(key[i], c["key"][i].get<std::uint32_t>()) << c["seed"] << " " << i;
  }
  for (const auto& c : reference()["chacha12_stream"]) {
    auto rng = zelv_diffusion::noise::ChaCha12Rng::from_seed_u64(c["seed"].get<std::uint64_t>());
    for (std::size_t i = 0; i < c["u32"].size(); ++i)
      EXPECT_EQ(rng.next_u32(), c["u32"][i].get<std::uint32_t>()) << "seed " << c["seed"] << " word " << i;
  }
}

TEST(ChaCha, Next64TakesTwoWordsLowFirst) {
  auto a = zelv_diffusion::noise::ChaCha12Rng::from_seed_u64(9);
  auto b = zelv_diffusion::noise::ChaCha12Rng::from_seed_u64(9);
  for (int i = 0; i < 20; ++i) {
    const std::uint64_t lo = a.next_u32();
    const std::uint64_t hi = a.next_u32();
    EXPECT_EQ(b.next_u64(), lo | (hi << 32));
  }
}

TEST(Samplers, UniformsZigguratTableAndNormals) {
  const auto& u = reference()["uniform"];
  auto rng = zelv_diffusion::noise::ChaCha12Rng::from_seed_u64(u["seed"].get<std::uint64_t>());
  std::vector<double> u01, o01;
  for (int i = 0; i < 8; ++i) u01.push_back(zelv_diffusion::noise::uniform01(rng));
  for (int i = 0; i < 8; ++i) o01.push_back(zelv_diffusion::noise::open01(rng));
  expect_values(u01, u["uniform01"], "uniform01");
  expect_values(o01, u["open01"], "open01");

  const auto& table = zelv_diffusion::noise::ziggurat_x();
  expect_values(std::vector<double>(table.begin(), table.end()), reference()["ziggurat_x"], "ziggurat table");

  // 4000 normals that pass through every branch (rectangle, wedge accept and
  // reject, tail), as the reference counts them.
  const auto& n = reference()["normal"];
  EXPECT_GT(n["paths"]["tail"].get<int>(), 0);
  EXPECT_GT(n["paths"]["wedge_reject"].get<int>(), 0);
  auto nrng = zelv_diffusion::noise::ChaCha12Rng::from_seed_u64(n["seed"].get<std::uint64_t>());
  std::vector<double> normals;
  for (std::size_t i = 0; i < n["values"].size(); ++i) normals.push_back(zelv_diffusion::noise::standard_normal(nrng));
  expect_values(normals, n["values"], "normal");
}

TEST(Samplers, ExponentialAndGammaForEveryShapeBranch) {
  const auto& e = reference()["exponential"];
  auto rng = zelv_diffusion::noise::ChaCha12Rng::from_seed_u64(e["seed"].get<std::uint64_t>());
  std::vector<double> ex;
  for (std::size_t i = 0; i < e["values"].size(); ++i) ex.push_back(zelv_diffusion::noise::exponential(rng));
  expect_values(ex, e["values"], "exponential");

  for (const auto& g : reference()["gamma"]) {
    auto grng = zelv_diffusion::noise::ChaCha12Rng::from_seed_u64(g["seed"].get<std::uint64_t>());
    const double shape = g["shape"].get<double>();
    const double scale = g["scale"].get<double>();
    std::vector<double> v;
    for (std::size_t i = 0; i < g["values"].size(); ++i) v.push_back(zelv_diffusion::noise::gamma(grng, shape, scale));
    expect_values(v, g["values"], "gamma shape " + std::to_string(shape));
  }
}

TEST(StudentTNoise, KnownAnswers) {
  for (const auto& c : reference()["student_t_noise"]) {
    const auto& ext = c["extents"];
    auto got = zelv_diffusion::noise::student_t_noise(ext[0].get<std::size_t>(), ext[1].get<std::size_t>(),
                                         ext[2].get<std::size_t>(), c["seed"].get<std::uint64_t>(),
                                         c["dof"].get<double>());
    ASSERT_TRUE(got.ok()) << got.error();
    expect_values(*got, c["values"], "student_t_noise dof " + std::to_string(c["dof"].get<double>()));
  }
}

}  // namespace
