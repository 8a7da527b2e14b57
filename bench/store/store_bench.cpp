// The render-queue store: listing 10,000 renders, and the latency of one
// durable update commit. Each is set against plain SQLite doing the same
// work on the same file, as the baseline.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <memory>

#include "store/db_queue.hpp"
#include "tests/support/temp_home.hpp"
#include "tests/support/quiet_stdout.hpp"

namespace dq = zelv_store::db_queue;
using zelv_records::entities::queue::RenderModelV3;

namespace {

RenderModelV3 sample_render(const std::string& id) {
  RenderModelV3 r;
  r.id = id;
  r.status = "FINISHED";
  r.pos = "a lighthouse on a cliff at dusk, volumetric light, film grain, 35mm, highly detailed";
  r.neg = "blurry, low quality";
  r.seed = 123456789;
  r.width = 1024;
  r.height = 1024;
  r.steps = 28;
  r.guidance = 3.5;
  r.img2imgstrength = 0.6;
  r.filename = "/home/user/ZELV/renders/2024-05-01_14_03_09_a_lighthouse_on_a_cliff.png";
  r.step = 28;
  r.reponame = "black-forest-labs/FLUX.1-dev";
  r.repofiles = std::vector<std::string>{"flux1-dev.safetensors", "ae.safetensors"};
  r.pipeline = "FLUX_DEV";
  r.scheduler = "euler";
  return r;
}

// Silences the console lines of the code being measured.
using Quiet = zelv_test::QuietStdout;

struct Store {
  std::unique_ptr<zelv_test::TempHome> home;
  dq::QueueDb q;
  std::string path;
};

// A queue on disk (TMPDIR or /var/tmp), so that commits pay for durability.
Store make_store(int records) {
  Store s;
  const char* t = std::getenv("TMPDIR");
  s.home = std::make_unique<zelv_test::TempHome>(t != nullptr && *t != '\0' ? t : "/var/tmp");
  Quiet quiet;
  s.q = dq::load_queue().value();
  s.path = s.home->config_dir() + "/render-queue-v0.9.13.db";
  for (int i = 0; i < records; ++i) (void)dq::enqueue_render(s.q, sample_render(std::to_string(i)));
  return s;
}

void BM_GetQueue10k(benchmark::State& state) {
  Store s = make_store(10000);
  Quiet quiet;
  for (auto _ : state) {
    auto list = dq::get_queue(s.q);
    if (!list.ok() || list->size() != 10000) state.SkipWithError("listing failed");
    benchmark::DoNotOptimize(list);
  }
  state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_GetQueue10k)->Unit(benchmark::kMillisecond);

void BM_UpdateRenderCommit(benchmark::State& state) {
  Store s = make_store(100);
  RenderModelV3 r = sample_render("50");
  std::uint64_t step = 0;
  for (auto _ : state) {
    r.step = ++step;
    if (!dq::update_render(s.q, r).ok()) state.SkipWithError("update failed");
  }
}
BENCHMARK(BM_UpdateRenderCommit)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Baselines: the same reads and writes through one plain SQLite connection
// with the same settings, without the store layer and without decoding.
sqlite3* raw_connection(const std::string& path) {
  sqlite3* h = nullptr;
  sqlite3_open_v2(path.c_str(), &h, SQLITE_OPEN_READWRITE, nullptr);
  sqlite3_exec(h, "PRAGMA synchronous=FULL; PRAGMA secure_delete=ON;", nullptr, nullptr, nullptr);
  return h;
}

void BM_Baseline_SqliteScan10k(benchmark::State& state) {
  Store s = make_store(10000);
  std::string path = s.path;
  s.q = {};  // release the store; the baseline reads the same file on its own connection
  sqlite3* h = raw_connection(path);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(h, "SELECT key, value FROM queue ORDER BY key", -1, &st, nullptr);
  for (auto _ : state) {
    std::size_t bytes = 0;
    while (sqlite3_step(st) == SQLITE_ROW) bytes += static_cast<std::size_t>(sqlite3_column_bytes(st, 1));
    sqlite3_reset(st);
    benchmark::DoNotOptimize(bytes);
  }
  sqlite3_finalize(st);
  sqlite3_close(h);
  state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_Baseline_SqliteScan10k)->Unit(benchmark::kMillisecond);

void BM_Baseline_SqliteCommit(benchmark::State& state) {
  Store s = make_store(100);
  std::string path = s.path;
  auto bytes = dq::encode_value(sample_render("50"));
  s.q = {};
  sqlite3* h = raw_connection(path);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(h, "INSERT OR REPLACE INTO queue (key, value) VALUES ('50', ?1)", -1, &st, nullptr);
  for (auto _ : state) {
    sqlite3_exec(h, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    sqlite3_bind_blob(st, 1, bytes.data(), static_cast<int>(bytes.size()), SQLITE_STATIC);
    sqlite3_step(st);
    sqlite3_reset(st);
    sqlite3_exec(h, "COMMIT", nullptr, nullptr, nullptr);
  }
  sqlite3_finalize(st);
  sqlite3_close(h);
}
BENCHMARK(BM_Baseline_SqliteCommit)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
