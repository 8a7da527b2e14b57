#include "app/runtime.hpp"

#include <algorithm>
#include <exception>

#include "core/cores.hpp"

namespace zelv_app {

Runtime::Runtime() : io_(kWorkerThreads), guard_(boost::asio::make_work_guard(io_)) {}

Runtime::~Runtime() {
  guard_.reset();
  io_.stop();
  for (auto& t : workers_)
    if (t.joinable()) t.join();
  if (blocking_) {
    blocking_->stop();
    blocking_->join();
  }
}

zelv::Status Runtime::start() {
  if (started()) return {};
  try {
    // The processors the process may run on (taskset, a cpuset), at least 4.
    unsigned cores = std::max(4u, zelv::usable_cores());
    blocking_ = std::make_unique<boost::asio::thread_pool>(cores);
    workers_.reserve(kWorkerThreads);
    for (int i = 0; i < kWorkerThreads; ++i) workers_.emplace_back([this] { io_.run(); });
  } catch (const std::exception& e) {
    return zelv::err(std::string(e.what()));
  }
  return {};
}

}  // namespace zelv_app
