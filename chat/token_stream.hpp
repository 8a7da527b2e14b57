// Turns the growing list of generated token ids into text pieces that can be
// shown as soon as they are complete. A piece is released when the decoded
// text has grown and ends in a letter or digit (Unicode Alphabetic, or a
// numeric category Nd, Nl, No); spaces, punctuation, symbols and incomplete
// characters are held back and lead the next piece, or come out of
// decode_rest() at the end. Only the ids of the last returned piece and
// those after it are decoded again per call, never the whole reply.
//
// Decoding skips special tokens. A cut that would fall inside a multi-byte
// character (a decoder rewrote earlier text) moves to the next character
// boundary, so a piece is always valid UTF-8.
//
// Threads: one stream belongs to one generator run.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "tokenizer/tokenizer.hpp"

namespace zelv_chat {

class TokenOutputStream {
 public:
  explicit TokenOutputStream(zelv_tokenizer::Tokenizer tokenizer) : tokenizer_(std::move(tokenizer)) {}

  // Appends `id`; the newly complete piece, or none. Errors: "cannot decode: …"
  // (the id stays appended).
  zelv::Result<std::optional<std::string>> next_token(std::uint32_t id);
  // What next_token has not returned yet, or none; changes nothing.
  zelv::Result<std::optional<std::string>> decode_rest() const;
  zelv::Result<std::string> decode(std::span<const std::uint32_t> ids) const;

  const zelv_tokenizer::Tokenizer& tokenizer() const { return tokenizer_; }
  const std::vector<std::uint32_t>& ids() const { return ids_; }

 private:
  zelv::Result<std::string> previous_text() const;

  zelv_tokenizer::Tokenizer tokenizer_;
  std::vector<std::uint32_t> ids_;
  std::size_t context_start_ = 0;
  std::size_t pending_start_ = 0;
};

// Whether the last character of `text` is a letter or digit in the sense
// above (false for empty or invalid text).
bool ends_in_letter_or_digit(std::string_view text);

// `text` from byte `offset`, the offset moved forward to a character start.
std::string cut_from(std::string_view text, std::size_t offset);

}  // namespace zelv_chat
