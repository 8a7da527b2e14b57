/*
 * Checks how PATH is taken from the user's login shell, using small scripts in the place of the
 * shell. Output is ignored up to a marker line, after which the NUL-separated entries of env -0
 * are read. login_shell_path hands back an optional that is empty on failure, while
 * import_login_shell_path changes the PATH of the process. The fixture puts SHELL back after a
 * test; a test that changes PATH has to do so itself.
 */
#include "app/login_path.hpp"

#include <gtest/gtest.h>

#include "test_util.hpp"

using zelv_test::read_file;
using zelv_test::TempDir;
using zelv_test::write_file;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

class LoginPath : public ::testing::Test {
 protected:
  void SetUp() override { old_shell_ = std::getenv("SHELL") ? std::getenv("SHELL") : ""; }
  void TearDown() override { ::setenv("SHELL", old_shell_.c_str(), 1); }
  void use_shell(const std::string& script) {
    std::string path = dir_ / "shell";
    write_file(path, script);
    fs::permissions(path, fs::perms(0755));
    ::setenv("SHELL", path.c_str(), 1);
  }
  std::string old_shell_;
  TempDir dir_;
};

TEST_F(LoginPath, TakesPathFromTheShellsEnvironment) {
  // Start-up files that print things before the environment do not matter.
  use_shell("#!/bin/sh\necho 'Welcome PATH=/fake'\necho __ZELV_ENV_START__\nPATH=/opt/a:/usr/bin exec env -0\n");
  EXPECT_EQ(zelv_app::login_path::login_shell_path(5s), "/opt/a:/usr/bin");
}

TEST_F(LoginPath, TheShellGetsNoInputAndRunsAsALoginShell) {
  std::string seen = dir_ / "args.txt";
  use_shell("#!/bin/sh\necho \"$1\" > '" + seen + "'\nif read line; then echo got-input >> '" + seen +
            "'; fi\necho __ZELV_ENV_START__\nexec env -0\n");
  EXPECT_TRUE(zelv_app::login_path::login_shell_path(5s).has_value());
  // The shell got -i, -l and -c in one argument. A got-input line would follow if read had found
  // anything on standard input.
  EXPECT_EQ(read_file(seen), "-ilc\n");
}

TEST_F(LoginPath, FailuresGiveNothing) {
  use_shell("#!/bin/sh\necho __ZELV_ENV_START__\nexit 3\n");
  EXPECT_FALSE(zelv_app::login_path::login_shell_path(5s));
  use_shell("#!/bin/sh\nenv -0\n");  // no marker
  EXPECT_FALSE(zelv_app::login_path::login_shell_path(5s));
  use_shell("#!/bin/sh\necho __ZELV_ENV_START__\nexec env -i -0 X=1\n");  // no PATH
  EXPECT_FALSE(zelv_app::login_path::login_shell_path(5s));
  ::setenv("SHELL", (dir_ / "missing").c_str(), 1);
  EXPECT_FALSE(zelv_app::login_path::login_shell_path(5s));
  ::unsetenv("SHELL");
  EXPECT_FALSE(zelv_app::login_path::login_shell_path(5s));
}

TEST_F(LoginPath, AHangingShellIsKilledWithItsGroupAndPathStays) {
  std::string pidfile = dir_ / "pid";
  // exec turns the script into the second sleep, so there are two processes to end. The first
  // one's id goes to the file for the check below.
  use_shell("#!/bin/sh\nsleep 300 &\necho $! > '" + pidfile + "'\necho __ZELV_ENV_START__\nexec sleep 300\n");
  std::string before = std::getenv("PATH");
  auto started = std::chrono::steady_clock::now();
  zelv_app::login_path::import_login_shell_path(300ms);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_EQ(std::getenv("PATH"), before);
  std::string pid = read_file(pidfile);
  while (!pid.empty() && pid.back() == '\n') pid.pop_back();
  ASSERT_FALSE(pid.empty());
  bool gone = false;
  for (int i = 0; i < 100 && !gone; ++i) {
    std::string stat = read_file("/proc/" + pid + "/stat");
    // A process that is gone has no stat file to read, and state Z is one that has died but is not
    // yet reaped. The loop allows 100 times 20 ms, about 2 seconds.
    gone = stat.empty() || stat.find(") Z ") != std::string::npos;
    if (!gone) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(gone) << "background child of the shell survived";
}

TEST_F(LoginPath, ImportReplacesPath) {
  std::string before = std::getenv("PATH");
  // The old PATH stays behind the new entry so that env can still be found.
  use_shell("#!/bin/sh\necho __ZELV_ENV_START__\nPATH=/imported/bin:" + before + " exec env -0\n");
  zelv_app::login_path::import_login_shell_path(5s);
  EXPECT_EQ(std::string(std::getenv("PATH")), "/imported/bin:" + before);
  ::setenv("PATH", before.c_str(), 1);
}

}  // namespace
