// Whole-file reading and crash-safe whole-file replacement.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace zelv_media::files {

// Reads the whole file. Errors carry the path and the system's message. A
// file larger than `max_bytes` is refused before anything is read:
// "{path} is {size} bytes, more than the {max_bytes} bytes read from such a file".
zelv::Result<std::vector<uint8_t>> read_file(const std::filesystem::path& path,
                                             uint64_t max_bytes = UINT64_MAX);

// Writes `bytes` to a new temporary file in the path's folder, flushes it to
// disk and renames it over `path` in one step: readers see either the old
// file or the complete new one, and a failure leaves the old file untouched.
// An existing file keeps its permission bits; a new one gets 0666 less the
// umask, as an ordinary create would.
zelv::Status replace_file(const std::filesystem::path& path, std::span<const uint8_t> bytes);

// The text in its quoted diagnostic form: between double quotes, with
// backslash, double quote, line breaks, tabs, NUL ("\0") and other control
// characters ("\u{1b}") escaped.
std::string quoted_text(std::string_view text);

// The path in the same quoted form.
std::string quoted(const std::filesystem::path& path);

}  // namespace zelv_media::files
