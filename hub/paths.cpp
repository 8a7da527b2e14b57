#include "hub/paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

namespace zelv_hub {

namespace {

std::string join(const std::string& base, const char* leaf) {
  return base + (base.back() == '/' ? "" : "/") + leaf;
}

}  // namespace

std::optional<std::string> home_dir() {
  if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') return std::string(h);
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd pw;
  struct passwd* found = nullptr;
  int rc;
  while ((rc = getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found)) == ERANGE && buf.size() < (1u << 20)) {
    buf.resize(buf.size() * 2);
  }
  if (rc == 0 && found != nullptr && found->pw_dir != nullptr && *found->pw_dir != '\0') {
    return std::string(found->pw_dir);
  }
  return std::nullopt;
}

std::optional<std::string> hf_home() {
  if (const char* v = std::getenv("HF_HOME"); v && *v) return std::string(v);
  auto home = home_dir();
  if (!home) return std::nullopt;
  return join(*home, ".cache/huggingface");
}

std::optional<std::string> hub_cache_dir() {
  auto base = hf_home();
  if (!base) return std::nullopt;
  return join(*base, "hub");
}

std::optional<std::string> token_path() {
  auto base = hf_home();
  if (!base) return std::nullopt;
  return join(*base, "token");
}

std::optional<std::string> read_token() {
  auto path = token_path();
  if (!path) return std::nullopt;
  std::ifstream in(*path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  std::string text = ss.str();
  const char* space = " \t\r\n\f\v";
  auto first = text.find_first_not_of(space);
  if (first == std::string::npos) return std::nullopt;
  auto last = text.find_last_not_of(space);
  return text.substr(first, last - first + 1);
}

}  // namespace zelv_hub
