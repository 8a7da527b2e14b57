// The streamed media save against the curl tool writing the same bytes
// (`curl -o` of a file:// source, then `sync`), with peak RSS; and one
// my_farms round trip through the dispatcher against the bare request.
//
// ZELV_BENCH_SAVE_MIB sets the body size (512 by default).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <boost/asio/thread_pool.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>

#include "bench/peak_rss.hpp"
#include "app/dispatcher.hpp"
#include "app/handlers/service.hpp"
#include "app/store.hpp"
#include "operations/media_file.hpp"
#include "operations/user.hpp"
#include "service_client/api_config.hpp"
#include "tests/service_client/service_test_util.hpp"
#include "tests/support/fake_service.hpp"
#include "tests/support/temp_home.hpp"

namespace ops = zelv_operations;
namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

using zelv_bench::peak_rss_kib;

std::size_t save_bytes() {
  const char* v = std::getenv("ZELV_BENCH_SAVE_MIB");
  return (v ? std::strtoull(v, nullptr, 10) : 512) << 20;
}

// The body as 1 MiB chunks of one buffer (no copy of the whole body).
class Chunks : public ops::BodySource {
 public:
  Chunks(const std::string& chunk, std::size_t total) : chunk_(chunk), left_(total) {}
  asio::awaitable<zelv::Result<std::optional<std::string>>> next() override {
    if (left_ == 0) co_return std::optional<std::string>();
    const std::size_t n = std::min(left_, chunk_.size());
    left_ -= n;
    co_return std::optional<std::string>(chunk_.substr(0, n));
  }

 private:
  const std::string& chunk_;
  std::size_t left_;
};

// The benchmark's scratch folder (its files reach gigabytes); removed when
// the program ends.
const fs::path& work_dir() {
  struct Scratch {
    fs::path path = fs::temp_directory_path() / ("zelv-ops-bench-" + std::to_string(::getpid()));
    Scratch() { fs::create_directories(path); }
    ~Scratch() {
      std::error_code ec;
      fs::remove_all(path, ec);
    }
  };
  static const Scratch dir;
  return dir.path;
}

void BM_SaveStreamed(benchmark::State& state) {
  const std::size_t total = save_bytes();
  const std::string chunk(1 << 20, 'z');
  const long rss_before = peak_rss_kib();
  for (auto _ : state) {
    const fs::path target = work_dir() / "saved.bin";
    fs::remove(target);
    ops::MediaResponse r{200, total, std::make_unique<Chunks>(chunk, total)};
    auto ok = zelv_test::run_call(ops::save(std::move(r), target.string(), ops::never_cancelled()));
    if (!ok) state.SkipWithError(ok.error().message.c_str());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total));
  state.counters["peak_rss_growth_MiB"] = static_cast<double>(peak_rss_kib() - rss_before) / 1024.0;
}
BENCHMARK(BM_SaveStreamed)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_CurlOutputAndSync(benchmark::State& state) {
  const std::size_t total = save_bytes();
  const fs::path source = work_dir() / "source.bin";
  if (!fs::exists(source) || fs::file_size(source) != total) {
    std::ofstream out(source, std::ios::binary);
    const std::string chunk(1 << 20, 'z');
    for (std::size_t done = 0; done < total; done += chunk.size()) out.write(chunk.data(), chunk.size());
  }
  const fs::path target = work_dir() / "curl.bin";
  const std::string cmd = "curl -s -o '" + target.string() + "' 'file://" + source.string() + "' && sync -d '" +
                          target.string() + "'";
  for (auto _ : state) {
    fs::remove(target);
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("curl failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total));
}
BENCHMARK(BM_CurlOutputAndSync)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

const std::string kFarms =
    R"([{"id":"f1","created_at":1,"updated_at":2,"status":"ACTIVE","name":"F","user_ids":[],"farm_access":[],"worker_ids":[]}])";

void BM_MyFarmsThroughDispatcher(benchmark::State& state) {
  zelv_test::TempHome home;
  zelv_test::FakeService fake("127.0.0.1", 5);
  fake.answer({200, kFarms});
  ::setenv(zelv_service_client::kTestBasePathVariable, fake.url().c_str(), 1);
  auto sys = zelv_app::store::load_system();
  auto q = zelv_app::store::load_queue();
  asio::thread_pool pool(4);
  zelv_app::dispatcher::Dispatcher d({*sys, *q}, pool.get_executor(), {},
                                     zelv_app::handlers::service::handlers(
                                         std::make_shared<zelv_operations::worker::Machine>()));
  for (auto _ : state) {
    std::promise<bool> got;
    auto fut = got.get_future();
    d.dispatch({"my_farms", zelv_app::dispatcher::Payload::json("{}"),
                zelv_app::dispatcher::Reply([&](bool ok, std::string) { got.set_value(ok); })});
    if (!fut.get()) state.SkipWithError("my_farms failed");
  }
  pool.join();
}
BENCHMARK(BM_MyFarmsThroughDispatcher)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_FarmsGetBare(benchmark::State& state) {
  zelv_test::FakeService fake("127.0.0.1", 5);
  fake.answer({200, kFarms});
  ::setenv(zelv_service_client::kTestBasePathVariable, fake.url().c_str(), 1);
  auto config = zelv_service_client::base_configuration();
  config.api_key = zelv_service_client::ApiKey{std::nullopt, ""};
  for (auto _ : state) {
    auto r = zelv_test::run_call(zelv_service_client::farms_get(config, {}));
    if (!r) state.SkipWithError("farms_get failed");
  }
}
BENCHMARK(BM_FarmsGetBare)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
