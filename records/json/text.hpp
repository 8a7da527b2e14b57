// The non-template layer of the record codec: error texts, how a found value is
// named in them, number and string formatting, and the JSON text tokenizer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zelv_records::json {

// ---------------------------------------------------------------------------
// Error texts shared by every reader.

std::string invalid_type(std::string_view found, std::string_view expected);
std::string invalid_value(std::string_view found, std::string_view expected);
std::string missing_field(std::string_view key);
std::string duplicate_field(std::string_view key);
std::string invalid_length(std::size_t length, std::string_view expected);
// "unknown variant `w`, expected " + the words: "`a`", "`a` or `b`", or
// "one of `a`, `b`, `c`".
std::string unknown_variant(std::string_view word, std::span<const std::string_view> words);
std::string expected_words(std::span<const std::string_view> words);
// "struct Name with N elements" ("element" when N is 1).
std::string struct_with_elements(std::string_view name, std::size_t n);

// How a found value is named in "invalid type"/"invalid value" texts.
inline constexpr std::string_view kFoundNull = "null";
inline constexpr std::string_view kFoundSequence = "sequence";
inline constexpr std::string_view kFoundMap = "map";
std::string found_bool(bool v);                 // boolean `true`
std::string found_integer(std::uint64_t v);     // integer `42`
std::string found_integer(std::int64_t v);      // integer `-1`
std::string found_float(double v);              // floating point `2.5`
std::string found_string(std::string_view v);   // string "abc"
std::string found_value(const nlohmann::json& v);

// ---------------------------------------------------------------------------
// Formatting.

// Shortest text that reads back as the same value, in the form Python's repr
// uses: positional for decimal exponents -4..15 (a whole value keeps ".0"),
// otherwise d.ddde+XX. The value must be finite.
void append_float(std::string& out, double v);
void append_float(std::string& out, float v);
// Debug form: as above, with NaN, inf and -inf for values that are not finite.
void append_debug_float(std::string& out, double v);
void append_debug_float(std::string& out, float v);
// JSON string: only '"', '\\' and control characters are escaped.
void append_json_string(std::string& out, std::string_view s);
// Debug form of a text: quoted, with \" \\ \n \r \t \0 and \u{..} escapes.
void append_debug_string(std::string& out, std::string_view s);
// Compact JSON text of a parsed value (no recursion, any depth).
void append_json_value(std::string& out, const nlohmann::json& v);
// Whether a parsed value nests more than max_depth containers (no recursion).
bool deeper_than(const nlohmann::json& v, std::size_t max_depth);

bool is_valid_utf8(std::string_view s);

// Deepest nesting of a value that a record keeps as parsed JSON: such values
// are copied and compared by recursive code of the JSON library.
inline constexpr std::size_t kMaxKeptDepth = 1000;

// ---------------------------------------------------------------------------
// JSON text tokenizer. Readers built on it stop at the first error: the
// failing call returns false and error() holds "message at line L column C".

struct Number {
  enum Kind { kUnsigned, kNegative, kFloat } kind = kUnsigned;
  std::uint64_t u = 0;  // kUnsigned
  std::int64_t i = 0;   // kNegative (0 for "-0")
  double f = 0;         // kFloat (also: an integer outside both integer ranges)
  std::string describe() const;
};

class TextReader {
 public:
  explicit TextReader(std::string_view text) : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {}

  void skip_ws() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\t' || *p_ == '\r')) ++p_;
  }
  int peek() const { return p_ < end_ ? static_cast<unsigned char>(*p_) : -1; }
  void bump() { ++p_; }
  bool at_end() const { return p_ >= end_; }

  // At '"'. The view stays valid until the next parse_string call.
  bool parse_string(std::string_view& out);
  // At '-' or a digit.
  bool parse_number(Number& out);
  // At 'n', 't' or 'f': the whole word must follow.
  bool parse_null();
  bool parse_bool(bool& out);
  // Skips one well-formed value of any shape and depth (explicit stack).
  bool skip_value();
  // Reads one value into a parsed value (explicit stack); a repeated object
  // key keeps the later value. Containers nested deeper than max_depth fail
  // with "recursion limit exceeded".
  bool parse_any(nlohmann::json& out, std::size_t max_depth = SIZE_MAX);

  // Fails with a type error naming the value at the cursor. Scalars are read
  // to name them; an array or object is named without reading into it.
  bool fail_invalid_type(std::string_view expected);
  // Error positioned at the cursor (after what was consumed).
  bool fail(std::string message);
  // Error positioned after the character at the cursor.
  bool fail_peek(std::string message);
  // Error for a missing value at the cursor: EOF or "expected value".
  bool fail_expected_value();

  const std::string& error() const { return error_; }

 private:
  const char* begin_;
  const char* p_;
  const char* end_;
  std::string scratch_;
  std::string error_;

  bool fail_at(std::string message, const char* at);
  bool parse_ident(std::string_view rest);
  bool parse_escape();
  bool copy_utf8();
  bool read_key_colon(std::string_view& key);
};

}  // namespace zelv_records::json
