// Outsized source images and the calls that take them through the real
// command path, for the test and the benchmark of their peak memory: the
// dispatcher's commands as the window calls them, and the image-to-image
// input of the SDXL, SD3, FLUX and Z-Image routes on tiny models (in a Hub
// cache, or served by the fake Hub) in a home of their own.
//
// The sources are the 23,170 x 23,170 grey PNG of half a megabyte (537 MB
// of samples once decoded, under the decoders' own 512 MiB limit) and a
// sparse file of 3 GiB named .png.
#pragma once

#include <unistd.h>

#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>  // the tiny model writers check with EXPECT_TRUE

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>

#include "app/dispatcher.hpp"
#include "diffusion/flux/generate.hpp"
#include "diffusion/sd3/generate.hpp"
#include "diffusion/sdxl/model_files.hpp"
#include "diffusion/sdxl/run.hpp"
#include "diffusion/zimage/generate.hpp"
#include "tests/app/tiny_sdxl.hpp"
#include "tests/app/tiny_zimage.hpp"
#include "tests/diffusion/flux_tiny.hpp"
#include "tests/diffusion/sd3_tiny_models.hpp"
#include "tests/support/blank_png.hpp"
#include "tests/support/fake_hub.hpp"

namespace zelv_test::outsized_sources {

inline constexpr std::uint32_t kHugeSide = 23170;
inline constexpr std::uint64_t kSparseBytes = 3ull << 30;

// Writes huge.png and zeros.png into `dir` where they are missing.
inline void make(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  if (!std::filesystem::exists(dir / "huge.png")) write_blank_grey_png(dir / "huge.png", kHugeSide, kHugeSide);
  if (!std::filesystem::exists(dir / "zeros.png")) {
    std::ofstream(dir / "zeros.png").close();
    std::filesystem::resize_file(dir / "zeros.png", kSparseBytes);
  }
}

// The home of a child process: the application folders and the Hub cache,
// under `root` and named by the process.
inline std::filesystem::path child_home(const std::filesystem::path& root) {
  const std::filesystem::path home = root / ("home-" + std::to_string(::getpid()));
  std::filesystem::create_directories(home / "ZELV/temp");
  std::filesystem::create_directories(home / "ZELV/resized");
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("HF_HOME", (home / "hf").c_str(), 1);
  return home;
}

// The reply of one dispatcher call, as the window gets it.
inline std::string dispatch(const std::string& name, const std::string& json) {
  namespace d = zelv_app::dispatcher;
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

inline std::string text_of(const zelv::Status& st) { return st.ok() ? std::string("accepted") : st.error(); }

inline std::string sdxl_img2img(const std::filesystem::path& home, const std::filesystem::path& source) {
  namespace sdxl = zelv_diffusion::sdxl;
  FakeHub hub;
  const std::filesystem::path work = home / "weights";
  std::filesystem::create_directories(work);
  tiny_sdxl::make_files(work, [&](sdxl::ModelFile role, std::string bytes) {
    const auto at = sdxl::locate(role, std::nullopt, true, std::nullopt);
    hub.add(at.repo, "main", at.file, std::move(bytes), role == sdxl::ModelFile::Unet);
  });
  sdxl::RunEnv env;
  zelv_hub::ClientOptions o;
  o.endpoint = hub.url();
  o.cache_dir = (home / "hf-cache").string();
  env.hub = o;
  env.config = tiny_sdxl::tiny_config;
  zelv_records::entities::queue::RenderModelV3 r;
  r.id = "1";
  r.status = "RUNNING";
  r.pos = "a small red house by the sea";
  r.width = 64;
  r.height = 48;
  r.steps = 4;
  r.seed = 42;
  r.filename = (home / "out.png").string();
  r.img2img = source.string();
  r.img2imgstrength = 0.5;
  return text_of(sdxl::run(std::nullopt, r, std::nullopt, std::nullopt, env));
}

inline std::string sd3_img2img(const std::filesystem::path& home, const std::filesystem::path& source) {
  const auto env = sd3_tiny::write_tiny_sd3(home / "hub");
  auto a = sd3_tiny::small_render(home / "out.png");
  a.img2img = source.string();
  a.img2img_strength = 0.5;
  return text_of(zelv_diffusion::sd3::generate::run(a, std::nullopt, std::nullopt, std::nullopt, env));
}

inline std::string flux_img2img(const std::filesystem::path&, const std::filesystem::path& source) {
  flux_tiny::TinyFlux t;
  auto a = t.args("out.png");
  a.img2img = source.string();
  a.img2img_strength = 0.7;
  return text_of(zelv_diffusion::flux::generate::run(a, std::nullopt, std::nullopt, std::nullopt, t.env));
}

inline std::string zimage_img2img(const std::filesystem::path& home, const std::filesystem::path& source) {
  tiny_zimage::write(home / "hub");
  zelv_diffusion::zimage::RunEnv env;
  env.hub.endpoint = "http://127.0.0.1:9";
  env.hub.cache_dir = (home / "hub").string();
  zelv_records::entities::queue::RenderModelV3 r;
  r.id = "1";
  r.status = "RUNNING";
  r.pipeline = "Z-IMAGE-TURBO";
  r.reponame = tiny_zimage::kRepo;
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

}  // namespace zelv_test::outsized_sources
