// File plumbing shared by the weight-file readers and writers (not part of
// the library's interface): read-only mappings and writes through a
// temporary file renamed into place.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "tensor/tensor.hpp"

namespace zelv_tensor::detail {

// A read-only mapping of a whole file, unmapped when the last owner goes.
struct Mapping {
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
  Mapping(const std::uint8_t* d, std::size_t n) : data(d), size(n) {}
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  ~Mapping();
};
// Maps the regular file `path` read-only. A file shorter
// than `min_size` is refused with `too_short` as the error text. Errors name
// the file: "cannot open X: ...", "X is not a regular file", ...
Result<std::shared_ptr<const Mapping>> map_file(const std::filesystem::path& path, std::size_t min_size, const std::string& too_short);

// Writes all `n` bytes to `fd` (retrying short writes and EINTR).
Status write_all(int fd, const void* data, std::size_t n);
// Creates a temporary file beside `path`, lets `body` fill it, syncs it and
// renames it over `path`; on any failure the temporary file is removed and
// the error reads "cannot write PATH: why".
Status write_file_atomically(const std::filesystem::path& path, const std::function<Status(int fd)>& body);

}  // namespace zelv_tensor::detail
