// Saving a 1024x1024 PNG with the render record embedded, as the generators
// do (encode the image, then rewrite it with the record's zTXt chunk), next to
// Pillow saving the same pixels with the same chunk at the same zlib level.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "media/files.hpp"
#include "media/image_codecs.hpp"
#include "media/image_png.hpp"

namespace {

constexpr uint32_t kSide = 1024;
const std::string kRecord =
    R"({"id":"1234","status":"RENDERED","pos":"a lighthouse on a cliff at dusk, volumetric light","neg":"blurry",)"
    R"("seed":123456789,"width":1024,"height":1024,"steps":30,"guidance":7.5,"img2imgstrength":0.0,"pipeline":"SDXL"})";

std::vector<uint8_t> pixels() {
  std::vector<uint8_t> v(size_t(kSide) * kSide * 3);
  for (uint32_t y = 0; y < kSide; ++y)
    for (uint32_t x = 0; x < kSide; ++x)
      for (uint32_t k = 0; k < 3; ++k)
        v[(size_t(y) * kSide + x) * 3 + k] = uint8_t((uint64_t(x) * 37 + y * 91 + k * 53 + uint64_t(x) * y * 7) % 256);
  return v;
}

std::filesystem::path temp_folder() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "zelv-png-bench-XXXXXX").string();
  return ::mkdtemp(tmpl.data());
}

void BM_ZelvSavePngWithRecord(benchmark::State& state) {
  const auto px = pixels();
  const auto dir = temp_folder();
  const auto path = dir / "out.png";
  for (auto _ : state) {
    if (!zelv_media::files::save_image_rgb8(px, kSide, kSide, path).ok()) state.SkipWithError("save failed");
    if (!zelv_media::files::png_save_metadata_text(path, kRecord).ok()) state.SkipWithError("metadata failed");
  }
  state.counters["bytes"] = double(std::filesystem::file_size(path));
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_ZelvSavePngWithRecord)->Unit(benchmark::kMillisecond)->Iterations(10);

// The encoder alone, in memory: one encode with the chunk, no file, no rewrite.
void BM_ZelvEncodePngWithRecordInMemory(benchmark::State& state) {
  zelv_media::image_codecs::Image img;
  img.width = img.height = kSide;
  img.channels = 3;
  img.data = pixels();
  const std::vector<zelv_media::image_png::PngText> texts{{"velmarinth", zelv_media::files::bytes_to_array_text(kRecord)}};
  size_t size = 0;
  for (auto _ : state) {
    auto r = zelv_media::image_codecs::encode_png(img, texts, 6);
    if (!r.ok()) state.SkipWithError("encode failed");
    size = r->size();
  }
  state.counters["bytes"] = double(size);
}
BENCHMARK(BM_ZelvEncodePngWithRecordInMemory)->Unit(benchmark::kMillisecond)->Iterations(10);

// Pillow, timed by its own script; reported as manual time per save.
void BM_PillowSavePngWithRecord(benchmark::State& state) {
  const auto dir = temp_folder();
  std::string quoted = "'";
  for (char c : kRecord) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  quoted += "'";
  const std::string cmd = "/usr/bin/python3 " + std::string(ZELV_SOURCE_DIR) + "/tests/reference/png_save_pil_timing.py " +
                          dir.string() + " 10 " + quoted;
  for (auto _ : state) {
    FILE* p = ::popen(cmd.c_str(), "r");
    std::string out;
    char buf[4096];
    size_t n;
    while (p && (n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    if (!p || ::pclose(p) != 0) {
      state.SkipWithError("Pillow timing script failed (python3-pil and python3-numpy needed)");
      break;
    }
    const auto j = nlohmann::json::parse(out, nullptr, false);
    if (j.is_discarded()) {
      state.SkipWithError("Pillow timing script printed no result");
      break;
    }
    state.SetIterationTime(j["seconds_per_save"].get<double>());
    state.counters["bytes"] = j["bytes"].get<double>();
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_PillowSavePngWithRecord)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

}  // namespace
