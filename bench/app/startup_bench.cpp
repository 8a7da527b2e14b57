// The program's start-up time and its idle footprint, measured on the real
// binary under a temporary HOME with SHELL=/bin/sh.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "tests/app/test_util.hpp"

namespace {

const std::string kExe = ZELV_EXE;

long rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// User plus system CPU time of the process, in seconds.
double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close = text.rfind(')');
  std::istringstream fields(text.substr(close + 2));
  std::string f;
  unsigned long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> f; ++i) {
    if (i == 14) utime = std::stoul(f);
    if (i == 15) stime = std::stoul(f);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// From process start to "ZELV server started. ** Headless mode", on a home
// where everything exists (the common case).
void BM_StartToHeadlessLine(benchmark::State& state) {
  zelv_test::TempDir home;
  auto env = zelv_test::base_env(home.path());
  {
    zelv_test::Child warm({kExe, "--headless"}, env);
    warm.wait_for_stdout("Headless mode\n");
  }
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    zelv_test::Child zelv({kExe, "--headless"}, env);
    if (!zelv.wait_for_stdout("Headless mode\n")) state.SkipWithError("no headless line");
    auto took = std::chrono::steady_clock::now() - start;
    state.SetIterationTime(std::chrono::duration<double>(took).count());
    zelv.kill(SIGKILL);
    zelv.wait();
  }
}
BENCHMARK(BM_StartToHeadlessLine)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

// Resident memory of an idle headless process.
void BM_IdleResidentMemory(benchmark::State& state) {
  zelv_test::TempDir home;
  for (auto _ : state) {
    zelv_test::Child zelv({kExe, "--headless"}, zelv_test::base_env(home.path()));
    zelv.wait_for_stdout("Headless mode\n");
    zelv.alive_after(1000);
    state.counters["rss_KiB"] = static_cast<double>(rss_kib(zelv.pid()));
    zelv.kill(SIGKILL);
    zelv.wait();
  }
}
BENCHMARK(BM_IdleResidentMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

// Processor use of an idle headless process over 30 s, as a share of one core.
void BM_IdleCpu30s(benchmark::State& state) {
  zelv_test::TempDir home;
  for (auto _ : state) {
    zelv_test::Child zelv({kExe, "--headless"}, zelv_test::base_env(home.path()));
    zelv.wait_for_stdout("Headless mode\n");
    zelv.alive_after(500);
    double before = cpu_seconds(zelv.pid());
    zelv.alive_after(30000);
    double after = cpu_seconds(zelv.pid());
    state.counters["cpu_percent_of_one_core"] = (after - before) / 30.0 * 100.0;
    zelv.kill(SIGKILL);
    zelv.wait();
  }
}
BENCHMARK(BM_IdleCpu30s)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
