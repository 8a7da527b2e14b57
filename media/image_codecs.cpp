#include "media/image_codecs.hpp"

#include <algorithm>
#include <csetjmp>
#include <cmath>
#include <cstring>
#include <new>

#include <fmt/format.h>
#include <jpeglib.h>
#include <qoi.h>
#include <stb_image_write.h>
#include <webp/encode.h>

#include "media/files_io.hpp"
#include "media/image_codecs_internal.hpp"


namespace zelv_media::image_codecs {

namespace detail {

zelv::Status check_alloc(uint64_t width, uint64_t height, uint64_t samples, uint64_t bytes_per_sample,
                         const DecodeLimits& limits) {
  if (width == 0 || height == 0) return zelv::err("image has no pixels (width or height is 0)");
  if (limits.max_pixels != 0 && width > limits.max_pixels / height)
    return zelv::err(fmt::format("image {}is {} x {} pixels; {} takes at most {} pixels",
                                 limits.source.empty() ? "" : limits.source + " ", width, height,
                                 limits.pixels_for.empty() ? "its use" : limits.pixels_for, limits.max_pixels));
  const uint64_t max = limits.max_alloc;
  // Overflow-checked width * height * samples * bytes_per_sample <= max.
  uint64_t need = width;
  for (uint64_t f : {height, samples, bytes_per_sample}) {
    if (f != 0 && need > max / f) {
      return zelv::err(fmt::format("image of {}x{} pixels needs more memory than the decode limit of {} bytes", width,
                                   height, max));
    }
    need *= f;
  }
  if (need > max)
    return zelv::err(fmt::format("image of {}x{} pixels needs more memory than the decode limit of {} bytes", width,
                                 height, max));
  return {};
}

Image make_image(uint32_t width, uint32_t height, uint8_t channels, SampleType type) {
  Image img;
  img.width = width;
  img.height = height;
  img.channels = channels;
  img.type = type;
  img.data.assign(img.row_bytes() * height, 0);
  return img;
}

}  // namespace detail

using detail::make_image;

std::string_view format_name(ImageFormat f) {
  switch (f) {
    case ImageFormat::Png: return "PNG";
    case ImageFormat::Jpeg: return "JPEG";
    case ImageFormat::WebP: return "WebP";
    case ImageFormat::Gif: return "GIF";
    case ImageFormat::Tiff: return "TIFF";
    case ImageFormat::Bmp: return "BMP";
    case ImageFormat::Ico: return "ICO";
    case ImageFormat::Tga: return "TGA";
    case ImageFormat::Dds: return "DDS";
    case ImageFormat::Hdr: return "HDR";
    case ImageFormat::OpenExr: return "OpenEXR";
    case ImageFormat::Pnm: return "PNM";
    case ImageFormat::Qoi: return "QOI";
    case ImageFormat::Farbfeld: return "farbfeld";
  }
  return "image";
}

std::optional<std::string> file_extension(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  if (name == "..") return std::nullopt;
  return name.substr(dot + 1);
}

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

struct ExtEntry {
  const char* ext;
  ImageFormat format;
};
constexpr ExtEntry kDecodeExts[] = {
    {"png", ImageFormat::Png},  {"jpg", ImageFormat::Jpeg},      {"jpeg", ImageFormat::Jpeg}, {"webp", ImageFormat::WebP},
    {"gif", ImageFormat::Gif},  {"tif", ImageFormat::Tiff},      {"tiff", ImageFormat::Tiff}, {"bmp", ImageFormat::Bmp},
    {"ico", ImageFormat::Ico},  {"tga", ImageFormat::Tga},       {"dds", ImageFormat::Dds},   {"hdr", ImageFormat::Hdr},
    {"exr", ImageFormat::OpenExr}, {"pbm", ImageFormat::Pnm},    {"pgm", ImageFormat::Pnm},   {"ppm", ImageFormat::Pnm},
    {"pam", ImageFormat::Pnm},  {"pnm", ImageFormat::Pnm},       {"qoi", ImageFormat::Qoi},   {"ff", ImageFormat::Farbfeld},
};

bool starts(std::span<const uint8_t> b, const void* magic, size_t n) {
  return b.size() >= n && std::memcmp(b.data(), magic, n) == 0;
}

}  // namespace

std::optional<ImageFormat> format_from_extension(std::string_view ext, bool any_case) {
  const std::string key = any_case ? lower(ext) : std::string(ext);
  for (const auto& e : kDecodeExts)
    if (key == e.ext) return e.format;
  return std::nullopt;
}

std::optional<ImageFormat> format_from_content(std::span<const uint8_t> b) {
  static const uint8_t png[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  static const uint8_t jpeg[3] = {0xFF, 0xD8, 0xFF};
  static const uint8_t exr[4] = {0x76, 0x2F, 0x31, 0x01};
  static const uint8_t ico[4] = {0, 0, 1, 0};
  static const uint8_t cur[4] = {0, 0, 2, 0};
  if (starts(b, png, 8)) return ImageFormat::Png;
  if (starts(b, jpeg, 3)) return ImageFormat::Jpeg;
  if (starts(b, "GIF87a", 6) || starts(b, "GIF89a", 6)) return ImageFormat::Gif;
  if (b.size() >= 12 && starts(b, "RIFF", 4) && std::memcmp(b.data() + 8, "WEBP", 4) == 0) return ImageFormat::WebP;
  if (starts(b, "II*\0", 4) || starts(b, "MM\0*", 4) || starts(b, "II+\0", 4) || starts(b, "MM\0+", 4))
    return ImageFormat::Tiff;
  if (starts(b, "qoif", 4)) return ImageFormat::Qoi;
  if (starts(b, "farbfeld", 8)) return ImageFormat::Farbfeld;
  if (starts(b, "DDS ", 4)) return ImageFormat::Dds;
  if (starts(b, "#?RADIANCE", 10) || starts(b, "#?RGBE", 6)) return ImageFormat::Hdr;
  if (starts(b, exr, 4)) return ImageFormat::OpenExr;
  if (starts(b, "BM", 2)) return ImageFormat::Bmp;
  if (b.size() >= 3 && b[0] == 'P' && b[1] >= '1' && b[1] <= '7' &&
      (b[2] == ' ' || b[2] == '\n' || b[2] == '\r' || b[2] == '\t'))
    return ImageFormat::Pnm;
  if ((starts(b, ico, 4) || starts(b, cur, 4)) && b.size() >= 6 && (b[4] | b[5]) != 0) return ImageFormat::Ico;
  return std::nullopt;
}

zelv::Result<Image> decode(std::span<const uint8_t> bytes, ImageFormat format, const DecodeLimits& limits) {
  try {
    switch (format) {
      case ImageFormat::Png: return detail::decode_png(bytes, limits);
      case ImageFormat::Jpeg: return detail::decode_jpeg(bytes, limits);
      case ImageFormat::WebP: return detail::decode_webp(bytes, limits);
      case ImageFormat::Gif: return detail::decode_gif(bytes, limits);
      case ImageFormat::Tiff: return detail::decode_tiff(bytes, limits);
      case ImageFormat::Bmp: return detail::decode_bmp(bytes, limits);
      case ImageFormat::Ico: return detail::decode_ico(bytes, limits);
      case ImageFormat::Tga: return detail::decode_tga(bytes, limits);
      case ImageFormat::Dds: return detail::decode_dds(bytes, limits);
      case ImageFormat::Hdr: return detail::decode_hdr(bytes, limits);
      case ImageFormat::OpenExr: return detail::decode_exr(bytes, limits);
      case ImageFormat::Pnm: return detail::decode_pnm(bytes, limits);
      case ImageFormat::Qoi: return detail::decode_qoi(bytes, limits);
      case ImageFormat::Farbfeld: return detail::decode_farbfeld(bytes, limits);
    }
  } catch (const std::bad_alloc&) {
    return zelv::err(fmt::format("out of memory while decoding {}", format_name(format)));
  }
  return zelv::err("unknown image format");
}

zelv::Result<Image> load_image(const std::filesystem::path& path, DecoderChoice choice, const DecodeLimits& limits) {
  std::optional<ImageFormat> format;
  const auto ext = file_extension(path);
  if (choice != DecoderChoice::Content) {
    if (!ext) return zelv::err(fmt::format("the image format of {} could not be determined: it has no extension", files::quoted(path)));
    format = format_from_extension(*ext, choice == DecoderChoice::AnyCaseExtension);
    if (!format) return zelv::err(fmt::format("the file extension \"{}\" is not a known image format", *ext));
  }
  ZELV_TRY(auto bytes, files::read_file(path, kMaxImageFileBytes));
  if (choice == DecoderChoice::Content) {
    format = format_from_content(bytes);
    if (!format && ext) format = format_from_extension(*ext, true);
    if (!format) return zelv::err(fmt::format("the image format of {} could not be determined", files::quoted(path)));
  }
  DecodeLimits named = limits;
  named.source = files::quoted(path);
  return decode(bytes, *format, named);
}

// ---------------------------------------------------------------- conversions

namespace {

uint8_t to_u8(const Image& img, size_t i) {
  switch (img.type) {
    case SampleType::U8: return img.data[i];
    case SampleType::U16: {
      uint16_t v;
      std::memcpy(&v, img.data.data() + i * 2, 2);
      return uint8_t((uint32_t(v) + 128) / 257);
    }
    case SampleType::F32: {
      float v;
      std::memcpy(&v, img.data.data() + i * 4, 4);
      if (!(v > 0.0f)) return 0;  // also NaN
      if (v >= 1.0f) return 255;
      return uint8_t(std::lround(double(v) * 255.0));
    }
  }
  return 0;
}

// A sample on the 0..255 scale, unrounded.
double to_unit255(const Image& img, size_t i) {
  switch (img.type) {
    case SampleType::U8: return img.data[i];
    case SampleType::U16: {
      uint16_t v;
      std::memcpy(&v, img.data.data() + i * 2, 2);
      return double(v) / 257.0;
    }
    case SampleType::F32: {
      float v;
      std::memcpy(&v, img.data.data() + i * 4, 4);
      if (!(v > 0.0f)) return 0.0;
      if (v >= 1.0f) return 255.0;
      return double(v) * 255.0;
    }
  }
  return 0;
}

}  // namespace

void row_to_rgb8(const Image& img, uint32_t y, uint8_t* out) {
  const size_t c = img.channels;
  const size_t first = size_t(y) * img.width;
  for (size_t x = 0; x < img.width; ++x) {
    const size_t p = first + x;
    uint8_t* d = out + x * 3;
    if (c >= 3) {
      d[0] = to_u8(img, p * c);
      d[1] = to_u8(img, p * c + 1);
      d[2] = to_u8(img, p * c + 2);
    } else {
      d[0] = d[1] = d[2] = to_u8(img, p * c);
    }
  }
}

Image to_rgb8(const Image& img) {
  Image out = make_image(img.width, img.height, 3, SampleType::U8);
  for (uint32_t y = 0; y < img.height; ++y) row_to_rgb8(img, y, out.data.data() + size_t(y) * img.width * 3);
  return out;
}

Image to_rgba8(const Image& img) {
  Image out = make_image(img.width, img.height, 4, SampleType::U8);
  const size_t n = size_t(img.width) * img.height;
  const size_t c = img.channels;
  for (size_t p = 0; p < n; ++p) {
    uint8_t* d = out.data.data() + p * 4;
    if (c >= 3) {
      d[0] = to_u8(img, p * c);
      d[1] = to_u8(img, p * c + 1);
      d[2] = to_u8(img, p * c + 2);
    } else {
      d[0] = d[1] = d[2] = to_u8(img, p * c);
    }
    d[3] = (c == 2 || c == 4) ? to_u8(img, p * c + c - 1) : 255;
  }
  return out;
}

Image to_luma8(const Image& img) {
  Image out = make_image(img.width, img.height, 1, SampleType::U8);
  const size_t n = size_t(img.width) * img.height;
  const size_t c = img.channels;
  for (size_t p = 0; p < n; ++p) {
    if (c < 3) {
      out.data[p] = to_u8(img, p * c);
      continue;
    }
    const double y = 0.2126 * to_unit255(img, p * c) + 0.7152 * to_unit255(img, p * c + 1) +
                     0.0722 * to_unit255(img, p * c + 2);
    out.data[p] = uint8_t(std::clamp(std::floor(y + 0.5), 0.0, 255.0));
  }
  return out;
}

// ---------------------------------------------------------------- encoders

namespace {

// The same image with 8-bit samples and the same channels.
Image to_u8_same_channels(const Image& img) {
  if (img.type == SampleType::U8) return img;
  Image out = make_image(img.width, img.height, img.channels, SampleType::U8);
  for (size_t i = 0; i < out.data.size(); ++i) out.data[i] = to_u8(img, i);
  return out;
}

void append_cb(void* ctx, void* data, int size) {
  auto* v = static_cast<std::vector<uint8_t>*>(ctx);
  v->insert(v->end(), static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + size);
}

zelv::Result<std::vector<uint8_t>> encode_jpeg(const Image& src) {
  const Image img = src.channels < 3 ? to_luma8(src) : to_rgb8(src);
  jpeg_compress_struct c{};
  struct Err {
    jpeg_error_mgr pub;
    jmp_buf jb;
    char msg[JMSG_LENGTH_MAX];
  } err{};
  c.err = jpeg_std_error(&err.pub);
  err.pub.error_exit = [](j_common_ptr ci) {
    auto* e = reinterpret_cast<Err*>(ci->err);
    (*ci->err->format_message)(ci, e->msg);
    std::longjmp(e->jb, 1);
  };
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  if (setjmp(err.jb)) {
    jpeg_destroy_compress(&c);
    std::free(buf);
    return zelv::err(std::string("JPEG: ") + err.msg);
  }
  jpeg_create_compress(&c);
  jpeg_mem_dest(&c, &buf, &size);
  c.image_width = img.width;
  c.image_height = img.height;
  c.input_components = img.channels;
  c.in_color_space = img.channels == 1 ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, 75, TRUE);
  jpeg_start_compress(&c, TRUE);
  while (c.next_scanline < c.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(img.data.data() + size_t(c.next_scanline) * img.row_bytes());
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  std::vector<uint8_t> out(buf, buf + size);
  jpeg_destroy_compress(&c);
  std::free(buf);
  return out;
}

}  // namespace

zelv::Result<std::vector<uint8_t>> encode_png(const Image& src, const std::vector<image_png::PngText>& ztxt,
                                              int zlib_level) {
  if (src.channels < 1 || src.channels > 4) return zelv::err("cannot encode an image with this channel count");
  const Image img = src.type == SampleType::F32 ? to_u8_same_channels(src) : src;
  image_png::PngHeader h;
  h.width = img.width;
  h.height = img.height;
  h.bit_depth = img.type == SampleType::U16 ? 16 : 8;
  static const int types[5] = {0, 0, 4, 2, 6};
  h.color_type = types[img.channels];
  if (img.type == SampleType::U16) {
    std::vector<uint8_t> be(img.data.size());
    for (size_t i = 0; i + 1 < img.data.size(); i += 2) {
      uint16_t v;
      std::memcpy(&v, img.data.data() + i, 2);
      be[i] = uint8_t(v >> 8);
      be[i + 1] = uint8_t(v);
    }
    return image_png::write_raw(h, be, img.row_bytes(), ztxt, zlib_level);
  }
  return image_png::write_raw(h, img.data, img.row_bytes(), ztxt, zlib_level);
}

std::optional<ImageFormat> encoder_from_extension(std::string_view ext) {
  const std::string e = lower(ext);
  if (e == "png") return ImageFormat::Png;
  if (e == "jpg" || e == "jpeg") return ImageFormat::Jpeg;
  if (e == "webp") return ImageFormat::WebP;
  if (e == "bmp") return ImageFormat::Bmp;
  if (e == "tga") return ImageFormat::Tga;
  if (e == "qoi") return ImageFormat::Qoi;
  if (e == "ppm" || e == "pgm" || e == "pnm") return ImageFormat::Pnm;
  if (e == "ff") return ImageFormat::Farbfeld;
  return std::nullopt;
}

zelv::Result<std::vector<uint8_t>> encode(const Image& src, ImageFormat format) {
  if (src.width == 0 || src.height == 0) return zelv::err("cannot encode an image without pixels");
  if (src.data.size() < src.row_bytes() * src.height) return zelv::err("image buffer is shorter than its size");
  try {
    switch (format) {
      case ImageFormat::Png: return encode_png(src);
      case ImageFormat::Jpeg: return encode_jpeg(src);
      case ImageFormat::WebP: {
        const bool alpha = src.channels == 2 || src.channels == 4;
        const Image img = alpha ? to_rgba8(src) : to_rgb8(src);
        uint8_t* out = nullptr;
        const size_t n = alpha ? WebPEncodeLosslessRGBA(img.data.data(), int(img.width), int(img.height), int(img.row_bytes()), &out)
                               : WebPEncodeLosslessRGB(img.data.data(), int(img.width), int(img.height), int(img.row_bytes()), &out);
        if (n == 0 || !out) return zelv::err("WebP encoding failed");
        std::vector<uint8_t> v(out, out + n);
        WebPFree(out);
        return v;
      }
      case ImageFormat::Bmp:
      case ImageFormat::Tga: {
        const Image img = to_u8_same_channels(src);
        std::vector<uint8_t> v;
        const int ok = format == ImageFormat::Bmp
                           ? stbi_write_bmp_to_func(append_cb, &v, int(img.width), int(img.height), img.channels, img.data.data())
                           : stbi_write_tga_to_func(append_cb, &v, int(img.width), int(img.height), img.channels, img.data.data());
        if (!ok) return zelv::err(fmt::format("{} encoding failed", format_name(format)));
        return v;
      }
      case ImageFormat::Qoi: {
        const bool alpha = src.channels == 2 || src.channels == 4;
        const Image img = alpha ? to_rgba8(src) : to_rgb8(src);
        qoi_desc desc{img.width, img.height, img.channels, QOI_SRGB};
        int len = 0;
        void* p = qoi_encode(img.data.data(), &desc, &len);
        if (!p) return zelv::err("QOI encoding failed");
        std::vector<uint8_t> v(static_cast<uint8_t*>(p), static_cast<uint8_t*>(p) + len);
        std::free(p);
        return v;
      }
      case ImageFormat::Pnm: {
        const Image img = src.channels < 3 ? to_luma8(src) : to_rgb8(src);
        const std::string head = fmt::format("P{}\n{} {}\n255\n", img.channels == 1 ? 5 : 6, img.width, img.height);
        std::vector<uint8_t> v(head.begin(), head.end());
        v.insert(v.end(), img.data.begin(), img.data.end());
        return v;
      }
      case ImageFormat::Farbfeld: {
        const Image img = to_rgba8(src);
        std::vector<uint8_t> v(16 + img.data.size() * 2);
        std::memcpy(v.data(), "farbfeld", 8);
        for (int k = 0; k < 4; ++k) {
          v[8 + k] = uint8_t(img.width >> (24 - 8 * k));
          v[12 + k] = uint8_t(img.height >> (24 - 8 * k));
        }
        for (size_t i = 0; i < img.data.size(); ++i) v[16 + i * 2] = v[16 + i * 2 + 1] = img.data[i];  // x * 257
        return v;
      }
      default:
        return zelv::err(fmt::format("no encoder for {} images", format_name(format)));
    }
  } catch (const std::bad_alloc&) {
    return zelv::err("out of memory while encoding");
  }
}

zelv::Status save_image_file(const Image& img, const std::filesystem::path& path) {
  const auto ext = file_extension(path);
  if (!ext) return zelv::err(fmt::format("the image format of {} could not be determined: it has no extension", files::quoted(path)));
  const auto format = encoder_from_extension(*ext);
  if (!format) return zelv::err(fmt::format("the file extension \"{}\" is not a supported output image format", *ext));
  ZELV_TRY(auto bytes, encode(img, *format));
  return files::replace_file(path, bytes);
}

}  // namespace zelv_media::image_codecs
