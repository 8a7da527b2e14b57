// Peak resident memory of a child process that takes an outsized source
// image through the real command path: the dispatcher's commands as the
// window calls them (the autoencoder round trip, the image tools) and the
// image-to-image input of the SD3, FLUX and Z-Image routes on tiny models in
// a Hub cache. The sources are the 23,170 x 23,170 grey PNG of half a
// megabyte (537 MB once decoded; the decoders' own limit is 512 MiB) and a
// sparse file of 3 GiB named .png. Each row forks one child, runs the call
// there and reports the child's peak (getrusage's ru_maxrss through wait4),
// beside the target of 1 GiB and the size of the PNG's 8-bit samples once
// decoded, and the reply's first words; a row whose call is not refused
// fails.
//
// The sources are made once in a temporary folder (ZELV_BENCH_SOURCE_DIR
// keeps them elsewhere). One iteration per row: the figure is a peak, not a
// time.
#include <benchmark/benchmark.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "app/dispatcher.hpp"
#include "diffusion/flux/generate.hpp"
#include "diffusion/sd3/generate.hpp"
#include "diffusion/zimage/generate.hpp"
#include "tests/app/tiny_zimage.hpp"
#include "tests/diffusion/flux_tiny.hpp"
#include "tests/diffusion/sd3_tiny_models.hpp"
#include "tests/support/blank_png.hpp"
#include "tests/support/quiet_stdout.hpp"

namespace fs = std::filesystem;
namespace d = zelv_app::dispatcher;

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
    fs::create_directories(dir);
    if (!fs::exists(dir / "huge.png")) zelv_test::write_blank_grey_png(dir / "huge.png", 23170, 23170);
    if (!fs::exists(dir / "zeros.png")) {
      std::ofstream(dir / "zeros.png").close();
      fs::resize_file(dir / "zeros.png", 3ull << 30);
    }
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

fs::path home_of(pid_t pid) {
  return fs::temp_directory_path() / ("zelv-source-memory-home-" + std::to_string(pid));
}

// The reply of one dispatcher call, as the window gets it.
std::string dispatch(const std::string& name, const std::string& json) {
  boost::asio::thread_pool pool(2);
  d::Dispatcher dispatcher(d::Managed{}, pool.get_executor(), d::all_handlers());
  std::mutex m;
  std::condition_variable cv;
  std::optional<std::string> got;
  d::Reply reply([&](bool, std::string text) {
    std::lock_guard<std::mutex> lock(m);
    got = std::move(text);
    cv.notify_all();
  });
  if (!dispatcher.dispatch(d::Call{name, d::Payload::json(json), reply})) return "not dispatched";
  std::unique_lock<std::mutex> lock(m);
  cv.wait_for(lock, std::chrono::minutes(5), [&] { return got.has_value(); });
  std::string out = got.value_or("no reply");
  lock.unlock();
  pool.join();
  return out;
}

std::string text_of(const zelv::Status& st) { return st.ok() ? std::string("accepted") : st.error(); }

// A fresh home for the child: the application folders, the Hub cache.
fs::path child_home() {
  const fs::path home = home_of(::getpid());
  fs::create_directories(home / "ZELV/temp");
  fs::create_directories(home / "ZELV/resized");
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("HF_HOME", (home / "hf").c_str(), 1);
  return home;
}

std::string sd3_img2img(const fs::path& home, const fs::path& source) {
  const auto env = sd3_tiny::write_tiny_sd3(home / "hub");
  zelv_diffusion::sd3::generate::ArgsSd3 a;
  a.prompt = "a cat";
  a.uncond_prompt = "";
  a.height = 64;
  a.width = 48;
  a.steps = 3;
  a.seed = 11;
  a.final_image = (home / "out.png").string();
  a.cpu = true;
  a.img2img = source.string();
  a.img2img_strength = 0.5;
  return text_of(zelv_diffusion::sd3::generate::run(a, std::nullopt, std::nullopt, std::nullopt, env));
}

std::string flux_img2img(const fs::path&, const fs::path& source) {
  flux_tiny::TinyFlux t;
  auto a = t.args("out.png");
  a.img2img = source.string();
  a.img2img_strength = 0.7;
  return text_of(zelv_diffusion::flux::generate::run(a, std::nullopt, std::nullopt, std::nullopt, t.env));
}

std::string zimage_img2img(const fs::path& home, const fs::path& source) {
  zelv_test::tiny_zimage::write(home / "hub");
  zelv_diffusion::zimage::RunEnv env;
  env.hub.endpoint = "http://127.0.0.1:9";
  env.hub.cache_dir = (home / "hub").string();
  zelv_records::entities::queue::RenderModelV3 r;
  r.id = "1";
  r.status = "RUNNING";
  r.pipeline = "Z-IMAGE-TURBO";
  r.reponame = zelv_test::tiny_zimage::kRepo;
  r.pos = "a red fox";
  r.filename = (home / "out.png").string();
  r.width = 48;
  r.height = 32;
  r.steps = 3;
  r.seed = 5;
  r.img2img = source.string();
  r.img2imgstrength = 0.5;
  return text_of(zelv_diffusion::zimage::run(std::nullopt, r, "1", std::nullopt, true, env));
}

// Runs `call` in a child and reports its peak.
void child_peak(benchmark::State& state, const std::function<std::string(const fs::path&)>& call) {
  const fs::path dir = sources();
  for (auto _ : state) {
    int fds[2];
    if (::pipe(fds) != 0) {
      state.SkipWithError("pipe failed");
      return;
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(fds[0]);
      std::string reply;
      {
        zelv_test::QuietStdout quiet;
        reply = call(dir);
      }
      const char* p = reply.data();
      std::size_t left = reply.size();
      while (left > 0) {
        const ssize_t n = ::write(fds[1], p, left);
        if (n <= 0) break;
        p += n;
        left -= static_cast<std::size_t>(n);
      }
      ::_exit(0);
    }
    ::close(fds[1]);
    std::string reply;
    char buf[4096];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) reply.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    struct rusage ru {};
    ::wait4(pid, &status, 0, &ru);
    std::error_code ec;
    fs::remove_all(home_of(pid), ec);
    state.counters["peak_MiB"] = static_cast<double>(ru.ru_maxrss) / 1024.0;
    state.counters["target_MiB"] = kTargetMiB;
    state.counters["decoded_8bit_MiB"] = 23170.0 * 23170.0 / (1024.0 * 1024.0);  // what the PNG holds once decoded
    state.SetLabel(reply.substr(0, 120));
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("the child did not end normally");
    else if (reply.find("takes at most") == std::string::npos && reply.find("bytes read from such a file") == std::string::npos)
      state.SkipWithError(("not refused: " + reply).c_str());
  }
}

// One dispatcher command on one source: `key` names the source's argument.
void BM_Command(benchmark::State& state, const char* command, const char* key, const char* source) {
  child_peak(state, [=](const fs::path& dir) {
    child_home();
    return dispatch(command, std::string("{\"") + key + "\":\"" + (dir / source).string() + "\"}");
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

void BM_Sd3ImageToImageHugePng(benchmark::State& state) {
  child_peak(state, [](const fs::path& dir) { return sd3_img2img(child_home(), dir / "huge.png"); });
}
BENCHMARK(BM_Sd3ImageToImageHugePng)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_FluxImageToImageHugePng(benchmark::State& state) {
  child_peak(state, [](const fs::path& dir) { return flux_img2img(child_home(), dir / "huge.png"); });
}
BENCHMARK(BM_FluxImageToImageHugePng)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_ZImageImageToImageHugePng(benchmark::State& state) {
  child_peak(state, [](const fs::path& dir) { return zimage_img2img(child_home(), dir / "huge.png"); });
}
BENCHMARK(BM_ZImageImageToImageHugePng)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
