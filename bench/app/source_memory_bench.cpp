// Peak resident memory of a child process that takes an outsized source
// image through the real command path: the dispatcher's commands as the
// window calls them (the autoencoder round trip, the image tools) and the
// image-to-image input of the SDXL, SD3, FLUX and Z-Image routes on tiny
// models (tests/app/outsized_sources.hpp). The sources are the 23,170 x
// 23,170 grey PNG of half a megabyte and a sparse file of 3 GiB named .png.
// Each row forks one child, runs the call there and reports the child's
// peak beside the target of 1 GiB and the size of the PNG's 8-bit samples
// once decoded, and the reply's first words; a row whose call is not
// refused fails. The round trip's rows on grey PNGs of other sides give the
// peak against the decoded size.
//
// The sources are made once in a temporary folder (ZELV_BENCH_SOURCE_DIR
// keeps them elsewhere). One iteration per row: the figure is a peak, not a
// time.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "tests/app/outsized_sources.hpp"
#include "tests/support/child_peak.hpp"

namespace fs = std::filesystem;
namespace os = zelv_test::outsized_sources;

namespace {

constexpr double kTargetMiB = 1024.0;

// The sources' folder; a temporary one is removed when the program ends.
struct Sources {
  fs::path dir;
  bool own = false;
  Sources() {
    const char* env = std::getenv("ZELV_BENCH_SOURCE_DIR");
    own = env == nullptr;
    dir = env ? fs::path(env) : fs::temp_directory_path() / ("zelv-source-memory-" + std::to_string(::getpid()));
    os::make(dir);
  }
  ~Sources() {
    std::error_code ec;
    if (own) fs::remove_all(dir, ec);
  }
};

const fs::path& sources() {
  static const Sources s;
  return s.dir;
}

// Runs `call` (source folder, the child's home) in a child and reports its peak.
void child_peak(benchmark::State& state, const std::function<std::string(const fs::path&, const fs::path&)>& call) {
  const fs::path dir = sources();
  const fs::path homes = dir / ("homes-" + std::to_string(::getpid()));
  for (auto _ : state) {
    const auto run = zelv_test::run_in_child([&] { return call(dir, os::child_home(homes)); });
    std::error_code ec;
    fs::remove_all(homes, ec);
    state.counters["peak_MiB"] = static_cast<double>(run.peak_bytes) / (1024.0 * 1024.0);
    state.counters["target_MiB"] = kTargetMiB;
    state.counters["decoded_8bit_MiB"] = double(os::kHugeSide) * os::kHugeSide / (1024.0 * 1024.0);
    state.SetLabel(run.reply.substr(0, 120));
    if (!run.exited) state.SkipWithError(run.timed_out ? "the child gave no reply in time" : "the child did not end normally");
    else if (run.reply.find("takes at most") == std::string::npos &&
             run.reply.find("bytes read from such a file") == std::string::npos)
      state.SkipWithError(("not refused: " + run.reply).c_str());
  }
}

// One dispatcher command on one source: `key` names the source's argument.
void BM_Command(benchmark::State& state, const char* command, const char* key, const char* source) {
  child_peak(state, [=](const fs::path& dir, const fs::path&) {
    return os::dispatch(command, std::string("{\"") + key + "\":\"" + (dir / source).string() + "\"}");
  });
}
BENCHMARK_CAPTURE(BM_Command, VaeEncodeDecodeHugePng, "vae_encode_decode", "file", "huge.png")
    ->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Command, VaeEncodeDecodeSparse3GiB, "vae_encode_decode", "file", "zeros.png")
    ->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Command, InvertImageHugePng, "invert_image", "path", "huge.png")
    ->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Command, InvertImageSparse3GiB, "invert_image", "path", "zeros.png")
    ->Iterations(1)->Unit(benchmark::kMillisecond);

// The round trip on grey PNGs of all-zero rows, side x side pixels: 11,585
// (a quarter of the largest), 16,384 and 23,170.
void BM_RoundTripGreyPng(benchmark::State& state) {
  const auto side = static_cast<std::uint32_t>(state.range(0));
  const fs::path png = sources() / ("grey-" + std::to_string(side) + ".png");
  if (!fs::exists(png)) zelv_test::write_blank_grey_png(png, side, side);
  child_peak(state, [&](const fs::path&, const fs::path&) {
    return os::dispatch("vae_encode_decode", "{\"file\":\"" + png.string() + "\"}");
  });
  state.counters["decoded_8bit_MiB"] = double(side) * side / (1024.0 * 1024.0);
}
BENCHMARK(BM_RoundTripGreyPng)->Arg(11585)->Arg(16384)->Arg(23170)->Iterations(1)->Unit(benchmark::kMillisecond);

// Image-to-image of one route with the PNG.
void BM_ImageToImageHugePng(benchmark::State& state, std::string (*route)(const fs::path&, const fs::path&)) {
  child_peak(state, [=](const fs::path& dir, const fs::path& home) { return route(home, dir / "huge.png"); });
}
BENCHMARK_CAPTURE(BM_ImageToImageHugePng, Sdxl, os::sdxl_img2img)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ImageToImageHugePng, Sd3, os::sd3_img2img)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ImageToImageHugePng, Flux, os::flux_img2img)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ImageToImageHugePng, ZImage, os::zimage_img2img)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
