// PNG at the level of header fields and raw scanlines: what the render
// metadata writer needs to rewrite a PNG in its own colour type and bit depth.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace zelv_media::image_png {

// Header fields of a PNG, plus the palette (RGB triplets) and transparency
// entries that an indexed image needs.
struct PngHeader {
  uint32_t width = 0;
  uint32_t height = 0;
  int bit_depth = 8;
  int color_type = 2;  // 0 grey, 2 RGB, 3 indexed, 4 grey+alpha, 6 RGBA
  std::vector<uint8_t> palette;
  std::vector<uint8_t> trns;
};

struct PngText {
  std::string keyword;
  std::string text;
};

// The decoded first frame in the file's own sample format: `height` rows of
// `row_bytes` each (deinterlaced, 16-bit samples big endian, sub-byte
// samples packed), as they go into a new file unchanged.
struct PngRaw {
  PngHeader header;
  size_t row_bytes = 0;
  std::vector<uint8_t> rows;
};

// Memory limit of one chunk (and of decompressed text) when reading.
inline constexpr size_t kChunkLimit = 64u * 1024 * 1024;

// Checks the signature and reads every chunk up to the image data with the
// decoder's checks; the error is the decoder's message.
zelv::Status check_header(std::span<const uint8_t> file);

// Decodes the image data without pixel transformations; `max_alloc` caps the
// row buffer.
zelv::Result<PngRaw> read_raw(std::span<const uint8_t> file, uint64_t max_alloc);

// Writes IHDR, PLTE and tRNS (indexed images), the zTXt chunks, the image
// data (not interlaced) and IEND. zlib_level -1 is the codec's default.
zelv::Result<std::vector<uint8_t>> write_raw(const PngHeader& header, std::span<const uint8_t> rows, size_t row_bytes,
                                             const std::vector<PngText>& ztxt, int zlib_level = -1);

// A chunk as found by `chunks_before_data`.
struct Chunk {
  std::string type;
  std::span<const uint8_t> data;
};
// The chunks between the signature and the first IDAT, in file order.
zelv::Result<std::vector<Chunk>> chunks_before_data(std::span<const uint8_t> file);

// Inflates zlib data, refusing output beyond `limit` bytes.
zelv::Result<std::string> inflate(std::span<const uint8_t> data, size_t limit = kChunkLimit);

}  // namespace zelv_media::image_png
