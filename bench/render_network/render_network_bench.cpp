// One worker pass (lookup, settings mirror, heartbeat, ready list of N jobs,
// none of them taken) against the same three requests made with plain
// libcurl on one handle, both against the same loopback service; and the
// upload of a 64 MiB output (below).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/peak_rss.hpp"
#include "operations/upload.hpp"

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

// A 64 MiB output delivered to a loopback sink that reads and drops the
// bytes (so the server holds no copy in this process): `upload_output_file`
// (streamed from disk), the same form built in memory as the worker built it
// before (the whole file read, then the body), and the curl tool's
// `-F file=@`. The peak resident size of this process is reset before each;
// `peak_rise_MiB` is how far above its size at that moment it went.
namespace {

class SinkServer {
 public:
  SinkServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 8);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        const int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        std::thread([this, c] { serve(c); }).detach();
      }
    });
  }
  ~SinkServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Body bytes received since the last call.
  std::uint64_t take_received() { return received_.exchange(0); }

 private:
  void serve(int c) {
    std::vector<char> buf(1 << 16);
    std::string head;
    for (;;) {
      std::size_t end;
      while ((end = head.find("\r\n\r\n")) == std::string::npos) {
        const ssize_t n = ::read(c, buf.data(), buf.size());
        if (n <= 0) return (void)::close(c);
        head.append(buf.data(), static_cast<std::size_t>(n));
      }
      std::uint64_t length = 0;
      for (const char* key : {"Content-Length: ", "content-length: "})
        if (auto at = head.find(key); at != std::string::npos && at < end) length = std::stoull(head.substr(at + 16));
      std::uint64_t have = head.size() - (end + 4);
      if (head.find("100-continue") != std::string::npos) {
        static constexpr char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
        (void)!::write(c, kContinue, sizeof kContinue - 1);
      }
      head.clear();
      while (have < length) {
        const ssize_t n = ::read(c, buf.data(), buf.size());
        if (n <= 0) return (void)::close(c);
        have += static_cast<std::uint64_t>(n);
      }
      received_ += have;
      static constexpr char kOk[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
      (void)!::write(c, kOk, sizeof kOk - 1);
    }
  }
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::atomic<std::uint64_t> received_{0};
};

constexpr std::uint64_t kUploadSize = std::uint64_t{64} << 20;

// Whether the sink got the whole file (and the form around it) once per iteration.
void check_received(benchmark::State& st, SinkServer& sink) {
  const auto got = sink.take_received();
  if (got < kUploadSize * st.iterations()) st.SkipWithError("the sink received less than the file");
}

struct UploadFixture {
  UploadFixture() {
    path = home.path() + "/2026-01-01_00_00_00_a prompt.png";
    std::ofstream out(path, std::ios::binary);
    std::string block(1 << 20, '\0');
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131);
    for (int i = 0; i < 64; ++i) out << block;
    config = zelv_service_client::Configuration::with_client([] {
      zelv_service_client::ClientOptions o;
      o.follow_redirects = false;
      return o;
    }());
    config.base_path = sink.url();
    config.api_key = zelv_service_client::ApiKey{std::nullopt, "k1"};
  }
  zelv_test::TempHome home;
  SinkServer sink;
  std::string path;
  zelv_service_client::Configuration config;
};

void BM_UploadStreamed(benchmark::State& st) {
  UploadFixture f;
  const long base_kib = zelv_bench::reset_peak_rss();
  for (auto _ : st) {
    auto r = zelv_test::run_async(w::upload_output_file(f.config, f.path, "j1"));
    if (!r) st.SkipWithError(r.error().to_string().c_str());
  }
  check_received(st, f.sink);
  st.counters["peak_rise_MiB"] = static_cast<double>(zelv_bench::peak_rss_kib() - base_kib) / 1024.0;
}

void BM_UploadWholeInMemory(benchmark::State& st) {
  UploadFixture f;
  const long base_kib = zelv_bench::reset_peak_rss();
  for (auto _ : st) {
    // As the worker did: the whole file read into one string of its size.
    std::ifstream in(f.path, std::ios::binary);
    std::string bytes(std::filesystem::file_size(f.path), '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    zelv_operations::FilePart part{std::move(bytes), std::string("application/octet-stream"), std::nullopt};
    auto r = zelv_test::run_async(zelv_operations::render_part(f.config, "network_renders_file", "j1",
                                                               std::filesystem::path(f.path).filename().string(),
                                                               std::move(part)));
    if (!r) st.SkipWithError(r.error().to_string().c_str());
  }
  check_received(st, f.sink);
  st.counters["peak_rise_MiB"] = static_cast<double>(zelv_bench::peak_rss_kib() - base_kib) / 1024.0;
}

void BM_UploadCurlTool(benchmark::State& st) {
  UploadFixture f;
  const std::string command = "curl -s -o /dev/null -H 'X-API-Key: k1' -F 'name=upload.png' -F 'network_render_id=j1' "
                              "-F 'file=@\"" + f.path + "\";type=application/octet-stream' " + f.sink.url() +
                              "/network_renders_file";
  for (auto _ : st)
    if (std::system(command.c_str()) != 0) st.SkipWithError("curl failed");
  check_received(st, f.sink);
}

}  // namespace

BENCHMARK(BM_UploadStreamed)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly();
BENCHMARK(BM_UploadWholeInMemory)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly();
BENCHMARK(BM_UploadCurlTool)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly();
