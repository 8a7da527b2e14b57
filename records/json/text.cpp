/*
 * Builds the error texts for JSON reading, formats numbers and strings, and reads JSON text with a
 * cursor that moves forward through one buffer. The reader methods return false at the first
 * failure and leave the message with its position in error_, so callers pass the false straight
 * up. Strings with escapes are decoded into the shared scratch_ buffer, so a key or string must be
 * copied or used before the next string is read. Walks over nested values keep their own stack
 * instead of recursing, so input depth costs heap memory and not call stack.
 */
#include "records/json/text.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <vector>

#include <fmt/format.h>

namespace zelv_records::json {

// ---------------------------------------------------------------------------
// Error texts.

std::string invalid_type(std::string_view found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", found, expected);
}
std::string invalid_value(std::string_view found, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", found, expected);
}
std::string missing_field(std::string_view key) { return fmt::format("missing field `{}`", key); }
std::string duplicate_field(std::string_view key) { return fmt::format("duplicate field `{}`", key); }
std::string invalid_length(std::size_t length, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", length, expected);
}

std::string expected_words(std::span<const std::string_view> words) {
  switch (words.size()) {
    case 0:
      return "there are no variants";
    case 1:
      return fmt::format("`{}`", words[0]);
    case 2:
      return fmt::format("`{}` or `{}`", words[0], words[1]);
    default: {
      std::string s = "one of ";
      for (std::size_t i = 0; i < words.size(); ++i) {
        // The separator goes before each word except the first, so nothing has to be trimmed at
        // the end.
        if (i) s += ", ";
        s += '`';
        s += words[i];
        s += '`';
      }
      return s;
    }
  }
}

std::string unknown_variant(std::string_view word, std::span<const std::string_view> words) {
  return fmt::format("unknown variant `{}`, expected {}", word, expected_words(words));
}

std::string struct_with_elements(std::string_view name, std::size_t n) {
  return fmt::format("struct {} with {} element{}", name, n, n == 1 ? "" : "s");
}

std::string found_bool(bool v) { return v ? "boolean `true`" : "boolean `false`"; }
std::string found_integer(std::uint64_t v) { return fmt::format("integer `{}`", v); }
std::string found_integer(std::int64_t v) { return fmt::format("integer `{}`", v); }
// Uses the debug form because a parsed value built in memory may hold NaN or an infinity, which
// the plain form does not accept.
std::string found_float(double v) {
  std::string s = "floating point `";
  append_debug_float(s, v);
  s += '`';
  return s;
}
// The text is escaped, so a newline or quote inside the found string cannot break up the error
// message.
std::string found_string(std::string_view v) {
  std::string s = "string ";
  append_debug_string(s, v);
  return s;
}

// get_ref needs the exact stored type, so signed and unsigned integers have separate cases. A
// discarded value is named like null.
std::string found_value(const nlohmann::json& v) {
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::null:
    case T::discarded:
      return std::string(kFoundNull);
    case T::boolean:
      return found_bool(v.get_ref<const bool&>());
    case T::number_unsigned:
      return found_integer(v.get_ref<const std::uint64_t&>());
    case T::number_integer:
      return found_integer(v.get_ref<const std::int64_t&>());
    case T::number_float:
      return found_float(v.get_ref<const double&>());
    case T::string:
      return found_string(v.get_ref<const std::string&>());
    case T::array:
      return std::string(kFoundSequence);
    case T::object:
      return std::string(kFoundMap);
    case T::binary:
      return "byte array";
  }
  // The switch covers the library's value types, so this is reached only by a type value outside
  // the enumerators.
  return std::string(kFoundNull);
}

// Reads only the member that kind selects; the other two keep whatever they held and mean nothing.
std::string Number::describe() const {
  switch (kind) {
    case kUnsigned:
      return found_integer(u);
    case kNegative:
      return found_integer(i);
    case kFloat:
      break;
  }
  return found_float(f);
}

// ---------------------------------------------------------------------------
// Formatting.

namespace {

// Shortest round-trip digits of a finite value: sign, digit string without
// leading or trailing zeros (at least "0") and the decimal exponent of the
// first digit.
template <class F>
void format_repr(std::string& out, F v) {
  // Shortest scientific output of a double is about 24 characters, so 64 bytes leave room and the
  // error code of to_chars needs no check.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const char* p = buf;
  const char* end = res.ptr;
  if (*p == '-') {
    out.push_back('-');
    ++p;
  }
  // Shortest round-trip output has at most 17 significant digits for a double, and fewer for a
  // float, so 32 places are enough.
  char digits[32];
  int nd = 0;
  while (p < end && *p != 'e') {
    // The point is dropped, since its place follows from the exponent: 1234.5 arrives as
    // 1.2345e+03 and becomes digits 12345 with exp 3.
    if (*p != '.') digits[nd++] = *p;
    ++p;
  }
  int exp = 0;
  if (p < end) {  // 'e'
    ++p;
    // from_chars accepts a leading minus but not a plus, so the plus is stepped over first.
    std::from_chars(*p == '+' ? p + 1 : p, end, exp);
  }
  while (nd > 1 && digits[nd - 1] == '0') --nd;
  if (exp >= -4 && exp < 16) {
    if (exp >= 0) {
      const int int_digits = exp + 1;
      // Positions past the last digit are filled with zeros: 100 has the single digit 1 and exp 2,
      // which gives 100 and then ".0". With 12345 and exp 3, four digits go before the point and
      // the 5 after it.
      for (int i = 0; i < int_digits; ++i) out.push_back(i < nd ? digits[i] : '0');
      out.push_back('.');
      if (nd > int_digits) {
        out.append(digits + int_digits, static_cast<std::size_t>(nd - int_digits));
      } else {
        out.push_back('0');
      }
    } else {
      out += "0.";
      // The first digit stands -exp places after the point, so one zero fewer is needed: 0.00012
      // has exp -4 and digits 12, which gives three zeros and then 12.
      for (int i = 0; i < -exp - 1; ++i) out.push_back('0');
      out.append(digits, static_cast<std::size_t>(nd));
    }
  } else {
    out.push_back(digits[0]);
    if (nd > 1) {
      out.push_back('.');
      out.append(digits + 1, static_cast<std::size_t>(nd - 1));
    }
    out.push_back('e');
    out.push_back(exp < 0 ? '-' : '+');
    const int mag = exp < 0 ? -exp : exp;
    // The exponent has at least two digits, so 1e-7 is written as 1e-07.
    if (mag < 10) out.push_back('0');
    out += std::to_string(mag);
  }
}

template <class F>
void format_debug(std::string& out, F v) {
  // Non-finite values must be caught here, because format_repr expects to_chars to give digits and
  // an exponent. The sign of a NaN is not shown.
  if (std::isnan(v)) {
    out += "NaN";
  } else if (std::isinf(v)) {
    out += v < 0 ? "-inf" : "inf";
  } else {
    format_repr(out, v);
  }
}

constexpr char kHex[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence at p (0 when invalid or cut short).
std::size_t utf8_sequence(const unsigned char* p, const unsigned char* end) {
  const unsigned c = p[0];
  if (c < 0x80) return 1;
  std::size_t n;
  unsigned min;
  unsigned cp;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    min = 0x80;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    min = 0x800;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    min = 0x10000;
    cp = c & 0x07;
  } else {
    return 0;
  }
  // Must come before the loop, which would otherwise read continuation bytes past the end of the
  // buffer.
  if (static_cast<std::size_t>(end - p) < n) return 0;
  for (std::size_t i = 1; i < n; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (p[i] & 0x3F);
  }
  // The lead byte alone does not rule out all bad forms: E0 80 80 is an overlong zero, ED A0 80 is
  // a surrogate, and F4 90 80 80 lies above 0x10FFFF.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

// Expects a code point that is no surrogate and at most 0x10FFFF; parse_escape ensures this before
// calling. As an example, 0x20AC takes the three-byte branch and gives E2 82 AC.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace

void append_float(std::string& out, double v) { format_repr(out, v); }
void append_float(std::string& out, float v) { format_repr(out, v); }
void append_debug_float(std::string& out, double v) { format_debug(out, v); }
void append_debug_float(std::string& out, float v) { format_debug(out, v); }

void append_json_string(std::string& out, std::string_view s) {
  out.push_back('"');
  // Start of the stretch not yet copied. Plain bytes are only passed over and then appended in one
  // piece when an escape or the end is reached.
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    // Bytes from 0x7F up are copied unchanged and are not checked as UTF-8, so the output is valid
    // UTF-8 only if the input is.
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
    }
  }
  out.append(s.data() + run, s.size() - run);
  out.push_back('"');
}

void append_debug_string(std::string& out, std::string_view s) {
  out.push_back('"');
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    const unsigned c = *p;
    // The continue statements in this switch go on with the while loop; only the default case
    // falls out to the checks below.
    switch (c) {
      case '"':
        out += "\\\"";
        ++p;
        continue;
      case '\\':
        out += "\\\\";
        ++p;
        continue;
      case '\n':
        out += "\\n";
        ++p;
        continue;
      case '\r':
        out += "\\r";
        ++p;
        continue;
      case '\t':
        out += "\\t";
        ++p;
        continue;
      case 0:
        out += "\\0";
        ++p;
        continue;
      default:
        break;
    }
    if (c < 0x20 || c == 0x7F) {
      out += "\\u{";
      if (c >= 16) out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
      out += '}';
      ++p;
      continue;
    }
    const std::size_t n = utf8_sequence(p, end);
    if (n == 0) {  // not UTF-8: show the byte
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
      // Moves on by one byte only, so a valid character right after a broken lead byte is still
      // recognised.
      ++p;
      continue;
    }
    out.append(reinterpret_cast<const char*>(p), n);
    p += n;
  }
  out.push_back('"');
}

bool is_valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    // Shortcut for ASCII that skips the call; utf8_sequence would give 1 for these bytes as well.
    if (*p < 0x80) {
      ++p;
      continue;
    }
    const std::size_t n = utf8_sequence(p, end);
    if (n == 0) return false;
    p += n;
  }
  return true;
}

namespace {

void append_scalar(std::string& out, const nlohmann::json& v) {
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::boolean:
      out += v.get_ref<const bool&>() ? "true" : "false";
      return;
    case T::number_unsigned:
      out += std::to_string(v.get_ref<const std::uint64_t&>());
      return;
    case T::number_integer:
      out += std::to_string(v.get_ref<const std::int64_t&>());
      return;
    case T::number_float: {
      const double d = v.get_ref<const double&>();
      // JSON has no notation for NaN or infinities, so they are written as null and do not read
      // back as numbers.
      if (std::isfinite(d)) {
        append_float(out, d);
      } else {
        out += "null";
      }
      return;
    }
    case T::string:
      append_json_string(out, v.get_ref<const std::string&>());
      return;
    default:
      out += "null";
  }
}

}  // namespace

// The outer loop writes the value v points to, and the inner loop finds the next one. For
// {"a":[1,2]} it writes the brace and key, then the bracket and 1, then a comma and 2; after that
// the inner loop closes both containers and returns on the empty stack.
void append_json_value(std::string& out, const nlohmann::json& root) {
  struct Frame {
    const nlohmann::json* node;
    nlohmann::json::const_iterator it;
  };
  std::vector<Frame> stack;
  const nlohmann::json* v = &root;
  for (;;) {
    // Write v (opening a container pushes a frame).
    if (v->is_object() || v->is_array()) {
      const bool obj = v->is_object();
      // Empty containers are written whole and get no frame, so each frame on the stack starts
      // with an iterator that can be dereferenced.
      if (v->empty()) {
        out += obj ? "{}" : "[]";
      } else {
        out.push_back(obj ? '{' : '[');
        stack.push_back({v, v->cbegin()});
        // Taken after the push, because growing the vector would invalidate an earlier reference
        // to a frame.
        auto& f = stack.back();
        if (obj) {
          append_json_string(out, f.it.key());
          out.push_back(':');
        }
        v = &*f.it;
        continue;
      }
    } else {
      append_scalar(out, *v);
    }
    // Advance to the next value to write, closing finished containers.
    for (;;) {
      // An empty stack means that the value just written was the root.
      if (stack.empty()) return;
      auto& f = stack.back();
      ++f.it;
      if (f.it == f.node->cend()) {
        out.push_back(f.node->is_object() ? '}' : ']');
        stack.pop_back();
        // The closed container is itself a finished value of its parent, so the parent's iterator
        // is advanced next.
        continue;
      }
      out.push_back(',');
      if (f.node->is_object()) {
        append_json_string(out, f.it.key());
        out.push_back(':');
      }
      v = &*f.it;
      break;
    }
  }
}

// A scalar has depth 0 and an empty container depth 1. With max_depth 1, [1] gives false and [[]]
// gives true.
bool deeper_than(const nlohmann::json& root, std::size_t max_depth) {
  struct Frame {
    const nlohmann::json* node;
    nlohmann::json::const_iterator it;
  };
  if (!root.is_structured()) return false;
  if (max_depth == 0) return true;
  std::vector<Frame> stack;
  stack.push_back({&root, root.cbegin()});
  while (!stack.empty()) {
    auto& f = stack.back();
    if (f.it == f.node->cend()) {
      stack.pop_back();
      continue;
    }
    const nlohmann::json* child = &*f.it;
    // The iterator is advanced before the push below, which may move the frames and leave f
    // dangling.
    ++f.it;
    if (child->is_structured()) {
      // The stack size is the number of containers around the child, so the child would be at
      // level size + 1.
      if (stack.size() >= max_depth) return true;
      stack.push_back({child, child->cbegin()});
    }
  }
  return false;
}

// ---------------------------------------------------------------------------
// Tokenizer.

bool TextReader::fail_at(std::string message, const char* at) {
  // fail_peek passes one past the cursor, which may lie beyond the end of the text.
  if (at > end_) at = end_;
  std::size_t line = 1;
  const char* line_start = begin_;
  for (const char* q = begin_; q < at; ++q) {
    if (*q == '\n') {
      ++line;
      line_start = q + 1;
    }
  }
  error_ = fmt::format("{} at line {} column {}", message, line, at - line_start);
  return false;
}

bool TextReader::fail(std::string message) { return fail_at(std::move(message), p_); }
bool TextReader::fail_peek(std::string message) { return fail_at(std::move(message), p_ + 1); }
bool TextReader::fail_expected_value() {
  if (at_end()) return fail("EOF while parsing a value");
  return fail_peek("expected value");
}

bool TextReader::parse_ident(std::string_view rest) {
  for (char c : rest) {
    if (p_ >= end_) return fail("EOF while parsing a value");
    // The cursor stays on the first letter that differs, so the error points there. What follows a
    // complete word is not examined; that is left to the caller.
    if (*p_ != c) return fail_peek("expected ident");
    ++p_;
  }
  return true;
}

bool TextReader::parse_null() {
  ++p_;
  return parse_ident("ull");
}

bool TextReader::parse_bool(bool& out) {
  // Anything but t is taken for f without a check, so the caller must have looked at the character
  // first.
  if (*p_ == 't') {
    ++p_;
    out = true;
    return parse_ident("rue");
  }
  ++p_;
  out = false;
  return parse_ident("alse");
}

// Only checks one character and moves the cursor past it. parse_string appends the bytes itself
// when it is filling scratch_.
bool TextReader::copy_utf8() {
  const auto* p = reinterpret_cast<const unsigned char*>(p_);
  const std::size_t n = utf8_sequence(p, reinterpret_cast<const unsigned char*>(end_));
  if (n == 0) return fail_peek("invalid unicode code point");
  p_ += n;
  return true;
}

namespace {
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

bool TextReader::parse_escape() {
  // p_ is just after the backslash.
  if (p_ >= end_) return fail("EOF while parsing a string");
  const char c = *p_;
  switch (c) {
    case '"':
    case '\\':
    case '/':
      scratch_.push_back(c);
      ++p_;
      return true;
    case 'b':
      scratch_.push_back('\b');
      ++p_;
      return true;
    case 'f':
      scratch_.push_back('\f');
      ++p_;
      return true;
    case 'n':
      scratch_.push_back('\n');
      ++p_;
      return true;
    case 'r':
      scratch_.push_back('\r');
      ++p_;
      return true;
    case 't':
      scratch_.push_back('\t');
      ++p_;
      return true;
    case 'u':
      break;
    default:
      return fail_peek("invalid escape");
  }
  ++p_;
  // Reads exactly four hex digits and leaves the cursor after them, or on the character that is
  // not one.
  auto hex4 = [&](std::uint32_t& v) {
    v = 0;
    for (int i = 0; i < 4; ++i) {
      if (p_ >= end_) return fail("EOF while parsing a string");
      const int h = hex_value(*p_);
      if (h < 0) return fail_peek("invalid escape");
      v = (v << 4) | static_cast<std::uint32_t>(h);
      ++p_;
    }
    return true;
  };
  std::uint32_t cp;
  if (!hex4(cp)) return false;
  if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("lone trailing surrogate in hex escape");
  if (cp >= 0xD800 && cp <= 0xDBFF) {
    if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') {
      // Tells a cut-off text from a wrong one: if nothing or just a backslash is left, the second
      // half might have followed, so the error is EOF. Any other remainder cannot start a second
      // escape.
      if (end_ - p_ < 2 && (p_ == end_ || p_[0] == '\\')) return fail("EOF while parsing a string");
      return fail("lone leading surrogate in hex escape");
    }
    p_ += 2;
    std::uint32_t lo;
    if (!hex4(lo)) return false;
    if (lo < 0xDC00 || lo > 0xDFFF) return fail("lone leading surrogate in hex escape");
    cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
  }
  append_utf8(scratch_, cp);
  return true;
}

// A string without escapes is returned as a view into the input, with no copy. At the first
// backslash the part already checked goes to scratch_ and decoding continues there. out is set
// only on success.
bool TextReader::parse_string(std::string_view& out) {
  ++p_;  // opening quote
  const char* start = p_;
  while (p_ < end_) {
    const auto c = static_cast<unsigned char>(*p_);
    if (c == '"') {
      out = std::string_view(start, static_cast<std::size_t>(p_ - start));
      ++p_;
      return true;
    }
    if (c == '\\') break;
    if (c < 0x20) return fail_peek("control character (\\u0000-\\u001F) found while parsing a string");
    if (c < 0x80) {
      ++p_;
    } else if (!copy_utf8()) {
      return false;
    }
  }
  // The loop ends either at the end of the text or at a backslash; this separates the two.
  if (p_ >= end_) return fail("EOF while parsing a string");
  // Slow path: the string holds escapes.
  scratch_.assign(start, p_);
  for (;;) {
    if (p_ >= end_) return fail("EOF while parsing a string");
    const auto c = static_cast<unsigned char>(*p_);
    if (c == '"') {
      ++p_;
      // The view refers to scratch_, which the next string with an escape overwrites.
      out = scratch_;
      return true;
    }
    if (c == '\\') {
      ++p_;
      if (!parse_escape()) return false;
    } else if (c < 0x20) {
      return fail_peek("control character (\\u0000-\\u001F) found while parsing a string");
    } else if (c < 0x80) {
      scratch_.push_back(static_cast<char>(c));
      ++p_;
    } else {
      const char* s = p_;
      if (!copy_utf8()) return false;
      scratch_.append(s, p_);
    }
  }
}

// Checks the JSON number grammar while adding up the integer part, then picks the kind: unsigned,
// negative integer, or double when there is a fraction or exponent or the integer does not fit.
bool TextReader::parse_number(Number& out) {
  const char* start = p_;
  const bool negative = *p_ == '-';
  if (negative) ++p_;
  if (p_ >= end_) return fail("EOF while parsing a value");
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (!digit(*p_)) return fail_peek("invalid number");
  std::uint64_t v = 0;
  bool overflow = false;
  const char* int_start = p_;
  if (*p_ == '0') {
    ++p_;
    // JSON forbids leading zeros, so 01 fails on the 1.
    if (p_ < end_ && digit(*p_)) return fail_peek("invalid number");
  } else {
    while (p_ < end_ && digit(*p_)) {
      const auto d = static_cast<std::uint64_t>(*p_ - '0');
      // Tests for overflow before multiplying. With v at 1844674407370955161 a next digit 5 still
      // fits and gives UINT64_MAX, while 6 overflows. The flag then stays set, and the rest of the
      // digits are only scanned.
      if (v > (UINT64_MAX - d) / 10) {
        overflow = true;
      } else if (!overflow) {
        v = v * 10 + d;
      }
      ++p_;
    }
  }
  const char* int_end = p_;
  bool is_float = overflow;
  long exp_value = 0;
  if (p_ < end_ && *p_ == '.') {
    ++p_;
    if (p_ >= end_) return fail("EOF while parsing a value");
    if (!digit(*p_)) return fail_peek("invalid number");
    while (p_ < end_ && digit(*p_)) ++p_;
    is_float = true;
  }
  const char* frac_end = p_;
  if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
    ++p_;
    bool exp_negative = false;
    if (p_ < end_ && (*p_ == '+' || *p_ == '-')) {
      exp_negative = *p_ == '-';
      ++p_;
    }
    if (p_ >= end_) return fail("EOF while parsing a value");
    if (!digit(*p_)) return fail_peek("invalid number");
    while (p_ < end_ && digit(*p_)) {
      // Stops growing once it reaches 100000, so a very long exponent cannot overflow. The value
      // is used only to tell too large from too small; the conversion itself reads the text.
      if (exp_value < 100000) exp_value = exp_value * 10 + (*p_ - '0');
      ++p_;
    }
    if (exp_negative) exp_value = -exp_value;
    is_float = true;
  }
  if (!is_float) {
    if (!negative) {
      out.kind = Number::kUnsigned;
      out.u = v;
      return true;
    }
    // "-0", written without fraction or exponent, is the integer 0 (as a
    // parsed value holds it), so integer fields read it.
    if (v <= (std::uint64_t{1} << 63)) {
      out.kind = Number::kNegative;
      // Subtracting as unsigned avoids signed overflow for the lowest value: 2^63 maps to itself
      // and converts to INT64_MIN. A negative integer below that falls through to the double
      // conversion.
      out.i = static_cast<std::int64_t>(0 - v);
      return true;
    }
  }
  double d = 0;
  // Converts from the original characters, sign included, so an integer that overflowed above
  // loses nothing before rounding.
  auto res = std::from_chars(start, p_, d);
  if (res.ec == std::errc::result_out_of_range) {
    // Decimal exponent of the first significant digit decides: too large is
    // an error, too small reads as zero.
    long first = 0;
    bool found = false;
    long pos = 0;
    for (const char* q = int_start; q < frac_end; ++q) {
      if (*q == '.') continue;
      if (*q != '0' && !found) {
        found = true;
        first = pos;
      }
      ++pos;
    }
    // Positions skip the point. For 1e400 this is 1 - 0 + 400 = 401, an error; for 0.001e-400 it
    // is 1 - 3 - 400 = -402, which reads as zero. The sign is enough, since only extreme values
    // get here.
    const long magnitude = (int_end - int_start) - first + exp_value;
    if (found && magnitude > 0) return fail("number out of range");
    // The sign survives, so a tiny negative number becomes -0.0.
    d = negative ? -0.0 : 0.0;
  } else if (res.ec != std::errc()) {
    return fail("invalid number");
  }
  out.kind = Number::kFloat;
  out.f = d;
  return true;
}

bool TextReader::read_key_colon(std::string_view& key) {
  // At the start of an object key (white space already skipped).
  const int c = peek();
  if (c != '"') {
    // peek gives -1 at the end of the text and byte values from 0 up otherwise, so a negative
    // result means EOF.
    if (c < 0) return fail("EOF while parsing an object");
    return fail_peek("key must be a string");
  }
  if (!parse_string(key)) return false;
  skip_ws();
  if (peek() != ':') {
    if (at_end()) return fail("EOF while parsing an object");
    return fail_peek("expected `:`");
  }
  // White space after the colon is left for the value loops, which skip it before each value.
  ++p_;
  return true;
}

// Checks the same grammar as parse_any but keeps no values. Inside the switch, continue goes on to
// a nested value and break means that a value is complete. Text after the value is not looked at.
bool TextReader::skip_value() {
  std::string stack;  // '[' or '{' per open container
  std::string_view sv;
  for (;;) {
    // A value starts here.
    skip_ws();
    const int c = peek();
    switch (c) {
      case '{':
        // An empty container is finished at once and is not pushed, so the loop below treats it
        // like a scalar.
        ++p_;
        skip_ws();
        if (peek() == '}') {
          ++p_;
          break;
        }
        if (!read_key_colon(sv)) return false;
        stack.push_back('{');
        continue;
      case '[':
        ++p_;
        skip_ws();
        if (peek() == ']') {
          ++p_;
          break;
        }
        stack.push_back('[');
        continue;
      case '"':
        if (!parse_string(sv)) return false;
        break;
      case 'n':
        if (!parse_null()) return false;
        break;
      case 't':
      case 'f': {
        bool b;
        if (!parse_bool(b)) return false;
        break;
      }
      default:
        if (c == '-' || (c >= '0' && c <= '9')) {
          Number n;
          if (!parse_number(n)) return false;
          break;
        }
        return fail_expected_value();
    }
    // The value is complete: move on in the enclosing containers.
    for (;;) {
      // No open container is left, so the value this call started with is complete.
      if (stack.empty()) return true;
      skip_ws();
      const int d = peek();
      const bool in_array = stack.back() == '[';
      if (d == ',') {
        ++p_;
        // Space is skipped before the check, so that [1, ] is also reported as a trailing comma.
        skip_ws();
        if (in_array) {
          if (peek() == ']') return fail_peek("trailing comma");
        } else {
          if (peek() == '}') return fail_peek("trailing comma");
          if (!read_key_colon(sv)) return false;
        }
        break;  // next value
      }
      if (d == (in_array ? ']' : '}')) {
        ++p_;
        stack.pop_back();
        continue;
      }
      if (d < 0) return fail(in_array ? "EOF while parsing a list" : "EOF while parsing an object");
      return fail_peek(in_array ? "expected `,` or `]`" : "expected `,` or `}`");
    }
  }
}

// Same control flow as skip_value, with target pointing to the slot that the next value fills. out
// is filled in place, so after a failure it may hold a partly built value.
bool TextReader::parse_any(nlohmann::json& out, std::size_t max_depth) {
  std::vector<nlohmann::json*> stack;  // open containers
  nlohmann::json* target = &out;
  std::string_view sv;
  for (;;) {
    skip_ws();
    const int c = peek();
    // Tested before the container is opened, so empty ones count too: with max_depth 1, [[]] fails
    // at the second bracket, and with 0 no container is accepted. This matches what deeper_than
    // counts.
    if ((c == '{' || c == '[') && stack.size() >= max_depth) return fail_peek("recursion limit exceeded");
    switch (c) {
      case '{':
        ++p_;
        *target = nlohmann::json::object();
        skip_ws();
        if (peek() == '}') {
          ++p_;
          break;
        }
        if (!read_key_colon(sv)) return false;
        stack.push_back(target);
        // The key is copied here because sv may view scratch_, which reading the value can
        // overwrite.
        target = &(*target)[std::string(sv)];
        continue;
      case '[':
        ++p_;
        *target = nlohmann::json::array();
        skip_ws();
        if (peek() == ']') {
          ++p_;
          break;
        }
        stack.push_back(target);
        // Adds a null element and fills it in place. Growing the array may move its elements, but
        // it happens only when the earlier ones are complete, so no pointer on the stack refers to
        // them.
        target = &target->emplace_back();
        continue;
      case '"':
        if (!parse_string(sv)) return false;
        *target = std::string(sv);
        break;
      case 'n':
        if (!parse_null()) return false;
        *target = nullptr;
        break;
      case 't':
      case 'f': {
        bool b;
        if (!parse_bool(b)) return false;
        *target = b;
        break;
      }
      default:
        if (c == '-' || (c >= '0' && c <= '9')) {
          Number n;
          if (!parse_number(n)) return false;
          // The library keeps the three number types apart, so 5 is stored as unsigned, -5 as
          // signed and 1.0 as floating point.
          if (n.kind == Number::kUnsigned) {
            *target = n.u;
          } else if (n.kind == Number::kNegative) {
            *target = n.i;
          } else {
            *target = n.f;
          }
          break;
        }
        return fail_expected_value();
    }
    for (;;) {
      if (stack.empty()) return true;
      nlohmann::json* top = stack.back();
      const bool in_array = top->is_array();
      skip_ws();
      const int d = peek();
      if (d == ',') {
        ++p_;
        skip_ws();
        if (in_array) {
          if (peek() == ']') return fail_peek("trailing comma");
          target = &top->emplace_back();
        } else {
          if (peek() == '}') return fail_peek("trailing comma");
          if (!read_key_colon(sv)) return false;
          target = &(*top)[std::string(sv)];  // a repeated key: the later value wins
        }
        break;
      }
      if (d == (in_array ? ']' : '}')) {
        ++p_;
        stack.pop_back();
        continue;
      }
      if (d < 0) return fail(in_array ? "EOF while parsing a list" : "EOF while parsing an object");
      return fail_peek(in_array ? "expected `,` or `]`" : "expected `,` or `}`");
    }
  }
}

// Expects white space to be skipped already, as a space here would be reported as a missing value.
// The result is false on each path, but the text varies: a malformed scalar gives its own syntax
// error in place of the type error.
bool TextReader::fail_invalid_type(std::string_view expected) {
  const int c = peek();
  switch (c) {
    case '{':
      return fail_peek(invalid_type(kFoundMap, expected));
    case '[':
      return fail_peek(invalid_type(kFoundSequence, expected));
    case '"': {
      std::string_view sv;
      if (!parse_string(sv)) return false;
      // The scalar has been consumed, so the error position is just after it, while for a
      // container it is at the opening bracket.
      return fail(invalid_type(found_string(sv), expected));
    }
    case 'n':
      if (!parse_null()) return false;
      return fail(invalid_type(kFoundNull, expected));
    case 't':
    case 'f': {
      bool b;
      if (!parse_bool(b)) return false;
      return fail(invalid_type(found_bool(b), expected));
    }
    default:
      if (c == '-' || (c >= '0' && c <= '9')) {
        Number n;
        if (!parse_number(n)) return false;
        return fail(invalid_type(n.describe(), expected));
      }
      return fail_expected_value();
  }
}

}  // namespace zelv_records::json
