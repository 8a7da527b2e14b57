// The process entry and the start-up routine shared by every launch.
#pragma once

#include <string>
#include <vector>

#include "app/cli.hpp"
#include "app/runtime.hpp"

namespace zelv_app {

// The process entry: returns the exit status (0 after a one-shot action, 1
// after a parse error or a failed action, 101 after a fatal start-up failure;
// headless mode never returns).
int main(int argc, char** argv);

// Creates the application directory and its sub-directories (config private
// to the user). A failure is fatal.
void setup_app_dir();

// The start-up routine proper, after the options are parsed and the
// application directory exists. `launch_args` is the unfiltered argument
// list (program path first), which a desktop launch hands to a running
// instance. Returns the exit status.
int run(Runtime& runtime, const cli::Args& args, const std::vector<std::string>& launch_args);

// The sub-directories of the application directory, in creation order.
const std::vector<std::string>& app_sub_dirs();

}  // namespace zelv_app
