#include <gtest/gtest.h>

#include "tests/support/must.hpp"
#include "tokenizer/tokenizer.hpp"

using zelv_test::must;
using zelv_tokenizer::Tokenizer;

TEST(TokenizerComponents, Smoke) {
  auto t = must(Tokenizer::from_text(R"({"model":{"type":"BPE","vocab":{"a":0,"b":1,"ab":2},"merges":["a b"]}})"));
  auto e = must(t.encode("abab", true));
  EXPECT_EQ(e.ids, (std::vector<std::uint32_t>{2, 2}));
}
