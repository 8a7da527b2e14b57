// What the render-network tests share: a temporary home with a system and a
// queue database signed in to a fake service, a clock that records waits and
// returns at once, captured lines, and a tiny stand-in generator.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "render_network/timings.hpp"
#include "render_network/names.hpp"
#include "service_client/api_config.hpp"
#include "store/db_queue.hpp"
#include "store/db_system.hpp"
#include "tests/support/fake_render_service.hpp"
#include "tests/support/temp_home.hpp"

namespace zelv_test {

template <class T>
T run_async(boost::asio::awaitable<T> a) {
  boost::asio::io_context io;
  std::optional<T> out;
  std::exception_ptr failure;
  auto keep = [](boost::asio::awaitable<T> inner, std::optional<T>& slot) -> boost::asio::awaitable<void> {
    slot.emplace(co_await std::move(inner));
  };
  boost::asio::co_spawn(io, keep(std::move(a), out), [&](std::exception_ptr e) { failure = e; });
  io.run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*out);
}

struct Captured {
  std::mutex mutex;
  std::vector<std::string> out, err;
  std::vector<long> waits;
  std::vector<std::string> all(bool error) {
    std::lock_guard lock(mutex);
    return error ? err : out;
  }
  bool has(bool error, const std::string& piece) {
    for (const auto& l : all(error))
      if (l.find(piece) != std::string::npos) return true;
    return false;
  }
  int count(bool error, const std::string& piece) {
    int n = 0;
    for (const auto& l : all(error)) n += l.find(piece) != std::string::npos;
    return n;
  }
};

inline zelv_render_network::NameTools test_names() {
  zelv_render_network::NameTools n;
  n.sanitize_filename = [](std::string_view s) {
    std::string out;
    for (char c : s)
      if (c != '/' && c != '\\' && static_cast<unsigned char>(c) >= 0x20) out += c;
    return out;
  };
  n.extract_filename = [](std::string_view cd) -> std::optional<std::string> {
    auto at = cd.find("filename=\"");
    if (at == std::string_view::npos) return std::nullopt;
    auto end = cd.find('"', at + 10);
    return std::string(cd.substr(at + 10, end - at - 10));
  };
  n.clean_prompt = [](const std::optional<std::string>& pos, const std::optional<std::string>& pipeline) {
    if (pipeline && pipeline->rfind("COMFY", 0) == 0) return std::string("comfyui");
    std::string p = pos.value_or("");
    return p.substr(std::min(p.find_first_not_of(' '), p.size()));
  };
  n.output_name = [](const std::string& cleaned, const std::optional<std::string>&) {
    return "2026-01-01_00_00_00_" + cleaned + ".png";
  };
  return n;
}

class NetworkHome {
 public:
  explicit NetworkHome(const std::string& key = "k1") {
    ::setenv(zelv_service_client::kTestBasePathVariable, service.url().c_str(), 1);
    service.add_account(key, "u1");
    sys = *zelv_store::db_system::load_system_at(home.config_dir() + "/system.db");
    queue = *zelv_store::db_queue::load_queue_at(home.config_dir() + "/queue.db");
    sign_in(key);
    for (const char* d : {"renders", "img2img", "network-renders", "network-img2img"})
      std::filesystem::create_directories(home.app_dir() + d);
  }
  ~NetworkHome() { ::unsetenv(zelv_service_client::kTestBasePathVariable); }

  void sign_in(const std::string& key) {
    (void)zelv_store::db_system::modify_settings(sys, [&](auto& s) {
      s.divadur_settings.api_key = key;
      s.auto_download_images = true;
    });
  }
  void sign_out() {
    (void)zelv_store::db_system::modify_settings(sys, [&](auto& s) { s.divadur_settings.api_key.clear(); });
  }
  zelv_store::db_system::ZelvSettings settings() { return *zelv_store::db_system::get_zelv_settings(sys); }

  zelv_render_network::Clock clock(std::int64_t now_ms = 1'700'000'000'000) {
    zelv_render_network::Clock c;
    auto* cap = &captured;
    c.sleep = [cap](zelv_render_network::Millis d) -> boost::asio::awaitable<void> {
      std::lock_guard lock(cap->mutex);
      cap->waits.push_back(d.count());
      co_return;
    };
    c.now_ms = [now_ms] { return now_ms; };
    return c;
  }
  zelv_render_network::Lines lines() {
    auto* cap = &captured;
    return {[cap](const std::string& l) {
              std::lock_guard lock(cap->mutex);
              cap->out.push_back(l);
            },
            [cap](const std::string& l) {
              std::lock_guard lock(cap->mutex);
              cap->err.push_back(l);
            }};
  }
  zelv_render_network::Timings timings() {
    zelv_render_network::Timings t;
    t.guard_poll = std::chrono::milliseconds(5);
    return t;
  }

  std::vector<std::string> listing(const std::string& sub) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(home.app_dir() + sub, ec))
      names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  FakeRenderService service;
  TempHome home;
  zelv_store::db_system::SystemDb sys;
  zelv_store::db_queue::QueueDb queue;
  Captured captured;
};

inline void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

}  // namespace zelv_test
