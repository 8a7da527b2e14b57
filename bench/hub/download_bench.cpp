// The chunked download from the fake Hub beside the curl tool fetching the
// same file from the same file host, the repository summary's metadata
// requests over 200 files, and the peak resident size of the process.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <random>

#include "bench/peak_rss.hpp"
#include "hub/client.hpp"
#include "tests/support/fake_hub.hpp"

namespace {

using zelv_bench::peak_rss_mib;

namespace fs = std::filesystem;

constexpr std::size_t k_size = std::size_t{256} << 20;

struct Setup {
  Setup() {
    char t[] = "/tmp/zelv-bench-hub-XXXXXX";
    root = ::mkdtemp(t);
    std::string content(k_size, '\0');
    std::mt19937_64 gen(3);
    for (std::size_t i = 0; i + 8 <= content.size(); i += 8) {
      auto v = gen();
      std::memcpy(&content[i], &v, 8);
    }
    hub.add("acme/big", "main", "model.safetensors", std::move(content), true);
    for (int i = 0; i < 200; ++i) hub.add("acme/many", "main", "f" + std::to_string(i) + ".json", "{}");
    zelv_hub::ClientOptions o;
    o.endpoint = hub.url();
    o.cache_dir = root + "/hub";
    client = std::make_unique<zelv_hub::Client>(o);
    // The file host's URL of the big file.
    lfs_url = client->file_metadata("acme/big", "model.safetensors")->location;
  }
  ~Setup() { fs::remove_all(root); }
  std::string root;
  zelv_test::FakeHub hub;
  std::unique_ptr<zelv_hub::Client> client;
  std::string lfs_url;
};

Setup& setup() {
  static Setup s;
  return s;
}

void BM_HubDownload(benchmark::State& state) {
  auto& s = setup();
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(s.root + "/hub");
    state.ResumeTiming();
    auto r = s.client->download("acme/big", "model.safetensors");
    if (!r) state.SkipWithError(r.error().c_str());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * k_size));
  state.counters["peak_rss_mib"] = peak_rss_mib();
}
BENCHMARK(BM_HubDownload)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3)->Repetitions(3);

void BM_CurlTool(benchmark::State& state) {
  auto& s = setup();
  std::string cmd = "curl -s -f -o " + s.root + "/curl.bin '" + s.lfs_url + "'";
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("curl failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * k_size));
}
BENCHMARK(BM_CurlTool)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3)->Repetitions(3);

void BM_RepoSummary200Files(benchmark::State& state) {
  auto& s = setup();
  for (auto _ : state) {
    auto info = s.client->repo_info("acme/many");
    std::uint64_t total = 0;
    for (const auto& f : info->files)
      if (auto m = s.client->file_metadata("acme/many", f)) total += m->size;
    benchmark::DoNotOptimize(total);
  }
}
BENCHMARK(BM_RepoSummary200Files)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
