// Fuzzes the image decoders and the image-to-image preprocessing. The first
// byte picks the format, the rest is the file. A decoded image must be what
// it says: a size above zero within the pixel bound it was given, one to
// four channels, a buffer of exactly width x height x channels samples. The
// same bytes as a source file of the generators, through the readers the
// routes use (a file named by the format's extension, a bound on its
// pixels): the tensor is (1, 3, height, width) of the decoded size with
// every value in [-1, 1]; the preprocessed one is cut to multiples of 32, or
// refused when a side is below 32 pixels.
#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "media/files.hpp"
#include "media/image_codecs.hpp"
#include "tensor/tensor.hpp"

namespace {

namespace ic = zelv_media::image_codecs;
namespace files = zelv_media::files;
namespace fs = std::filesystem;
namespace zt = zelv_tensor;

void require(bool ok) {
  if (!ok) std::abort();
}

struct Format {
  ic::ImageFormat format;
  const char* ext;
};
constexpr Format kFormats[] = {
    {ic::ImageFormat::Png, "png"},  {ic::ImageFormat::Jpeg, "jpg"},   {ic::ImageFormat::WebP, "webp"},
    {ic::ImageFormat::Gif, "gif"},  {ic::ImageFormat::Tiff, "tif"},   {ic::ImageFormat::Bmp, "bmp"},
    {ic::ImageFormat::Ico, "ico"},  {ic::ImageFormat::Tga, "tga"},    {ic::ImageFormat::Dds, "dds"},
    {ic::ImageFormat::Hdr, "hdr"},  {ic::ImageFormat::OpenExr, "exr"}, {ic::ImageFormat::Pnm, "ppm"},
    {ic::ImageFormat::Qoi, "qoi"},  {ic::ImageFormat::Farbfeld, "ff"},
};
constexpr std::size_t kCount = sizeof kFormats / sizeof kFormats[0];

// Small enough that a run tries many inputs, large enough for the 32-pixel cut.
constexpr std::uint64_t kMaxPixels = 1u << 16;

const fs::path& work_dir() {
  static const fs::path dir = [] {
    char tmpl[] = "/tmp/zelv-image-fuzz-XXXXXX";
    require(::mkdtemp(tmpl) != nullptr);
    return fs::path(tmpl);
  }();
  return dir;
}

void check_tensor(const zt::Tensor& t, std::int64_t h, std::int64_t w) {
  require(t.shape() == zt::Shape({1, 3, h, w}));
  auto v = zt::to_vector_f32(t);
  require(v.ok() && v->size() == static_cast<std::size_t>(3 * h * w));
  for (float x : *v) require(x >= -1.0f && x <= 1.0f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const Format& f = kFormats[data[0] % kCount];
  const std::span<const std::uint8_t> bytes(data + 1, size - 1);

  ic::DecodeLimits limits;
  limits.max_alloc = 16u << 20;
  limits.max_pixels = kMaxPixels;
  limits.pixels_for = "the fuzz target";
  auto img = ic::decode(bytes, f.format, limits);
  if (!img.ok()) return 0;
  require(img->width > 0 && img->height > 0);
  require(std::uint64_t(img->width) * img->height <= kMaxPixels);
  require(img->channels >= 1 && img->channels <= 4);
  require(img->data.size() == img->row_bytes() * img->height);
  const ic::Image rgb = ic::to_rgb8(*img);
  require(rgb.channels == 3 && rgb.data.size() == std::size_t(img->width) * img->height * 3);

  const fs::path path = work_dir() / (std::string("source.") + f.ext);
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  const files::PixelLimit bound{kMaxPixels, "the fuzz target"};
  auto t = files::image_to_tensor(path, zt::DType::F16, bound);
  require(t.ok());  // the same bytes decoded once already
  check_tensor(*t, img->height, img->width);
  auto cut = files::image_preprocess(path, zt::DType::F32, bound);
  if (img->width < 32 || img->height < 32) {
    require(!cut.ok());
  } else {
    require(cut.ok());
    check_tensor(*cut, img->height & ~31u, img->width & ~31u);
  }
  return 0;
}
