// The waits of the render network's loops and the clock they run on.
//
// Every pause the worker loop, the job delivery, the retrieval and the
// account guard make comes from one `Timings` record, and every wait goes
// through `Clock::sleep`, so tests replace both (a clock that records the
// waits and returns at once, a fixed "now"). `Lines` is where the loops print;
// tests capture it. All of these are plain values; copies may be used from
// any thread as long as their functions allow it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "service_client/http_client.hpp"

namespace zelv_render_network {

using Millis = std::chrono::milliseconds;

struct Timings {
  Millis pass_pause{2000};       // opens every worker pass
  Millis idle_extra{2000};       // after an empty ready list
  Millis after_ack{1000};        // after an acknowledged job
  Millis reconcile_first{1000};  // before the reconcile of attempt 1
  Millis reconcile_second{2000}; // before the reconcile of attempt 2
  Millis retrieval_pause{4000};  // opens every retrieval cycle
  Millis guard_poll{100};        // account checks while a guarded request runs
  Millis reference_rule{60000};  // a job older than this fails on a missing reference
  Millis release_purge{30000};   // released media ids are kept this long
  // Every request of the loops, reference download and preview upload:
  Millis connect{30000};         // to connect
  Millis head{30000};            // from sending to the response head
  Millis stall{120000};          // with no byte moving; a download's wait for its next chunk
};

// The HTTP limits of these timings (connect, head, stall), the other
// limits as in `base`.
zelv_service_client::HttpLimits http_limits(const Timings& t, zelv_service_client::HttpLimits base = {});

struct Clock {
  // Waits `d` on the awaiting coroutine's executor.
  std::function<boost::asio::awaitable<void>(Millis)> sleep;
  // Milliseconds since 1970-01-01 UTC.
  std::function<std::int64_t()> now_ms;
};

// Steady timers and the system clock.
Clock real_clock();

// Plain lines on standard output and standard error (a line end is added).
struct Lines {
  std::function<void(const std::string&)> out;
  std::function<void(const std::string&)> err;
};
Lines standard_lines();

}  // namespace zelv_render_network
