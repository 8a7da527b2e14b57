// External engines.
//
// ComfyProgress: one ComfyUI render of N progress events against the fake
// server, the lag from the server sending a frame to the run having stored
// that step and reported it (median and max, in microseconds), with the
// network report answering at once or after a delay; the baseline is a bare
// Beast reader of the same frames on a plain socket (BareBeastReader).
//
// DiffusersNoOp: a bridge run of a script that only reads its request,
// against the baseline `python3 script.py < request.json` (PythonDirect).
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <mutex>

#include "engines/comfyui/run.hpp"
#include "engines/diffusers/bridge.hpp"
#include "store/db_queue.hpp"
#include "store/db_system.hpp"
#include "tests/support/fake_comfy.hpp"
#include "tests/support/temp_home.hpp"
#include "tests/support/quiet_stdout.hpp"

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using zelv_records::entities::queue::RenderModelV3;
using zelv_test::FakeComfy;

namespace {

struct Home {
  Home() {
    std::fflush(stdout);
    queue = *zelv_store::db_queue::load_queue_at(home.config_dir() + "/render-queue-v0.9.13.db");
    system = *zelv_store::db_system::load_system_at(home.config_dir() + "/system-v0.9.25.db");
  }
  zelv_test::TempHome home;
  zelv_store::db_queue::QueueDb queue;
  zelv_store::db_system::SystemDb system;
};

// Silences the console lines of the code being measured.
using Quiet = zelv_test::QuietStdout;

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

void ComfyProgress(benchmark::State& state) {
  const unsigned n = static_cast<unsigned>(state.range(0));
  const auto report_delay = std::chrono::milliseconds(state.range(1));
  Home h;
  FakeComfy server;
  server.serve_file("a.png", "png");
  (void)zelv_store::db_system::modify_settings(h.system, [&](auto& s) { s.comfy_url = server.url(); });
  std::vector<Clock::time_point> sent(n + 1), stored(n + 1);
  server.on_prompt([&](FakeComfy& s, const std::string& id, const std::string& c) {
    for (unsigned i = 1; i <= n; ++i) {
      sent[i] = Clock::now();
      s.send_json(c, FakeComfy::progress(i, n, id));
    }
    s.send_json(c, FakeComfy::executed(id, {{"images", {FakeComfy::file("a.png")}}}));
    s.send_json(c, FakeComfy::execution_success(id));
  });
  std::vector<double> lags;
  for (auto _ : state) {
    RenderModelV3 r;
    r.id = "1";
    r.status = "RENDERING";
    r.json_data = "{}";
    r.filename = h.home.app_dir() + "out.png";
    (void)zelv_store::db_queue::update_render(h.queue, r);
    zelv_engines::comfyui::RunOptions o;
    o.network_progress = [&](const auto&, const std::string&, std::string_view, std::optional<std::uint64_t> step) {
      if (report_delay.count()) std::this_thread::sleep_for(report_delay);
      if (step && *step <= n) stored[*step] = Clock::now();
    };
    Quiet quiet;
    asio::io_context io;
    zelv::Status result = zelv::err("not run");
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      auto running = zelv_engines::comfyui::run(r, std::string("1"), std::string("nr"), h.queue, h.system, o);
      result = co_await std::move(running);
    }, asio::detached);
    io.run();
    if (!result.ok()) state.SkipWithError(result.error().c_str());
    for (unsigned i = 1; i <= n; ++i) lags.push_back(std::chrono::duration<double, std::micro>(stored[i] - sent[i]).count());
  }
  state.counters["lag_median_us"] = percentile(lags, 0.5);
  state.counters["lag_max_us"] = percentile(lags, 1.0);
  state.counters["events"] = n;
}
BENCHMARK(ComfyProgress)->Args({1000, 0})->Args({20, 200})->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The same frames read by a bare Beast client with nothing else to do.
void BareBeastReader(benchmark::State& state) {
  const unsigned n = static_cast<unsigned>(state.range(0));
  FakeComfy server;
  std::vector<double> lags;
  for (auto _ : state) {
    asio::io_context io;
    asio::ip::tcp::socket sock(io);
    sock.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(server.port())});
    boost::beast::websocket::stream<asio::ip::tcp::socket> ws(std::move(sock));
    ws.handshake("127.0.0.1", "/ws?clientId=bare");
    std::vector<Clock::time_point> sent(n + 1);
    std::thread sender([&] {
      server.wait_for_sessions(1);
      for (unsigned i = 1; i <= n; ++i) {
        sent[i] = Clock::now();
        server.send_json("bare", FakeComfy::progress(i, n, "p"));
      }
    });
    boost::beast::flat_buffer buf;
    for (unsigned i = 1; i <= n; ++i) {
      ws.read(buf);
      auto v = nlohmann::json::parse(boost::beast::buffers_to_string(buf.data()));
      buf.consume(buf.size());
      lags.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sent[v["data"]["value"].get<unsigned>()]).count());
    }
    sender.join();
    server.drop_sockets();
  }
  state.counters["lag_median_us"] = percentile(lags, 0.5);
  state.counters["lag_max_us"] = percentile(lags, 1.0);
}
BENCHMARK(BareBeastReader)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

struct PythonHome : Home {
  PythonHome() {
    root = home.path();
    std::filesystem::create_directories(root + "/resources/scripts");
    std::filesystem::create_directories(root + "/resources/diffusers");
    std::ofstream(root + "/resources/scripts/setup-linux.sh")
        << "#!/bin/bash\nset -e\n/usr/bin/python3 -m venv --without-pip --system-site-packages .venv\n";
    std::ofstream(root + "/resources/diffusers/qwen-image-q4.py") << "import sys\nsys.stdin.read()\nprint('{\"step\":1}')\n";
    options.app_dir = home.app_dir();
    options.exe_path = root + "/bin/zelv";
  }
  std::string root;
  zelv_engines::diffusers::BridgeOptions options;
};

void DiffusersNoOp(benchmark::State& state) {
  PythonHome h;
  RenderModelV3 r;
  r.id = "1";
  r.status = "RENDERING";
  r.filename = h.home.app_dir() + "out.txt";
  (void)zelv_store::db_queue::update_render(h.queue, r);
  {
    Quiet quiet;
    (void)zelv_engines::diffusers::prepare_venv(h.options);
  }
  for (auto _ : state) {
    Quiet quiet;
    auto s = zelv_engines::diffusers::run(r, h.queue, h.system, std::string("1"), std::nullopt, h.options);
    if (!s.ok()) state.SkipWithError(s.error().c_str());
  }
}
BENCHMARK(DiffusersNoOp)->Unit(benchmark::kMillisecond)->UseRealTime();

void PythonDirect(benchmark::State& state) {
  PythonHome h;
  RenderModelV3 r;
  r.status = "QUEUED";
  r.filename = "/tmp/x";
  std::ofstream(h.root + "/request.json") << *zelv_engines::diffusers::build_request(r, "/l");
  const std::string cmd = "/usr/bin/python3 " + h.root + "/resources/diffusers/qwen-image-q4.py < " + h.root +
                          "/request.json > /dev/null";
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("python3 failed");
  }
}
BENCHMARK(PythonDirect)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
