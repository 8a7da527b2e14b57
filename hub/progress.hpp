// The console progress bar of a download: drawn on standard error about 20
// times a second, only when standard error is a terminal; elsewhere it draws
// nothing at all.
//
//   {msg} [{elapsed}] [{bar}] {bytes}/{total_bytes} {bytes_per_sec} ({eta})
//
// The message is the file name, or ".." and its last 30 bytes when longer
// (cut forward to a character boundary). Any thread may call add(); the bar
// owns one drawing thread that stops in finish() or the destructor.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace zelv_hub {

// The bar's message for a file name.
std::string bar_message(std::string_view file);

// "1.50 MiB" style byte counts.
std::string human_bytes(double bytes);

// One line of the bar for the given state (width: the terminal's columns).
std::string bar_line(std::string_view msg, double elapsed_s, std::uint64_t done, std::uint64_t total,
                     std::size_t width);

class ProgressBar {
 public:
  // enabled: the caller wants a bar; it is drawn only on a terminal.
  ProgressBar(std::string_view file, std::uint64_t total, bool enabled);
  ~ProgressBar();
  ProgressBar(const ProgressBar&) = delete;
  ProgressBar& operator=(const ProgressBar&) = delete;

  void add(std::uint64_t bytes) { done_ += bytes; }
  void finish();

 private:
  void draw(bool last);

  std::string msg_;
  std::uint64_t total_;
  std::atomic<std::uint64_t> done_{0};
  std::chrono::steady_clock::time_point start_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace zelv_hub
