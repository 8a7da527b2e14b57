// Text tokenizer read from a tokenizer.json document: text to token ids and
// back, for the CLIP, T5 and chat-model tokenizers.
//
// API
//   Tokenizer::from_file(path) / Tokenizer::from_text(json)  -> Tokenizer or a
//       load error (unreadable file, malformed JSON, a missing or misshapen
//       field, an unknown component type named in the message, a bad regex).
//   encode(text, add_special)   -> Encoding {ids, tokens}: added tokens split
//       out, the rest normalized, pre-tokenized and run through the model;
//       with add_special the post-processor adds its markers (CLIP: start and
//       end of text; T5: "</s>"). Fails on text that is not UTF-8.
//   decode(ids, skip_special)   -> text. Ids the vocabulary does not know give
//       no text; with skip_special, added tokens marked "special" give none.
//       Incomplete UTF-8 from byte tokens becomes U+FFFD.
//   token_to_id(text) / id_to_token(id): added tokens first, then the model's
//       vocabulary. vocab_size(): distinct token texts of both.
//
// The document is a tree of small components (tokenizer/components.hpp):
// normalizer, pre-tokenizer, model (BPE or Unigram), post-processor and
// decoder, each optional except the model. Truncation and padding settings
// in the document are not applied: callers cut and pad themselves.
//
// Threads: a loaded Tokenizer is immutable, but copies share their compiled
// patterns; use a tokenizer and its copies from one thread at a time (each
// caller loads its own, as the chat and prompt encoders do).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace zelv_tokenizer {

struct Encoding {
  std::vector<std::uint32_t> ids;
  std::vector<std::string> tokens;  // the token text of each id
};

struct TokenizerParts;

class Tokenizer {
 public:
  static zelv::Result<Tokenizer> from_file(const std::filesystem::path& path);
  static zelv::Result<Tokenizer> from_text(std::string_view json);

  zelv::Result<Encoding> encode(std::string_view text, bool add_special) const;
  zelv::Result<std::string> decode(std::span<const std::uint32_t> ids, bool skip_special) const;

  std::optional<std::uint32_t> token_to_id(std::string_view token) const;
  std::optional<std::string> id_to_token(std::uint32_t id) const;
  std::size_t vocab_size() const;

 private:
  explicit Tokenizer(std::shared_ptr<const TokenizerParts> parts) : parts_(std::move(parts)) {}
  std::shared_ptr<const TokenizerParts> parts_;
};

}  // namespace zelv_tokenizer
