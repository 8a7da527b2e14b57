/*
 * Works out the Hub's local paths and reads the stored token. The cache and token paths build on
 * hf_home(), while file_sizes_dir() starts at the home folder and so ignores HF_HOME. When no base
 * folder is known the result is nullopt, and no folder is created here.
 */
#include "hub/paths.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "core/home.hpp"

namespace zelv_hub {

namespace {

std::string join(const std::string& base, const char* leaf) {
  // `base` must not be empty, because back() is undefined on an empty string. A base of "/" gives
  // "/token", not "//token".
  return base + (base.back() == '/' ? "" : "/") + leaf;
}

}  // namespace

std::optional<std::string> hf_home() {
  // An HF_HOME that is set but empty counts as unset.
  if (const char* v = std::getenv("HF_HOME"); v && *v) return std::string(v);
  auto home = zelv::home_dir();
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

std::optional<std::string> file_sizes_dir() {
  auto home = zelv::home_dir();
  if (!home) return std::nullopt;
  return join(*home, "ZELV/hub-file-sizes");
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
