/*
 * Formats a one-line progress bar and redraws it on stderr from a background thread. That thread
 * holds mu_ except while it waits on cv_, and reads the byte count from done_ at each redraw.
 * finish() sets stop_, joins the thread and only then draws the last line, so two draws of one bar
 * never overlap. Without a terminal no thread starts and nothing is drawn.
 */
#include "hub/progress.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>

namespace zelv_hub {

std::string bar_message(std::string_view file) {
  if (file.size() <= 30) return std::string(file);
  // Lengths are bytes, not characters: a 40-byte name keeps its last 30, or slightly fewer when
  // the cut lands inside a character.
  std::size_t from = file.size() - 30;
  // Never start inside a UTF-8 sequence.
  while (from < file.size() && (static_cast<unsigned char>(file[from]) & 0xC0) == 0x80) ++from;
  return ".." + std::string(file.substr(from));
}

std::string human_bytes(double bytes) {
  static const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB"};
  int u = 0;
  // The bound on u stops at PiB, the last unit. 1536 gives "1.50 KiB".
  while (bytes >= 1024.0 && u < 5) {
    bytes /= 1024.0;
    ++u;
  }
  char buf[32];
  if (u == 0) std::snprintf(buf, sizeof buf, "%.0f B", bytes);
  else std::snprintf(buf, sizeof buf, "%.2f %s", bytes, units[u]);
  return buf;
}

namespace {

std::string clock_text(double seconds) {
  // Negative, infinite and NaN values become 0 before the cast, which is undefined for them or
  // meaningless on a clock. 3725 gives "01:02:05".
  long s = seconds < 0 || !std::isfinite(seconds) ? 0 : static_cast<long>(seconds);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02ld:%02ld:%02ld", s / 3600, (s / 60) % 60, s % 60);
  return buf;
}

std::string eta_text(double seconds) {
  long s = seconds < 0 || !std::isfinite(seconds) ? 0 : static_cast<long>(seconds);
  // Shows one unit, rounded down: 5400 seconds is "1h" and 90 is "1m".
  if (s >= 3600) return std::to_string(s / 3600) + "h";
  if (s >= 60) return std::to_string(s / 60) + "m";
  return std::to_string(s) + "s";
}

}  // namespace

std::string bar_line(std::string_view msg, double elapsed_s, std::uint64_t done, std::uint64_t total,
                     std::size_t width) {
  double rate = elapsed_s > 0 ? static_cast<double>(done) / elapsed_s : 0.0;
  // total > done also keeps the unsigned subtraction from wrapping. 50 of 200 bytes in 10 s is 5
  // B/s, leaving 30 s.
  double eta = rate > 0 && total > done ? static_cast<double>(total - done) / rate : 0.0;
  std::string head = std::string(msg) + " [" + clock_text(elapsed_s) + "] [";
  std::string tail = "] " + human_bytes(static_cast<double>(done)) + "/" + human_bytes(static_cast<double>(total)) +
                     " " + human_bytes(rate) + "/s (" + eta_text(eta) + ")";
  // One column stays free so that the line does not fill the terminal's width. If head and tail
  // leave no room, the bar is 10 wide and the line may wrap.
  std::size_t bar = width > head.size() + tail.size() + 1 ? width - head.size() - tail.size() - 1 : 10;
  // A total of 0 shows a full bar. The cap at 1.0 keeps filled within bar, since bar - filled
  // would wrap if done passed total.
  std::size_t filled = total == 0 ? bar : static_cast<std::size_t>(static_cast<double>(bar) *
                                                                     std::min(1.0, static_cast<double>(done) / total));
  return head + std::string(filled, '#') + std::string(bar - filled, '-') + tail;
}

ProgressBar::ProgressBar(std::string_view file, std::uint64_t total, bool enabled)
    : msg_(bar_message(file)), total_(total), start_(std::chrono::steady_clock::now()) {
  if (!enabled || ::isatty(STDERR_FILENO) != 1) return;
  thread_ = std::thread([this] {
    std::unique_lock lock(mu_);
    while (!stop_) {
      draw(false);
      // The wait releases mu_, which lets finish() set stop_; its notify ends the pause early.
      cv_.wait_for(lock, std::chrono::milliseconds(50));
    }
  });
}

ProgressBar::~ProgressBar() { finish(); }

void ProgressBar::finish() {
  // True when no thread was started or finish() already ran, so the destructor does not print a
  // second last line.
  if (!thread_.joinable()) return;
  {
    // The lock must be released before join(): the thread needs mu_ to return from its wait and
    // see stop_.
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
  draw(true);
}

void ProgressBar::draw(bool last) {
  struct winsize ws {};
  std::size_t width = ::ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 ? ws.ws_col : 80;
  double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  // "\r" goes back to the start of the line so that each draw covers the one before; the last draw
  // adds the newline.
  std::string line = "\r" + bar_line(msg_, elapsed, done_.load(), total_, width) + (last ? "\n" : "");
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace zelv_hub
