/*
 * Decodes a character map from base64 or raw bytes and rewrites text with it. Loading checks the
 * header and splits the bytes into trie units and a string table; links inside the trie are
 * checked only when a lookup follows them. normalize() cuts the text into grapheme clusters and
 * asks transform() for a replacement, first for a short cluster and then for its single
 * characters. transform() returns a view into the map's own string table, so the map must outlive
 * that view.
 */
#include "tokenizer/precompiled.hpp"

#include <utf8proc.h>

#include "tokenizer/text.hpp"

namespace zelv_tokenizer {
namespace {

zelv::Result<std::string> decode_base64(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  std::uint32_t acc = 0;
  int bits = 0;
  std::size_t pad = 0;
  for (char ch : text) {
    int v;
    if (ch >= 'A' && ch <= 'Z') v = ch - 'A';
    else if (ch >= 'a' && ch <= 'z') v = ch - 'a' + 26;
    else if (ch >= '0' && ch <= '9') v = ch - '0' + 52;
    else if (ch == '+') v = 62;
    else if (ch == '/') v = 63;
    else if (ch == '=') { ++pad; continue; }
    else return zelv::err("precompiled charsmap is not base64");
    // No symbol may follow padding. Padding itself may be absent, since only its maximum is
    // checked below.
    if (pad) return zelv::err("precompiled charsmap is not base64");
    // Old bits are pushed out at the top and masked off on output, so `acc` needs no clearing.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // Six leftover bits mean a lone symbol that cannot form a byte. "QUI=" ends with 2 bits left and
  // decodes to "AB".
  if (pad > 2 || bits >= 6) return zelv::err("precompiled charsmap is not base64");
  return out;
}

// Double-array unit fields.
bool has_leaf(std::uint32_t u) { return (u >> 8) & 1; }
std::uint32_t value_of(std::uint32_t u) { return u & 0x7FFFFFFFu; }
// Keeps the top bit along with the low byte, so a unit with that bit set equals no input byte.
std::uint32_t label_of(std::uint32_t u) { return u & (0x80000000u | 0xFFu); }
// Bit 9 selects an extra left shift of 8 (512 >> 6), which gives large offsets a wider reach.
std::uint32_t offset_of(std::uint32_t u) { return (u >> 10) << ((u & (1u << 9)) >> 6); }

}  // namespace

zelv::Result<CharsMap> CharsMap::from_base64(std::string_view text) {
  ZELV_TRY(auto bytes, decode_base64(text));
  return from_bytes(bytes);
}

zelv::Result<CharsMap> CharsMap::from_bytes(std::string_view bytes) {
  if (bytes.size() < 4) return zelv::err("precompiled charsmap is truncated");
  const auto b = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])); };
  const std::uint32_t trie_size = b(0) | (b(1) << 8) | (b(2) << 16) | (b(3) << 24);
  // The size check above keeps the subtraction from wrapping. An empty trie is refused because
  // transform() reads units_[0] unconditionally.
  if (trie_size % 4 != 0 || trie_size > bytes.size() - 4 || trie_size == 0) {
    return zelv::err("precompiled charsmap: bad trie size " + std::to_string(trie_size));
  }
  CharsMap m;
  m.units_.resize(trie_size / 4);
  for (std::size_t i = 0; i < m.units_.size(); ++i) {
    const std::size_t o = 4 + 4 * i;
    m.units_[i] = b(o) | (b(o + 1) << 8) | (b(o + 2) << 16) | (b(o + 3) << 24);
  }
  m.strings_ = std::string(bytes.substr(4 + trie_size));
  return m;
}

zelv::Result<std::optional<std::string_view>> CharsMap::transform(std::string_view chunk) const {
  const auto corrupt = [] { return zelv::err("precompiled charsmap is corrupt"); };
  std::size_t node = offset_of(units_[0]);
  for (unsigned char c : chunk) {
    node ^= c;
    // Running out of range on an input byte only means no such key; after following a stored
    // offset, below, it means a broken trie.
    if (node >= units_.size()) return std::optional<std::string_view>{};
    const std::uint32_t unit = units_[node];
    if (label_of(unit) != c) return std::optional<std::string_view>{};
    node ^= offset_of(unit);
    if (node >= units_.size()) return corrupt();
    if (has_leaf(unit)) {
      const std::size_t at = value_of(units_[node]);
      if (at >= strings_.size()) return corrupt();
      std::string_view s(strings_);
      s = s.substr(at);
      // Without a terminator, find() returns npos and the string runs to the end of the table.
      s = s.substr(0, s.find('\0'));
      if (!valid_utf8(s)) return corrupt();
      return std::optional<std::string_view>{s};
    }
  }
  return std::optional<std::string_view>{};
}

zelv::Result<std::string> CharsMap::normalize(std::string_view text) const {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    // One grapheme cluster: [pos, end).
    std::size_t end = pos;
    // The break state carries over between characters of one cluster and must start at zero for
    // the next.
    utf8proc_int32_t state = 0;
    char32_t prev = next_code_point(text, end);
    while (end < text.size()) {
      std::size_t next = end;
      const char32_t cp = next_code_point(text, next);
      if (utf8proc_grapheme_break_stateful(static_cast<utf8proc_int32_t>(prev), static_cast<utf8proc_int32_t>(cp), &state)) break;
      prev = cp;
      end = next;
    }
    const std::string_view cluster = text.substr(pos, end - pos);
    pos = end;
    if (cluster.size() < 6) {
      ZELV_TRY(auto whole, transform(cluster));
      // Tests presence, not length: an empty replacement deletes the text.
      if (whole) {
        out.append(*whole);
        continue;
      }
    }
    std::size_t at = 0;
    while (at < cluster.size()) {
      std::size_t next = at;
      next_code_point(cluster, next);
      const std::string_view ch = cluster.substr(at, next - at);
      ZELV_TRY(auto one, transform(ch));
      out.append(one ? *one : ch);
      at = next;
    }
  }
  return out;
}

}  // namespace zelv_tokenizer
