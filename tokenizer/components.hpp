// The component tree behind Tokenizer (internal to zelv_tokenizer).
//
// Each kind of component has a small interface and a factory that reads one
// JSON object of the document ({"type": ..., fields}); factories throw
// LoadError with a message naming the component and field, which the loader
// turns into the load error. Only the loader calls them. Components are
// immutable after loading.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/result.hpp"
#include "tokenizer/text.hpp"

namespace zelv_tokenizer {

using Json = nlohmann::json;

struct LoadError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Field readers for component objects; `what` names the component in errors.
const Json& field(const Json& obj, std::string_view key, std::string_view what);
std::string string_field(const Json& obj, std::string_view key, std::string_view what);
bool bool_field(const Json& obj, std::string_view key, std::string_view what, bool fallback);
std::string type_of(const Json& obj, std::string_view kind);
std::uint32_t read_id(const Json& v, std::string_view what);
// Held while a Sequence reads its children: more than 32 nested sequences
// are refused, so that a hostile document cannot exhaust the stack.
class NestingGuard {
 public:
  explicit NestingGuard(std::string_view what);
  ~NestingGuard();
  NestingGuard(const NestingGuard&) = delete;
  NestingGuard& operator=(const NestingGuard&) = delete;
};
// The children of a Sequence component: the list obj[key], each read by `make`.
template <class T>
std::vector<std::unique_ptr<T>> read_children(const Json& obj, std::string_view key, const std::string& what,
                                              std::unique_ptr<T> (*make)(const Json&)) {
  const NestingGuard guard(what);
  const Json& list = field(obj, key, what);
  if (!list.is_array()) throw LoadError(what + ": \"" + std::string(key) + "\" must be a list");
  std::vector<std::unique_ptr<T>> parts;
  for (const auto& item : list) parts.push_back(make(item));
  return parts;
}
// The "pattern" field of Split and Replace.
Pattern read_pattern(const Json& obj, std::string_view what);

// A piece of text between two pre-tokenizer steps. `first` is set on the
// piece that starts at the beginning of the input (Metaspace's "first").
struct Piece {
  std::string text;
  bool first = false;
};

struct Token {
  std::uint32_t id = 0;
  std::string text;
};

class Normalizer {
 public:
  virtual ~Normalizer() = default;
  virtual zelv::Result<std::string> normalize(std::string text) const = 0;
};

class PreTokenizer {
 public:
  virtual ~PreTokenizer() = default;
  virtual zelv::Result<std::vector<Piece>> split(std::vector<Piece> pieces) const = 0;
};

class Model {
 public:
  virtual ~Model() = default;
  virtual zelv::Result<std::vector<Token>> tokenize(std::string_view word) const = 0;
  // Every (text, id) of the vocabulary.
  virtual const std::unordered_map<std::string, std::uint32_t>& vocab() const = 0;
};

class PostProcessor {
 public:
  virtual ~PostProcessor() = default;
  // Adds the markers of a single sequence (called only with add_special).
  virtual void process(std::vector<Token>& tokens) const = 0;
  // Every marker it may add (the loader checks that their ids exist).
  virtual void markers(std::vector<Token>& out) const = 0;
};

class Decoder {
 public:
  virtual ~Decoder() = default;
  virtual std::vector<std::string> decode(std::vector<std::string> tokens) const = 0;
};

std::unique_ptr<Normalizer> make_normalizer(const Json& obj);
std::unique_ptr<PreTokenizer> make_pre_tokenizer(const Json& obj);
std::unique_ptr<Model> make_model(const Json& obj);
std::unique_ptr<PostProcessor> make_post_processor(const Json& obj);
std::unique_ptr<Decoder> make_decoder(const Json& obj);

}  // namespace zelv_tokenizer
