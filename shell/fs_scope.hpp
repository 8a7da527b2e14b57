// The file-system scope of the page's "fs" operations: the application's own
// folders ($APPCONFIG, $APPDATA, $APPLOCALDATA, $APPCACHE, $APPLOG,
// $RESOURCE) and everything below them, except the web view's own data under
// $APPLOCALDATA. Paths are resolved ("..", symbolic links of the part that
// exists) before they are matched, so no spelling reaches outside.
//
// Any thread.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "shell/context.hpp"

namespace zelv_shell {

struct FsScope {
  std::vector<std::string> allowed;  // roots: the root and everything below
  std::vector<std::string> denied;   // exact paths and everything below them
  // (folder, name prefix): the folder's entries whose names start with the
  // prefix, and everything below them.
  std::vector<std::pair<std::string, std::string>> prefixed;
  std::vector<std::string> files;  // single files (resolved), nothing below
};

// The scope for these folders; `resource` is the program's resource folder.
FsScope fs_scope(const AppDirs& dirs, const std::string& resource);

// The scope of the page's asset URLs: the application folder, the Hub
// cache, the temp folder's "zelv-media-preview-*" folders; files the user
// picks or drops during the run are added to `files`.
FsScope asset_scope(const std::string& app_folder, const std::string& hub_cache, const std::string& temp_folder);

// The resolved path when `path` (absolute) lies in the scope, else nothing.
std::optional<std::string> resolve_in_scope(const FsScope& scope, const std::string& path);

}  // namespace zelv_shell
