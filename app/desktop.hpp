// The desktop launch: builds the application context on a thread of its own
// (8 MiB stack), wires the page's calls to the command dispatcher and runs
// the window's event loop on the calling (main) thread.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "app/dispatcher.hpp"
#include "app/runtime.hpp"
#include "app/store.hpp"

namespace zelv_app::desktop {

// Runs the window until it closes; returns the event loop's exit code, or
// ends the process with status 101 when the shell cannot start (the
// desktop-shell failure line on standard error). Main thread only; the
// runtime must be started.
// `launch_args` are the process's own arguments (a lone "zelv:" link among
// them is the page's current link).
int run_desktop(Runtime& runtime, const store::SystemDb& system, const store::QueueDb& queue,
                const std::vector<std::string>& launch_args);

// Handlers that replace the window's ones by name: none in the program; a
// test program links its stand-ins here.
std::map<std::string, dispatcher::Handler, std::less<>> window_stand_ins();

// The single-instance guard of a desktop launch (before the databases are
// opened). First: this process runs the window, and later launches reach it:
// a deep link among their arguments goes to the page as the event
// "deep-link://new-url", then the hand-over line is printed. HandedOver: a
// running instance took this launch. NoBus: no session bus; start-up goes on.
enum class Claim { First, HandedOver, NoBus };
Claim claim_instance(const std::vector<std::string>& launch_args);

// Returns once no render of the queue is LOADING or RENDERING, calling
// `pause` between looks: the update's restart waits for a running render.
// An unreadable queue counts as idle.
void wait_while_rendering(const store::QueueDb& queue, const std::function<void()>& pause);

// The environment switch that enables the shell's test hook (a file path).
inline constexpr const char* kTestHookVariable = "ZELV_SHELL_TEST_HOOK";
// With the hook: a foreign page the test page embeds in a frame.
inline constexpr const char* kTestFrameVariable = "ZELV_SHELL_TEST_FRAME";
// The environment switch ("1") that lets a WebDriver drive the window; a
// normal start never sets it.
inline constexpr const char* kAutomationVariable = "ZELV_SHELL_AUTOMATION";

}  // namespace zelv_app::desktop
