// Image codecs: decoding of the still-image formats ZELV accepts as sources
// and encoding of its outputs, on plain pixel buffers.
//
// Decoders: PNG, JPEG, WebP, GIF (first frame), TIFF (first directory), BMP,
// ICO (largest entry), TGA, DDS (first surface of the first mip level:
// uncompressed masked RGB(A)/luminance and BC1/BC2/BC3 blocks, legacy or
// DX10 header), Radiance HDR, OpenEXR, PNM (P1..P7), QOI and farbfeld.
// Encoders: PNG, JPEG, WebP (lossless), BMP, TGA, QOI, PNM and farbfeld.
//
// One decode may allocate at most `DecodeLimits::max_alloc` bytes for its
// pixels (512 MiB by default), and makes no image of more pixels than its
// consumer takes (`DecodeLimits::max_pixels`); a larger image is refused as
// soon as its header gives the size, before any pixel buffer is made. Files
// are read up to kMaxImageFileBytes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "media/image_png.hpp"
#include "core/result.hpp"

namespace zelv_media::image_codecs {

enum class SampleType { U8, U16, F32 };

// An image in memory: rows top to bottom, pixels left to right, samples
// interleaved. channels: 1 grey, 2 grey+alpha, 3 RGB, 4 RGBA. U16 and F32
// samples are stored in host byte order.
struct Image {
  uint32_t width = 0;
  uint32_t height = 0;
  uint8_t channels = 0;
  SampleType type = SampleType::U8;
  std::vector<uint8_t> data;

  size_t bytes_per_sample() const { return type == SampleType::U8 ? 1 : type == SampleType::U16 ? 2 : 4; }
  size_t row_bytes() const { return size_t(width) * channels * bytes_per_sample(); }
};

enum class ImageFormat { Png, Jpeg, WebP, Gif, Tiff, Bmp, Ico, Tga, Dds, Hdr, OpenExr, Pnm, Qoi, Farbfeld };

std::string_view format_name(ImageFormat f);

inline constexpr uint64_t kDefaultMaxAlloc = 512ull * 1024 * 1024;
// The largest image file read: far above any photograph or render.
inline constexpr uint64_t kMaxImageFileBytes = 256ull * 1024 * 1024;

struct DecodeLimits {
  uint64_t max_alloc = kDefaultMaxAlloc;
  // The most pixels (width x height) the image's consumer takes; 0: no
  // bound but max_alloc. A larger image is refused with
  // "image {source} is {w} x {h} pixels; {pixels_for} takes at most {n} pixels".
  uint64_t max_pixels = 0;
  std::string pixels_for;
  // The image's file in its quoted form (load_image sets it).
  std::string source;
};

// How a file's decoder is chosen.
enum class DecoderChoice {
  ExactExtension,    // the extension alone, compared case-sensitively ("png", not "PNG")
  AnyCaseExtension,  // the extension alone, compared without regard to case
  Content,           // the first bytes; the extension (any case) only when they match no format
};

// The extension of a path: the text after the last "." of its final
// component. None when that component has no dot or its only dot leads it;
// "a." has the empty extension.
std::optional<std::string> file_extension(const std::filesystem::path& path);

std::optional<ImageFormat> format_from_extension(std::string_view ext, bool any_case);
std::optional<ImageFormat> format_from_content(std::span<const uint8_t> bytes);

zelv::Result<Image> decode(std::span<const uint8_t> bytes, ImageFormat format, const DecodeLimits& limits = {});

// Reads and decodes a file, choosing the decoder as `choice` says. A file
// above kMaxImageFileBytes is refused unread.
zelv::Result<Image> load_image(const std::filesystem::path& path, DecoderChoice choice,
                               const DecodeLimits& limits = {});

// Conversions to 8-bit forms. 16-bit samples become round(v / 257), float
// samples round(clamp(v, 0, 1) * 255). Alpha is dropped, never blended.
Image to_rgb8(const Image& img);
// Row `y` of the image as to_rgb8 gives it, into `out` (width x 3 bytes).
void row_to_rgb8(const Image& img, uint32_t y, uint8_t* out);
Image to_rgba8(const Image& img);
// Rec. 709 luma 0.2126 R + 0.7152 G + 0.0722 B on samples scaled to 0..1,
// then scaled to 0..255 and rounded to nearest; grey sources keep their value.
Image to_luma8(const Image& img);

// Encoding, chosen by the extension (compared without regard to case):
// png; jpg, jpeg; webp; bmp; tga; qoi; ppm, pgm, pnm; ff.
zelv::Result<std::vector<uint8_t>> encode(const Image& img, ImageFormat format);
std::optional<ImageFormat> encoder_from_extension(std::string_view ext);

// PNG encoding with optional zTXt chunks written before the image data.
zelv::Result<std::vector<uint8_t>> encode_png(const Image& img, const std::vector<image_png::PngText>& ztxt = {},
                                              int zlib_level = -1);

// Encodes by the path's extension and writes the file through a temporary
// file in the same folder (an existing file is replaced whole or not at all).
zelv::Status save_image_file(const Image& img, const std::filesystem::path& path);

}  // namespace zelv_media::image_codecs
