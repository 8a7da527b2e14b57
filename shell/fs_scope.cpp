/*
 * Builds the lists of folders and files the page may reach, and decides whether a given path falls
 * inside them. The two builders only collect texts; `resolve_in_scope` brings the path and each
 * folder into the same resolved form before it compares them. A path passes when one of the allow
 * rules matches and no denied root does. The text it returns is the path that was matched, so that
 * is the one to open.
 */
#include "shell/fs_scope.hpp"

#include <filesystem>
#include <string_view>
#include <system_error>

namespace zelv_shell {

namespace fs = std::filesystem;

namespace {

// Absolute, "." and ".." removed, links of the existing part followed.
std::optional<fs::path> resolve(const std::string& path) {
  // A relative path would depend on the working directory, and a NUL would cut the text short in
  // system calls, which take C strings.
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
  // The slash after the root keeps siblings out: for "/data/app", "/data/app/x" passes, but
  // "/data/apple" has "l" at index 9 and fails.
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

FsScope asset_scope(const std::string& app_folder, const std::string& hub_cache, const std::string& temp_folder) {
  FsScope scope;
  for (const auto& root : {app_folder, hub_cache})
    if (!root.empty()) scope.allowed.push_back(root);
  if (!temp_folder.empty()) scope.prefixed.emplace_back(temp_folder, "zelv-media-preview-");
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
  auto in_prefixed = [&] {
    for (const auto& [folder, prefix] : scope.prefixed) {
      auto f = resolve(folder);
      if (!f || prefix.empty()) continue;
      // The part below the folder: its first name must start with the prefix.
      std::string p = resolved->string(), r = without_trailing_slash(f->string());
      // For a folder of "/" the text is emptied, so index 0 is the slash before the first name.
      if (r == "/") r.clear();
      if (p.size() <= r.size() + 1 || p.compare(0, r.size(), r) != 0 || p[r.size()] != '/') continue;
      if (std::string_view(p).substr(r.size() + 1).starts_with(prefix)) return true;
    }
    return false;
  };
  auto is_file = [&] {
    for (const auto& file : scope.files)
      if (resolved->string() == file) return true;
    return false;
  };
  bool allowed = matches(scope.allowed) || in_prefixed() || is_file();
  // A denied root wins over every allow rule, a single listed file included.
  if (!allowed || matches(scope.denied)) return std::nullopt;
  return resolved->string();
}

}  // namespace zelv_shell
