// Opening a directory for listing, creating it first when it cannot be read.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace zelv_app::files {

// An open directory (owned descriptor) and the path it was opened by.
class Dir {
 public:
  Dir(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  Dir(Dir&& o) noexcept : fd_(o.fd_), path_(std::move(o.path_)) { o.fd_ = -1; }
  Dir& operator=(Dir&& o) noexcept;
  Dir(const Dir&) = delete;
  Dir& operator=(const Dir&) = delete;
  ~Dir();

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  // ReadDir("path")
  std::string debug() const;

 private:
  int fd_;
  std::string path_;
};

// Called before a missing directory is created; an error refuses the creation
// and becomes the result.
using CreateGuard = std::function<zelv::Status(const std::string& path)>;

struct CreateOptions {
  mode_t mode = 0777;  // reduced by the process's file-creation mask
  CreateGuard guard;   // none: every creation is allowed
};

// Opens path for listing. When that fails, prints "Setting up creating {}",
// creates the directory one level deep, prints "Created res {}" with the
// outcome and opens it again; the error of that second opening (the system
// error text) is the result.
zelv::Result<Dir> read_create_dir(const std::string& path);
zelv::Result<Dir> read_create_dir(const std::string& path, const CreateOptions& options);

// Writes one line to standard output in a single call, so that lines of
// concurrent tasks never interleave.
void say(std::string_view line);

}  // namespace zelv_app::files
