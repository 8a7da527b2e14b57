// Takes PATH from the user's login shell, so that programs started from the
// desktop find what the user's shell set-up adds to PATH.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace zelv_app::login_path {

// Runs $SHELL as an interactive login shell (standard input from /dev/null,
// in a process group of its own) that prints its environment, and returns
// the PATH it reports. Nothing when SHELL is unset, the shell fails, reports
// no PATH, or does not finish within the time limit (its whole process group
// is then killed).
std::optional<std::string> login_shell_path(std::chrono::milliseconds limit);

// Replaces the process's PATH by the login shell's; leaves it as it is on any
// failure. Must run before any other thread starts.
void import_login_shell_path(std::chrono::milliseconds limit = std::chrono::seconds(5));

}  // namespace zelv_app::login_path
