// Reading a command's argument object: an object with many keys costs time
// linear in its size (compared with parsing the same text alone), and a text
// above the bound is refused without being parsed.
#include <benchmark/benchmark.h>

#include <map>
#include <string>

#include "app/dispatcher.hpp"
#include "records/json/text.hpp"

namespace d = zelv_app::dispatcher;

namespace {

std::string wide_render(int keys) {
  std::string text = "{\"render\": {";
  for (int i = 0; i < keys; ++i) text += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":1";
  return text + "}}";
}

// The whole read: parse, duplicate check, and the record argument.
void BM_ArgumentsWideObject(benchmark::State& state) {
  const auto payload = d::Payload::json(wide_render(static_cast<int>(state.range(0))));
  for (auto _ : state) {
    d::Arguments args("generate", payload);
    auto render = args.get<std::map<std::string, nlohmann::json>>("render");
    benchmark::DoNotOptimize(render);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(payload.text.size()));
}
BENCHMARK(BM_ArgumentsWideObject)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// Baseline: the same text parsed into a JSON value only.
void BM_ParseTextOnly(benchmark::State& state) {
  const std::string text = wide_render(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto v = zelv_records::json::parse_text(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_ParseTextOnly)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// A text one byte above the bound: refused before parsing.
void BM_ArgumentsAboveBound(benchmark::State& state) {
  std::string text = "{\"render\": \"";
  text += std::string(d::kMaxArgumentTextBytes + 1 - text.size() - 2, 'x');
  text += "\"}";
  const auto payload = d::Payload::json(std::move(text));
  for (auto _ : state) {
    d::Arguments args("generate", payload);
    auto render = args.get<std::string>("render");
    benchmark::DoNotOptimize(render);
  }
}
BENCHMARK(BM_ArgumentsAboveBound)->Unit(benchmark::kMicrosecond);

}  // namespace
