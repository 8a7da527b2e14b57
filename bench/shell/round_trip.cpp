// The page's command round trip through the shell's bridge beside a fetch of
// a static asset of the page's own origin, timed inside the page of the real
// window (the test page program, worked by WebKitWebDriver). Run by hand
// under an X server and a session bus:
//   xvfb-run -a dbus-run-session -- build/bench/shell/zelv_bench_shell_round_trip
// Per benchmark: p50 and p99 of single calls (ms); the command's counters
// also carry its ratios to the asset fetch.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <vector>

#include "tests/shell/desktop_env.hpp"

namespace {

// One window for the whole run.
struct Window {
  zelv_test::TempDir home;
  std::unique_ptr<zelv_test::Driver> driver;
  bool ok = false;
  Window() {
    auto env = zelv_test::desktop_env(home);
    env["ZELV_SHELL_AUTOMATION"] = "1";
    driver = std::make_unique<zelv_test::Driver>(home, env);
    ok = !driver->launch(ZELV_EXE).empty();
  }
};

Window& window() {
  static Window w;
  return w;
}

// `count` sequential calls of one kind in the page; each call's time in ms.
const char* kBatch = R"(
const [kind, count, done] = arguments;
(async () => {
  const times = [];
  for (let i = 0; i < count; i++) {
    const t0 = performance.now();
    const r = kind === "command"
      ? await fetch("ipc://localhost/app_dir", { method: "POST", body: "{}" })
      : await fetch("./assets/style.css", { cache: "no-store" });
    await r.text();
    times.push(performance.now() - t0);
  }
  done(times);
})().catch((e) => done(String(e)));
)";

struct Quantiles {
  double p50 = 0, p99 = 0;
};
Quantiles g_asset;

void run(benchmark::State& state, const char* kind) {
  Window& w = window();
  if (!w.ok) {
    state.SkipWithError("the window did not start under WebDriver (needs an X server and a session bus)");
    return;
  }
  constexpr int kCalls = 50;
  std::vector<double> all;
  for (auto _ : state) {
    auto times = w.driver->web->execute_async(kBatch, {kind, kCalls});
    if (!times.is_array()) {
      state.SkipWithError(times.dump().c_str());
      return;
    }
    double sum = 0;
    for (const auto& t : times) {
      all.push_back(t.get<double>());
      sum += t.get<double>();
    }
    state.SetIterationTime(sum / 1000.0);
  }
  std::sort(all.begin(), all.end());
  Quantiles q{all[all.size() / 2], all[std::min(all.size() - 1, all.size() * 99 / 100)]};
  state.counters["calls"] = static_cast<double>(all.size());
  state.counters["p50_ms"] = q.p50;
  state.counters["p99_ms"] = q.p99;
  if (std::string(kind) == "asset") g_asset = q;
  else if (g_asset.p50 > 0) {
    state.counters["p50_vs_asset"] = q.p50 / g_asset.p50;
    state.counters["p99_vs_asset"] = q.p99 / g_asset.p99;
  }
}

void BM_StaticAssetFetch(benchmark::State& state) { run(state, "asset"); }
void BM_CommandRoundTrip(benchmark::State& state) { run(state, "command"); }

}  // namespace

BENCHMARK(BM_StaticAssetFetch)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CommandRoundTrip)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);
