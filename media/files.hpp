// Image files of the generators: saving images, naming numbered and suffixed
// outputs, and the render record kept inside PNG and MP4 outputs.
//
// The record travels as its compact JSON text:
// - PNG: one zTXt chunk with the keyword "velmarinth" whose text is the JSON
//   text's UTF-8 bytes written as a JSON array of decimal numbers
//   ("abc" is stored as [97,98,99]).
// - MP4: a top-level box of type "JSNX" appended at the end of the file,
//   holding the JSON text itself.
// The container is chosen by the exact extension "png" or "mp4".
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "records/entities/queue_record.hpp"
#include "media/image_codecs.hpp"
#include "core/result.hpp"
#include "tensor/tensor.hpp"

namespace zelv_media::files {

inline constexpr std::string_view kPngKeyword = "velmarinth";
inline constexpr std::string_view kMp4BoxType = "JSNX";

// Numbered and suffixed output names:
// - count < 2: `filename` unchanged;
// - else "{stem}.{index}.{ext}" split at the last "." anywhere in the text,
//   or "{filename}.{index}.png" without a dot;
// - with_suffix: the name so far split at its last "." into
//   "{stem}-{suffix}.{ext}", or "{name}-{suffix}.png" without a dot.
std::string output_filename(std::string_view filename, uint64_t index, uint64_t count, bool with_suffix,
                            uint64_t suffix);

// Writes an 8-bit RGB image (rows top to bottom, R G B interleaved) with the
// encoder the path's extension names; the file is replaced atomically.
// Fails with "error saving image {path}" when `rgb` holds fewer than
// width x height x 3 values.
zelv::Status save_image_rgb8(std::span<const uint8_t> rgb, uint32_t width, uint32_t height,
                             const std::filesystem::path& path);

// The most pixels (width x height) a consumer takes from a source image, and
// the consumer's name for the refusal ("the round trip"), which comes as soon
// as the file's header gives its size:
//   "image {path} is {w} x {h} pixels; {what} takes at most {n} pixels".
// 0 pixels: no bound but the decoder's memory limit.
struct PixelLimit {
  uint64_t max_pixels = 0;
  std::string_view what;
};

// Source images of the generators, as 8-bit RGB (alpha dropped); the decoder
// follows the exact extension, the content is not sniffed.
zelv::Result<image_codecs::Image> load_rgb8(const std::filesystem::path& path, const PixelLimit& limit = {});

// The source image cut down to multiples of 32 on both sides: width and
// height with their low five bits cleared, filled with the Catmull-Rom filter
// (scaled to cover, centre cropped). A side below 32 pixels is an error; a
// size that is already a multiple of 32 keeps its pixels unchanged.
zelv::Result<image_codecs::Image> preprocess_rgb8(const std::filesystem::path& path, const PixelLimit& limit = {});

// ---- the metadata containers, on the record's JSON text

// The byte-array text stored in the PNG chunk, and its reader: "[" and "]"
// trimmed from both ends, the rest split at ",", each piece a decimal number
// 0..255 with an optional leading "+". None when any piece fails.
std::string bytes_to_array_text(std::string_view bytes);
std::optional<std::string> array_text_to_bytes(std::string_view text);

// Rewrites a ".png" file with one zTXt chunk "velmarinth" holding `json`.
// Other extensions: nothing, and success. The image keeps its size, colour
// type and bit depth; an indexed image keeps its palette and transparency.
zelv::Status png_save_metadata_text(const std::filesystem::path& path, std::string_view json);
// The JSON text of the first zTXt chunk before the image data; none when
// there is no such chunk or its text is not a byte array (then the line
// "error parsing" in double quotes is printed).
zelv::Result<std::optional<std::string>> png_load_metadata_text(const std::filesystem::path& path);

// Rewrites a ".mp4" file: every top-level box but "JSNX" kept in order and
// byte for byte, the new "JSNX" box appended. Other extensions: nothing.
// 64-bit box sizes are followed; a last box that runs to the end of the file
// (size 0) gets its real size written first. A file whose boxes cannot be
// walked to its end, or whose last box is too large for a 32-bit size, is
// refused and left unchanged, so the new box is always found again.
zelv::Status mp4_save_metadata_text(const std::filesystem::path& path, std::string_view json);
// The JSON text of the first "JSNX" top-level box; none when there is none.
zelv::Result<std::optional<std::string>> mp4_load_metadata_text(const std::filesystem::path& path);

// By exact extension: "png" and "mp4" go to the writers above, anything else
// is left alone. Errors are swallowed.
void save_metadata_text(const std::filesystem::path& path, std::string_view json);
zelv::Result<std::optional<std::string>> load_metadata_text(const std::filesystem::path& path);

bool is_valid_utf8(std::string_view s);

// ---- tensors

// Writes an image tensor (3, height, width) of u8 values, on any device,
// with the encoder the path's extension names.
zelv::Status save_image(const zelv_tensor::Tensor& image, const std::filesystem::path& path);

// Decodes the file (exact extension) into a tensor (1, 3, height, width) of
// `dtype` on the CPU, values v * 2/255 - 1 in [-1, 1], alpha dropped. Each
// value is the one the 8-bit sample gives through to_dtype and then affine
// in `dtype`; the tensor is filled row by row from the decoded image, so
// that no wider copy of the whole image is held beside it.
zelv::Result<zelv_tensor::Tensor> image_to_tensor(const std::filesystem::path& path, zelv_tensor::DType dtype,
                                                  const PixelLimit& limit = {});
// The same from an image in memory.
zelv::Result<zelv_tensor::Tensor> image_tensor(const image_codecs::Image& img, zelv_tensor::DType dtype);

// As image_to_tensor, after cutting the image down to multiples of 32
// (see preprocess_rgb8).
zelv::Result<zelv_tensor::Tensor> image_preprocess(const std::filesystem::path& path, zelv_tensor::DType dtype,
                                                   const PixelLimit& limit = {});

// ---- the render record

using zelv_records::entities::queue::RenderModelV3;

// Writes the record's compact JSON into a ".png" or ".mp4" file (exact
// extension); other paths are left alone. Prints a diagnostic line first.
zelv::Status png_save_metadata(const std::filesystem::path& path, const RenderModelV3& render);
zelv::Status mp4_save_metadata(const std::filesystem::path& path, const RenderModelV3& render);
// Reads the record back through RenderModelV3::from_json; none when the file
// holds none.
zelv::Result<std::optional<RenderModelV3>> png_load_metadata(const std::filesystem::path& path);
zelv::Result<std::optional<RenderModelV3>> mp4_load_metadata(const std::filesystem::path& path);

// By exact extension ("png", "mp4"); anything else writes nothing and reads
// no record. save_metadata never fails: writer errors are dropped (callers
// that need them use the container's writer).
void save_metadata(const std::filesystem::path& path, const RenderModelV3& render);
zelv::Result<std::optional<RenderModelV3>> load_metadata(const std::filesystem::path& path);

}  // namespace zelv_media::files
