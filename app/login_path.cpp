#include "app/login_path.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <thread>

extern char** environ;

namespace zelv_app::login_path {
namespace {

constexpr std::string_view kStart = "__ZELV_ENV_START__";

}  // namespace

std::optional<std::string> login_shell_path(std::chrono::milliseconds limit) {
  const char* shell = std::getenv("SHELL");
  if (!shell || !*shell) return std::nullopt;

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);

  // The marker separates the environment from whatever the shell's start-up
  // files print; env -0 keeps values with line breaks apart.
  std::string prog = shell;
  std::string flags = "-ilc";
  std::string script = "echo " + std::string(kStart) + "; exec env -0";
  char* argv[] = {prog.data(), flags.data(), script.data(), nullptr};
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, prog.c_str(), &actions, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return std::nullopt;
  }

  auto deadline = std::chrono::steady_clock::now() + limit;
  std::string out;
  bool timed_out = false;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    struct pollfd p = {fds[0], POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0) {
      if (errno == EINTR) continue;
      timed_out = true;
      break;
    }
    if (r == 0) continue;
    char buf[4096];
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > (1u << 22)) {
      timed_out = true;  // not an environment listing; give up
      break;
    }
  }
  ::close(fds[0]);

  // Wait for the shell without reaping it: while it is not reaped its process
  // group cannot be taken over, so killing the group on time-out is safe.
  bool exited = false;
  while (!timed_out) {
    siginfo_t info;
    std::memset(&info, 0, sizeof info);
    int w = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    if (w == 0 && info.si_pid == pid) {
      exited = true;
      break;
    }
    if (w < 0 && errno != EINTR) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      timed_out = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (!exited) ::kill(-pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!exited) return std::nullopt;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;

  auto start = out.find(std::string(kStart) + "\n");
  if (start == std::string::npos) return std::nullopt;
  std::string_view env = std::string_view(out).substr(start + kStart.size() + 1);
  while (!env.empty()) {
    auto end = env.find('\0');
    std::string_view entry = env.substr(0, end);
    if (entry.substr(0, 5) == "PATH=") {
      std::string path(entry.substr(5));
      if (path.empty()) return std::nullopt;
      return path;
    }
    if (end == std::string_view::npos) break;
    env.remove_prefix(end + 1);
  }
  return std::nullopt;
}

void import_login_shell_path(std::chrono::milliseconds limit) {
  if (auto path = login_shell_path(limit)) ::setenv("PATH", path->c_str(), 1);
}

}  // namespace zelv_app::login_path
