/*
 * Provides the UTF-8 helpers, the byte-to-character table and the pattern search that the
 * tokenizer's parts share. Bytes of unknown quality go through valid_utf8() or lossy_utf8(),
 * whereas next_code_point() assumes valid text and does little checking. A Pattern holds either a
 * compiled regex or a literal, and both report matches as byte ranges in ascending order without
 * overlap. replace_all() is built on those ranges, so it behaves alike for both kinds.
 */
#include "tokenizer/text.hpp"

#include <oniguruma.h>

#include <mutex>

namespace zelv_tokenizer {

// Judges by the lead byte alone. Whatever fits none of the first three forms, a stray continuation
// byte included, counts as 4.
std::size_t code_point_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead >> 5) == 0x6) return 2;
  if ((lead >> 4) == 0xE) return 3;
  return 4;
}

namespace {

// Length of the valid UTF-8 sequence at `pos`, or 0 with `bad` set to the
// length of the maximal invalid subpart there.
std::size_t valid_sequence(std::string_view s, std::size_t pos, std::size_t& bad) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(pos);
  bad = 1;
  if (c < 0x80) return 1;
  std::size_t n;
  // Limits for the second byte only. They shut out overlong forms (after E0 and F0), surrogates
  // (after ED) and values above U+10FFFF (after F4). C0 and C1 can only begin overlong forms, so
  // the tests below do not accept them as lead bytes.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) n = 2;
  else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t i = 1; i < n; ++i) {
    // The `i` bytes before this point were a good beginning and count as one bad unit: a text
    // ending in E2 82 sets `bad` to 2.
    if (pos + i >= s.size()) { bad = i; return 0; }
    const unsigned char t = b(pos + i);
    const unsigned char l = i == 1 ? lo : 0x80, h = i == 1 ? hi : 0xBF;
    if (t < l || t > h) { bad = i; return 0; }
  }
  return n;
}

}  // namespace

bool valid_utf8(std::string_view bytes) {
  std::size_t pos = 0, bad = 0;
  while (pos < bytes.size()) {
    const std::size_t n = valid_sequence(bytes, pos, bad);
    if (n == 0) return false;
    pos += n;
  }
  return true;
}

// Writes one U+FFFD for each maximal invalid subpart, not for each byte: E2 82 41 becomes U+FFFD
// followed by "A". Since `bad` is at least 1, the loop moves on at every step.
std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t pos = 0, bad = 0;
  while (pos < bytes.size()) {
    const std::size_t n = valid_sequence(bytes, pos, bad);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      pos += bad;
    } else {
      out.append(bytes.substr(pos, n));
      pos += n;
    }
  }
  return out;
}

// Needs pos < text.size() and moves `pos` past the character. Continuation bytes are masked but
// not verified. E2 82 AC gives 0x2000 | 0x80 | 0x2C = 0x20AC, the euro sign.
char32_t next_code_point(std::string_view text, std::size_t& pos) {
  const auto b = [&](std::size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(text[i])); };
  const std::size_t n = code_point_length(static_cast<unsigned char>(text[pos]));
  char32_t cp;
  if (pos + n > text.size()) {  // not reached on valid input
    pos = text.size();
    return 0xFFFD;
  }
  switch (n) {
    case 1: cp = b(pos); break;
    case 2: cp = ((b(pos) & 0x1F) << 6) | (b(pos + 1) & 0x3F); break;
    case 3: cp = ((b(pos) & 0x0F) << 12) | ((b(pos + 1) & 0x3F) << 6) | (b(pos + 2) & 0x3F); break;
    default:
      cp = ((b(pos) & 0x07) << 18) | ((b(pos + 1) & 0x3F) << 12) | ((b(pos + 2) & 0x3F) << 6) | (b(pos + 3) & 0x3F);
  }
  pos += n;
  return cp;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

namespace {

// Maps every byte to a visible character and back. Bytes that print keep their own value as code
// point; the other 68 take 256, 257 and so on in byte order, so 0x20, the 33rd of them, gets 288
// (U+0120). The highest code point used is 323, well inside the 512 entries.
struct ByteLevelTable {
  std::array<std::string, 256> chars;
  std::array<std::int16_t, 512> bytes;  // code point -> byte, or -1
  ByteLevelTable() {
    bytes.fill(-1);
    char32_t next = 256;
    for (int b = 0; b < 256; ++b) {
      const bool prints = (b >= '!' && b <= '~') || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE && b <= 0xFF);
      const char32_t cp = prints ? static_cast<char32_t>(b) : next++;
      append_utf8(chars[b], cp);
      bytes[cp] = static_cast<std::int16_t>(b);
    }
  }
};

// Built on first use; C++ makes this initialisation happen once even when threads race for it.
const ByteLevelTable& byte_level_table() {
  static const ByteLevelTable table;
  return table;
}

}  // namespace

const std::array<std::string, 256>& byte_level_chars() { return byte_level_table().chars; }

std::optional<std::uint8_t> byte_level_byte(char32_t cp) {
  // Guards the table index, because `cp` may be any character of a token.
  if (cp >= 512) return std::nullopt;
  const auto b = byte_level_table().bytes[cp];
  if (b < 0) return std::nullopt;
  return static_cast<std::uint8_t>(b);
}

// ---------------------------------------------------------------------------

struct Regex::Compiled {
  OnigRegex re = nullptr;
  // Frees the regex when the last shared owner goes away.
  ~Compiled() {
    if (re) onig_free(re);
  }
};

namespace {

std::string onig_message(int code, OnigErrorInfo* info) {
  OnigUChar buf[ONIG_MAX_ERROR_MESSAGE_LEN];
  const int n = info ? onig_error_code_to_str(buf, code, info) : onig_error_code_to_str(buf, code);
  return std::string(reinterpret_cast<const char*>(buf), n > 0 ? static_cast<std::size_t>(n) : 0);
}

// The library is set up once per process, however many threads compile at the same time.
void init_onig() {
  static std::once_flag once;
  std::call_once(once, [] {
    OnigEncoding encodings[] = {ONIG_ENCODING_UTF8};
    onig_initialize(encodings, 1);
  });
}

}  // namespace

zelv::Result<Regex> Regex::compile(std::string_view pattern) {
  init_onig();
  auto c = std::make_shared<Compiled>();
  OnigErrorInfo info{};
  const auto* p = reinterpret_cast<const OnigUChar*>(pattern.data());
  const int rc = onig_new(&c->re, p, p + pattern.size(), ONIG_OPTION_NONE, ONIG_ENCODING_UTF8,
                          ONIG_SYNTAX_RUBY, &info);
  if (rc != ONIG_NORMAL) {
    // Cleared so that the destructor of Compiled does not free a regex that was never built.
    c->re = nullptr;
    return zelv::err("invalid regex \"" + std::string(pattern) + "\": " + onig_message(rc, &info));
  }
  Regex r;
  r.re_ = std::move(c);
  return r;
}

// Collects the non-empty matches from left to right. Any search error discards the matches found
// so far and returns the error alone.
zelv::Result<std::vector<std::pair<std::size_t, std::size_t>>> Regex::find_all(std::string_view text) const {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  OnigRegion* region = onig_region_new();
  const auto* s = reinterpret_cast<const OnigUChar*>(text.data());
  const auto* end = s + text.size();
  std::size_t at = 0;
  std::string failure;
  while (at <= text.size()) {
    // The search starts at `at` but is given the whole text, so look-behind and anchors still see
    // what comes before.
    const int r = onig_search(re_->re, s, end, s + at, end, region, ONIG_OPTION_NONE);
    if (r == ONIG_MISMATCH) break;
    if (r < 0) {
      failure = "regex search failed: " + onig_message(r, nullptr);
      break;
    }
    const auto b = static_cast<std::size_t>(region->beg[0]);
    const auto e = static_cast<std::size_t>(region->end[0]);
    if (e == b) {  // empty match: step over one character
      if (b >= text.size()) break;
      // Restarting at `b` would find the same empty match forever. The step covers a full
      // character so that the next search does not begin inside one.
      at = b + code_point_length(static_cast<unsigned char>(text[b]));
      continue;
    }
    out.emplace_back(b, e);
    at = e;
  }
  // Reached on every way out of the loop, before either return, so the region is released on
  // failure too.
  onig_region_free(region, 1);
  if (!failure.empty()) return zelv::err(failure);
  return out;
}

zelv::Result<Pattern> Pattern::literal(std::string text) {
  Pattern p;
  p.literal_ = std::move(text);
  return p;
}

zelv::Result<Pattern> Pattern::regex(std::string_view pattern) {
  ZELV_TRY(auto re, Regex::compile(pattern));
  Pattern p;
  p.regex_ = std::move(re);
  return p;
}

zelv::Result<std::vector<std::pair<std::size_t, std::size_t>>> Pattern::find_all(std::string_view text) const {
  if (regex_) return regex_->find_all(text);
  std::vector<std::pair<std::size_t, std::size_t>> out;
  // An empty literal would be found at every position without `at` advancing, so it is defined to
  // match nothing.
  if (literal_.empty()) return out;
  std::size_t at = 0;
  while ((at = text.find(literal_, at)) != std::string_view::npos) {
    out.emplace_back(at, at + literal_.size());
    // Continues after the match, so hits never overlap: "aa" in "aaa" is found once, at [0, 2).
    at += literal_.size();
  }
  return out;
}

// Copies the text between matches and puts `with` in as plain text, with no group references.
// Without matches the result is a copy of the input.
zelv::Result<std::string> Pattern::replace_all(std::string_view text, std::string_view with) const {
  ZELV_TRY(auto matches, find_all(text));
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  for (const auto& [b, e] : matches) {
    out.append(text.substr(at, b - at));
    out.append(with);
    at = e;
  }
  out.append(text.substr(at));
  return out;
}

}  // namespace zelv_tokenizer
