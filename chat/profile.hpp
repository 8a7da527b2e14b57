// A profile of one chat run in the Chrome trace format (a JSON array of
// complete events, "ph":"X", times in microseconds), written as the run goes
// so that a run that fails still leaves its events. Each run writes its own
// file "trace-{microseconds since the epoch}.json" in the given folder (a
// "-N" suffix when that name is taken); a file is never overwritten.
//
// Threads: one profile belongs to one run; different runs' profiles are
// independent.
#pragma once

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace zelv_chat {

class Profile {
 public:
  using Clock = std::chrono::steady_clock;
  // Creates the file; "Failed to create trace file." when it cannot.
  static zelv::Result<std::unique_ptr<Profile>> start(const std::filesystem::path& folder);
  ~Profile();
  Profile(const Profile&) = delete;
  Profile& operator=(const Profile&) = delete;

  void span(std::string_view name, Clock::time_point begin, Clock::time_point end);
  const std::filesystem::path& path() const { return path_; }

 private:
  Profile(std::FILE* f, std::filesystem::path path) : file_(f), path_(std::move(path)), origin_(Clock::now()) {}
  std::FILE* file_;
  std::filesystem::path path_;
  Clock::time_point origin_;
  bool first_ = true;
};

}  // namespace zelv_chat
