// The file and directory commands of the front end, and the application
// directory. Paths are UTF-8 texts, absolute or relative to the working
// directory. Commands that delete, move or create act only on entries inside
// the application directory or the Hugging Face cache folder, never on those
// folders themselves; a symbolic link is acted on as the link itself.
// Containment is decided on real paths only: an entry whose folder's real
// path cannot be found (longer than the system allows, or gone) is refused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace zelv_app::handlers::files {

namespace detail {
// The real path of the entry open at fd: the kernel's name for it when that
// fits in readlink_buffer bytes and still names the same entry, else the
// real path of text when that names the same entry; none otherwise.
std::optional<std::string> resolved_path_of(int fd, const std::string& text, std::size_t readlink_buffer = 4096);
}  // namespace detail

// The application directory: "ZELV" in the user's home directory. When there
// is no home directory it prints "Could not retrieve user directories." and
// ends the process with a failure status.
std::string app_dir();
// The same without ending the process: none when there is no home directory.
std::optional<std::string> find_app_dir();

// Joins a component to a path: one separator is added unless the path ends
// in one; an absolute component replaces the path.
std::string join(std::string_view base, std::string_view component);

// The full paths of the regular files (list_dir) or sub-directories
// (list_directories) of path whose names do not begin with ".", newest
// modification first (whole seconds; equal ages keep the directory's order).
// Symbolic links are never listed. A missing directory is created one level
// deep (only inside the allowed folders) and lists empty.
zelv::Result<std::vector<std::string>> list_dir(const std::string& path);
zelv::Result<std::vector<std::string>> list_directories(const std::string& path);

// list_dir of the application directory's dir[/sub_dir]; "No render dir {}"
// on failure.
zelv::Result<std::vector<std::string>> list_app_sub_dir(const std::string& dir,
                                                       const std::optional<std::string>& sub_dir);
zelv::Result<std::vector<std::string>> list_render_dir(const std::optional<std::string>& sub_dir);
zelv::Result<std::vector<std::string>> list_loras_dir(const std::optional<std::string>& sub_dir);

// The project folders under renders: full paths, or bare names when !full.
zelv::Result<std::vector<std::string>> list_render_directories(bool full);

// Creates renders/<project> (one level) when missing; returns its path.
zelv::Result<std::string> create_render_project(const std::string& project);

// Moves file into renders/<project> (renders itself for "/"); returns the
// new path. Moving a file onto itself changes nothing. A file that is a
// symbolic link is moved as a copy of its target only when the target lies
// inside the allowed folders; a link leading out is refused.
zelv::Result<std::string> move_to_project(const std::string& file, const std::string& project);

// Removes renders/<file>; every failure (and a refused path) is only logged.
void delete_render_file(const std::string& file);

// Removes a file (or a symbolic link) / a directory with its contents.
zelv::Status delete_file(const std::string& path);
zelv::Status delete_directory(const std::string& path);

// The size in bytes of what path names (symbolic links followed).
zelv::Result<std::uint64_t> file_metadata(const std::string& path);

// Open an existing file with the desktop's default application (waiting a
// few seconds for the opener's verdict) / the folder that holds path in the
// file manager (without waiting: it runs on the window's thread).
zelv::Status open_file_in_app(const std::string& path);
zelv::Status open_finder(const std::string& path);

// Removes the Python environment folder ".venv" of the application directory.
void reset_venv();

// The folder open_finder shows for a path: its parent, "." when it has none.
std::string finder_folder(const std::string& path);

// file:// address of a path (made absolute against the working directory).
std::string file_uri(const std::string& path);

}  // namespace zelv_app::handlers::files
