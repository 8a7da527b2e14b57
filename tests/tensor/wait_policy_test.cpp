// Idle OpenMP threads wait passively unless the caller's environment says
// otherwise: the process re-executes itself once with OMP_WAIT_POLICY set,
// and the variable is gone again by the time tests run.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tensor/tensor.hpp"

extern char** environ;

namespace {

// The environment this process image was started with.
std::vector<std::string> start_environment() {
  std::ifstream f("/proc/self/environ", std::ios::binary);
  const std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::vector<std::string> out;
  std::size_t b = 0;
  for (std::size_t e; (e = all.find('\0', b)) != std::string::npos; b = e + 1) out.push_back(all.substr(b, e - b));
  return out;
}
bool has(const std::vector<std::string>& env, const std::string& entry) {
  for (const auto& e : env)
    if (e == entry) return true;
  return false;
}

}  // namespace

TEST(TensorThreads, IdleThreadsWaitPassivelyUnlessTheCallerChose) {
  ASSERT_TRUE(zelv_tensor::randn({4}, zelv_tensor::DType::F32).ok());  // the library is linked and used
  const auto env = start_environment();
  const char* user_policy = std::getenv("OMP_WAIT_POLICY");
  const char* user_spin = std::getenv("GOMP_SPINCOUNT");
  if (user_policy || user_spin) {
    // the caller's choice stands: no re-execution happened
    EXPECT_FALSE(has(env, "ZELV_OMP_WAIT_PRESET=1"));
    if (const char* want = std::getenv("ZELV_EXPECT_SPINCOUNT")) {
      ASSERT_NE(user_spin, nullptr);
      EXPECT_EQ(std::string(user_spin), want);
    }
    return;
  }
  // Started again with the passive policy; the variables are removed
  // again so that child processes see the caller's environment.
  EXPECT_TRUE(has(env, "OMP_WAIT_POLICY=PASSIVE"));
  EXPECT_TRUE(has(env, "ZELV_OMP_WAIT_PRESET=1"));
  EXPECT_EQ(std::getenv("ZELV_OMP_WAIT_PRESET"), nullptr);
}

TEST(TensorThreads, ACallersSpinSettingIsKept) {
  if (std::getenv("ZELV_EXPECT_SPINCOUNT")) GTEST_SKIP() << "running as the child";
  std::vector<std::string> vars;
  for (char** e = environ; *e; ++e) {
    const std::string v(*e);
    if (v.rfind("OMP_WAIT_POLICY=", 0) != 0 && v.rfind("GOMP_SPINCOUNT=", 0) != 0) vars.push_back(v);
  }
  vars.push_back("GOMP_SPINCOUNT=1234");
  vars.push_back("ZELV_EXPECT_SPINCOUNT=1234");
  std::vector<char*> envp;
  for (auto& v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);
  std::string self = "/proc/self/exe", filter = "--gtest_filter=TensorThreads.IdleThreadsWaitPassivelyUnlessTheCallerChose";
  char* argv[] = {self.data(), filter.data(), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv, envp.data()), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}
