// The service client against the fake service on 127.0.0.1:
// - 1,000 sequential small GETs (`farms_get` answered by "[]") on one reused
//   connection, over HTTP and HTTPS, beside the curl tool fetching the same
//   1,000 URLs in one invocation (the baseline);
// - the first call to a fresh server (connection and TLS handshake) beside
//   the 50th call on the same connection;
// - reading a listing of 1,000 workers with nested farms and one of 1,000
//   farms into records (MB/s), beside `nlohmann::json::parse` of the same text
//   (the baseline; it builds a generic tree and checks nothing).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "records/json/codec.hpp"
#include "service_client/operations.hpp"
#include "tests/support/fake_service.hpp"

namespace {

namespace sc = zelv_service_client;
namespace m = zelv_service_client::models;
using Scheme = zelv_test::FakeService::Scheme;
using Clock = std::chrono::steady_clock;

constexpr int kCalls = 1000;

sc::Configuration config_for(const zelv_test::FakeService& fake) {
  sc::ClientOptions trusting;
  trusting.extra_ca_file = zelv_test::FakeService::ca_file();
  sc::Configuration c =
      fake.url().starts_with("https:") ? sc::Configuration::with_client(trusting) : sc::Configuration::new_default();
  c.base_path = fake.url();
  return c;
}

// `calls` sequential `farms_get` calls; the time of each call in `took`.
bool run_gets(const sc::Configuration& c, int calls, std::vector<Clock::duration>* took = nullptr) {
  boost::asio::io_context io;
  bool ok = true;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        for (int i = 0; i < calls && ok; ++i) {
          const auto start = Clock::now();
          auto r = co_await sc::farms_get(c, {});
          if (took) took->push_back(Clock::now() - start);
          ok = r.ok();
        }
      },
      boost::asio::detached);
  io.run();
  return ok;
}

// Fakes that keep idle connections open for 2 s and serve any number of
// requests on one, so one connection serves every call of an iteration.
zelv_test::FakeService& fake(Scheme scheme) {
  static zelv_test::FakeService http(Scheme::Http, "127.0.0.1", 2);
  static zelv_test::FakeService https(Scheme::Https, "127.0.0.1", 2);
  auto& f = scheme == Scheme::Https ? https : http;
  f.keep_alive_max_count(1'000'000);
  f.answer({200, "[]"});
  return f;
}

void BM_SequentialGets(benchmark::State& state) {
  const auto scheme = static_cast<Scheme>(state.range(0));
  auto& f = fake(scheme);
  const sc::Configuration c = config_for(f);
  run_gets(c, 1);  // connect outside the timing
  for (auto _ : state) {
    if (!run_gets(c, kCalls)) state.SkipWithError("a call failed");
    state.counters["connections"] = static_cast<double>(f.connections());
    f.clear();
  }
  state.SetItemsProcessed(state.iterations() * kCalls);
}
BENCHMARK(BM_SequentialGets)->ArgName("https")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_CurlToolSequentialGets(benchmark::State& state) {
  const auto scheme = static_cast<Scheme>(state.range(0));
  auto& f = fake(scheme);
  char dir_template[] = "/tmp/zelv-bench-curl-XXXXXX";
  const std::string dir = ::mkdtemp(dir_template);
  const std::string config_file = dir + "/urls.cfg";
  {
    std::ofstream out(config_file);
    for (int i = 0; i < kCalls; ++i) out << "url = \"" << f.url() << "/farms\"\noutput = \"/dev/null\"\n";
  }
  std::string cmd = "curl -s -f -K " + config_file;
  if (scheme == Scheme::Https) cmd += " --cacert " + zelv_test::FakeService::ca_file();
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("curl failed");
    f.clear();
  }
  std::filesystem::remove_all(dir);
  state.SetItemsProcessed(state.iterations() * kCalls);
}
BENCHMARK(BM_CurlToolSequentialGets)->ArgName("https")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The first call to a server never met (a new port: a new connection and, for
// HTTPS, a full handshake) and the 50th call after it on that connection.
void BM_FirstAndFiftiethCall(benchmark::State& state) {
  const auto scheme = static_cast<Scheme>(state.range(0));
  double first_us = 0, fiftieth_us = 0;
  // Kept to the end: a fake that stops waits for its idle connection to close.
  std::vector<std::unique_ptr<zelv_test::FakeService>> fakes;
  for (auto _ : state) {
    state.PauseTiming();
    auto& f = fakes.emplace_back(std::make_unique<zelv_test::FakeService>(scheme, "127.0.0.1", 2));
    f->keep_alive_max_count(1'000'000);
    f->answer({200, "[]"});
    const sc::Configuration c = config_for(*f);
    std::vector<Clock::duration> took;
    state.ResumeTiming();
    if (!run_gets(c, 50, &took)) state.SkipWithError("a call failed");
    state.PauseTiming();
    first_us += std::chrono::duration<double, std::micro>(took.front()).count();
    fiftieth_us += std::chrono::duration<double, std::micro>(took.back()).count();
    state.counters["connections"] = static_cast<double>(f->connections());
    state.ResumeTiming();
  }
  state.counters["first_us"] = first_us / static_cast<double>(state.iterations());
  state.counters["fiftieth_us"] = fiftieth_us / static_cast<double>(state.iterations());
}
BENCHMARK(BM_FirstAndFiftiethCall)->ArgName("https")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

// A farm of `users` members (the first an admin) and `workers` workers.
m::Farm make_farm(int i, int users, int workers) {
  m::Farm f;
  f.id = "farm-" + std::to_string(i);
  f.created_at = 1690000000 + i;
  f.updated_at = 1690000100 + i;
  f.status = i % 3 ? m::FarmStatus::Active : m::FarmStatus::Inactive;
  f.user_id = "user-" + std::to_string(i % 11);
  f.name = "Farm number " + std::to_string(i);
  f.idle_shutdown_secs = 12.5f;
  for (int u = 0; u < users; ++u) {
    f.user_ids.push_back("user-" + std::to_string(u));
    f.farm_access.push_back(m::FarmAccess{"access-" + std::to_string(u), m::FarmAccessStatus::Active, 1690000000,
                                          1690000001, f.id, "user-" + std::to_string(u), u == 0});
  }
  for (int w = 0; w < workers; ++w) f.worker_ids.push_back("worker-" + std::to_string(i * workers + w));
  return f;
}

std::string worker_listing() {
  std::vector<m::Worker> workers(1000);
  for (int i = 0; i < 1000; ++i) {
    m::Worker& w = workers[static_cast<std::size_t>(i)];
    w.id = "worker-" + std::to_string(i);
    w.created_at = 1700000000 + i;
    w.updated_at = 1700000100 + i;
    w.status = m::WorkerStatus::Active;
    w.kind = i % 2 ? m::WorkerKind::Cloud : m::WorkerKind::Peer;
    w.status_comfy = m::ComfyStatus::Active;
    w.user_id = "user-" + std::to_string(i % 37);
    w.machine_id = "machine-" + std::to_string(i);
    w.name = "Worker number " + std::to_string(i);
    w.memory = 24.0f;
    w.gpu = "NVIDIA GeForce RTX 4090";
    w.price_per_hour = 0.42;
    w.idle_shutdown_secs = zelv_records::json::Nullable<float>::of(600.0f);
    if (i % 2) w.cloud_config = m::CloudConfig{m::CloudStatus::Active, "pod-" + std::to_string(i), "A100", 80.0f};
    else w.peer_config = m::PeerConfig{true};
    w.farm = make_farm(i % 50, 3, 1);
    w.farm_id = w.farm->id;
  }
  return zelv_records::json::write_text(workers);
}

std::string farm_listing() {
  std::vector<m::Farm> farms;
  for (int i = 0; i < 1000; ++i) farms.push_back(make_farm(i, 4, 4));
  return zelv_records::json::write_text(farms);
}

template <class T>
void read_listing(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    auto r = zelv_records::json::read_text<std::vector<T>>(text);
    if (!r) {
      state.SkipWithError(r.error().c_str());
      break;
    }
    benchmark::DoNotOptimize(r->data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["bytes"] = static_cast<double>(text.size());
}

void generic_parse(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    auto v = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(v.size());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_ReadWorkerListing(benchmark::State& state) { read_listing<m::Worker>(state, worker_listing()); }
void BM_NlohmannParseWorkerListing(benchmark::State& state) { generic_parse(state, worker_listing()); }
void BM_ReadFarmListing(benchmark::State& state) { read_listing<m::Farm>(state, farm_listing()); }
void BM_NlohmannParseFarmListing(benchmark::State& state) { generic_parse(state, farm_listing()); }
BENCHMARK(BM_ReadWorkerListing)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NlohmannParseWorkerListing)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadFarmListing)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NlohmannParseFarmListing)->Unit(benchmark::kMillisecond);

}  // namespace
