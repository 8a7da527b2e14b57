// A greyscale PNG of any size whose rows are all zero, written without
// holding its pixels: the rows go through deflate one at a time, so a
// 23,170 x 23,170 image (537 MB of samples, just under the decoders'
// 512 MiB limit) is a file of about half a megabyte made in about a second.
// For the tests and benchmarks of images that are small on disk and large
// once decoded.
#pragma once

#include <cstdint>
#include <filesystem>

namespace zelv_test {

// Writes the file (8-bit grey, no interlace); returns its size in bytes.
// Throws std::runtime_error when it cannot be written.
std::uint64_t write_blank_grey_png(const std::filesystem::path& path, std::uint32_t width, std::uint32_t height);

}  // namespace zelv_test
