// The precompiled character map of sentencepiece models ("Precompiled"
// normalizer): a u32 little-endian trie size in bytes, a double-array trie of
// that many bytes (32-bit units), then the replacement strings, each ended by
// NUL. Internal to zelv_tokenizer.
//
// normalize() works per grapheme cluster: a cluster shorter than 6 bytes whose
// leading bytes match a trie key is replaced whole by that key's string (the
// shortest key found); otherwise each character is looked up on its own and
// replaced when it matches. A trie that points outside itself or outside the
// string table, or a replacement that is not UTF-8, is an error, never a read
// out of bounds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace zelv_tokenizer {

class CharsMap {
 public:
  static zelv::Result<CharsMap> from_base64(std::string_view text);
  static zelv::Result<CharsMap> from_bytes(std::string_view bytes);
  zelv::Result<std::string> normalize(std::string_view text) const;

 private:
  zelv::Result<std::optional<std::string_view>> transform(std::string_view chunk) const;
  std::vector<std::uint32_t> units_;
  std::string strings_;
};

}  // namespace zelv_tokenizer
