// Peak memory of every local route's stages at published size on the
// processor: full-size weight files in the published dtypes (listings in
// tests/fixtures/nets; sparse files, whose zeros serve for memory), each
// network opened the way its pipeline opens it, one pass at 1024² (T5 256
// tokens, the Qwen 3 encoder 128). Each row prints the process's peak
// resident size over the stage (VmHWM, reset first), the peak anonymous
// and file-backed resident sizes (RssAnon, RssFile, sampled every 2 ms) and
// the route's target, and beside them the most convolution kernels the
// library kept reordered for oneDNN, or widened to f32 for its 1x1 product,
// during the stage (`kept_kernels_MiB`, anonymous memory the peak includes). Run one row at a time
// (--benchmark_filter): a full pass of the large transformers takes minutes
// and maps up to 24 GB.
//
// A full pass of the FLUX, SD3.5 and Z-Image transformers at 1024² takes
// tens of minutes on a shared processor; ZELV_BENCH_BLOCKS=n keeps the
// first n of their repeated blocks (FLUX: n double and 2n single). The
// anonymous peak hardly depends on it (each block's states are freed
// before the next), so every row also prints `bound_MiB`: the start, the
// anonymous peak and every byte of the weight files resident at once, the
// most the whole pass can hold, compared with the target.
//
// Environment: ZELV_BENCH_BLOCKS (above), ZELV_BENCH_WEIGHTS_DIR (where the
// sparse files go; default a folder in the temporary directory, kept for
// later rows; a tmpfs folder holds the zero pages it reads in memory),
// ZELV_BENCH_WIDEN=1 (open the 16-bit files widened to f32, as the FLUX and
// Z-Image networks did before), ZELV_BENCH_THREADS (default: all cores),
// ZELV_BENCH_SIDE (image side in pixels, default 1024).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/peak_rss.hpp"
#include "diffusion/flux/autoencoder.hpp"
#include "diffusion/sd3/generate.hpp"
#include "diffusion/sd3/vae.hpp"
#include "diffusion/sdxl/config.hpp"
#include "diffusion/zimage/config.hpp"
#include "nets/flux/model.hpp"
#include "nets/mmdit.hpp"
#include "nets/t5.hpp"
#include "nets/zimage/dit.hpp"
#include "nets/zimage/text_encoder.hpp"
#include "tensor/gguf.hpp"
#include "tests/support/quiet_stdout.hpp"
#include "tests/support/sparse_weights.hpp"

namespace zt = zelv_tensor;
namespace zn = zelv_nets;
namespace fs = std::filesystem;
using zt::DType;
using zt::Shape;
using zt::Tensor;

namespace {

constexpr double kGiB = 1024.0;  // targets in MiB

bool widened() {
  const char* w = std::getenv("ZELV_BENCH_WIDEN");
  return w && std::string(w) == "1";
}

std::int64_t side() {
  const char* s = std::getenv("ZELV_BENCH_SIDE");
  return s ? std::atoll(s) : 1024;
}

void threads() {
  const char* t = std::getenv("ZELV_BENCH_THREADS");
  zt::set_num_threads(t ? std::atoi(t) : 0);
}

// ZELV_BENCH_BLOCKS, or all of them.
std::size_t blocks(std::size_t all) {
  const char* b = std::getenv("ZELV_BENCH_BLOCKS");
  return b ? std::min<std::size_t>(all, static_cast<std::size_t>(std::atoll(b))) : all;
}

fs::path weights_dir() {
  const char* d = std::getenv("ZELV_BENCH_WEIGHTS_DIR");
  const fs::path p = d ? fs::path(d) : fs::temp_directory_path() / "zelv-route-memory";
  fs::create_directories(p);
  return p;
}

// The sparse file of network `net` in a listing, made once.
fs::path sparse(const std::string& listing, const std::string& net, bool gguf = false) {
  const fs::path dir = weights_dir();
  const std::string name = fs::path(listing).stem().string() + "-" + net + (gguf ? "-q8_0.gguf" : ".safetensors");
  if (fs::exists(dir / name)) return dir / name;
  const auto all =
      zelv_test::sparse::read_listing(fs::path(ZELV_SOURCE_DIR) / "tests/fixtures/nets" / listing);
  const auto& entries = all.at(net);
  return gguf ? zelv_test::sparse::write_sparse_gguf(dir, name, entries)
              : zelv_test::sparse::write_sparse(dir, name, entries);
}

// A network's store as its pipeline opens it on the processor: 16-bit files
// kept as stored under f32 states (or widened, ZELV_BENCH_WIDEN=1); the SD3
// and SDXL pipelines open their files in f16 and run in f16.
zt::WeightStore f32_store(const fs::path& file) {
  auto ws = zt::WeightStore::open({file}, DType::F32);
  if (!ws.ok()) std::abort();
  return widened() ? *ws : ws->keep_stored();
}
zt::WeightStore f16_store(const fs::path& file) {
  auto ws = zt::WeightStore::open({file}, DType::F16);
  if (!ws.ok()) std::abort();
  return *ws;
}

long status_kib(const char* key) { return zelv_bench::status_kib(key); }

// Peak anonymous and file-backed resident sizes, sampled while it lives;
// the peak resident size from VmHWM, reset when it starts.
class PeakWatch {
 public:
  PeakWatch() : start_rss_(zelv_bench::reset_peak_rss()) {
    sampler_ = std::thread([this] {
      while (!stop_.load()) {
        sample();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
  }
  ~PeakWatch() { finish(); }
  void finish() {
    if (sampler_.joinable()) {
      stop_ = true;
      sampler_.join();
      sample();
    }
  }
  // `weights`: the files the stage maps.
  void report(benchmark::State& state, const std::vector<fs::path>& weights, double target_mib,
              double anon_target_mib = 0) {
    finish();
    double mapped = 0;
    for (const auto& w : weights) mapped += static_cast<double>(fs::file_size(w)) / (1024.0 * 1024.0);
    state.counters["weights_MiB"] = mapped;
    state.counters["bound_MiB"] = static_cast<double>(start_rss_ + anon_.load()) / 1024 + mapped;
    state.counters["start_MiB"] = static_cast<double>(start_rss_) / 1024;
    state.counters["peak_rss_MiB"] = static_cast<double>(zelv_bench::peak_rss_kib()) / 1024;
    state.counters["peak_anon_MiB"] = static_cast<double>(anon_.load()) / 1024;
    state.counters["peak_file_MiB"] = static_cast<double>(file_.load()) / 1024;
    state.counters["kept_kernels_MiB"] = static_cast<double>(kept_.load()) / (1024.0 * 1024.0);
    state.counters["target_MiB"] = target_mib;
    if (anon_target_mib > 0) state.counters["anon_target_MiB"] = anon_target_mib;
    state.SetLabel(widened() ? "16-bit files widened to f32" : "weights as stored");
  }

 private:
  void sample() {
    const long a = status_kib("RssAnon:"), f = status_kib("RssFile:");
    if (a > anon_.load()) anon_ = a;
    if (f > file_.load()) file_ = f;
    const std::size_t k = zt::processor_kept_kernel_bytes();
    if (k > kept_.load()) kept_ = k;
  }
  long start_rss_;
  std::atomic<bool> stop_{false};
  std::atomic<long> anon_{0}, file_{0};
  std::atomic<std::size_t> kept_{0};
  std::thread sampler_;
};

// One pass of a stage (`pass` gives its output or an error) under a
// PeakWatch, for each of the row's iterations.
template <class Pass>
void measure(benchmark::State& state, const fs::path& file, double target, double anon_target, Pass pass) {
  for (auto _ : state) {
    PeakWatch watch;
    {
      zelv::Result<Tensor> out = pass();
      if (!out.ok()) return state.SkipWithError(out.error().c_str());
      benchmark::DoNotOptimize(out);
    }
    watch.report(state, {file}, target, anon_target);
  }
}

Tensor random(Shape s, DType dt = DType::F32) {
  auto t = zt::randn(s, DType::F32);
  if (!t.ok()) std::abort();
  if (dt == DType::F32) return *t;
  auto c = zt::to_dtype(*t, dt);
  if (!c.ok()) std::abort();
  return *c;
}

// --- text encoders -----------------------------------------------------------

// T5-XXL (FLUX and SD3.5: 9.5 GB of F16), 256 tokens.
void BM_T5XxlEncode(benchmark::State& state) {
  threads();
  zelv_test::QuietStdout quiet;
  const fs::path file = sparse("sd3/sd3_full_names.txt", "t5xxl");
  measure(state, file, 8 * kGiB, 8 * kGiB, [&]() -> zelv::Result<Tensor> {
    const zn::T5Settings s{32128, 4096, 64, 10240, 24, 64, 32, 128, 1e-6};
    ZELV_TRY(auto t5, zn::T5Encoder::load(f32_store(file), "", s));
    ZELV_TRY(Tensor ids, zt::zeros(Shape{1, 256}, DType::I64));
    return t5.forward(ids);
  });
}
BENCHMARK(BM_T5XxlEncode)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// Z-Image's Qwen 3 text encoder (8 GB of BF16), 128 tokens.
void BM_Qwen3Encode(benchmark::State& state) {
  threads();
  zelv_test::QuietStdout quiet;
  const fs::path file = sparse("zimage/zimage_full_names.txt", "text_encoder");
  measure(state, file, 20 * kGiB, 0, [&]() -> zelv::Result<Tensor> {
    ZELV_TRY(auto enc, zn::zimage::TextEncoder::load(f32_store(file), zelv_diffusion::zimage::builtin_text_encoder_config()));
    ZELV_TRY(Tensor ids, zt::zeros(Shape{1, 128}, DType::U32));
    return enc.features(ids);
  });
}
BENCHMARK(BM_Qwen3Encode)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// --- transformers and UNet: one pass --------------------------------------------

// The FLUX image ids of a (h/16, w/16) patch grid: (1, n, 3) of [0, row, col].
Tensor flux_ids(std::int64_t rows, std::int64_t cols) {
  std::vector<float> v;
  for (std::int64_t r = 0; r < rows; ++r)
    for (std::int64_t c = 0; c < cols; ++c) v.insert(v.end(), {0.0f, static_cast<float>(r), static_cast<float>(c)});
  auto t = zt::from_host(std::span<const float>(v), Shape{1, rows * cols, 3});
  if (!t.ok()) std::abort();
  return *t;
}

// FLUX dev from the BF16 file (file-mapped; anonymous memory at most 8 GB)
// or from a Q8_0 GGUF file, 256 T5 tokens.
void flux_step(benchmark::State& state, bool gguf) {
  threads();
  zelv_test::QuietStdout quiet;
  const fs::path file = sparse("flux/flux_full_names.txt", "flux", gguf);
  const std::int64_t g = side() / 16;
  const Tensor img = random({1, g * g, 64}), img_ids = flux_ids(g, g), txt = random({1, 256, 4096}), y = random({1, 768});
  measure(state, file, gguf ? 16 * kGiB : 24 * kGiB, gguf ? 0 : 8 * kGiB, [&]() -> zelv::Result<Tensor> {
    ZELV_TRY(Tensor txt_ids, zt::zeros(Shape{1, 256, 3}, DType::F32));
    ZELV_TRY(Tensor t, zt::full(Shape{1}, 0.5, DType::F32));
    ZELV_TRY(Tensor guidance, zt::full(Shape{1}, 3.5, DType::F32));
    zelv::Result<zn::flux::Flux> m = zelv::err("");
    if (gguf) {
      ZELV_TRY(auto store, zt::GgufStore::open(file));
      m = zn::flux::Flux::load(zn::flux::Config::dev(), zn::flux::FluxWeights(std::move(store)));
    } else {
      m = zn::flux::Flux::load(zn::flux::Config::dev(), zn::flux::FluxWeights(f32_store(file)));
    }
    ZELV_TRY(auto model, std::move(m));
    const std::size_t n = blocks(model.double_blocks.size());
    model.double_blocks.resize(n);
    model.single_blocks.resize(std::min(model.single_blocks.size(), 2 * n));
    return model.forward(img, img_ids, txt, txt_ids, t, y, guidance);
  });
}
void BM_FluxBf16Step(benchmark::State& state) { flux_step(state, false); }
void BM_FluxGgufQ8Step(benchmark::State& state) { flux_step(state, true); }
BENCHMARK(BM_FluxBf16Step)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_FluxGgufQ8Step)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// Z-Image Turbo's transformer (12 GB of BF16), 100 caption tokens.
void BM_ZImageStep(benchmark::State& state) {
  threads();
  zelv_test::QuietStdout quiet;
  const fs::path file = sparse("zimage/zimage_full_names.txt", "transformer");
  const std::int64_t lat = side() / 8;
  const Tensor x = random({1, 16, 1, lat, lat}), caption = random({1, 100, 2560});
  measure(state, file, 20 * kGiB, 0, [&]() -> zelv::Result<Tensor> {
    ZELV_TRY(auto dit, zn::zimage::ZImageDiT::load(f32_store(file), zelv_diffusion::zimage::builtin_dit_config()));
    dit.layers.resize(blocks(dit.layers.size()));
    return dit.forward(x, 0.5, caption);
  });
}
BENCHMARK(BM_ZImageStep)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// SD3.5 transformers as the SD3 run uses them: f16 weights and states,
// batch 2 (guidance), fused attention, 77 + 256 context tokens.
void sd3_step(benchmark::State& state, const std::string& net, zelv_diffusion::sd3::generate::Sd3Version v,
              double target) {
  threads();
  zelv_test::QuietStdout quiet;
  const fs::path file = sparse("sd3/sd3_full_names.txt", net);
  const std::int64_t lat = side() / 8;
  const Tensor x = random({2, 16, lat, lat}, DType::F16), y = random({2, 2048}, DType::F16),
               ctx = random({2, 333, 4096}, DType::F16);
  measure(state, file, target, 0, [&]() -> zelv::Result<Tensor> {
    ZELV_TRY(Tensor t, zt::full(Shape{2}, 500.0, DType::F32));
    ZELV_TRY(auto model, zn::mmdit::MMDiT::load(f16_store(file).scoped("model.diffusion_model"),
                                                zelv_diffusion::sd3::generate::mmdit_config(v), true));
    model.joint_blocks.resize(blocks(model.joint_blocks.size()));
    return model.forward(x, t, y, ctx);
  });
}
void BM_Sd35LargeStep(benchmark::State& state) {
  sd3_step(state, "large", zelv_diffusion::sd3::generate::Sd3Version::V35Large, 20 * kGiB);
}
void BM_Sd35MediumStep(benchmark::State& state) {
  sd3_step(state, "medium", zelv_diffusion::sd3::generate::Sd3Version::V35Medium, 10 * kGiB);
}
BENCHMARK(BM_Sd35LargeStep)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_Sd35MediumStep)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

zelv_diffusion::sdxl::StableDiffusionConfig sdxl_config() {
  return zelv_diffusion::sdxl::StableDiffusionConfig::sdxl(std::nullopt, side(), side(), std::nullopt, std::nullopt);
}

// The SDXL UNet as the half-precision run uses it: f16, batch 2, 77 tokens.
void BM_SdxlUNetStep(benchmark::State& state) {
  threads();
  zelv_test::QuietStdout quiet;
  const fs::path file = sparse("sdxl_full_names.txt", "unet");
  const std::int64_t lat = side() / 8;
  const Tensor x = random({2, 4, lat, lat}, DType::F16), ctx = random({2, 77, 2048}, DType::F16);
  measure(state, file, 8 * kGiB, 0, [&]() -> zelv::Result<Tensor> {
    ZELV_TRY(auto unet, sdxl_config().build_unet(file.string(), zt::Device::cpu(), DType::F16, 2));
    return unet.forward(x, 500.0, ctx);
  });
}
BENCHMARK(BM_SdxlUNetStep)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// --- autoencoders: one decode at 1024² ----------------------------------------

// FLUX's (f32 states on its BF16 file), SD3's and SDXL's (f16, as their runs).
void BM_AutoencoderDecode(benchmark::State& state) {
  threads();
  zelv_test::QuietStdout quiet;
  const int route = static_cast<int>(state.range(0));
  const std::int64_t lat = side() / 8;
  if (route == 0) {
    const fs::path file = sparse("flux/flux_full_names.txt", "ae");
    const Tensor z = random({1, 16, lat, lat});
    measure(state, file, 8 * kGiB, 8 * kGiB, [&]() -> zelv::Result<Tensor> {
      ZELV_TRY(auto ae, zelv_diffusion::flux::autoencoder::build_autoencoder(f32_store(file)));
      return ae.decode(z);
    });
  } else if (route == 1) {
    const fs::path file = sparse("sd3/sd3_full_names.txt", "vae");
    const Tensor z = random({1, 16, lat, lat}, DType::F16);
    measure(state, file, 10 * kGiB, 0, [&]() -> zelv::Result<Tensor> {
      ZELV_TRY(auto vae, zelv_diffusion::sd3::vae::build_sd3_vae_autoencoder(f16_store(file)));
      return vae.net.decode(z);
    });
  } else {
    const fs::path file = sparse("sdxl_full_names.txt", "vae");
    const Tensor z = random({1, 4, lat, lat}, DType::F16);
    measure(state, file, 8 * kGiB, 0, [&]() -> zelv::Result<Tensor> {
      ZELV_TRY(auto vae, sdxl_config().build_vae(file.string(), zt::Device::cpu(), DType::F16));
      return vae.decode(z);
    });
  }
}
BENCHMARK(BM_AutoencoderDecode)
    ->ArgName("flux0_sd3_1_sdxl2")
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace
