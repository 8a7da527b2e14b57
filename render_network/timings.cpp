/*
 * Builds HTTP limits from a timing record and supplies the real clock and the line printers that
 * the loops get through their environment.
 */
#include "render_network/timings.hpp"

#include <unistd.h>

#include <cerrno>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zelv_render_network {

zelv_service_client::HttpLimits http_limits(const Timings& t, zelv_service_client::HttpLimits base) {
  base.connect = t.connect;
  base.head = t.head;
  // The limit is in whole seconds, so the stall is rounded up and kept at one or more: 1500 ms
  // gives 2 s, and 0 ms gives 1 s.
  base.stall = std::max(std::chrono::seconds(1), std::chrono::ceil<std::chrono::seconds>(t.stall));
  return base;
}

namespace asio = boost::asio;

namespace {

void write_all(int fd, std::string line) {
  line += '\n';
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    // A write may take just part of the line, so the loop goes on from the first unwritten byte.
    // An interrupted call is repeated; another error drops the rest of the line without telling
    // the caller.
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace

Clock real_clock() {
  Clock c;
  c.sleep = [](Millis d) -> asio::awaitable<void> {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
  };
  c.now_ms = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  return c;
}

Lines standard_lines() {
  return Lines{[](const std::string& l) { write_all(STDOUT_FILENO, l); },
               [](const std::string& l) { write_all(STDERR_FILENO, l); }};
}

}  // namespace zelv_render_network
