// The environment of the window tests' programs: a temporary HOME, the X
// server and session bus of the run, and the shell's test hook file; a
// WebKitWebDriver of a test's own.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/app/test_util.hpp"
#include "tests/support/webdriver.hpp"

namespace zelv_test {

inline std::map<std::string, std::string> desktop_env(const TempDir& home) {
  auto env = base_env(home.path());
  for (const char* name : {"DISPLAY", "XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS"})
    if (const char* v = std::getenv(name)) env[name] = v;
  env["ZELV_SHELL_TEST_HOOK"] = home / "hook.txt";
  return env;
}

// A stand-in for the desktop's opener (xdg-open) that appends what it was
// given to ~/opened.txt, one line each. Start-up takes PATH from the login
// shell, which reads ~/.profile.
inline void install_opener_stand_in(const TempDir& home) {
  std::filesystem::create_directories(home / "bin");
  write_file(home / "bin/xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$*\" >> \"$HOME/opened.txt\"\n");
  std::filesystem::permissions(home / "bin/xdg-open", std::filesystem::perms::owner_all);
  write_file(home / ".profile", "PATH=\"$HOME/bin:$PATH\"\nexport PATH\n");
}

// Whether something takes TCP connections on 127.0.0.1:`port`.
inline bool local_port_open(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  bool open = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return open;
}

// The child processes of `pid` (from /proc).
inline std::vector<pid_t> children_of(pid_t pid) {
  std::vector<pid_t> out;
  std::istringstream list(read_file("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children"));
  for (pid_t child; list >> child;) out.push_back(child);
  return out;
}

// Ends a process that is not our child: SIGTERM, then SIGKILL if it has not
// ended (or become a zombie) after a while.
inline void end_process(pid_t pid) {
  auto gone = [&] {
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    auto close = stat.rfind(')');
    return stat.empty() || (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z');
  };
  ::kill(pid, SIGTERM);
  for (int i = 0; i < 100 && !gone(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  if (!gone()) ::kill(pid, SIGKILL);
  for (int i = 0; i < 50 && !gone(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

// A WebKitWebDriver of its own, its output (and the browser's) in a file.
// `start` has the driver launch the program; `launch` starts the program
// here (its output in program.log) and aims the driver at it, so the test
// owns the process and ends it however the session went.
struct Driver {
  Driver(const TempDir& home, std::map<std::string, std::string> env)
      : home_(home.path()), env_(std::move(env)), port(free_local_port()), log(home / "driver.log") {}
  ~Driver() {
    web.reset();
    // What the driver started ends with it: before the next test, so that
    // one's program does not find this one still running.
    if (process)
      for (pid_t child : children_of(process->pid())) end_process(child);
    if (program) {
      program->kill(SIGTERM);
      if (program->wait() == -1000) {
        program->kill(SIGKILL);
        program->wait();
      }
    }
    if (process) {
      process->kill(SIGTERM);
      process->wait();
    }
  }
  // The driver alone; `web` talks to it.
  bool serve(const std::string& extra = "") {
    process = std::make_unique<Child>(
        std::vector<std::string>{"/bin/sh", "-c",
                                 "exec WebKitWebDriver --port=" + std::to_string(port) + extra + " >>'" + log + "' 2>&1"},
        env_);
    web = std::make_unique<WebDriver>(port);
    return web->wait_ready();
  }
  // A session whose browser the driver starts: the session id or empty.
  std::string start(const std::string& exe) {
    if (!serve()) return {};
    return web->start(exe);
  }
  // A session with `exe` started here.
  std::string launch(const std::string& exe) {
    const int inspector = free_local_port();
    auto env = env_;
    env["WEBKIT_INSPECTOR_SERVER"] = "127.0.0.1:" + std::to_string(inspector);
    program = std::make_unique<Child>(
        std::vector<std::string>{"/bin/sh", "-c", "exec '" + exe + "' >>'" + home_ + "/program.log' 2>&1"}, env);
    // Until the program's inspector address takes connections.
    bool listening = false;
    for (int i = 0; i < 300 && !listening && program->alive_after(100); ++i) {
      listening = local_port_open(inspector);
    }
    if (!listening || !serve(" --target=127.0.0.1:" + std::to_string(inspector))) return {};
    return web->attach();
  }
  std::string output() const { return read_file(log) + read_file(home_ + "/program.log"); }

  std::string home_;
  std::map<std::string, std::string> env_;
  int port;
  std::string log;
  std::unique_ptr<Child> process, program;
  std::unique_ptr<WebDriver> web;
};

}  // namespace zelv_test
