// Ids and decodes of the fixture tokenizers against the reference
// implementations: npm @huggingface/tokenizers for the BPE families
// (tests/reference/tokenizer_ids.mjs) and sentencepiece for T5
// (tests/reference/tokenizer_fixtures.py).
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "tests/support/must.hpp"
#include "tokenizer/tokenizer.hpp"

namespace {

using zelv_test::must;
using zelv_tokenizer::Tokenizer;

std::filesystem::path fixture(const std::string& name) {
  return std::filesystem::path(ZELV_SOURCE_DIR) / "tests" / "fixtures" / "tokenizer" / name;
}

nlohmann::json read_json(const std::string& name) {
  std::ifstream in(fixture(name));
  std::stringstream s;
  s << in.rdbuf();
  return nlohmann::json::parse(s.str());
}

class NpmReference : public testing::TestWithParam<std::string> {};

TEST_P(NpmReference, IdsAndDecodes) {
  const std::string family = GetParam();
  const Tokenizer tok = must(Tokenizer::from_file(fixture(family + ".tokenizer.json")));
  const auto cases = read_json("expected_ids.json")[family];
  ASSERT_FALSE(cases.empty());
  for (const auto& c : cases) {
    const std::string text = c["text"];
    SCOPED_TRACE("text: \"" + text + "\"");
    const auto with = must(tok.encode(text, true));
    EXPECT_EQ(with.ids, c["ids"].get<std::vector<std::uint32_t>>());
    EXPECT_EQ(must(tok.encode(text, false)).ids, c["ids_plain"].get<std::vector<std::uint32_t>>());
    if (family == "clip") continue;  // the reference's CLIP decode rewrites "</w>"; not a path ZELV uses
    EXPECT_EQ(must(tok.decode(with.ids, false)), c["decoded"].get<std::string>());
    EXPECT_EQ(must(tok.decode(with.ids, true)), c["decoded_skip"].get<std::string>());
  }
}

INSTANTIATE_TEST_SUITE_P(Families, NpmReference, testing::Values("clip", "qwen", "gemma", "roberta", "llama", "unigram"));

TEST(SentencepieceReference, T5Ids) {
  const Tokenizer tok = must(Tokenizer::from_file(fixture("t5.tokenizer.json")));
  for (const auto& c : read_json("t5_expected.json")) {
    const std::string text = c["text"];
    SCOPED_TRACE("text: \"" + text + "\"");
    const auto ids = must(tok.encode(text, true)).ids;
    EXPECT_EQ(ids, c["ids"].get<std::vector<std::uint32_t>>());
    // Marked inputs: the per-cluster rule drops marks that sentencepiece keeps.
    if (c.contains("sentencepiece_ids")) {
      EXPECT_NE(ids, c["sentencepiece_ids"].get<std::vector<std::uint32_t>>());
    }
  }
}

}  // namespace
