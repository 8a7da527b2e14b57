// Runs a call in a forked child and reports the child's peak resident
// memory (getrusage's ru_maxrss through wait4) with the text the call
// returned. For the tests and benchmarks of what an input costs in memory.
//
// The child is a copy of this process at the fork, holding only the calling
// thread: fork before anything starts a thread pool (the tensor library's,
// OpenMP's), and let the call build all it needs (models, servers) itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace zelv_test {

struct ChildRun {
  std::string reply;          // what the call returned
  std::uint64_t peak_bytes = 0;
  bool exited = false;        // ended normally after the call
  bool timed_out = false;     // killed after `limit`
};

// Standard output of the child goes to /dev/null. A child that has not
// ended after `limit` is killed (a call that hangs fails instead of
// stopping the caller).
ChildRun run_in_child(const std::function<std::string()>& call,
                      std::chrono::seconds limit = std::chrono::seconds(300));

}  // namespace zelv_test
