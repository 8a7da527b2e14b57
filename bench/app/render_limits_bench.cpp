// A runner pass over a render out of range: the pass takes the waiting
// render, the dispatch refuses it (the record found outside: Z-Image with
// 196394646309 steps; and a width of 2^63 - 1), and the ERROR with its notes
// is stored. Counters: the peak resident memory of the run above its start
// (peak_growth_KiB, read from /proc/self/status), which stays flat however
// large the value asked. Baseline: the same pass over an in-range render
// whose generator ends at once.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <limits>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "app/queue.hpp"
#include "bench/peak_rss.hpp"
#include "store/db_queue.hpp"
#include "store/db_system.hpp"
#include "tests/support/temp_home.hpp"

namespace dq = zelv_store::db_queue;
namespace q = zelv_app::queue;
using zelv_records::entities::queue::RenderModelV3;

namespace {

struct World {
  zelv_test::TempHome home;
  dq::QueueDb queue;
  zelv_store::db_system::SystemDb system;

  explicit World(const RenderModelV3& waiting) {
    auto qd = dq::load_queue_at(home.config_dir() + "/render-queue-v0.9.13.db");
    auto sd = zelv_store::db_system::load_system_at(home.config_dir() + "/system-v0.9.25.db");
    if (!qd.ok() || !sd.ok()) std::abort();
    queue = *qd;
    system = *sd;
    // Nothing listens here, so no ComfyUI request leaves the machine.
    (void)zelv_store::db_system::modify_settings(system, [](auto& s) { s.comfy_url = "http://127.0.0.1:9"; });
    if (!dq::update_render(queue, waiting).ok()) std::abort();
  }
};

RenderModelV3 z_image(std::uint64_t steps, std::uint64_t width) {
  RenderModelV3 r;
  r.id = "1";
  r.status = "QUEUED";
  r.pipeline = "Z-IMAGE-TURBO";
  r.pos = "a red fox";
  r.filename = "/nonexistent/out.png";
  r.steps = steps;
  r.width = width;
  r.height = 32;
  return r;
}

q::PassResult one_pass(World& w, const q::RunnerEnv& env) {
  boost::asio::io_context io;
  std::set<std::string> reported;
  q::PassResult result = q::PassResult::StoreError;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        auto pass = q::run_pass(w.queue, w.system, env, reported);
        result = co_await std::move(pass);
      },
      boost::asio::detached);
  io.run();
  return result;
}

// Output of the runner and the dispatch goes to /dev/null while measuring.
struct Quiet {
  Quiet() {
    std::fflush(stdout);
    std::fflush(stderr);
    saved_out = ::dup(1);
    saved_err = ::dup(2);
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::close(null);
  }
  ~Quiet() {
    std::fflush(stdout);
    std::fflush(stderr);
    ::dup2(saved_out, 1);
    ::dup2(saved_err, 2);
    ::close(saved_out);
    ::close(saved_err);
  }
  int saved_out;
  int saved_err;
};

void run_passes(benchmark::State& state, const RenderModelV3& waiting, const q::RunnerEnv& env) {
  World w(waiting);
  const long start = zelv_bench::reset_peak_rss();
  {
    Quiet quiet;
    for (auto _ : state) {
      if (one_pass(w, env) != q::PassResult::Rendered) state.SkipWithError("the pass took nothing");
      state.PauseTiming();
      auto stored = dq::modify_render(w.queue, "1", [](RenderModelV3& r) {
        if (r.status != "ERROR") std::abort();
        r.status = "QUEUED";
      });
      if (!stored.ok()) state.SkipWithError("the render could not be queued again");
      state.ResumeTiming();
    }
  }
  state.counters["peak_growth_KiB"] = static_cast<double>(zelv_bench::peak_rss_kib() - start);
}

void BM_RefusedPass_Steps196394646309(benchmark::State& state) {
  q::RunnerEnv env;  // the generators of this build; none of them is reached
  env.dispatch.pause_scale = 0;
  run_passes(state, z_image(196394646309, 32), env);
}
BENCHMARK(BM_RefusedPass_Steps196394646309)->Unit(benchmark::kMillisecond);

void BM_RefusedPass_Width2e63(benchmark::State& state) {
  q::RunnerEnv env;
  env.dispatch.pause_scale = 0;
  run_passes(state, z_image(9, std::numeric_limits<std::int64_t>::max()), env);
}
BENCHMARK(BM_RefusedPass_Width2e63)->Unit(benchmark::kMillisecond);

void BM_Baseline_PassWithAGeneratorThatEndsAtOnce(benchmark::State& state) {
  q::RunnerEnv env;
  env.dispatch.pause_scale = 0;
  env.dispatch.engines.z_image = [](auto, auto, auto, auto, auto, bool) -> zelv::Status {
    return zelv::err("ended at once");
  };
  run_passes(state, z_image(9, 32), env);
}
BENCHMARK(BM_Baseline_PassWithAGeneratorThatEndsAtOnce)->Unit(benchmark::kMillisecond);

}  // namespace
