// The default thread count of the processor kernels: the caller's
// OMP_NUM_THREADS where it is a count, else the processors this process may
// use; an explicit count always wins.
#include <gtest/gtest.h>
#include <sched.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "tensor/tensor.hpp"

namespace zt = zelv_tensor;

namespace {

// Restores the caller's OMP_NUM_THREADS and the library's count.
struct SavedThreadSetting {
  SavedThreadSetting() {
    if (const char* v = std::getenv("OMP_NUM_THREADS")) saved = v;
  }
  ~SavedThreadSetting() {
    if (saved) ::setenv("OMP_NUM_THREADS", saved->c_str(), 1);
    else ::unsetenv("OMP_NUM_THREADS");
    zt::set_num_threads(0);
  }
  std::optional<std::string> saved;
};

int usable_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 0;
  return CPU_COUNT(&set);
}

}  // namespace

TEST(TensorThreads, TheDefaultCountFollowsOmpNumThreads) {
  SavedThreadSetting restore;
  const int procs = usable_processors();
  ASSERT_GT(procs, 0);
  struct Case {
    std::optional<std::string> value;
    int want;  // 0: the processors
  };
  const Case cases[] = {
      {std::nullopt, 0}, {"3", 3}, {"1", 1}, {" 5 ", 5}, {"2,1", 2},  // a nested list: the outer count
      {"", 0}, {"0", 0}, {"-4", 0}, {"four", 0}, {"3x", 0}, {"99999999999999999999", 0}, {"100000", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? "OMP_NUM_THREADS='" + *c.value + "'" : std::string("OMP_NUM_THREADS unset"));
    if (c.value) ::setenv("OMP_NUM_THREADS", c.value->c_str(), 1);
    else ::unsetenv("OMP_NUM_THREADS");
    zt::set_num_threads(0);
    EXPECT_EQ(zt::num_threads(), c.want ? c.want : procs);
    // The kernels run with it.
    auto x = zt::randn({64, 64}, zt::DType::F32);
    ASSERT_TRUE(x.ok());
    EXPECT_TRUE(zt::matmul(*x, *x).ok());
  }
  // A count set by the program stands whatever the environment says.
  ::setenv("OMP_NUM_THREADS", "3", 1);
  zt::set_num_threads(2);
  EXPECT_EQ(zt::num_threads(), 2);
}
