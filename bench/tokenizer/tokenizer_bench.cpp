// Encoding and decoding cost with the fixture tokenizers: a CLIP prompt
// (about 77 ids), a chat prompt of some 2,000 characters, a T5 prompt through
// the precompiled character map, and a streamed reply decoded id by id.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <map>
#include <span>
#include <string>

#include "tokenizer/tokenizer.hpp"

namespace {

using zelv_tokenizer::Tokenizer;

const Tokenizer& load(const std::string& family) {
  static std::map<std::string, Tokenizer> cache;
  auto it = cache.find(family);
  if (it == cache.end()) {
    auto t = Tokenizer::from_file(std::string(ZELV_SOURCE_DIR) + "/tests/fixtures/tokenizer/" + family + ".tokenizer.json");
    if (!t) std::abort();
    it = cache.emplace(family, std::move(t).value()).first;
  }
  return it->second;
}

const std::string kPrompt =
    "A photograph of an astronaut riding a horse on Mars, highly detailed, cinematic lighting, ultra realistic, "
    "8k, sharp focus, depth of field, portrait of a woman with long hair, oil painting, trending on artstation, "
    "the quick brown fox jumps over the lazy dog near the river bank";

std::string chat_text() {
  std::string s = "<|im_start|>system\nYou are a helpful assistant.<|im_end|>\n<|im_start|>user\n";
  while (s.size() < 2000) s += kPrompt + " Don't stop; it's 12345 caf\u00e9s and \u6771\u4eac!\n";
  return s + "<|im_end|>\n<|im_start|>assistant\n";
}

void encode(benchmark::State& state, const std::string& family, const std::string& text) {
  const Tokenizer& t = load(family);
  std::size_t ids = 0;
  for (auto _ : state) {
    auto e = t.encode(text, true);
    ids = e->ids.size();
    benchmark::DoNotOptimize(e);
  }
  state.counters["ids"] = static_cast<double>(ids);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_EncodeClipPrompt(benchmark::State& state) { encode(state, "clip", kPrompt); }
void BM_EncodeChatPrompt(benchmark::State& state) { encode(state, "qwen", chat_text()); }
void BM_EncodeT5Prompt(benchmark::State& state) { encode(state, "t5", kPrompt); }

// A reply streamed the way the chat stream does it: each new id decodes the
// window of the last piece and the ids after it (here: the last 8 ids).
void BM_DecodeStreamedReply(benchmark::State& state) {
  const Tokenizer& t = load("qwen");
  const auto ids = t.encode(chat_text(), false)->ids;
  for (auto _ : state) {
    for (std::size_t i = 1; i <= ids.size(); ++i) {
      const std::size_t from = i > 8 ? i - 8 : 0;
      auto text = t.decode(std::span(ids).subspan(from, i - from), true);
      benchmark::DoNotOptimize(text);
    }
  }
  state.counters["ids"] = static_cast<double>(ids.size());
}

BENCHMARK(BM_EncodeClipPrompt);
BENCHMARK(BM_EncodeChatPrompt);
BENCHMARK(BM_EncodeT5Prompt);
BENCHMARK(BM_DecodeStreamedReply);

}  // namespace
