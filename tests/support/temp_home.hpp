// A temporary home directory for tests that touch real files: HOME points at
// it while the object lives, with the application folders ZELV/ and
// ZELV/config/ made inside. Everything is removed afterwards.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

namespace zelv_test {

class TempHome {
 public:
  // `base` is the folder the home is made in ("/dev/shm" for tests that
  // write a lot and need no durable disk).
  explicit TempHome(const std::string& base = "") {
    std::string root = base;
    if (root.empty()) {
      const char* t = std::getenv("TMPDIR");
      root = (t != nullptr && *t != '\0') ? t : "/tmp";
    }
    std::string templ = root + "/zelv-home-XXXXXX";
    if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed in " + root);
    path_ = templ;
    if (const char* h = std::getenv("HOME"); h != nullptr) old_home_ = h;
    ::setenv("HOME", path_.c_str(), 1);
    std::filesystem::create_directories(config_dir());
  }
  ~TempHome() {
    if (old_home_) ::setenv("HOME", old_home_->c_str(), 1);
    else ::unsetenv("HOME");
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::string& path() const { return path_; }
  std::string app_dir() const { return path_ + "/ZELV/"; }
  std::string config_dir() const { return path_ + "/ZELV/config"; }

 private:
  std::string path_;
  std::optional<std::string> old_home_;
};

}  // namespace zelv_test
