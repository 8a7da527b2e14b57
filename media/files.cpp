#include "media/files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

#include "media/files_io.hpp"
#include "media/image_codecs.hpp"
#include "media/image_png.hpp"
#include "media/image_tools.hpp"
#include "records/entities/queue.hpp"
#include "records/json/codec.hpp"

namespace zelv_media::files {

namespace {

bool has_extension(const std::filesystem::path& path, std::string_view want) {
  const auto ext = image_codecs::file_extension(path);
  return ext && *ext == want;
}

uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
uint64_t be64(const uint8_t* p) { return uint64_t(be32(p)) << 32 | be32(p + 4); }
void put_be32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}

// Largest record text the MP4 reader accepts from a "JSNX" box.
constexpr uint64_t kMaxRecordBytes = 64u * 1024 * 1024;

}  // namespace

std::string output_filename(std::string_view filename, uint64_t index, uint64_t count, bool with_suffix,
                            uint64_t suffix) {
  std::string name(filename);
  if (count >= 2) {
    const size_t dot = name.rfind('.');
    if (dot != std::string::npos)
      name = fmt::format("{}.{}.{}", name.substr(0, dot), index, name.substr(dot + 1));
    else
      name = fmt::format("{}.{}.png", name, index);
  }
  if (with_suffix) {
    const size_t dot = name.rfind('.');
    if (dot != std::string::npos)
      name = fmt::format("{}-{}.{}", name.substr(0, dot), suffix, name.substr(dot + 1));
    else
      name = fmt::format("{}-{}.png", name, suffix);
  }
  return name;
}

zelv::Status save_image_rgb8(std::span<const uint8_t> rgb, uint32_t width, uint32_t height,
                             const std::filesystem::path& path) {
  if (uint64_t(rgb.size()) < uint64_t(width) * height * 3) return zelv::err(fmt::format("error saving image {}", quoted(path)));
  image_codecs::Image img;
  img.width = width;
  img.height = height;
  img.channels = 3;
  img.type = image_codecs::SampleType::U8;
  img.data.assign(rgb.begin(), rgb.begin() + ptrdiff_t(uint64_t(width) * height * 3));
  return image_codecs::save_image_file(img, path);
}

namespace {

zelv::Result<image_codecs::Image> load_source(const std::filesystem::path& path, const PixelLimit& limit) {
  image_codecs::DecodeLimits limits;
  limits.max_pixels = limit.max_pixels;
  limits.pixels_for = std::string(limit.what);
  return image_codecs::load_image(path, image_codecs::DecoderChoice::ExactExtension, limits);
}

}  // namespace

zelv::Result<image_codecs::Image> load_rgb8(const std::filesystem::path& path, const PixelLimit& limit) {
  ZELV_TRY(auto img, load_source(path, limit));
  return image_codecs::to_rgb8(img);
}

zelv::Result<image_codecs::Image> preprocess_rgb8(const std::filesystem::path& path, const PixelLimit& limit) {
  ZELV_TRY(auto img, load_rgb8(path, limit));
  const uint32_t w = img.width & ~31u, h = img.height & ~31u;
  if (w == 0 || h == 0)
    return zelv::err(fmt::format("image {} is {}x{} pixels: both sides must be at least 32 pixels", quoted(path),
                                 img.width, img.height));
  return image_tools::resize_to_fill(img, w, h, image_tools::Filter::CatmullRom);
}

bool is_valid_utf8(std::string_view s) {
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    const uint8_t c = uint8_t(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    int len;
    uint32_t cp;
    if ((c & 0xE0) == 0xC0) len = 2, cp = c & 0x1F;
    else if ((c & 0xF0) == 0xE0) len = 3, cp = c & 0x0F;
    else if ((c & 0xF8) == 0xF0) len = 4, cp = c & 0x07;
    else return false;
    if (n - i < size_t(len)) return false;
    for (int k = 1; k < len; ++k) {
      const uint8_t d = uint8_t(s[i + size_t(k)]);
      if ((d & 0xC0) != 0x80) return false;
      cp = cp << 6 | (d & 0x3F);
    }
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += size_t(len);
  }
  return true;
}

std::string bytes_to_array_text(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 4 + 2);
  out += '[';
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += ',';
    fmt::format_to(std::back_inserter(out), "{}", unsigned(uint8_t(bytes[i])));
  }
  out += ']';
  return out;
}

std::optional<std::string> array_text_to_bytes(std::string_view text) {
  size_t a = 0, b = text.size();
  while (a < b && (text[a] == '[' || text[a] == ']')) ++a;
  while (b > a && (text[b - 1] == '[' || text[b - 1] == ']')) --b;
  text = text.substr(a, b - a);
  std::string out;
  size_t start = 0;
  for (;;) {
    const size_t comma = text.find(',', start);
    std::string_view piece = text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    if (!piece.empty() && piece[0] == '+') piece.remove_prefix(1);
    if (piece.empty()) return std::nullopt;
    unsigned v = 0;
    for (char c : piece) {
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + unsigned(c - '0');
      if (v > 255) return std::nullopt;
    }
    out += char(uint8_t(v));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

// ---------------------------------------------------------------- PNG

zelv::Status png_save_metadata_text(const std::filesystem::path& path, std::string_view json) {
  if (!has_extension(path, "png")) return {};
  ZELV_TRY(auto file, read_file(path, image_codecs::kMaxImageFileBytes));
  ZELV_TRY(auto raw, image_png::read_raw(file, image_codecs::kDefaultMaxAlloc));
  const std::vector<image_png::PngText> texts{{std::string(kPngKeyword), bytes_to_array_text(json)}};
  ZELV_TRY(auto out, image_png::write_raw(raw.header, raw.rows, raw.row_bytes, texts));
  return replace_file(path, out);
}

zelv::Result<std::optional<std::string>> png_load_metadata_text(const std::filesystem::path& path) {
  ZELV_TRY(auto file, read_file(path, image_codecs::kMaxImageFileBytes));
  ZELV_CHECK(image_png::check_header(file));
  ZELV_TRY(auto chunks, image_png::chunks_before_data(file));
  for (const auto& c : chunks) {
    if (c.type != "zTXt") continue;
    const auto* d = c.data.data();
    const size_t n = c.data.size();
    size_t k = 0;
    while (k < n && d[k] != 0) ++k;
    if (k == 0 || k > 79 || k + 2 > n) return zelv::err("zTXt: chunk is malformed");
    if (d[k + 1] != 0) return zelv::err("zTXt: unknown compression method");
    ZELV_TRY(auto text, image_png::inflate(c.data.subspan(k + 2)));
    auto bytes = array_text_to_bytes(text);
    if (!bytes) {
      std::fputs("\"error parsing\"\n", stdout);
      std::fflush(stdout);
      return std::optional<std::string>{};
    }
    if (!is_valid_utf8(*bytes)) return zelv::err("the stored render record is not valid UTF-8");
    return std::optional<std::string>(std::move(*bytes));
  }
  return std::optional<std::string>{};
}

// ---------------------------------------------------------------- MP4

zelv::Status mp4_save_metadata_text(const std::filesystem::path& path, std::string_view json) {
  if (!has_extension(path, "mp4")) return {};
  ZELV_TRY(auto file, read_file(path));
  if (uint64_t(json.size()) > 0xFFFFFFFFull - 8) return zelv::err("render record is too large for an MP4 box");
  const uint64_t L = file.size();
  auto refuse = [&](uint64_t off, std::string_view why) {
    return zelv::err(fmt::format("cannot store the render record in {}: the box at offset {} {}; the file is left unchanged",
                                 quoted(path), off, why));
  };
  std::vector<uint8_t> out;
  out.reserve(file.size() + json.size() + 8);
  uint64_t off = 0;
  while (L - off >= 8) {
    const uint8_t* h = file.data() + off;
    const uint32_t size32 = be32(h);
    const bool jsnx = std::memcmp(h + 4, kMp4BoxType.data(), 4) == 0;
    uint64_t size;
    bool patch_size = false;
    if (size32 == 1) {
      if (L - off < 16) return refuse(off, "has a truncated 64-bit size");
      size = be64(h + 8);
      if (size < 16) return refuse(off, "has a 64-bit size below 16");
      if (size > L - off) return refuse(off, "runs past the end of the file");
    } else if (size32 == 0) {
      size = L - off;  // runs to the end of the file
      if (!jsnx && size > 0xFFFFFFFFull) return refuse(off, "runs to the end of the file and is too large for a 32-bit size");
      patch_size = true;
    } else if (size32 < 8) {
      return refuse(off, fmt::format("has an invalid size {}", size32));
    } else {
      size = size32;
      if (size > L - off) return refuse(off, "runs past the end of the file");
    }
    if (!jsnx) {
      const size_t at = out.size();
      out.insert(out.end(), h, h + size);
      if (patch_size) put_be32(out.data() + at, uint32_t(size));
    }
    off += size;
  }
  if (off != L) return refuse(off, "is shorter than a box header");
  uint8_t head[8];
  put_be32(head, uint32_t(8 + json.size()));
  std::memcpy(head + 4, kMp4BoxType.data(), 4);
  out.insert(out.end(), head, head + 8);
  out.insert(out.end(), json.begin(), json.end());
  return replace_file(path, out);
}

zelv::Result<std::optional<std::string>> mp4_load_metadata_text(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return zelv::err(fmt::format("cannot open {}: {}", quoted(path), std::strerror(errno)));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  const off_t end = ::lseek(fd, 0, SEEK_END);
  if (end < 0) return zelv::err(fmt::format("cannot read {}: {}", quoted(path), std::strerror(errno)));
  const uint64_t L = uint64_t(end);
  auto read_at = [&](uint64_t off, void* buf, size_t n) -> bool {
    size_t done = 0;
    while (done < n) {
      const ssize_t r = ::pread(fd, static_cast<char*>(buf) + done, n - done, off_t(off + done));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return false;
      done += size_t(r);
    }
    return true;
  };
  uint64_t off = 0;
  while (off < L) {
    uint8_t h[16];
    if (!read_at(off, h, 8)) return std::optional<std::string>{};
    const uint32_t size32 = be32(h);
    uint64_t size, header = 8;
    if (size32 == 1) {
      if (!read_at(off + 8, h + 8, 8)) return std::optional<std::string>{};
      size = be64(h + 8);
      header = 16;
      if (size < 16 || size > L - off) return std::optional<std::string>{};
    } else if (size32 == 0) {
      size = L - off;
    } else if (size32 < 8) {
      return std::optional<std::string>{};
    } else {
      size = size32;
    }
    if (std::memcmp(h + 4, kMp4BoxType.data(), 4) == 0) {
      if (size > L - off) return zelv::err(fmt::format("the JSNX box of {} runs past the end of the file", quoted(path)));
      const uint64_t n = size - header;
      if (n > kMaxRecordBytes) return zelv::err(fmt::format("the JSNX box of {} is too large", quoted(path)));
      std::string text(size_t(n), '\0');
      if (n && !read_at(off + header, text.data(), size_t(n)))
        return zelv::err(fmt::format("cannot read the JSNX box of {}", quoted(path)));
      if (!is_valid_utf8(text)) return zelv::err("the stored render record is not valid UTF-8");
      return std::optional<std::string>(std::move(text));
    }
    if (size > L - off) break;
    off += size;
  }
  return std::optional<std::string>{};
}

void save_metadata_text(const std::filesystem::path& path, std::string_view json) {
  const auto ext = image_codecs::file_extension(path);
  if (!ext) return;
  if (*ext == "mp4") (void)mp4_save_metadata_text(path, json);
  else if (*ext == "png") (void)png_save_metadata_text(path, json);
}

zelv::Result<std::optional<std::string>> load_metadata_text(const std::filesystem::path& path) {
  const auto ext = image_codecs::file_extension(path);
  if (ext && *ext == "mp4") return mp4_load_metadata_text(path);
  if (ext && *ext == "png") return png_load_metadata_text(path);
  return std::optional<std::string>{};
}

// ---------------------------------------------------------------- tensors

zelv::Status save_image(const zelv_tensor::Tensor& image, const std::filesystem::path& path) {
  namespace zt = zelv_tensor;
  if (!image.defined()) return zelv::err("save_image: the tensor is undefined");
  if (image.rank() != 3)
    return zelv::err(fmt::format("save_image: expected a tensor of rank 3, got {}", image.to_string()));
  if (image.dim(0) != 3) return zelv::err("save_image expects an input of shape (3, height, width)");
  if (image.dtype() != zt::DType::U8)
    return zelv::err(fmt::format("save_image: dtype mismatch {} vs u8", zt::dtype_name(image.dtype())));
  const int64_t h = image.dim(1), w = image.dim(2);
  if (h > int64_t(UINT32_MAX) || w > int64_t(UINT32_MAX)) return zelv::err(fmt::format("error saving image {}", quoted(path)));
  ZELV_TRY(auto hwc, zt::permute(image, {1, 2, 0}));
  ZELV_TRY(auto host, zt::to_device(hwc, zt::Device::cpu()));
  ZELV_TRY(auto bytes, zt::to_vector_u8(host));
  return save_image_rgb8(bytes, uint32_t(w), uint32_t(h), path);
}

zelv::Result<zelv_tensor::Tensor> image_tensor(const image_codecs::Image& img, zelv_tensor::DType dtype) {
  namespace zt = zelv_tensor;
  // The value of each 8-bit sample, made by the same tensor operations on
  // all 256 of them: an elementwise result does not depend on the place.
  std::vector<uint8_t> all(256);
  for (size_t v = 0; v < 256; ++v) all[v] = uint8_t(v);
  ZELV_TRY(auto samples, zt::from_host(std::span<const uint8_t>(all), zt::Shape{256}));
  ZELV_TRY(auto typed, zt::to_dtype(samples, dtype));
  ZELV_TRY(auto scaled, zt::affine(typed, 2.0 / 255.0, -1.0));
  ZELV_TRY(auto table, zt::contiguous(scaled));
  const size_t es = zt::dtype_size(dtype);
  if (table.storage()->bytes() < (size_t(table.offset()) + 256) * es)
    return zelv::err("image_to_tensor: the sample table is shorter than 256 values");
  const auto* lut = static_cast<const uint8_t*>(table.storage()->data()) + size_t(table.offset()) * es;

  const int64_t h = int64_t(img.height), w = int64_t(img.width);
  ZELV_TRY(auto out, zt::empty(zt::Shape{1, 3, h, w}, dtype));
  auto* dst = static_cast<uint8_t*>(out.storage()->data()) + size_t(out.offset()) * es;
  const size_t plane = size_t(h) * size_t(w) * es;
  std::vector<uint8_t> row(size_t(w) * 3);
  for (uint32_t y = 0; y < img.height; ++y) {
    image_codecs::row_to_rgb8(img, y, row.data());
    for (size_t c = 0; c < 3; ++c) {
      uint8_t* d = dst + c * plane + size_t(y) * size_t(w) * es;
      for (size_t x = 0; x < size_t(w); ++x) std::memcpy(d + x * es, lut + size_t(row[x * 3 + c]) * es, es);
    }
  }
  return out;
}

zelv::Result<zelv_tensor::Tensor> image_to_tensor(const std::filesystem::path& path, zelv_tensor::DType dtype,
                                                  const PixelLimit& limit) {
  ZELV_TRY(auto img, load_source(path, limit));
  return image_tensor(img, dtype);
}

zelv::Result<zelv_tensor::Tensor> image_preprocess(const std::filesystem::path& path, zelv_tensor::DType dtype,
                                                   const PixelLimit& limit) {
  ZELV_TRY(auto img, preprocess_rgb8(path, limit));
  return image_tensor(img, dtype);
}

// ---------------------------------------------------------------- the render record

namespace {

void print_line(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

zelv::Result<std::optional<RenderModelV3>> parse_record(zelv::Result<std::optional<std::string>> text) {
  if (!text.ok()) return zelv::err(std::move(text).error());
  if (!text->has_value()) return std::optional<RenderModelV3>{};
  ZELV_TRY(auto record, RenderModelV3::from_json(**text));
  return std::optional<RenderModelV3>(std::move(record));
}

}  // namespace

zelv::Status png_save_metadata(const std::filesystem::path& path, const RenderModelV3& render) {
  print_line(fmt::format("save png metadata {} {}", path.string(), zelv_records::json::debug_text(render)));
  return png_save_metadata_text(path, zelv_records::json::write_text(render));
}

zelv::Status mp4_save_metadata(const std::filesystem::path& path, const RenderModelV3& render) {
  print_line(fmt::format("save mp4 metadata {} {}", path.string(), zelv_records::json::debug_text(render)));
  return mp4_save_metadata_text(path, zelv_records::json::write_text(render));
}

zelv::Result<std::optional<RenderModelV3>> png_load_metadata(const std::filesystem::path& path) {
  return parse_record(png_load_metadata_text(path));
}

zelv::Result<std::optional<RenderModelV3>> mp4_load_metadata(const std::filesystem::path& path) {
  return parse_record(mp4_load_metadata_text(path));
}

void save_metadata(const std::filesystem::path& path, const RenderModelV3& render) {
  print_line(fmt::format("save metadata {} {}", path.string(), zelv_records::json::debug_text(render)));
  const auto ext = image_codecs::file_extension(path);
  if (!ext) return;
  if (*ext == "mp4") (void)mp4_save_metadata(path, render);
  else if (*ext == "png") (void)png_save_metadata(path, render);
}

zelv::Result<std::optional<RenderModelV3>> load_metadata(const std::filesystem::path& path) {
  print_line(fmt::format("load metadata {}", path.string()));
  const auto ext = image_codecs::file_extension(path);
  if (ext && *ext == "mp4") return mp4_load_metadata(path);
  if (ext && *ext == "png") return png_load_metadata(path);
  return std::optional<RenderModelV3>{};
}

}  // namespace zelv_media::files
