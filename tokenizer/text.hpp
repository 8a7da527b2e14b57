// UTF-8 helpers, the byte-level character table and the pattern type
// (literal text or Oniguruma regex) shared by the tokenizer components.
// Internal to zelv_tokenizer. Functions taking text expect valid UTF-8
// unless they say otherwise: Tokenizer checks its input once.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.hpp"

namespace zelv_tokenizer {

bool valid_utf8(std::string_view bytes);
// Decodes the code point at `pos` of valid UTF-8 and moves `pos` past it.
char32_t next_code_point(std::string_view text, std::size_t& pos);
std::size_t code_point_length(unsigned char lead);
void append_utf8(std::string& out, char32_t cp);
// Any bytes to UTF-8; each maximal invalid subsequence becomes U+FFFD.
std::string lossy_utf8(std::string_view bytes);
// The Unicode White_Space property.
bool is_white_space(char32_t cp);

// The byte-level alphabet: every byte as a printable character (bytes that
// print as themselves keep their code, the others take 256 upwards).
const std::array<std::string, 256>& byte_level_chars();
std::optional<std::uint8_t> byte_level_byte(char32_t cp);

// A compiled Oniguruma regex (Ruby syntax, UTF-8).
class Regex {
 public:
  static zelv::Result<Regex> compile(std::string_view pattern);
  // Non-overlapping matches, left to right, as byte ranges; empty matches
  // are skipped. Fails when the engine gives up (match limit).
  zelv::Result<std::vector<std::pair<std::size_t, std::size_t>>> find_all(std::string_view text) const;

 private:
  struct Compiled;
  std::shared_ptr<Compiled> re_;
};

// The "pattern" object of Split and Replace: {"String": s} or {"Regex": r}.
class Pattern {
 public:
  static zelv::Result<Pattern> literal(std::string text);
  static zelv::Result<Pattern> regex(std::string_view pattern);
  zelv::Result<std::vector<std::pair<std::size_t, std::size_t>>> find_all(std::string_view text) const;
  zelv::Result<std::string> replace_all(std::string_view text, std::string_view with) const;

 private:
  std::string literal_;
  std::optional<Regex> regex_;
};

}  // namespace zelv_tokenizer
