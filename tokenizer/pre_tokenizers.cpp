// Pre-tokenizers: Split (with its delimiter behaviours), ByteLevel,
// Whitespace, WhitespaceSplit, Metaspace, Digits, Punctuation and Sequence.
#include "tokenizer/components.hpp"
#include "tokenizer/text.hpp"

namespace zelv_tokenizer {
namespace {

// How cut() treats delimiters. With "-" as the delimiter, "a--b" becomes "a", "b" for Removed;
// "a", "-", "-", "b" for Isolated; "a-", "-", "b" for MergedWithPrevious; "a", "-", "-b" for
// MergedWithNext; and "a", "--", "b" for Contiguous.
enum class Behavior { Removed, Isolated, MergedWithPrevious, MergedWithNext, Contiguous };

// The fallback goes through the same comparisons as a configured name, so it has to be one of the
// five spellings or loading throws.
Behavior read_behavior(const Json& obj, std::string_view what, const char* fallback) {
  const std::string b = obj.contains("behavior") ? string_field(obj, "behavior", what) : fallback;
  if (b == "Removed") return Behavior::Removed;
  if (b == "Isolated") return Behavior::Isolated;
  if (b == "MergedWithPrevious") return Behavior::MergedWithPrevious;
  if (b == "MergedWithNext") return Behavior::MergedWithNext;
  if (b == "Contiguous") return Behavior::Contiguous;
  throw LoadError(std::string(what) + ": unknown behavior \"" + b + "\"");
}

// Cuts one piece at the given matches and joins the parts as the behaviour
// says. Empty parts are dropped; only the first part keeps `first`.
void cut(const Piece& piece, const std::vector<std::pair<std::size_t, std::size_t>>& matches, Behavior behavior,
         bool invert, std::vector<Piece>& out) {
  // The matches must be in ascending order and must not overlap, as find_all() yields them. The
  // parts then cover the whole text without holes, which is what lets a merge below simply move
  // the end of the last joined part.
  struct Part {
    std::size_t begin, end;
    bool match;
  };
  std::vector<Part> parts;
  std::size_t at = 0;
  for (const auto& [b, e] : matches) {
    // Text between matches gets the flag `invert` and the matches get its opposite, so with invert
    // set the gaps act as the delimiters.
    if (b > at) parts.push_back({at, b, invert});
    parts.push_back({b, e, !invert});
    at = e;
  }
  if (at < piece.text.size()) parts.push_back({at, piece.text.size(), invert});

  std::vector<Part> joined;
  bool previous_match = false;
  for (const Part& p : parts) {
    switch (behavior) {
      case Behavior::Removed:
        if (!p.match) joined.push_back(p);
        break;
      case Behavior::Isolated:
        joined.push_back(p);
        break;
      case Behavior::MergedWithPrevious:  // a delimiter joins the text before it
        if (p.match && !previous_match && !joined.empty()) joined.back().end = p.end;
        else joined.push_back(p);
        break;
      case Behavior::MergedWithNext:  // a delimiter joins the text after it
        if (previous_match && !p.match && !joined.empty()) joined.back().end = p.end;
        else joined.push_back(p);
        break;
      case Behavior::Contiguous:
        if (p.match && previous_match && !joined.empty()) joined.back().end = p.end;
        else joined.push_back(p);
        break;
    }
    // This records what the last part was, not whether it was merged. A second delimiter in a row
    // therefore starts a part of its own under MergedWithPrevious.
    previous_match = p.match;
  }
  bool first = piece.first;
  for (const Part& p : joined) {
    if (p.end == p.begin) continue;
    // Offset 0 is compared with the uncut text. If a leading delimiter was removed, as in " a",
    // the surviving "a" starts at 1 and no part carries `first` any more.
    out.push_back({piece.text.substr(p.begin, p.end - p.begin), first && p.begin == 0});
  }
}

class Split final : public PreTokenizer {
 public:
  Split(Pattern pattern, Behavior behavior, bool invert)
      : pattern_(std::move(pattern)), behavior_(behavior), invert_(invert) {}
  // An empty piece yields no parts in cut() and so vanishes from the output.
  zelv::Result<std::vector<Piece>> split(std::vector<Piece> pieces) const override {
    std::vector<Piece> out;
    for (const Piece& p : pieces) {
      ZELV_TRY(auto matches, pattern_.find_all(p.text));
      cut(p, matches, behavior_, invert_, out);
    }
    return out;
  }

 private:
  Pattern pattern_;
  Behavior behavior_;
  bool invert_;
};

// Turns a failed compile into a LoadError, so a bad regex stops construction, while search errors
// in split() come back as a Result.
Pattern must_compile(std::string_view regex) {
  auto p = Pattern::regex(regex);
  if (!p) throw LoadError(p.error());
  return std::move(p).value();
}

class ByteLevel final : public PreTokenizer {
 public:
  ByteLevel(bool add_prefix_space, bool use_regex) : add_prefix_space_(add_prefix_space) {
    if (use_regex) {
      // The `\s+(?!\S)` branch leaves the last space of a run to the word after it: "a  b" is cut
      // into "a", " " and " b". The plain `\s+` branch takes whitespace that the branch before it
      // cannot, such as a single newline before a letter.
      words_ = must_compile(R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)");
    }
  }
  zelv::Result<std::vector<Piece>> split(std::vector<Piece> pieces) const override {
    std::vector<Piece> cut_pieces;
    for (Piece& p : pieces) {
      // The space goes before every incoming piece that lacks one, whatever its `first` flag, and
      // an empty piece becomes a single space.
      if (add_prefix_space_ && (p.text.empty() || p.text[0] != ' ')) p.text.insert(0, 1, ' ');
      if (words_) {
        ZELV_TRY(auto matches, words_->find_all(p.text));
        cut(p, matches, Behavior::Isolated, false, cut_pieces);
      } else {
        cut_pieces.push_back(std::move(p));
      }
    }
    const auto& chars = byte_level_chars();
    for (Piece& p : cut_pieces) {
      std::string mapped;
      // Two bytes per input byte are enough, since the mapped characters all lie below U+0800.
      mapped.reserve(p.text.size() * 2);
      for (unsigned char c : p.text) mapped += chars[c];
      p.text = std::move(mapped);
    }
    return cut_pieces;
  }

 private:
  bool add_prefix_space_;
  std::optional<Pattern> words_;
};

// Replaces spaces with a visible marker and, if asked, cuts so that each marker begins a piece.
// With "_" as the marker and Prepend::Always, "a b" turns into "_a_b" and then "_a", "_b".
class Metaspace final : public PreTokenizer {
 public:
  enum class Prepend { Always, First, Never };
  Metaspace(std::string replacement, Prepend prepend, bool split)
      : replacement_(std::move(replacement)), prepend_(prepend), split_(split) {}
  zelv::Result<std::vector<Piece>> split(std::vector<Piece> pieces) const override {
    std::vector<Piece> out;
    const auto space = Pattern::literal(" ");
    const auto marker = Pattern::literal(replacement_);
    for (Piece& p : pieces) {
      ZELV_TRY(p.text, space->replace_all(p.text, replacement_));
      // Tested after the replacement, so text that began with a space already has its marker and
      // does not get a second one. An empty piece does not count as starting with it, so Always
      // turns it into a lone marker.
      const bool starts = p.text.compare(0, replacement_.size(), replacement_) == 0;
      if (!starts && (prepend_ == Prepend::Always || (prepend_ == Prepend::First && p.first))) {
        p.text.insert(0, replacement_);
      }
      if (split_) {
        ZELV_TRY(auto matches, marker->find_all(p.text));
        cut(p, matches, Behavior::MergedWithNext, false, out);
      } else {
        out.push_back(std::move(p));
      }
    }
    return out;
  }

 private:
  std::string replacement_;
  Prepend prepend_;
  bool split_;
};

class WhitespaceSplit final : public PreTokenizer {
 public:
  zelv::Result<std::vector<Piece>> split(std::vector<Piece> pieces) const override {
    std::vector<Piece> out;
    for (const Piece& p : pieces) {
      // Each white space character is a match of its own; runs need no joining because Removed
      // drops them all.
      std::vector<std::pair<std::size_t, std::size_t>> spaces;
      std::size_t pos = 0;
      while (pos < p.text.size()) {
        // Saved before next_code_point() moves `pos` past the character, so the pair spans all its
        // bytes.
        const std::size_t at = pos;
        if (is_white_space(next_code_point(p.text, pos))) spaces.emplace_back(at, pos);
      }
      cut(p, spaces, Behavior::Removed, false, out);
    }
    return out;
  }
};

class PatternSplit final : public PreTokenizer {
 public:
  PatternSplit(std::string_view regex, Behavior behavior, bool invert)
      : inner_(must_compile(regex), behavior, invert) {}
  zelv::Result<std::vector<Piece>> split(std::vector<Piece> pieces) const override {
    return inner_.split(std::move(pieces));
  }

 private:
  Split inner_;
};

// Each part receives the pieces the part before it produced, so the configured order matters. A
// part's error ends the chain, and an empty list hands the pieces back unchanged.
class PreTokenizerSequence final : public PreTokenizer {
 public:
  explicit PreTokenizerSequence(std::vector<std::unique_ptr<PreTokenizer>> parts) : parts_(std::move(parts)) {}
  zelv::Result<std::vector<Piece>> split(std::vector<Piece> pieces) const override {
    for (const auto& p : parts_) {
      ZELV_TRY(pieces, p->split(std::move(pieces)));
    }
    return pieces;
  }

 private:
  std::vector<std::unique_ptr<PreTokenizer>> parts_;
};

}  // namespace

std::unique_ptr<PreTokenizer> make_pre_tokenizer(const Json& obj) {
  const std::string type = type_of(obj, "pre-tokenizer");
  const std::string what = "pre-tokenizer " + type;
  if (type == "Split") {
    return std::make_unique<Split>(read_pattern(obj, what), read_behavior(obj, what, "Removed"),
                                   bool_field(obj, "invert", what, false));
  }
  if (type == "ByteLevel") {
    return std::make_unique<ByteLevel>(bool_field(obj, "add_prefix_space", what, true),
                                       bool_field(obj, "use_regex", what, true));
  }
  // The regex describes what to keep: with invert set, the gaps are the delimiters and Removed
  // drops them. "Hi, you" gives "Hi", "," and "you".
  if (type == "Whitespace") return std::make_unique<PatternSplit>(R"(\w+|[^\w\s]+)", Behavior::Removed, true);
  if (type == "WhitespaceSplit") return std::make_unique<WhitespaceSplit>();
  if (type == "Digits") {
    // The regex matches one digit at a time, and the behaviour decides on grouping: "ab12" gives
    // "ab", "1", "2" when Isolated and "ab", "12" when Contiguous.
    return std::make_unique<PatternSplit>(R"(\p{N})", bool_field(obj, "individual_digits", what, false)
                                                         ? Behavior::Isolated
                                                         : Behavior::Contiguous,
                                          false);
  }
  if (type == "Punctuation") {
    // The ASCII ranges are spelled out because `\p{P}` leaves out symbols such as "$", "+" and
    // "~".
    return std::make_unique<PatternSplit>(R"([!-/:-@\[-`{-~]|\p{P})", read_behavior(obj, what, "Isolated"), false);
  }
  if (type == "Metaspace") {
    std::string replacement = string_field(obj, "replacement", what);
    std::size_t pos = 0;
    // The empty test must come first, as next_code_point() reads the byte at `pos`. After the
    // call, `pos` equals the size only if that one character was the whole string.
    if (replacement.empty() || (next_code_point(replacement, pos), pos != replacement.size())) {
      throw LoadError(what + ": \"replacement\" must be one character");
    }
    auto prepend = Metaspace::Prepend::Always;
    // When prepend_scheme is present, add_prefix_space is not looked at.
    if (obj.contains("prepend_scheme")) {
      const std::string s = string_field(obj, "prepend_scheme", what);
      if (s == "always") prepend = Metaspace::Prepend::Always;
      else if (s == "first") prepend = Metaspace::Prepend::First;
      else if (s == "never") prepend = Metaspace::Prepend::Never;
      else throw LoadError(what + ": unknown prepend_scheme \"" + s + "\"");
    } else if (!bool_field(obj, "add_prefix_space", what, true)) {
      prepend = Metaspace::Prepend::Never;
    }
    return std::make_unique<Metaspace>(std::move(replacement), prepend, bool_field(obj, "split", what, true));
  }
  if (type == "Sequence") return std::make_unique<PreTokenizerSequence>(read_children(obj, "pretokenizers", what, make_pre_tokenizer));
  throw LoadError("unknown pre-tokenizer type \"" + type + "\"");
}

}  // namespace zelv_tokenizer
