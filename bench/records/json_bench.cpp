// Record codec speed: stored encode/decode and JSON text write/read per
// render record, and reading a list of 1,000 records beside nlohmann-json
// parsing the same text (the baseline builds a general tree only).
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "store/db_queue_value.hpp"
#include "records/entities/queue.hpp"

namespace {

using zelv_records::Timestamp;
using zelv_records::entities::queue::Img2ImgModeV1;
using zelv_records::entities::queue::LoraRepo;
using zelv_records::entities::queue::NoiseTypeV1;
using zelv_records::entities::queue::RenderModelV3;
namespace json = zelv_records::json;

RenderModelV3 sample(std::uint64_t i) {
  std::mt19937_64 rng(i);
  RenderModelV3 r;
  r.id = std::to_string(i);
  r.status = "FINISHED";
  r.created = Timestamp{1714979289 + static_cast<std::int64_t>(i), static_cast<std::uint32_t>(rng() % 1000) * 1000000};
  r.started = r.created;
  r.finished = Timestamp{r.created->seconds + 42, 0};
  r.pos = "a highly detailed photograph of a red fox in the snow, golden hour, 85mm";
  r.neg = "blurry, low quality";
  r.seed = rng();
  r.width = 1024;
  r.height = 1024;
  r.steps = 30;
  r.guidance = 7.5;
  r.img2imgstrength = 0.35;
  r.img2img_mode = Img2ImgModeV1::Classic;
  r.filename = "/home/user/ZELV/renders/2024-05-06_070809_a_highly_detailed.png";
  r.step = 30;
  r.reponame = "stabilityai/stable-diffusion-xl-base-1.0";
  r.repofiles = std::vector<std::string>{"sd_xl_base_1.0.safetensors"};
  r.loras = std::vector<LoraRepo>{{"someone/lora", {"lora.safetensors"}, 0.8f}};
  r.bitdepth = 16;
  r.eta = 0.0;
  r.pipeline = "sdxl";
  r.scheduler = "euler_a";
  r.step_noise = NoiseTypeV1::Gaussian;
  r.frames = 1;
  return r;
}

void BM_StoredEncode(benchmark::State& state) {
  const RenderModelV3 r = sample(1);
  for (auto _ : state) benchmark::DoNotOptimize(zelv_store::db_queue::encode_value(r));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StoredEncode);

void BM_StoredDecode(benchmark::State& state) {
  const auto bytes = zelv_store::db_queue::encode_value(sample(1));
  for (auto _ : state) benchmark::DoNotOptimize(zelv_store::db_queue::decode_value(bytes));
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
}
BENCHMARK(BM_StoredDecode);

void BM_JsonWriteText(benchmark::State& state) {
  const RenderModelV3 r = sample(1);
  for (auto _ : state) benchmark::DoNotOptimize(json::write_text(r));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_JsonWriteText);

void BM_JsonReadText(benchmark::State& state) {
  const std::string text = json::write_text(sample(1));
  for (auto _ : state) benchmark::DoNotOptimize(json::read_text<RenderModelV3>(text));
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_JsonReadText);

void BM_JsonReadValue(benchmark::State& state) {
  const nlohmann::json v = json::write_value(sample(1));
  for (auto _ : state) benchmark::DoNotOptimize(json::read_value<RenderModelV3>(v));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_JsonReadValue);

const std::string& thousand_records_text() {
  static const std::string text = [] {
    std::vector<RenderModelV3> list;
    for (std::uint64_t i = 0; i < 1000; ++i) list.push_back(sample(i));
    return json::write_text(list);
  }();
  return text;
}

// Our reader: the typed list straight from the text.
void BM_ReadList1000_Codec(benchmark::State& state) {
  const std::string& text = thousand_records_text();
  for (auto _ : state) {
    auto r = json::read_text<std::vector<RenderModelV3>>(text);
    if (!r) state.SkipWithError(r.error().c_str());
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations() * 1000);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_ReadList1000_Codec)->Unit(benchmark::kMillisecond);

// Baseline: nlohmann-json parsing the same text into its tree.
void BM_ReadList1000_NlohmannParse(benchmark::State& state) {
  const std::string& text = thousand_records_text();
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(text));
  state.SetItemsProcessed(state.iterations() * 1000);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_ReadList1000_NlohmannParse)->Unit(benchmark::kMillisecond);

// Parsing with our tokenizer into a tree, then reading records from it.
void BM_ReadList1000_ParseThenValue(benchmark::State& state) {
  const std::string& text = thousand_records_text();
  for (auto _ : state) {
    auto v = json::parse_text(text);
    benchmark::DoNotOptimize(json::read_value<std::vector<RenderModelV3>>(*v));
  }
  state.SetItemsProcessed(state.iterations() * 1000);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_ReadList1000_ParseThenValue)->Unit(benchmark::kMillisecond);

}  // namespace
