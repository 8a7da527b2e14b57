// The async runtime: one io_context served by 16 worker threads, and a pool
// of threads for blocking work. Its threads start only when start() is
// called, so that everything start-up changes in the process environment is
// in place before any thread exists.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "core/result.hpp"

namespace zelv_app {

class Runtime {
 public:
  static constexpr int kWorkerThreads = 16;

  Runtime();
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Starts the worker threads and the blocking pool; an error text when a
  // thread cannot be created.
  zelv::Status start();
  bool started() const { return !workers_.empty(); }

  boost::asio::io_context& io() { return io_; }
  // Only valid after start().
  boost::asio::thread_pool& blocking() { return *blocking_; }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::vector<std::thread> workers_;
  std::unique_ptr<boost::asio::thread_pool> blocking_;
};

}  // namespace zelv_app
