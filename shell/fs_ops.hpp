// The page's file operations ("plugin:fs|<name>"), each within the
// file-system scope: every path is resolved ("..", links) before it is
// matched, and a path outside the scope is refused before anything is read
// or written. Paths are absolute texts; file bytes travel as JSON arrays of
// numbers, texts as JSON strings.
//
// Any thread.
#pragma once

#include <string>
#include <string_view>

#include "shell/fs_scope.hpp"

namespace zelv_shell {

struct FsOutcome {
  bool ok;
  std::string json;  // the value, or a JSON error string
};

// Runs "plugin:fs|<name>" with its JSON argument object. Implemented: exists,
// read_file, read_text_file, write_file, write_text_file, read_dir, mkdir,
// remove, rename, copy_file, stat, lstat, size; the others answer that they
// are not available.
FsOutcome fs_call(const FsScope& scope, std::string_view name, const std::string& body);

}  // namespace zelv_shell
