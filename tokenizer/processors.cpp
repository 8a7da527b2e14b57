// Post-processors (RobertaProcessing, BertProcessing, TemplateProcessing,
// ByteLevel, Sequence) and decoders (ByteLevel, Replace, ByteFallback, Fuse,
// Strip, Metaspace, BPEDecoder, Sequence).
#include "tokenizer/components.hpp"
#include "tokenizer/text.hpp"

namespace zelv_tokenizer {
namespace {

// The JSON order is text then id, while Token takes the id first: ["<s>", 0] becomes {0, "<s>"}.
Token read_pair(const Json& obj, std::string_view key, std::string_view what) {
  const Json& p = field(obj, key, what);
  if (!p.is_array() || p.size() != 2 || !p[0].is_string()) {
    throw LoadError(std::string(what) + ": \"" + std::string(key) + "\" must be [token, id]");
  }
  return {read_id(p[1], what), p[0].get<std::string>()};
}

// Puts one token on each side of the sequence; an empty sequence becomes just the two of them.
class Surround final : public PostProcessor {
 public:
  Surround(Token cls, Token sep) : cls_(std::move(cls)), sep_(std::move(sep)) {}
  void process(std::vector<Token>& tokens) const override {
    tokens.insert(tokens.begin(), cls_);
    tokens.push_back(sep_);
  }
  void markers(std::vector<Token>& out) const override {
    out.push_back(cls_);
    out.push_back(sep_);
  }

 private:
  Token cls_, sep_;
};

// Rebuilds the token list from a fixed layout. Each placeholder copies in the whole input, so a
// layout with two of them repeats the sequence, and one with none drops it.
class Template final : public PostProcessor {
 public:
  explicit Template(std::vector<std::vector<Token>> items) : items_(std::move(items)) {}
  void process(std::vector<Token>& tokens) const override {
    // Built separately because `tokens` must stay intact until the last placeholder has been
    // filled.
    std::vector<Token> out;
    for (const auto& item : items_) {
      if (item.empty()) out.insert(out.end(), tokens.begin(), tokens.end());
      else out.insert(out.end(), item.begin(), item.end());
    }
    tokens = std::move(out);
  }
  void markers(std::vector<Token>& out) const override {
    // A placeholder is an empty vector and adds nothing here, which leaves just the special tokens
    // in layout order.
    for (const auto& item : items_) out.insert(out.end(), item.begin(), item.end());
  }

 private:
  std::vector<std::vector<Token>> items_;  // empty: the sequence itself
};

class NoMarkers final : public PostProcessor {
 public:
  void process(std::vector<Token>&) const override {}
  void markers(std::vector<Token>&) const override {}
};

// Each processor works on the result of the one before, so later ones wrap earlier ones: two
// Surrounds with (a, b) and (c, d) give c a ... b d. markers() instead lists them processor by
// processor, as a b c d.
class ProcessorSequence final : public PostProcessor {
 public:
  explicit ProcessorSequence(std::vector<std::unique_ptr<PostProcessor>> parts) : parts_(std::move(parts)) {}
  void process(std::vector<Token>& tokens) const override {
    for (const auto& p : parts_) p->process(tokens);
  }
  void markers(std::vector<Token>& out) const override {
    for (const auto& p : parts_) p->markers(out);
  }

 private:
  std::vector<std::unique_ptr<PostProcessor>> parts_;
};

// Turns the "single" list into the item vectors that Template expects and throws LoadError at the
// first malformed entry, so that process() needs no checks.
std::unique_ptr<PostProcessor> make_template(const Json& obj, const std::string& what) {
  // Without the key, the reference binds to a temporary empty object, which lives until the
  // function returns. Any special token named in the template is then reported as undefined.
  const Json& specials = obj.contains("special_tokens") ? obj["special_tokens"] : Json::object();
  if (!specials.is_object()) throw LoadError(what + ": \"special_tokens\" must be an object");
  const Json& single = field(obj, "single", what);
  if (!single.is_array()) throw LoadError(what + ": \"single\" must be a list");
  std::vector<std::vector<Token>> items;
  for (const auto& item : single) {
    if (item.is_object() && item.contains("Sequence")) {
      const Json& seq = item["Sequence"];
      if (!seq.is_object() || string_field(seq, "id", what) != "A") {
        throw LoadError(what + ": the single template may only hold sequence A");
      }
      // Adds the empty vector that Template takes as the place of the sequence.
      items.emplace_back();
    } else if (item.is_object() && item.contains("SpecialToken")) {
      const std::string name = string_field(item["SpecialToken"], "id", what);
      // Checked before the lookup below, so that specials[name] is asked only for a key that
      // exists.
      if (!specials.contains(name)) throw LoadError(what + ": special token \"" + name + "\" is not defined");
      const Json& def = specials[name];
      const Json& ids = field(def, "ids", what);
      const Json& toks = field(def, "tokens", what);
      // An empty list must be refused here: its empty vector would be taken for the sequence
      // placeholder. Equal sizes let the loop below pair ids and texts by index.
      if (!ids.is_array() || !toks.is_array() || ids.size() != toks.size() || ids.empty()) {
        throw LoadError(what + ": special token \"" + name + "\" needs as many ids as tokens");
      }
      std::vector<Token> t;
      for (std::size_t i = 0; i < ids.size(); ++i) {
        if (!toks[i].is_string()) throw LoadError(what + ": special token texts must be strings");
        t.push_back({read_id(ids[i], what), toks[i].get<std::string>()});
      }
      items.push_back(std::move(t));
    } else {
      throw LoadError(what + ": template items must be Sequence or SpecialToken");
    }
  }
  return std::make_unique<Template>(std::move(items));
}

// ---------------------------------------------------------------------------

class ByteLevelDecoder final : public Decoder {
 public:
  std::vector<std::string> decode(std::vector<std::string> tokens) const override {
    std::string bytes;
    // A token with a character outside the byte alphabet (an added token
    // such as "<｜User｜>") is taken as plain text.
    for (const auto& t : tokens) {
      std::string mapped;
      std::size_t pos = 0;
      bool plain = false;
      while (pos < t.size() && !plain) {
        if (auto b = byte_level_byte(next_code_point(t, pos))) mapped += static_cast<char>(*b);
        else plain = true;
      }
      // If any character fails, the partly filled `mapped` is dropped and the token is copied as
      // it stands, so a token is never half mapped.
      bytes += plain ? t : mapped;
    }
    return {lossy_utf8(bytes)};
  }
};

// Matches inside single tokens only, so text that crosses a token border is not found. decode()
// has no way to report an error, and a token whose replacement fails stays as it was.
class ReplaceDecoder final : public Decoder {
 public:
  ReplaceDecoder(Pattern pattern, std::string content) : pattern_(std::move(pattern)), content_(std::move(content)) {}
  std::vector<std::string> decode(std::vector<std::string> tokens) const override {
    for (auto& t : tokens) {
      if (auto r = pattern_.replace_all(t, content_)) t = std::move(r).value();
    }
    return tokens;
  }

 private:
  Pattern pattern_;
  std::string content_;
};

// Gathers runs of tokens such as "<0xE2>", "<0x82>", "<0xAC>" into bytes and emits each run as one
// string, here "€". Other tokens pass through unchanged and end the run.
class ByteFallbackDecoder final : public Decoder {
 public:
  std::vector<std::string> decode(std::vector<std::string> tokens) const override {
    std::vector<std::string> out;
    std::string bytes;
    // A run is judged as a whole. If it is not valid UTF-8, every byte in it becomes one U+FFFD,
    // even an ASCII one: "<0x41>", "<0xFF>" gives two replacement strings and no "A".
    const auto flush = [&] {
      if (bytes.empty()) return;
      if (valid_utf8(bytes)) {
        out.push_back(bytes);
      } else {
        for (std::size_t i = 0; i < bytes.size(); ++i) out.emplace_back("\xEF\xBF\xBD");
      }
      bytes.clear();
    };
    for (auto& t : tokens) {
      if (auto b = byte_of(t)) {
        bytes += static_cast<char>(*b);
      } else {
        // Must come before the push, or the pending bytes would land after the token that follows
        // them.
        flush();
        out.push_back(std::move(t));
      }
    }
    // Emits a run that reaches the end of the list.
    flush();
    return out;
  }

 private:
  // Accepts exactly "<0x", two hex digits of either case and ">". "<0x0A>" gives 0 * 16 + 10 = 10.
  // The length test comes first so that t[5] exists.
  static std::optional<unsigned char> byte_of(const std::string& t) {
    if (t.size() != 6 || t.compare(0, 3, "<0x") != 0 || t[5] != '>') return std::nullopt;
    int v = 0;
    for (int i = 3; i < 5; ++i) {
      const char c = t[i];
      v <<= 4;
      if (c >= '0' && c <= '9') v |= c - '0';
      else if (c >= 'A' && c <= 'F') v |= c - 'A' + 10;
      else if (c >= 'a' && c <= 'f') v |= c - 'a' + 10;
      else return std::nullopt;
    }
    return static_cast<unsigned char>(v);
  }
};

// Joins everything into one string, so decoders later in a sequence no longer see token borders; a
// Strip after it trims only the ends of the full text. An empty list still gives one empty string.
class FuseDecoder final : public Decoder {
 public:
  std::vector<std::string> decode(std::vector<std::string> tokens) const override {
    std::string all;
    for (const auto& t : tokens) all += t;
    return {all};
  }
};

// Removes up to start_ copies of the content from the front of every token and up to stop_ from
// the back. With " " and start 1, "  x" becomes " x".
class StripDecoder final : public Decoder {
 public:
  StripDecoder(std::string content, std::size_t start, std::size_t stop)
      : content_(std::move(content)), start_(start), stop_(stop) {}
  std::vector<std::string> decode(std::vector<std::string> tokens) const override {
    for (auto& t : tokens) {
      std::size_t begin = 0, end = t.size();
      for (std::size_t i = 0; i < start_ && end - begin >= content_.size() &&
                              t.compare(begin, content_.size(), content_) == 0;
           ++i) {
        begin += content_.size();
      }
      // Measured from the new `begin`, so the two loops cannot take the same characters: with "a"
      // stripped once from each side, the token "a" ends up empty and `end` never falls below
      // `begin`.
      for (std::size_t i = 0; i < stop_ && end - begin >= content_.size() &&
                              t.compare(end - content_.size(), content_.size(), content_) == 0;
           ++i) {
        end -= content_.size();
      }
      t = t.substr(begin, end - begin);
    }
    return tokens;
  }

 private:
  std::string content_;
  std::size_t start_, stop_;
};

// Turns markers back into spaces and drops one leading space from the first token only. With "_"
// as the marker, "_Hello", "_world" becomes "Hello", " world".
class MetaspaceDecoder final : public Decoder {
 public:
  MetaspaceDecoder(std::string replacement, bool strip_first)
      : replacement_(*Pattern::literal(std::move(replacement))), strip_first_(strip_first) {}
  std::vector<std::string> decode(std::vector<std::string> tokens) const override {
    for (std::size_t i = 0; i < tokens.size(); ++i) {
      auto& t = tokens[i];
      if (auto r = replacement_.replace_all(t, " ")) t = std::move(r).value();
      // Has to follow the replacement, since the marker is a space only from then on.
      if (i == 0 && strip_first_ && !t.empty() && t[0] == ' ') t.erase(0, 1);
    }
    return tokens;
  }

 private:
  Pattern replacement_;
  bool strip_first_;
};

// Turns the end-of-word suffix into a space, except in the last token, where it is removed so the
// text gets no trailing space: "lo", "w</w>", "er</w>" gives "lo", "w ", "er".
class BpeDecoder final : public Decoder {
 public:
  explicit BpeDecoder(std::string suffix) : suffix_(*Pattern::literal(std::move(suffix))) {}
  std::vector<std::string> decode(std::vector<std::string> tokens) const override {
    for (std::size_t i = 0; i < tokens.size(); ++i) {
      if (auto r = suffix_.replace_all(tokens[i], i + 1 == tokens.size() ? "" : " ")) tokens[i] = std::move(r).value();
    }
    return tokens;
  }

 private:
  Pattern suffix_;
};

// Runs the decoders in order on the whole list. A part may change the number of tokens, so those
// that treat the first or last one specially depend on what ran before.
class DecoderSequence final : public Decoder {
 public:
  explicit DecoderSequence(std::vector<std::unique_ptr<Decoder>> parts) : parts_(std::move(parts)) {}
  std::vector<std::string> decode(std::vector<std::string> tokens) const override {
    for (const auto& p : parts_) tokens = p->decode(std::move(tokens));
    return tokens;
  }

 private:
  std::vector<std::unique_ptr<Decoder>> parts_;
};

// Accepts a non-negative integer whether the JSON value is held as signed or unsigned; -1, 2.0 and
// "2" are all refused.
std::size_t count_field(const Json& obj, std::string_view key, std::string_view what) {
  const Json& v = field(obj, key, what);
  if (!v.is_number_unsigned() && !(v.is_number_integer() && v.get<std::int64_t>() >= 0)) {
    throw LoadError(std::string(what) + ": \"" + std::string(key) + "\" must be a count");
  }
  return v.get<std::size_t>();
}

}  // namespace

// Builds a processor from its "type" field. A Sequence passes this same function to
// read_children(), so sequences can be nested.
std::unique_ptr<PostProcessor> make_post_processor(const Json& obj) {
  const std::string type = type_of(obj, "post-processor");
  const std::string what = "post-processor " + type;
  if (type == "RobertaProcessing" || type == "BertProcessing") {
    return std::make_unique<Surround>(read_pair(obj, "cls", what), read_pair(obj, "sep", what));
  }
  if (type == "TemplateProcessing") return make_template(obj, what);
  if (type == "ByteLevel") return std::make_unique<NoMarkers>();
  if (type == "Sequence") return std::make_unique<ProcessorSequence>(read_children(obj, "processors", what, make_post_processor));
  throw LoadError("unknown post-processor type \"" + type + "\"");
}

std::unique_ptr<Decoder> make_decoder(const Json& obj) {
  const std::string type = type_of(obj, "decoder");
  const std::string what = "decoder " + type;
  if (type == "ByteLevel") return std::make_unique<ByteLevelDecoder>();
  if (type == "Replace") return std::make_unique<ReplaceDecoder>(read_pattern(obj, what), string_field(obj, "content", what));
  if (type == "ByteFallback") return std::make_unique<ByteFallbackDecoder>();
  if (type == "Fuse") return std::make_unique<FuseDecoder>();
  if (type == "Strip") {
    const std::string content = string_field(obj, "content", what);
    // An empty content would match at every position without moving, so the loops in StripDecoder
    // would only count up to their limits.
    if (content.empty()) throw LoadError(what + ": \"content\" must not be empty");
    return std::make_unique<StripDecoder>(content, count_field(obj, "start", what), count_field(obj, "stop", what));
  }
  if (type == "Metaspace") {
    bool strip_first = bool_field(obj, "add_prefix_space", what, true);
    // prepend_scheme overrides add_prefix_space when both are given; the leading space is kept
    // only for "never".
    if (obj.contains("prepend_scheme")) strip_first = string_field(obj, "prepend_scheme", what) != "never";
    return std::make_unique<MetaspaceDecoder>(string_field(obj, "replacement", what), strip_first);
  }
  if (type == "BPEDecoder") {
    return std::make_unique<BpeDecoder>(obj.contains("suffix") ? string_field(obj, "suffix", what) : "</w>");
  }
  if (type == "Sequence") return std::make_unique<DecoderSequence>(read_children(obj, "decoders", what, make_decoder));
  throw LoadError("unknown decoder type \"" + type + "\"");
}

}  // namespace zelv_tokenizer
