// A build of the program with stand-in generators: its own `main` calls
// `adjust_built_in_engines` once, before `zelv_app::main`, and every
// `built_in_engines()` of the process then passes through the adjustment
// (the queue runner and the worker loop alike). The shipped program never
// calls it. Not thread-safe: call before any thread starts.
#pragma once

#include <functional>

#include "app/generation.hpp"

namespace zelv_app::generation {

void adjust_built_in_engines(std::function<void(Engines&)> adjust);

}  // namespace zelv_app::generation
