// Fuzzes the tokenizer.json reader and the pipeline behind it: whatever
// loads must encode and decode any text without crashing, and every id it
// produces must name a token.
//
// Input: a tokenizer.json document, optionally followed by "\n\x01\n" and a
// text to encode. An input that starts with "CMAP" is a precompiled
// character map instead (bytes up to "\n\x01\n") and a text to normalize.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tokenizer/precompiled.hpp"
#include "tokenizer/tokenizer.hpp"

namespace {

void run_charsmap(std::string_view map, std::string_view text) {
  auto cm = zelv_tokenizer::CharsMap::from_bytes(map);
  if (!cm) return;
  // The normalizer is given valid UTF-8 only; keep the text's valid prefix.
  std::string valid;
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x80) valid += c;
  }
  valid += "\u00e9\uff21\ufb01e\u0301";
  (void)cm->normalize(valid);
}

void run_tokenizer(std::string_view doc, std::string_view text) {
  auto tok = zelv_tokenizer::Tokenizer::from_text(doc);
  if (!tok) return;
  for (bool special : {false, true}) {
    auto enc = tok->encode(text, special);
    if (!enc) continue;
    for (std::uint32_t id : enc->ids) {
      if (!tok->id_to_token(id)) std::abort();
    }
    (void)tok->decode(enc->ids, false);
    (void)tok->decode(enc->ids, true);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string_view text = "A photo of a CAT, 12345 caf\u00e9  \u6771\u4eac \U0001F431 <|endoftext|>";
  if (const auto cut = input.find("\n\x01\n"); cut != std::string_view::npos) {
    text = input.substr(cut + 3);
    input = input.substr(0, cut);
  }
  if (input.substr(0, 4) == "CMAP") {
    run_charsmap(input.substr(4), text);
  } else {
    run_tokenizer(input, text);
  }
  return 0;
}
