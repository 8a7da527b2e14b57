// Normalizers: Unicode forms (utf8proc), Lowercase, Strip, StripAccents,
// Replace, Prepend, Precompiled (tokenizer/precompiled.hpp) and Sequence.
#include <utf8proc.h>

#include <cstdlib>

#include "tokenizer/components.hpp"
#include "tokenizer/precompiled.hpp"
#include "tokenizer/text.hpp"

namespace zelv_tokenizer {
namespace {

// Each code point of the text through `f`, which appends what replaces it.
template <class F>
std::string map_code_points(const std::string& text, F f) {
  std::string out;
  // Only a first guess: the result may be shorter or longer, since `f` can append nothing, one
  // character or several.
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) f(next_code_point(text, pos), out);
  return out;
}

// One class serves all four Unicode forms; the option bits chosen in make_normalizer make the
// difference, and the name is used only in the error message.
class UnicodeForm final : public Normalizer {
 public:
  UnicodeForm(int options, std::string name) : options_(options), name_(std::move(name)) {}
  zelv::Result<std::string> normalize(std::string text) const override {
    if (text.empty()) return text;
    utf8proc_uint8_t* out = nullptr;
    // The length is passed explicitly and the options never include UTF8PROC_NULLTERM, so a zero
    // byte inside the text does not end it.
    const auto n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                                static_cast<utf8proc_ssize_t>(text.size()), &out,
                                static_cast<utf8proc_option_t>(options_));
    // A negative result is a utf8proc error code. No buffer is handed over in that case, so there
    // is nothing to free.
    if (n < 0) return zelv::err(name_ + " normalization failed: " + utf8proc_errmsg(n));
    std::string result(reinterpret_cast<const char*>(out), static_cast<std::size_t>(n));
    // utf8proc allocates the buffer with malloc and leaves it to the caller, so it must go back
    // through free once copied.
    std::free(out);
    return result;
  }

 private:
  int options_;
  std::string name_;
};

class Lowercase final : public Normalizer {
 public:
  zelv::Result<std::string> normalize(std::string text) const override {
    return map_code_points(text, [](char32_t cp, std::string& out) {
      // utf8proc_tolower maps one code point to one code point and cannot give this pair.
      if (cp == 0x130) {  // capital I with dot above lowers to two characters
        out += 'i';
        append_utf8(out, 0x307);
      } else {
        append_utf8(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(cp))));
      }
    });
  }
};

class Strip final : public Normalizer {
 public:
  Strip(bool left, bool right) : left_(left), right_(right) {}
  zelv::Result<std::string> normalize(std::string text) const override {
    std::size_t begin = 0, end = text.size();
    if (left_) {
      std::size_t pos = 0;
      while (pos < end) {
        // Decoding moves `next`, and pos follows only once the character proves to be white space,
        // so the first character to keep is not skipped.
        std::size_t next = pos;
        if (!is_white_space(next_code_point(text, next))) break;
        pos = next;
      }
      begin = pos;
    }
    if (right_) {
      // Scans forward, because characters are decoded from their first byte. last_end stays behind
      // the last character that is not white space: for " ab  " begin is 1 and last_end stops at
      // 3, leaving "ab". Text of white space alone leaves last_end at begin, so the result is
      // empty.
      std::size_t last_end = begin, pos = begin;
      while (pos < end) {
        const char32_t cp = next_code_point(text, pos);
        if (!is_white_space(cp)) last_end = pos;
      }
      end = last_end;
    }
    return text.substr(begin, end - begin);
  }

 private:
  bool left_, right_;
};

// Drops nonspacing marks and does not decompose anything itself. "e" followed by U+0301 becomes
// "e", but the single character U+00E9 passes unchanged unless an earlier step such as NFD has
// split it.
class StripAccents final : public Normalizer {
 public:
  zelv::Result<std::string> normalize(std::string text) const override {
    return map_code_points(text, [](char32_t cp, std::string& out) {
      if (utf8proc_category(static_cast<utf8proc_int32_t>(cp)) != UTF8PROC_CATEGORY_MN) append_utf8(out, cp);
    });
  }
};

class Replace final : public Normalizer {
 public:
  Replace(Pattern pattern, std::string content) : pattern_(std::move(pattern)), content_(std::move(content)) {}
  zelv::Result<std::string> normalize(std::string text) const override {
    return pattern_.replace_all(text, content_);
  }

 private:
  Pattern pattern_;
  std::string content_;
};

class Prepend final : public Normalizer {
 public:
  explicit Prepend(std::string prefix) : prefix_(std::move(prefix)) {}
  zelv::Result<std::string> normalize(std::string text) const override {
    // Empty input stays empty, so the prefix alone never becomes text to tokenize.
    if (text.empty()) return text;
    return prefix_ + text;
  }

 private:
  std::string prefix_;
};

// The map is decoded in make_normalizer, so a map that cannot be read fails the load and not a
// later call.
class Precompiled final : public Normalizer {
 public:
  explicit Precompiled(CharsMap map) : map_(std::move(map)) {}
  zelv::Result<std::string> normalize(std::string text) const override { return map_.normalize(text); }

 private:
  CharsMap map_;
};

// Each part receives the output of the one before, so the order in the document matters. With no
// parts the text comes back unchanged, which make_normalizer uses for a null character map.
class NormalizerSequence final : public Normalizer {
 public:
  explicit NormalizerSequence(std::vector<std::unique_ptr<Normalizer>> parts) : parts_(std::move(parts)) {}
  zelv::Result<std::string> normalize(std::string text) const override {
    for (const auto& p : parts_) {
      ZELV_TRY(text, p->normalize(std::move(text)));
    }
    return text;
  }

 private:
  std::vector<std::unique_ptr<Normalizer>> parts_;
};

}  // namespace

Pattern read_pattern(const Json& obj, std::string_view what) {
  const Json& p = field(obj, "pattern", what);
  // Placeholder only: both accepted branches overwrite it and the third throws. If an object has
  // both keys as strings, "String" wins.
  zelv::Result<Pattern> r = zelv::err("");
  if (p.is_object() && p.contains("String") && p["String"].is_string()) {
    r = Pattern::literal(p["String"].get<std::string>());
  } else if (p.is_object() && p.contains("Regex") && p["Regex"].is_string()) {
    r = Pattern::regex(p["Regex"].get<std::string>());
  } else {
    throw LoadError(std::string(what) + ": \"pattern\" must be {\"String\": ...} or {\"Regex\": ...}");
  }
  // A pattern that cannot be built, such as a malformed regex, is turned into a load error that
  // names the component.
  if (!r) throw LoadError(std::string(what) + ": " + r.error());
  return std::move(r).value();
}

std::unique_ptr<Normalizer> make_normalizer(const Json& obj) {
  const std::string type = type_of(obj, "normalizer");
  const std::string what = "normalizer " + type;
  constexpr int kStable = UTF8PROC_STABLE;
  // COMPOSE joins a letter and its mark into one character where Unicode has one, and DECOMPOSE
  // splits them. The K forms add COMPAT, which also replaces compatibility characters, so the
  // ligature U+FB01 becomes "fi".
  if (type == "NFC") return std::make_unique<UnicodeForm>(kStable | UTF8PROC_COMPOSE, "NFC");
  if (type == "NFD") return std::make_unique<UnicodeForm>(kStable | UTF8PROC_DECOMPOSE, "NFD");
  if (type == "NFKC") return std::make_unique<UnicodeForm>(kStable | UTF8PROC_COMPOSE | UTF8PROC_COMPAT, "NFKC");
  if (type == "NFKD") return std::make_unique<UnicodeForm>(kStable | UTF8PROC_DECOMPOSE | UTF8PROC_COMPAT, "NFKD");
  if (type == "Lowercase") return std::make_unique<Lowercase>();
  if (type == "StripAccents") return std::make_unique<StripAccents>();
  if (type == "Strip") {
    // Both sides are stripped unless the document turns one off.
    return std::make_unique<Strip>(bool_field(obj, "strip_left", what, true), bool_field(obj, "strip_right", what, true));
  }
  if (type == "Replace") return std::make_unique<Replace>(read_pattern(obj, what), string_field(obj, "content", what));
  if (type == "Prepend") return std::make_unique<Prepend>(string_field(obj, "prepend", what));
  if (type == "Precompiled") {
    const Json& m = field(obj, "precompiled_charsmap", what);
    // A null map is accepted and means no change, expressed as a sequence without parts.
    if (m.is_null()) return std::make_unique<NormalizerSequence>(std::vector<std::unique_ptr<Normalizer>>{});
    if (!m.is_string()) throw LoadError(what + ": \"precompiled_charsmap\" must be a string");
    auto map = CharsMap::from_base64(m.get<std::string>());
    if (!map) throw LoadError(what + ": " + map.error());
    return std::make_unique<Precompiled>(std::move(map).value());
  }
  // Recurses through read_children, which calls this function for each child and holds a
  // NestingGuard meanwhile to bound the depth.
  if (type == "Sequence") return std::make_unique<NormalizerSequence>(read_children(obj, "normalizers", what, make_normalizer));
  throw LoadError("unknown normalizer type \"" + type + "\"");
}

}  // namespace zelv_tokenizer
