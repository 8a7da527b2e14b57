#include "shell/fs_scope.hpp"

#include <filesystem>
#include <system_error>

namespace zelv_shell {

namespace fs = std::filesystem;

namespace {

// Absolute, "." and ".." removed, links of the existing part followed.
std::optional<fs::path> resolve(const std::string& path) {
  if (path.empty() || path.front() != '/' || path.find('\0') != std::string::npos) return std::nullopt;
  std::error_code ec;
  fs::path resolved = fs::weakly_canonical(fs::path(path).lexically_normal(), ec);
  if (ec) return std::nullopt;
  return resolved;
}

std::string without_trailing_slash(std::string s) {
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

bool at_or_below(const fs::path& path, const fs::path& root) {
  std::string p = without_trailing_slash(path.string()), r = without_trailing_slash(root.string());
  if (r == "/") return true;
  return p == r || (p.size() > r.size() && p.compare(0, r.size(), r) == 0 && p[r.size()] == '/');
}

}  // namespace

FsScope fs_scope(const AppDirs& dirs, const std::string& resource) {
  FsScope scope;
  for (const auto& root : {dirs.config, dirs.data, dirs.local_data, dirs.cache, dirs.log, resource})
    if (!root.empty()) scope.allowed.push_back(root);
  if (!dirs.local_data.empty())
    for (const char* name : {"CacheStorage", "cookies", "hsts-storage.sqlite", "serviceworkers", "WebKitCache",
                             "databases", "localstorage", "mediakeys", "storage"})
      scope.denied.push_back(dirs.local_data + "/" + name);
  return scope;
}

std::optional<std::string> resolve_in_scope(const FsScope& scope, const std::string& path) {
  auto resolved = resolve(path);
  if (!resolved) return std::nullopt;
  auto matches = [&](const std::vector<std::string>& roots) {
    for (const auto& root : roots) {
      auto r = resolve(root);
      if (r && at_or_below(*resolved, *r)) return true;
    }
    return false;
  };
  if (!matches(scope.allowed) || matches(scope.denied)) return std::nullopt;
  return resolved->string();
}

}  // namespace zelv_shell
