// The token output stream: when pieces are released, what is held back, and
// the flush at the end, on a byte-fallback vocabulary (letters spread over
// byte tokens) and on the byte-level Qwen-layout fixture.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>

#include "chat/token_stream.hpp"

namespace {

using zelv_chat::TokenOutputStream;
using zelv_tokenizer::Tokenizer;

// ids: 0 <unk>, 1 "Hello", 2 " ", 3 "world", 4 ".", 5 "x", 6.. the 256
// byte tokens "<0x00>".., 262 "<eot>" (special).
constexpr std::uint32_t kHello = 1, kSpace = 2, kWorld = 3, kDot = 4, kX = 5, kEot = 262;
std::uint32_t byte(unsigned b) { return 6 + b; }

Tokenizer tiny_tokenizer() {
  nlohmann::json vocab = {{"<unk>", 0}, {"Hello", 1}, {" ", 2}, {"world", 3}, {".", 4}, {"x", 5}};
  char name[8];
  for (unsigned b = 0; b < 256; ++b) {
    std::snprintf(name, sizeof name, "<0x%02X>", b);
    vocab[name] = 6 + b;
  }
  nlohmann::json doc = {
      {"version", "1.0"},
      {"added_tokens",
       {{{"id", kEot}, {"content", "<eot>"}, {"single_word", false}, {"lstrip", false}, {"rstrip", false},
         {"normalized", false}, {"special", true}}}},
      {"normalizer", nullptr},
      {"pre_tokenizer", nullptr},
      {"post_processor", nullptr},
      {"decoder", {{"type", "Sequence"}, {"decoders", {{{"type", "ByteFallback"}}, {{"type", "Fuse"}}}}}},
      {"model",
       {{"type", "BPE"}, {"unk_token", "<unk>"}, {"byte_fallback", true}, {"fuse_unk", true}, {"vocab", vocab},
        {"merges", nlohmann::json::array()}}}};
  auto t = Tokenizer::from_text(doc.dump());
  EXPECT_TRUE(t.ok()) << t.error();
  return *t;
}

using Piece = std::optional<std::string>;

TEST(TokenOutputStream, ReleasesPiecesThatEndInALetterOrDigit) {
  const Piece none;
  struct Case {
    std::string what;
    std::vector<std::uint32_t> ids;
    std::vector<Piece> pieces;  // one per id
    Piece rest;
  };
  const std::vector<Case> cases = {
      {"word, space, word", {kHello, kSpace, kWorld}, {"Hello", none, " world"}, none},
      {"final stop is held for the rest", {kHello, kDot}, {"Hello", none}, "."},
      {"special token gives no text", {kEot}, {none}, none},
      {"special inside a reply", {kHello, kEot, kSpace, kX}, {"Hello", none, none, " x"}, none},
      {"two-byte letter", {byte(0xC3), byte(0xA9)}, {none, "\u00e9"}, none},
      {"CJK letter over three ids", {kHello, byte(0xE4), byte(0xB8), byte(0xAD)}, {"Hello", none, none, "\u4e2d"}, none},
      {"emoji is held until a letter follows",
       {byte(0xF0), byte(0x9F), byte(0x98), byte(0x80), kX},
       {none, none, none, none, "\U0001F600x"},
       none},
      {"emoji at the end comes out of the rest", {kHello, byte(0xF0), byte(0x9F), byte(0x98), byte(0x80)},
       {"Hello", none, none, none, none}, "\U0001F600"},
      {"incomplete character at the end", {kHello, byte(0xE4), byte(0xB8)}, {"Hello", none, none}, "\ufffd\ufffd"},
      {"Arabic-Indic digit (Nd)", {byte(0xD9), byte(0xA3)}, {none, "\u0663"}, none},
      {"vowel sign (Other_Alphabetic mark)", {byte(0xE0), byte(0xA4), byte(0x95), byte(0xE0), byte(0xA4), byte(0xBE)},
       {none, none, "\u0915", none, none, "\u093e"}, none},
      {"combining acute is not alphabetic", {kX, byte(0xCC), byte(0x81)}, {"x", none, none}, "\u0301"},
      {"superscript two (No)", {byte(0xC2), byte(0xB2)}, {none, "\u00b2"}, none},
      {"unknown id decodes to nothing", {kHello, 5000, kX}, {"Hello", none, "x"}, none},
  };
  for (const auto& c : cases) {
    TokenOutputStream s(tiny_tokenizer());
    for (std::size_t i = 0; i < c.ids.size(); ++i) {
      auto p = s.next_token(c.ids[i]);
      ASSERT_TRUE(p.ok()) << c.what;
      EXPECT_EQ(*p, c.pieces[i]) << c.what << " at id " << i;
    }
    auto rest = s.decode_rest();
    ASSERT_TRUE(rest.ok());
    EXPECT_EQ(*rest, c.rest) << c.what;
    // decode_rest changes nothing: the same again.
    EXPECT_EQ(*s.decode_rest(), c.rest) << c.what;
  }
}

TEST(TokenOutputStream, RestOfANewOrFlushedStreamIsEmpty) {
  TokenOutputStream s(tiny_tokenizer());
  EXPECT_EQ(*s.decode_rest(), std::nullopt);
  ASSERT_EQ(*s.next_token(kHello), Piece("Hello"));
  EXPECT_EQ(*s.decode_rest(), std::nullopt);
}

TEST(TokenOutputStream, CutsMoveToTheNextCharacterBoundary) {
  EXPECT_EQ(zelv_chat::cut_from("\u00e9t\u00e9", 1), "t\u00e9");
  EXPECT_EQ(zelv_chat::cut_from("ab", 2), "");
  EXPECT_EQ(zelv_chat::cut_from("a\U0001F600", 2), "");
  EXPECT_FALSE(zelv_chat::ends_in_letter_or_digit(""));
  EXPECT_FALSE(zelv_chat::ends_in_letter_or_digit("a\xC3"));
  EXPECT_TRUE(zelv_chat::ends_in_letter_or_digit("9"));
  EXPECT_FALSE(zelv_chat::ends_in_letter_or_digit("_"));
}

// On the byte-level fixture: streaming a reply and flushing gives exactly the
// skip-special decode of all ids, in valid UTF-8 pieces that end in letters
// or digits.
TEST(TokenOutputStream, PiecesJoinToTheWholeDecode) {
  auto tok = Tokenizer::from_file(std::filesystem::path(ZELV_SOURCE_DIR) / "tests/fixtures/tokenizer/qwen.tokenizer.json");
  ASSERT_TRUE(tok.ok()) << tok.error();
  for (const std::string text :
       {"Hello, world! It's 2024.", "h\u00e9llo \u4e2d\u6587 \U0001F600 ok", "<|im_start|>user\nhi<|im_end|>\n",
        "a  b\n\nc...", "\u0915\u093e x"}) {
    auto enc = tok->encode(text, true);
    ASSERT_TRUE(enc.ok());
    TokenOutputStream s(*tok);
    std::string joined;
    for (auto id : enc->ids) {
      auto p = s.next_token(id);
      ASSERT_TRUE(p.ok());
      if (*p) {
        EXPECT_TRUE(zelv_chat::ends_in_letter_or_digit(**p)) << **p;
        joined += **p;
      }
    }
    if (auto rest = *s.decode_rest()) joined += *rest;
    EXPECT_EQ(joined, *tok->decode(enc->ids, true)) << text;
  }
}

}  // namespace
