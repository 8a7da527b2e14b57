// The render queue over 10,000 stored renders: one runner pass (read and
// decode the whole table, take the one waiting render, dispatch it to an
// instant generator, store its outcome), an idle pass, and the get_queue
// listing. The baseline is the store's own listing of the same table, which
// reads and decodes every record and nothing more.
//
// A runner pass over one render out of range: the pass takes it, the
// dispatch refuses it (the record found outside: Z-Image with 196394646309
// steps; and a width of 2^63 - 1), and the ERROR with its notes is stored.
// Counter: the peak resident memory of the run above its start
// (peak_growth_KiB, from /proc/self/status), which stays flat however large
// the value asked. Baseline: the same pass over an in-range render whose
// generator ends at once.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <limits>

#include "app/handlers/queue.hpp"
#include "app/queue.hpp"
#include "bench/peak_rss.hpp"
#include "store/db_queue.hpp"
#include "store/db_system.hpp"
#include "tests/support/temp_home.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

namespace dq = zelv_store::db_queue;
namespace q = zelv_app::queue;
using zelv_records::Timestamp;
using zelv_records::entities::queue::RenderModelV3;

namespace {

constexpr int kRenders = 10'000;

RenderModelV3 sample_render(int i, const char* status) {
  RenderModelV3 r;
  r.id = std::to_string(i);
  r.status = status;
  r.created = Timestamp::from_unix(1'700'000'000 + i);
  r.pos = "a lighthouse on a cliff at dusk, volumetric light, film grain, 35mm, highly detailed";
  r.neg = "blurry, low quality";
  r.seed = 123456789;
  r.width = 1024;
  r.height = 1024;
  r.steps = 28;
  r.guidance = 3.5;
  r.img2imgstrength = 0.6;
  r.filename = "/home/user/ZELV/renders/2024-05-01_14_03_09_a_lighthouse_on_a_cliff-" + std::to_string(i) + ".png";
  r.pipeline = "FLUX_DEV";
  return r;
}

struct World {
  zelv_test::TempHome home;
  dq::QueueDb queue;
  zelv_store::db_system::SystemDb system;

  // kRenders records, every one FINISHED except `waiting` (when >= 0).
  explicit World(int waiting) : World() {
    auto txn = queue.db->begin_write();
    auto table = txn->open_table<dq::QueueValue>(dq::kQueueTable);
    for (int i = 0; i < kRenders; ++i) {
      auto r = sample_render(i, i == waiting ? "QUEUED" : "FINISHED");
      if (!table->insert(*r.id, r).ok()) std::abort();
    }
    if (!txn->commit().ok()) std::abort();
  }
  // `only` and nothing else.
  explicit World(const RenderModelV3& only) : World() {
    if (!dq::update_render(queue, only).ok()) std::abort();
  }

 private:
  World() {
    auto qd = dq::load_queue_at(home.config_dir() + "/render-queue-v0.9.13.db");
    auto sd = zelv_store::db_system::load_system_at(home.config_dir() + "/system-v0.9.25.db");
    if (!qd.ok() || !sd.ok()) std::abort();
    queue = *qd;
    system = *sd;
    // Nothing listens here, so no ComfyUI request leaves the machine.
    (void)zelv_store::db_system::modify_settings(system, [](auto& s) { s.comfy_url = "http://127.0.0.1:9"; });
  }
};

q::RunnerEnv instant_env() {
  q::RunnerEnv env;
  env.dispatch.pause_scale = 0;
  env.dispatch.comfy_limits.connect = std::chrono::milliseconds(200);
  env.dispatch.engines.flux = [](auto, auto, auto, auto, auto) -> zelv::Status { return {}; };
  return env;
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

// Output of the runner and the dispatch goes to /dev/null while measuring;
// the report that follows is written to the real standard output again.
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

void BM_RunnerPassTakesOneOf10000(benchmark::State& state) {
  World w(kRenders / 2);
  auto env = instant_env();
  Quiet quiet;
  const std::string id = std::to_string(kRenders / 2);
  for (auto _ : state) {
    if (one_pass(w, env) != q::PassResult::Rendered) state.SkipWithError("the pass rendered nothing");
    state.PauseTiming();
    (void)dq::modify_render(w.queue, id, [](RenderModelV3& r) { r.status = "QUEUED"; });
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kRenders);
}
BENCHMARK(BM_RunnerPassTakesOneOf10000)->Unit(benchmark::kMillisecond);

void BM_RunnerIdlePassOver10000(benchmark::State& state) {
  World w(-1);
  auto env = instant_env();
  Quiet quiet;
  for (auto _ : state) {
    if (one_pass(w, env) != q::PassResult::Idle) state.SkipWithError("the pass was not idle");
  }
  state.SetItemsProcessed(state.iterations() * kRenders);
}
BENCHMARK(BM_RunnerIdlePassOver10000)->Unit(benchmark::kMillisecond);

void BM_GetQueueCommand10000(benchmark::State& state) {
  World w(-1);
  // Half of them not finished, so the listing has 5,000 records to sort and write.
  {
    auto txn = w.queue.db->begin_write();
    auto table = txn->open_table<dq::QueueValue>(dq::kQueueTable);
    for (int i = 0; i < kRenders; i += 2) (void)table->insert(std::to_string(i), sample_render(i, "QUEUED"));
    (void)txn->commit();
  }
  auto handlers = zelv_app::handlers::queue::queue_handlers();
  auto payload = zelv_app::dispatcher::Payload::json("{}");
  zelv_app::dispatcher::Arguments args("get_queue", payload);
  zelv_app::dispatcher::Managed managed{w.system, w.queue};
  for (auto _ : state) {
    auto text = handlers["get_queue"](args, managed);
    if (!text.ok()) state.SkipWithError("get_queue failed");
    benchmark::DoNotOptimize(text);
  }
  state.SetItemsProcessed(state.iterations() * kRenders);
}
BENCHMARK(BM_GetQueueCommand10000)->Unit(benchmark::kMillisecond);

void BM_Baseline_StoreReadsAndDecodes10000(benchmark::State& state) {
  World w(-1);
  Quiet quiet;
  for (auto _ : state) {
    auto all = dq::get_queue(w.queue);
    if (!all.ok() || all->size() != static_cast<std::size_t>(kRenders)) state.SkipWithError("listing failed");
    benchmark::DoNotOptimize(all);
  }
  state.SetItemsProcessed(state.iterations() * kRenders);
}
BENCHMARK(BM_Baseline_StoreReadsAndDecodes10000)->Unit(benchmark::kMillisecond);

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

// Passes over the one waiting render, queued again after each; the peak
// memory of the whole run above its start as a counter.
void passes_over(benchmark::State& state, const RenderModelV3& waiting, const q::RunnerEnv& env) {
  World w(waiting);
  const long start = zelv_bench::reset_peak_rss();
  {
    Quiet quiet;
    for (auto _ : state) {
      if (one_pass(w, env) != q::PassResult::Rendered) state.SkipWithError("the pass took nothing");
      state.PauseTiming();
      auto again = dq::modify_render(w.queue, "1", [](RenderModelV3& r) -> zelv::Status {
        if (r.status != "ERROR") return zelv::err("the render did not end ERROR");
        r.status = "QUEUED";
        return {};
      });
      if (!again.ok()) state.SkipWithError(again.error().c_str());
      state.ResumeTiming();
    }
  }
  state.counters["peak_growth_KiB"] = static_cast<double>(zelv_bench::peak_rss_kib() - start);
}

q::RunnerEnv built_in_env() {
  q::RunnerEnv env;  // the generators of this build; a refused render reaches none of them
  env.dispatch.pause_scale = 0;
  return env;
}

void BM_RefusedPass_Steps196394646309(benchmark::State& state) {
  passes_over(state, z_image(196394646309, 32), built_in_env());
}
BENCHMARK(BM_RefusedPass_Steps196394646309)->Unit(benchmark::kMillisecond);

void BM_RefusedPass_Width2e63(benchmark::State& state) {
  passes_over(state, z_image(9, std::numeric_limits<std::int64_t>::max()), built_in_env());
}
BENCHMARK(BM_RefusedPass_Width2e63)->Unit(benchmark::kMillisecond);

void BM_Baseline_PassWithAGeneratorThatEndsAtOnce(benchmark::State& state) {
  q::RunnerEnv env = built_in_env();
  env.dispatch.engines.z_image = [](auto, auto, auto, auto, auto, bool) -> zelv::Status {
    return zelv::err("ended at once");
  };
  passes_over(state, z_image(9, 32), env);
}
BENCHMARK(BM_Baseline_PassWithAGeneratorThatEndsAtOnce)->Unit(benchmark::kMillisecond);

}  // namespace
