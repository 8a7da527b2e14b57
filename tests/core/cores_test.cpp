// zelv::usable_cores() against the affinity masks of real threads: a pool
// sized by it matches what taskset or a cpuset allows, not the machine.
#include "core/cores.hpp"

#include <gtest/gtest.h>
#include <sched.h>

#include <thread>
#include <vector>

namespace {

std::vector<int> allowed_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  EXPECT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  std::vector<int> cpus;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &set)) cpus.push_back(c);
  return cpus;
}

// usable_cores() in a new thread whose mask holds the given processors
// (the caller's mask is left alone).
unsigned cores_in_thread_on(const std::vector<int>& cpus) {
  unsigned seen = 0;
  std::thread t([&] {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int c : cpus) CPU_SET(c, &set);
    if (sched_setaffinity(0, sizeof set, &set) != 0) return;
    seen = zelv::usable_cores();
  });
  t.join();
  return seen;
}

TEST(UsableCores, CountsTheAffinityMaskNotTheMachine) {
  const std::vector<int> cpus = allowed_cpus();
  ASSERT_FALSE(cpus.empty());
  EXPECT_EQ(zelv::usable_cores(), cpus.size());
  EXPECT_LE(zelv::usable_cores(), std::max(1u, std::thread::hardware_concurrency()));
  // One allowed processor, whichever it is: 1.
  EXPECT_EQ(cores_in_thread_on({cpus.front()}), 1u);
  EXPECT_EQ(cores_in_thread_on({cpus.back()}), 1u);
  if (cpus.size() >= 2) {
    EXPECT_EQ(cores_in_thread_on({cpus[0], cpus[1]}), 2u);
  }
  // A thread inherits its creator's mask.
  unsigned nested = 0;
  std::thread outer([&] {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpus.front(), &set);
    ASSERT_EQ(sched_setaffinity(0, sizeof set, &set), 0);
    std::thread inner([&] { nested = zelv::usable_cores(); });
    inner.join();
  });
  outer.join();
  EXPECT_EQ(nested, 1u);
}

}  // namespace
