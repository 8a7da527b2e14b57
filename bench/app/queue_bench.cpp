// The render queue over 10,000 stored renders: one runner pass (read and
// decode the whole table, take the one waiting render, dispatch it to an
// instant generator, store its outcome), an idle pass, and the get_queue
// listing. The baseline is the store's own listing of the same table, which
// reads and decodes every record and nothing more.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "app/handlers/queue.hpp"
#include "app/queue.hpp"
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
  explicit World(int waiting) {
    auto qd = dq::load_queue_at(home.config_dir() + "/render-queue-v0.9.13.db");
    auto sd = zelv_store::db_system::load_system_at(home.config_dir() + "/system-v0.9.25.db");
    if (!qd.ok() || !sd.ok()) std::abort();
    queue = *qd;
    system = *sd;
    // Nothing listens here, so no ComfyUI request leaves the machine.
    (void)zelv_store::db_system::modify_settings(system, [](auto& s) { s.comfy_url = "http://127.0.0.1:9"; });
    auto txn = queue.db->begin_write();
    auto table = txn->open_table<dq::QueueValue>(dq::kQueueTable);
    for (int i = 0; i < kRenders; ++i) {
      auto r = sample_render(i, i == waiting ? "QUEUED" : "FINISHED");
      if (!table->insert(*r.id, r).ok()) std::abort();
    }
    if (!txn->commit().ok()) std::abort();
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

}  // namespace
