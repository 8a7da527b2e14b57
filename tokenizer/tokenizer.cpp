// Loading the document and running the pipeline: added tokens, normalizer,
// pre-tokenizer, model, post-processor; ids back through the decoder.
#include "tokenizer/tokenizer.hpp"

#include <utf8proc.h>

#include <algorithm>
#include <fstream>
#include <limits>
#include <sstream>
#include <unordered_set>

#include "tokenizer/components.hpp"
#include "tokenizer/text.hpp"

namespace zelv_tokenizer {

// Turns a JSON document into one shared set of parts and runs text through it in both directions.
// The readers at the top throw LoadError for misshapen input, and from_text turns that into an
// error result. encode cuts out the added tokens of the raw stage, normalizes each run in between,
// cuts out those of the normalized stage, then pre-tokenizes the rest and gives it to the model;
// post-processing comes last. decode and the id and text lookups rely on maps filled once during
// loading, and ask for added tokens before the model's vocabulary.
const Json& field(const Json& obj, std::string_view key, std::string_view what) {
  if (!obj.is_object()) throw LoadError(std::string(what) + " must be an object");
  const auto it = obj.find(key);
  if (it == obj.end()) throw LoadError(std::string(what) + ": field \"" + std::string(key) + "\" is missing");
  return *it;
}

std::string string_field(const Json& obj, std::string_view key, std::string_view what) {
  const Json& v = field(obj, key, what);
  if (!v.is_string()) throw LoadError(std::string(what) + ": field \"" + std::string(key) + "\" must be a string");
  return v.get<std::string>();
}

// An absent field and an explicit null both give the fallback. Other values must be real booleans,
// so 0 or "true" is rejected rather than converted.
bool bool_field(const Json& obj, std::string_view key, std::string_view what, bool fallback) {
  if (!obj.is_object()) throw LoadError(std::string(what) + " must be an object");
  const auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return fallback;
  if (!it->is_boolean()) throw LoadError(std::string(what) + ": field \"" + std::string(key) + "\" must be true or false");
  return it->get<bool>();
}

std::string type_of(const Json& obj, std::string_view kind) {
  // The contains test must come before operator[], which on a const object requires the key to
  // exist.
  if (!obj.is_object() || !obj.contains("type") || !obj["type"].is_string()) {
    throw LoadError(std::string(kind) + " must be an object with a \"type\"");
  }
  return obj["type"].get<std::string>();
}

std::uint32_t read_id(const Json& v, std::string_view what) {
  // The integer test runs first because get would throw on a string. Unsigned values from 2^63 up
  // turn negative when read as int64, so the test below zero rejects them too.
  if (!v.is_number_integer() || v.get<std::int64_t>() < 0 ||
      v.get<std::int64_t>() > std::numeric_limits<std::uint32_t>::max()) {
    throw LoadError(std::string(what) + ": token ids must be integers from 0 to 2^32 - 1");
  }
  return static_cast<std::uint32_t>(v.get<std::int64_t>());
}

namespace {
// Counts the guards alive on this thread, so loads running on different threads do not use up each
// other's depth.
thread_local int nesting = 0;
}  // namespace

NestingGuard::NestingGuard(std::string_view what) {
  // Checks before counting: a constructor that throws gets no destructor call, so the count must
  // still be untouched here. 32 guards can be alive at once and the next one throws.
  if (nesting >= 32) throw LoadError(std::string(what) + ": sequences nested too deeply");
  ++nesting;
}
NestingGuard::~NestingGuard() { --nesting; }

namespace {

// single_word refuses a match that touches a word character, and lstrip and rstrip make a match
// swallow the white space on that side. normalized selects the matching stage, and special lets
// decode leave the token out.
struct AddedToken {
  std::uint32_t id = 0;
  std::string content;
  bool single_word = false, lstrip = false, rstrip = false, normalized = false, special = false;
};

// A run of text, or an added token cut out of it.
struct Segment {
  std::string text;
  std::size_t begin = 0;              // byte offset in the text that was split
  const AddedToken* token = nullptr;  // set for an added token
};

// Letters, numbers, nonspacing and spacing marks and the underscore count as word characters;
// enclosing marks and other connector punctuation do not.
bool is_word_char(char32_t cp) {
  if (cp == '_') return true;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
    case UTF8PROC_CATEGORY_LU: case UTF8PROC_CATEGORY_LL: case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM: case UTF8PROC_CATEGORY_LO: case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL: case UTF8PROC_CATEGORY_NO: case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
      return true;
    default:
      return false;
  }
}

// The code point that ends just before `pos` (valid UTF-8).
char32_t code_point_before(std::string_view text, std::size_t pos) {
  // Needs pos > 0, or the subtraction wraps around. The loop then steps back over continuation
  // bytes to the lead byte: with a two-byte character ending at pos 2, b goes from 1 to 0.
  std::size_t b = pos - 1;
  while (b > 0 && (static_cast<unsigned char>(text[b]) & 0xC0) == 0x80) --b;
  return next_code_point(text, b);
}

// Added tokens of one matching stage (raw or normalized text), by first byte,
// longest first, so that the leftmost longest token wins.
class AddedMatcher {
 public:
  void add(const AddedToken* t) {
    // Empty content has no first byte to file it under, and a zero-length hit would keep split
    // from advancing.
    if (!t->content.empty()) by_first_[static_cast<unsigned char>(t->content[0])].push_back(t);
  }
  // Must run after the last add and before split, which takes the first candidate that fits. The
  // stable sort leaves tokens of equal length in the order they were added.
  void finish() {
    for (auto& list : by_first_) {
      std::stable_sort(list.begin(), list.end(),
                       [](const AddedToken* a, const AddedToken* b) { return a->content.size() > b->content.size(); });
    }
  }
  bool empty() const {
    return std::all_of(by_first_.begin(), by_first_.end(), [](const auto& l) { return l.empty(); });
  }

  // Cuts text into plain runs and tokens, in order; empty text gives no segments. With an lstrip
  // token "<m>", "hi <m>x" hits at 3 and begin moves back to 2, giving "hi" at 0, "<m>" at 2 and
  // "x" at 6.
  std::vector<Segment> split(const std::string& text) const {
    std::vector<Segment> out;
    std::size_t plain_begin = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
      const AddedToken* hit = nullptr;
      for (const AddedToken* t : by_first_[static_cast<unsigned char>(text[pos])]) {
        // Near the end of the text compare uses only the bytes that remain, so a longer token
        // simply differs.
        if (text.compare(pos, t->content.size(), t->content) != 0) continue;
        // A candidate that fails the word test does not end the search; shorter tokens with the
        // same first byte are still tried at this position.
        if (t->single_word) {
          const std::size_t end = pos + t->content.size();
          if (pos > 0 && is_word_char(code_point_before(text, pos))) continue;
          std::size_t after = end;
          if (end < text.size() && is_word_char(next_code_point(text, after))) continue;
        }
        hit = t;
        break;
      }
      if (!hit) {
        // One byte at a time is enough: token contents come from parsed JSON, hence valid UTF-8,
        // and cannot start with a continuation byte, so hits fall on code point boundaries.
        ++pos;
        continue;
      }
      std::size_t begin = pos, end = pos + hit->content.size();
      if (hit->lstrip) {
        // Stops at plain_begin so that the token never reaches back into the segment before it.
        while (begin > plain_begin) {
          const char32_t cp = code_point_before(text, begin);
          if (!is_white_space(cp)) break;
          // Encoding the code point again gives its length in bytes, for example 3 for U+3000.
          std::string tmp;
          append_utf8(tmp, cp);
          begin -= tmp.size();
        }
      }
      if (hit->rstrip) {
        while (end < text.size()) {
          std::size_t next = end;
          if (!is_white_space(next_code_point(text, next))) break;
          end = next;
        }
      }
      if (begin > plain_begin) out.push_back({text.substr(plain_begin, begin - plain_begin), plain_begin, nullptr});
      // The segment begins at the widened position but carries only the token's own content, so
      // swallowed white space ends up in no segment.
      out.push_back({hit->content, begin, hit});
      plain_begin = pos = end;
    }
    if (plain_begin < text.size()) out.push_back({text.substr(plain_begin), plain_begin, nullptr});
    return out;
  }

 private:
  std::array<std::vector<const AddedToken*>, 256> by_first_;
};

}  // namespace

struct TokenizerParts {
  // The matchers and added_by_id point into this vector, so it must be complete before they are
  // filled and must not change afterwards.
  std::vector<AddedToken> added;
  std::unordered_map<std::string, std::uint32_t> added_ids;
  std::unordered_map<std::uint32_t, const AddedToken*> added_by_id;
  AddedMatcher raw_matcher, normalized_matcher;
  std::unique_ptr<Normalizer> normalizer;
  std::unique_ptr<PreTokenizer> pre_tokenizer;
  std::unique_ptr<Model> model;
  std::unique_ptr<PostProcessor> post_processor;
  std::unique_ptr<Decoder> decoder;
  // The model's vocabulary reversed, from id to text, for decode and id_to_token.
  std::unordered_map<std::uint32_t, std::string> model_tokens;
  std::size_t vocab_size = 0;
};

namespace {

std::shared_ptr<TokenizerParts> load(const Json& doc) {
  if (!doc.is_object()) throw LoadError("tokenizer.json must hold an object");
  auto parts = std::make_shared<TokenizerParts>();
  // Treats a missing key and a null value alike. The pointer refers into doc and is valid only as
  // long as doc is.
  const auto optional = [&](const char* key) -> const Json* {
    const auto it = doc.find(key);
    return it == doc.end() || it->is_null() ? nullptr : &*it;
  };
  if (!optional("model")) throw LoadError("tokenizer.json has no model");
  parts->model = make_model(doc["model"]);
  if (auto* j = optional("normalizer")) parts->normalizer = make_normalizer(*j);
  if (auto* j = optional("pre_tokenizer")) parts->pre_tokenizer = make_pre_tokenizer(*j);
  if (auto* j = optional("post_processor")) parts->post_processor = make_post_processor(*j);
  if (auto* j = optional("decoder")) parts->decoder = make_decoder(*j);

  if (auto* list = optional("added_tokens")) {
    if (!list->is_array()) throw LoadError("\"added_tokens\" must be a list");
    parts->added.reserve(list->size());
    for (const auto& item : *list) {
      AddedToken t;
      t.id = read_id(field(item, "id", "added token"), "added token");
      t.content = string_field(item, "content", "added token");
      t.special = bool_field(item, "special", "added token", false);
      t.single_word = bool_field(item, "single_word", "added token", false);
      t.lstrip = bool_field(item, "lstrip", "added token", false);
      t.rstrip = bool_field(item, "rstrip", "added token", false);
      // Unless the document says otherwise, special tokens match raw text and the others match
      // normalized text; special therefore has to be read first.
      t.normalized = bool_field(item, "normalized", "added token", !t.special);
      parts->added.push_back(std::move(t));
    }
  }
  // Collects distinct texts, so a token in both lists counts once: 3 model tokens and 2 added ones
  // with one text in common give a size of 4.
  std::unordered_set<std::string> texts;
  for (const auto& [text, id] : parts->model->vocab()) {
    parts->model_tokens.emplace(id, text);
    texts.insert(text);
  }
  for (const AddedToken& t : parts->added) {
    parts->added_ids[t.content] = t.id;
    parts->added_by_id[t.id] = &t;
    texts.insert(t.content);
    // Without a normalizer both stages would see the same text, so all tokens go to the raw
    // matcher and compete there by length.
    if (t.normalized && parts->normalizer) parts->normalized_matcher.add(&t);
    else parts->raw_matcher.add(&t);
  }
  if (parts->post_processor) {
    std::vector<Token> markers;
    parts->post_processor->markers(markers);
    for (const Token& m : markers) {
      // Refuses marker ids that neither map knows, since decode would silently drop them.
      if (!parts->added_by_id.count(m.id) && !parts->model_tokens.count(m.id)) {
        throw LoadError("post-processor marker \"" + m.text + "\" has id " + std::to_string(m.id) +
                        ", which is not in the vocabulary");
      }
    }
  }
  parts->raw_matcher.finish();
  parts->normalized_matcher.finish();
  parts->vocab_size = texts.size();
  return parts;
}

}  // namespace

zelv::Result<Tokenizer> Tokenizer::from_text(std::string_view json) {
  Json doc;
  try {
    doc = Json::parse(json);
  } catch (const Json::exception& e) {
    return zelv::err(std::string("tokenizer.json is not valid JSON: ") + e.what());
  }
  try {
    return Tokenizer(load(doc));
  } catch (const LoadError& e) {
    return zelv::err(std::string("cannot load tokenizer.json: ") + e.what());
  } catch (const Json::exception& e) {
    // Reading a value as the wrong JSON type throws the library's own exception, which becomes an
    // error result here as well.
    return zelv::err(std::string("cannot load tokenizer.json: ") + e.what());
  }
}

zelv::Result<Tokenizer> Tokenizer::from_file(const std::filesystem::path& path) {
  std::error_code ec;
  // The error_code overload reports failure without throwing, so a missing path and a directory
  // both end in this message.
  if (!std::filesystem::is_regular_file(path, ec)) {
    return zelv::err("cannot read tokenizer file " + path.string() + ": not a regular file");
  }
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  // An empty file leaves an empty string, which from_text then rejects as invalid JSON.
  text << in.rdbuf();
  if (!in && !in.eof()) return zelv::err("cannot read tokenizer file " + path.string());
  return from_text(text.str());
}

zelv::Result<Encoding> Tokenizer::encode(std::string_view text, bool add_special) const {
  const TokenizerParts& p = *parts_;
  // Checked before any splitting, because the code point helpers used from here on assume valid
  // UTF-8.
  if (!valid_utf8(text)) return zelv::err("cannot encode text that is not valid UTF-8");
  std::vector<Token> tokens;
  for (const Segment& raw : p.raw_matcher.split(std::string(text))) {
    if (raw.token) {
      tokens.push_back({raw.token->id, raw.token->content});
      continue;
    }
    std::string normalized = raw.text;
    if (p.normalizer) {
      ZELV_TRY(normalized, p.normalizer->normalize(std::move(normalized)));
    }
    for (const Segment& seg : p.normalized_matcher.split(normalized)) {
      if (seg.token) {
        tokens.push_back({seg.token->id, seg.token->content});
        continue;
      }
      // The flag is true only for a run at the very start of the input. In "ab<m>cd" it is true
      // for "ab" and false for "cd", which begins at 5. raw.begin counts bytes of the input and
      // seg.begin bytes of the normalized run, so they are only compared with zero, never added.
      std::vector<Piece> pieces{{seg.text, raw.begin == 0 && seg.begin == 0}};
      if (p.pre_tokenizer) {
        ZELV_TRY(pieces, p.pre_tokenizer->split(std::move(pieces)));
      }
      for (const Piece& piece : pieces) {
        ZELV_TRY(auto word, p.model->tokenize(piece.text));
        tokens.insert(tokens.end(), std::make_move_iterator(word.begin()), std::make_move_iterator(word.end()));
      }
    }
  }
  // Runs once over the whole token list, so markers are placed around the complete text and not
  // around each segment.
  if (add_special && p.post_processor) p.post_processor->process(tokens);
  Encoding out;
  out.ids.reserve(tokens.size());
  out.tokens.reserve(tokens.size());
  for (auto& t : tokens) {
    out.ids.push_back(t.id);
    out.tokens.push_back(std::move(t.text));
  }
  return out;
}

zelv::Result<std::string> Tokenizer::decode(std::span<const std::uint32_t> ids, bool skip_special) const {
  const TokenizerParts& p = *parts_;
  std::vector<std::string> tokens;
  tokens.reserve(ids.size());
  for (const std::uint32_t id : ids) {
    if (auto a = p.added_by_id.find(id); a != p.added_by_id.end()) {
      // A skipped special token does not fall through to the model's vocabulary, even if the same
      // id exists there.
      if (!(skip_special && a->second->special)) tokens.push_back(a->second->content);
    } else if (auto m = p.model_tokens.find(id); m != p.model_tokens.end()) {
      tokens.push_back(m->second);
    }
  }
  std::string out;
  if (p.decoder) {
    for (const auto& piece : p.decoder->decode(std::move(tokens))) out += piece;
  } else {
    // With no decoder the token texts are joined by single spaces, so "a" and "b" give "a b".
    for (std::size_t i = 0; i < tokens.size(); ++i) {
      if (i) out += ' ';
      out += tokens[i];
    }
  }
  return out;
}

std::optional<std::uint32_t> Tokenizer::token_to_id(std::string_view token) const {
  // The maps are keyed by std::string, so the lookup needs an owned copy of the view.
  const std::string key(token);
  if (auto a = parts_->added_ids.find(key); a != parts_->added_ids.end()) return a->second;
  const auto& vocab = parts_->model->vocab();
  if (auto m = vocab.find(key); m != vocab.end()) return m->second;
  return std::nullopt;
}

// Returns special tokens like any others; an unknown id gives nullopt, where decode would just
// leave it out.
std::optional<std::string> Tokenizer::id_to_token(std::uint32_t id) const {
  if (auto a = parts_->added_by_id.find(id); a != parts_->added_by_id.end()) return a->second->content;
  if (auto m = parts_->model_tokens.find(id); m != parts_->model_tokens.end()) return m->second;
  return std::nullopt;
}

std::size_t Tokenizer::vocab_size() const { return parts_->vocab_size; }

}  // namespace zelv_tokenizer
