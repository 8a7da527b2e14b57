// Local files for asset addresses: the scope check and the byte range of a
// request ("Range: bytes=…", one range only).
//
// Any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "shell/fs_scope.hpp"

namespace zelv_shell {

struct ByteRange {
  std::uint64_t first = 0;  // inclusive
  std::uint64_t last = 0;   // inclusive
};
// The whole file: no Range header, or one this server ignores (not "bytes",
// several ranges, bad syntax) as HTTP allows.
struct WholeFile {};
// No byte of the file is in the range: answered with 416.
struct Unsatisfiable {};
using RangeAnswer = std::variant<WholeFile, ByteRange, Unsatisfiable>;

// The range to send of a file of `size` bytes; at most `max_length` bytes
// are sent of one range (the answer's Content-Range tells the client).
RangeAnswer parse_range(std::optional<std::string_view> header, std::uint64_t size, std::uint64_t max_length);

// The answer to one asset request for the (decoded, absolute) `path`: 200
// with the whole file (`fd` open for reading, the caller owns it), 206 with
// the part in `body`, or 403 (outside the scope), 404, 416, 500 with a short
// text. `headers` holds Content-Range and Accept-Ranges where they apply.
struct AssetFileAnswer {
  int status = 500;
  std::string mime = "text/plain";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  int fd = -1;
  std::uint64_t size = 0;
};
AssetFileAnswer answer_asset_file(const FsScope& scope, const std::string& path,
                                  std::optional<std::string_view> range_header, std::uint64_t max_length);

}  // namespace zelv_shell
