// The precompiled character map of the Unigram normalizer: the real map of
// the T5 fixture (made by sentencepiece), then corrupted copies of it, which
// must give errors or some text, never a read outside the map.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "tests/support/must.hpp"
#include "tokenizer/precompiled.hpp"

namespace {

using zelv_test::must;
using zelv_tokenizer::CharsMap;

std::string fixture_charsmap() {
  std::ifstream in(std::filesystem::path(ZELV_SOURCE_DIR) / "tests/fixtures/tokenizer/t5.tokenizer.json");
  std::stringstream s;
  s << in.rdbuf();
  const auto doc = nlohmann::json::parse(s.str());
  return doc["normalizer"]["normalizers"][0]["precompiled_charsmap"];
}

const std::vector<std::string> kTexts = {
    "plain ascii", "\uff46\uff55\uff4c\uff4c \uff21\uff22", "\ufb01ne \ufb02ow", "a\u00a0b", "cafe\u0301",
    "x\u0301\u0302\u0303", "\u2167 \u2460 \u338f", "\u6771\u4eac\U0001F431", "ctl\x07\x01", ""};

TEST(TokenizerPrecompiled, RealMapNormalizes) {
  const auto map = must(CharsMap::from_base64(fixture_charsmap()));
  EXPECT_EQ(must(map.normalize("\uff46\uff55\uff4c\uff4c")), "full");
  EXPECT_EQ(must(map.normalize("\ufb01")), "fi");
  EXPECT_EQ(must(map.normalize("plain")), "plain");
  EXPECT_EQ(must(map.normalize("a\u00a0b")), "a b");
}

TEST(TokenizerPrecompiled, CorruptMapsFailCleanly) {
  const std::string good = fixture_charsmap();
  const std::string alphabet = "AB/+z9gQ";
  std::size_t loaded = 0, failed = 0;
  // Changed characters across the whole map, a few at a time.
  std::uint32_t seed = 12345;
  const auto next = [&] { return seed = seed * 1664525u + 1013904223u; };
  for (int round = 0; round < 300; ++round) {
    std::string bad = good;
    for (int k = 0; k < 4; ++k) {
      const std::size_t at = next() % (round < 100 ? std::min<std::size_t>(bad.size(), 64) : bad.size());
      bad[at] = alphabet[next() % alphabet.size()];
    }
    auto map = CharsMap::from_base64(bad);
    if (!map) { ++failed; continue; }
    ++loaded;
    for (const auto& t : kTexts) (void)map->normalize(t);
  }
  // Cut short at many lengths.
  for (std::size_t len = 0; len < good.size(); len += good.size() / 97 / 4 * 4 + 4) {
    auto map = CharsMap::from_base64(good.substr(0, len));
    if (!map) { ++failed; continue; }
    ++loaded;
    for (const auto& t : kTexts) (void)map->normalize(t);
  }
  EXPECT_GT(loaded, 0u);
  EXPECT_GT(failed, 0u);
}

TEST(TokenizerPrecompiled, PointersOutsideTheMapAreErrors) {
  // One unit whose offset leads past the array, and a leaf whose string
  // index lies past the string table.
  const auto map_of = [](std::vector<std::uint32_t> units, std::string strings) {
    std::string bytes;
    const auto put = [&](std::uint32_t v) {
      for (int i = 0; i < 4; ++i) bytes += static_cast<char>((v >> (8 * i)) & 0xFF);
    };
    put(static_cast<std::uint32_t>(units.size() * 4));
    for (auto u : units) put(u);
    return must(CharsMap::from_bytes(bytes + strings));
  };
  // Root offset 1: the child for byte c sits at 1 ^ c, past this array.
  std::vector<std::uint32_t> units(4, 0);
  units[0] = 1u << 10;
  units[3] = (2u << 10) | (1u << 8) | 2;
  const auto none = map_of(units, "x");
  EXPECT_EQ(must(none.normalize("abc")), "abc");

  // A leaf for 'a' at node 1 ^ 'a' = 0x60: grow the array to reach it.
  std::vector<std::uint32_t> big(0x80, 0);
  big[0] = 1u << 10;
  big[1 ^ 'a'] = (0u << 10) | (1u << 8) | 'a';  // label 'a', has a leaf, offset 0: leaf unit at the same node
  // The leaf's value sits in the unit reached after the offset: node ^ 0 is
  // this node itself, whose value part points far past the strings.
  const auto far = map_of(big, "y");
  EXPECT_FALSE(far.normalize("a").ok());
}

}  // namespace
