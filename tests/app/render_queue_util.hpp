// Helpers of the render-queue tests: both databases in a temporary HOME,
// running a coroutine to its end, and writing raw values into the queue.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "store/db_queue.hpp"
#include "store/db_system.hpp"
#include "tests/support/temp_home.hpp"

namespace zelv_test {

struct QueueFixture {
  explicit QueueFixture(const std::string& base = "") : home(base) {
    testing::internal::CaptureStdout();
    auto q = zelv_store::db_queue::load_queue_at(home.config_dir() + "/render-queue-v0.9.13.db");
    auto s = zelv_store::db_system::load_system_at(home.config_dir() + "/system-v0.9.25.db");
    testing::internal::GetCapturedStdout();
    if (!q.ok() || !s.ok()) throw std::runtime_error("the test databases could not be opened");
    queue = *q;
    system = *s;
    std::filesystem::create_directories(home.app_dir() + "renders");
  }
  // Points the settings at a ComfyUI address.
  void set_comfy_url(const std::string& url) {
    auto r = zelv_store::db_system::modify_settings(system, [&](auto& s) { s.comfy_url = url; });
    if (!r.ok()) throw std::runtime_error(r.error());
  }
  std::string settings_status() {
    auto s = zelv_store::db_system::get_zelv_settings(system);
    return s.ok() ? s->status : "<unreadable: " + s.error() + ">";
  }
  std::string renders_dir() const { return home.app_dir() + "renders"; }

  TempHome home;
  zelv_store::db_queue::QueueDb queue;
  zelv_store::db_system::SystemDb system;
};

// Runs a coroutine on a fresh io_context until it completes.
template <class T>
T run_to_end(boost::asio::awaitable<T> a) {
  boost::asio::io_context io;
  std::optional<T> out;
  boost::asio::co_spawn(
      io, [&]() -> boost::asio::awaitable<void> { out.emplace(co_await std::move(a)); },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  io.run();
  return std::move(*out);
}

// The value type of the queue table, reading and writing raw bytes, to store
// a value that does not decode.
struct RawQueueValue {
  using type = std::string;
  static std::string value_type_name() { return zelv_store::db_queue::QueueValue::value_type_name(); }
  static std::string encode_value(const std::string& v) { return v; }
  static zelv::Result<std::string> decode_value(std::span<const std::uint8_t> b) {
    return std::string(reinterpret_cast<const char*>(b.data()), b.size());
  }
};

inline void put_raw(const zelv_store::db_queue::QueueDb& q, const std::string& key, const std::string& bytes) {
  auto txn = q.db->begin_write();
  ASSERT_TRUE(txn.ok());
  auto table = txn->open_table<RawQueueValue>(zelv_store::db_queue::kQueueTable);
  ASSERT_TRUE(table.ok()) << table.error().message;
  ASSERT_TRUE(table->insert(key, bytes).ok());
  ASSERT_TRUE(txn->commit().ok());
}

}  // namespace zelv_test
