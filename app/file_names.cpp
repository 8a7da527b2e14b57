#include "app/file_names.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <vector>

namespace zelv_app {
namespace {

constexpr std::size_t kMaxNameBytes = 255;

// One decoded character: its code point (or -1 for a byte that does not
// start a valid UTF-8 sequence, which is then taken as a character of one
// byte so that nothing is lost or read past the end) and its length in bytes.
struct Char {
  int32_t cp;
  std::size_t len;
};

Char decode(std::string_view s, std::size_t i) {
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return {b, 1};
  std::size_t len = 0;
  int32_t cp = 0;
  int32_t min = 0;
  if ((b & 0xE0) == 0xC0) { len = 2; cp = b & 0x1F; min = 0x80; }
  else if ((b & 0xF0) == 0xE0) { len = 3; cp = b & 0x0F; min = 0x800; }
  else if ((b & 0xF8) == 0xF0) { len = 4; cp = b & 0x07; min = 0x10000; }
  else return {-1, 1};
  if (i + len > s.size()) return {-1, 1};
  for (std::size_t k = 1; k < len; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return {-1, 1};
    cp = (cp << 6) | (c & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {-1, 1};
  return {cp, len};
}

template <class F>
void for_each_char(std::string_view s, F&& f) {
  for (std::size_t i = 0; i < s.size();) {
    Char c = decode(s, i);
    f(c.cp, s.substr(i, c.len));
    i += c.len;
  }
}

// Characters with the Unicode White_Space property.
bool is_white_space(int32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

bool is_control(int32_t cp) { return (cp >= 0 && cp <= 0x1F) || (cp >= 0x80 && cp <= 0x9F); }

bool is_illegal(int32_t cp) {
  switch (cp) {
    case '/': case '?': case '<': case '>': case '\\': case ':': case '*': case '|': case '"':
      return true;
    default:
      return false;
  }
}

std::string trim_white_space(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    Char c = decode(s, start);
    if (!is_white_space(c.cp)) break;
    start += c.len;
  }
  // Find the end: the end of the last character that is not white space.
  std::size_t end = start;
  for (std::size_t i = start; i < s.size();) {
    Char c = decode(s, i);
    i += c.len;
    if (!is_white_space(c.cp)) end = i;
  }
  return std::string(s.substr(start, end - start));
}

std::string replace_all(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    if (s.substr(i, from.size()) == from) {
      out += to;
      i += from.size();
    } else {
      out += s[i++];
    }
  }
  return out;
}

// Longest start of s of at most max bytes that ends on a character boundary.
std::string cut_bytes(std::string_view s, std::size_t max) {
  if (s.size() <= max) return std::string(s);
  std::size_t end = 0;
  for (std::size_t i = 0; i < s.size();) {
    Char c = decode(s, i);
    if (i + c.len > max) break;
    i += c.len;
    end = i;
  }
  return std::string(s.substr(0, end));
}

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool is_reserved_device_name(std::string_view s) {
  std::string lower = lower_ascii(s);
  std::string_view head = lower;
  auto dot = head.find('.');
  if (dot != std::string_view::npos) head = head.substr(0, dot);
  static const std::array<std::string_view, 4> plain = {"con", "prn", "aux", "nul"};
  for (auto name : plain)
    if (head == name) return true;
  if (head.size() == 4 && (head.substr(0, 3) == "com" || head.substr(0, 3) == "lpt") &&
      head[3] >= '0' && head[3] <= '9')
    return true;
  return false;
}

std::string strip_controls(std::string_view s) {
  std::string out;
  for_each_char(s, [&](int32_t cp, std::string_view bytes) {
    if (cp >= 0 && !is_control(cp)) out += bytes;
  });
  return out;
}

// Splits a path into its last normal component the way a path library does:
// empty parts and "." parts are skipped; a path ending in ".." (or holding
// no component) has no file name.
std::optional<std::string_view> file_name_of(std::string_view path) {
  std::optional<std::string_view> last;
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    if (!part.empty() && part != ".") last = part;
    i = j + 1;
  }
  if (!last || *last == "..") return std::nullopt;
  return last;
}

}  // namespace

std::string unescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool escaped = false;
  for_each_char(text, [&](int32_t cp, std::string_view bytes) {
    if (escaped) {
      out += bytes;
      escaped = false;
    } else if (cp == '\\') {
      escaped = true;
    } else {
      out += bytes;
    }
  });
  return out;
}

std::string truncate(std::string text, std::size_t n) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size();) {
    if (count == n) {
      text.resize(i);
      return text;
    }
    i += decode(text, i).len;
    ++count;
  }
  return text;
}

std::string sanitize_name_part(std::string_view text) {
  std::string out;
  for_each_char(text, [&](int32_t cp, std::string_view bytes) {
    if (cp >= 0 && !is_illegal(cp) && !is_control(cp)) out += bytes;
  });
  if (!out.empty() && std::all_of(out.begin(), out.end(), [](char c) { return c == '.'; }))
    out.clear();
  if (is_reserved_device_name(out)) out.clear();
  while (!out.empty() && (out.back() == '.' || out.back() == ' ')) out.pop_back();
  return cut_bytes(out, kMaxNameBytes);
}

std::string sanitize_filename(std::string_view name) {
  std::string_view stem;
  std::optional<std::string_view> extension;
  if (auto file = file_name_of(name)) {
    auto dot = file->rfind('.');
    if (dot == std::string_view::npos || dot == 0) {
      stem = *file;
    } else {
      stem = file->substr(0, dot);
      extension = file->substr(dot + 1);
    }
  }
  std::string cleaned = trim_white_space(unescape(stem));
  cleaned = replace_all(cleaned, "\u202F", "_");
  cleaned = replace_all(cleaned, " ", "_");
  cleaned = sanitize_name_part(cleaned);
  cleaned = replace_all(cleaned, ",", "_");
  cleaned = replace_all(cleaned, ".", "_");
  if (!extension || extension->empty()) return cleaned;

  // The extension is kept as given, except that control characters go, and
  // the whole name stays within one file-name length.
  std::string ext = strip_controls(*extension);
  if (ext.empty()) return cleaned;
  ext = cut_bytes(ext, kMaxNameBytes - 1);
  cleaned = cut_bytes(cleaned, kMaxNameBytes - 1 - ext.size());
  return cleaned + "." + ext;
}

std::optional<std::string> extract_filename(std::string_view value) {
  static constexpr std::string_view kWord = "filename";
  auto skip_ws = [&](std::size_t i) {
    while (i < value.size()) {
      Char c = decode(value, i);
      if (!is_white_space(c.cp)) break;
      i += c.len;
    }
    return i;
  };
  for (std::size_t at = value.find(kWord); at != std::string_view::npos;
       at = value.find(kWord, at + 1)) {
    std::size_t i = skip_ws(at + kWord.size());
    if (i >= value.size() || value[i] != '=') continue;
    i = skip_ws(i + 1);
    std::optional<std::string> raw;
    if (i < value.size() && value[i] == '"') {
      // Quoted form: characters other than '"' and '\', or '\' followed by
      // any character but a line feed, up to the closing quote.
      std::size_t j = i + 1;
      while (j < value.size()) {
        char c = value[j];
        if (c == '"') {
          raw = std::string(value.substr(i + 1, j - i - 1));
          break;
        }
        if (c == '\\') {
          if (j + 1 >= value.size() || value[j + 1] == '\n') break;
          j += 1 + decode(value, j + 1).len;
          continue;
        }
        j += decode(value, j).len;
      }
    }
    if (!raw) {
      // Bare form: one or more characters, none a ';' or white space.
      std::size_t j = i;
      while (j < value.size()) {
        Char c = decode(value, j);
        if (c.cp == ';' || is_white_space(c.cp)) break;
        j += c.len;
      }
      if (j == i) continue;
      raw = std::string(value.substr(i, j - i));
    }
    std::string name = replace_all(unescape(*raw), "\u202F", " ");
    return sanitize_name_part(name);
  }
  return std::nullopt;
}

}  // namespace zelv_app

namespace zelv_app {
bool valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    Char c = decode(text, i);
    if (c.cp < 0) return false;
    i += c.len;
  }
  return true;
}
}  // namespace zelv_app
