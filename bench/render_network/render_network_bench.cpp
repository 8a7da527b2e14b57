// One worker pass (lookup, settings mirror, heartbeat, ready list of N jobs,
// none of them taken) against the same three requests made with plain
// libcurl on one handle, both against the same loopback service.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <string>

#include "render_network/worker.hpp"
#include "tests/render_network/harness.hpp"

namespace w = zelv_render_network::worker;
using nlohmann::json;

namespace {

struct Fixture {
  explicit Fixture(int jobs) {
    h.service.add_worker({{"id", "w1"}, {"created_at", 1}, {"updated_at", 2}, {"status", "ACTIVE"}, {"kind", "PEER"},
                          {"machine_id", "m1"}, {"user_id", "u1"}});
    for (int i = 0; i < jobs; ++i) {
      std::string id = "j" + std::to_string(i);
      h.service.add_render({{"id", id}, {"created_at", i}, {"updated_at", 1}, {"status", "QUEUED"}, {"user_id", "u1"},
                            {"worker_id", "w1"}, {"ready", true},
                            {"render", {{"status", "QUEUED"}, {"img2imgstrength", 0.5}, {"pos", "a prompt"}, {"steps", 20}}}});
      state.stopped_job_ids.insert(id);
    }
    env.app_dir = h.home.app_dir();
    env.machine_id = [] { return std::string("m1"); };
    env.names = zelv_test::test_names();
    env.clock = h.clock();
    env.lines = {[](const std::string&) {}, [](const std::string&) {}};
  }
  zelv_test::NetworkHome h;
  w::Env env;
  w::State state;
};

std::size_t sink(char*, std::size_t size, std::size_t n, void* out) {
  static_cast<std::string*>(out)->append(size * n, 'x');
  return size * n;
}

void BM_WorkerPass(benchmark::State& st) {
  Fixture f(static_cast<int>(st.range(0)));
  for (auto _ : st) {
    auto end = zelv_test::run_async(w::worker_pass(f.h.sys, f.state, f.env));
    benchmark::DoNotOptimize(end);
  }
}

void BM_PlainCurl(benchmark::State& st) {
  Fixture f(static_cast<int>(st.range(0)));
  const std::string base = f.h.service.url();
  CURL* c = curl_easy_init();
  curl_slist* headers = curl_slist_append(nullptr, "X-API-Key: k1");
  headers = curl_slist_append(headers, "Content-Type: application/json");
  std::string body;
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, sink);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
  for (auto _ : st) {
    body.clear();
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(c, CURLOPT_URL, (base + "/workers?limit=1&sort_field=updated_at&sort_direction=DESC&search=m1&search_field=machine_id").c_str());
    curl_easy_perform(c);
    curl_easy_setopt(c, CURLOPT_URL, (base + "/workers/w1").c_str());
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, "PUT");
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, R"({"status":"ACTIVE","status_comfy":"INACTIVE"})");
    curl_easy_perform(c);
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, nullptr);
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(c, CURLOPT_URL, (base + "/network_renders_ready?worker_id=w1&sort_field=created_at&sort_direction=ASC").c_str());
    curl_easy_perform(c);
    benchmark::DoNotOptimize(body);
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(c);
}

}  // namespace

BENCHMARK(BM_WorkerPass)->Arg(1)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainCurl)->Arg(1)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
