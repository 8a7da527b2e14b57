// Decoders backed by the system's codec libraries.
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include <fmt/format.h>
#include <gif_lib.h>
#include <jpeglib.h>
#include <jerror.h>
#include <png.h>
#include <stb_image.h>
#include <tiffio.h>
#include <webp/decode.h>
#include <webp/demux.h>

#include <ImfIO.h>
#include <ImfRgbaFile.h>

#define QOI_IMPLEMENTATION
#define QOI_NO_STDIO
#include <qoi.h>

#include "media/image_codecs_internal.hpp"

namespace zelv_media::image_codecs::detail {

// ---------------------------------------------------------------- PNG

namespace {

// Kept out of the setjmp frames below, so that no object with a destructor
// is alive there when a codec library jumps back.
bool alloc_ok(uint64_t w, uint64_t h, uint64_t samples, uint64_t bps, const DecodeLimits& limits, std::string& error) {
  auto st = check_alloc(w, h, samples, bps, limits);
  if (st.ok()) return true;
  error = st.error();
  return false;
}

struct PngState {
  Bytes in;
  size_t pos = 0;
  std::string error;
  png_structp png = nullptr;
  png_infop info = nullptr;
  Image img;
  std::vector<png_bytep> rows;
  std::string limit_error;
  const DecodeLimits* limits = nullptr;
};

void png_on_error(png_structp p, png_const_charp msg) {
  auto* s = static_cast<PngState*>(png_get_error_ptr(p));
  s->error = msg ? msg : "PNG decoding failed";
  png_longjmp(p, 1);
}
void png_on_warning(png_structp, png_const_charp) {}

void png_on_read(png_structp p, png_bytep out, size_t n) {
  auto* s = static_cast<PngState*>(png_get_io_ptr(p));
  if (s->in.size() - s->pos < n) png_error(p, "unexpected end of PNG data");
  std::memcpy(out, s->in.data() + s->pos, n);
  s->pos += n;
}

// Only plain C data lives in this frame across setjmp; the state is reached
// through a pointer, so a longjmp from libpng skips no C++ destructor.
bool png_decode_inner(PngState* s) {
  if (setjmp(png_jmpbuf(s->png))) return false;
  png_set_read_fn(s->png, s, png_on_read);
  png_set_chunk_malloc_max(s->png, 64u * 1024 * 1024);
  png_set_user_limits(s->png, 0x7fffffff, 0x7fffffff);
  png_read_info(s->png, s->info);
  png_uint_32 w = 0, h = 0;
  int depth = 0, color = 0, interlace = 0;
  png_get_IHDR(s->png, s->info, &w, &h, &depth, &color, &interlace, nullptr, nullptr);
  if (color == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(s->png);
  if (color == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(s->png);
  if (png_get_valid(s->png, s->info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(s->png);
  if (depth == 16) {
    const uint16_t probe = 1;
    uint8_t first;
    std::memcpy(&first, &probe, 1);
    if (first == 1) png_set_swap(s->png);  // host is little endian
  }
  png_set_interlace_handling(s->png);
  png_read_update_info(s->png, s->info);
  const int channels = png_get_channels(s->png, s->info);
  const int out_depth = png_get_bit_depth(s->png, s->info);
  const SampleType type = out_depth == 16 ? SampleType::U16 : SampleType::U8;
  if (!alloc_ok(w, h, uint64_t(channels), out_depth == 16 ? 2 : 1, *s->limits, s->limit_error)) return false;
  s->img = make_image(w, h, uint8_t(channels), type);
  if (png_get_rowbytes(s->png, s->info) != s->img.row_bytes()) png_error(s->png, "unexpected PNG row size");
  s->rows.resize(h);
  for (png_uint_32 y = 0; y < h; ++y) s->rows[y] = s->img.data.data() + size_t(y) * s->img.row_bytes();
  png_read_image(s->png, s->rows.data());
  return true;
}

}  // namespace

zelv::Result<Image> decode_png(Bytes in, const DecodeLimits& limits) {
  if (in.size() < 8 || png_sig_cmp(in.data(), 0, 8) != 0) return zelv::err("not a PNG file");
  PngState s;
  s.in = in;
  s.limits = &limits;
  s.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &s, png_on_error, png_on_warning);
  if (!s.png) return zelv::err("cannot create the PNG decoder");
  s.info = png_create_info_struct(s.png);
  if (!s.info) {
    png_destroy_read_struct(&s.png, nullptr, nullptr);
    return zelv::err("cannot create the PNG decoder");
  }
  bool ok = false;
  try {
    ok = png_decode_inner(&s);
  } catch (const std::bad_alloc&) {
    s.error = "out of memory while decoding PNG";
  }
  png_destroy_read_struct(&s.png, &s.info, nullptr);
  if (!ok) return zelv::err(!s.limit_error.empty() ? s.limit_error : s.error);
  return std::move(s.img);
}

// ---------------------------------------------------------------- JPEG

namespace {

struct JpegErr {
  jpeg_error_mgr pub;
  jmp_buf jb;
  char msg[JMSG_LENGTH_MAX];
};

void jpeg_on_error(j_common_ptr c) {
  auto* e = reinterpret_cast<JpegErr*>(c->err);
  (*c->err->format_message)(c, e->msg);
  std::longjmp(e->jb, 1);
}
void jpeg_on_message(j_common_ptr c, int level) {
  // A truncated file is only a warning to libjpeg (it pads with grey); ZELV
  // treats it as a decoding failure.
  if (level < 0 && c->err->msg_code == JWRN_JPEG_EOF) jpeg_on_error(c);
}

struct JpegState {
  jpeg_decompress_struct cinfo;
  JpegErr err;
  Image img;
  std::string limit_error;
  const DecodeLimits* limits = nullptr;
};

bool jpeg_decode_inner(JpegState* s, Bytes in) {
  if (setjmp(s->err.jb)) return false;
  jpeg_mem_src(&s->cinfo, in.data(), static_cast<unsigned long>(in.size()));
  jpeg_read_header(&s->cinfo, TRUE);
  const J_COLOR_SPACE cs = s->cinfo.jpeg_color_space;
  if (cs == JCS_GRAYSCALE)
    s->cinfo.out_color_space = JCS_GRAYSCALE;
  else if (cs == JCS_CMYK || cs == JCS_YCCK)
    s->cinfo.out_color_space = JCS_CMYK;
  else
    s->cinfo.out_color_space = JCS_RGB;
  s->cinfo.mem->max_memory_to_use = long(std::min<uint64_t>(s->limits->max_alloc, 0x7fffffffffffffffull));
  jpeg_calc_output_dimensions(&s->cinfo);
  const uint32_t w = s->cinfo.output_width, h = s->cinfo.output_height;
  const int comps = s->cinfo.out_color_components;
  if (!alloc_ok(w, h, uint64_t(comps), 1, *s->limits, s->limit_error)) return false;
  s->img = make_image(w, h, uint8_t(comps), SampleType::U8);
  jpeg_start_decompress(&s->cinfo);
  while (s->cinfo.output_scanline < h) {
    JSAMPROW row = s->img.data.data() + size_t(s->cinfo.output_scanline) * s->img.row_bytes();
    jpeg_read_scanlines(&s->cinfo, &row, 1);
  }
  jpeg_finish_decompress(&s->cinfo);
  return true;
}

}  // namespace

zelv::Result<Image> decode_jpeg(Bytes in, const DecodeLimits& limits) {
  if (in.size() < 3 || in[0] != 0xFF || in[1] != 0xD8) return zelv::err("not a JPEG file");
  auto s = std::make_unique<JpegState>();
  s->limits = &limits;
  s->cinfo.err = jpeg_std_error(&s->err.pub);
  s->err.pub.error_exit = jpeg_on_error;
  s->err.pub.emit_message = jpeg_on_message;
  s->err.msg[0] = 0;
  jpeg_create_decompress(&s->cinfo);
  bool ok = false;
  try {
    ok = jpeg_decode_inner(s.get(), in);
  } catch (const std::bad_alloc&) {
    std::snprintf(s->err.msg, sizeof s->err.msg, "out of memory while decoding JPEG");
  }
  const bool adobe = s->cinfo.saw_Adobe_marker;
  jpeg_destroy_decompress(&s->cinfo);
  if (!ok) return zelv::err(!s->limit_error.empty() ? s->limit_error : std::string(s->err.msg));
  Image img = std::move(s->img);
  if (img.channels == 4) {
    // CMYK to RGB. Adobe writers store the inks inverted.
    Image rgb = make_image(img.width, img.height, 3, SampleType::U8);
    const size_t n = size_t(img.width) * img.height;
    for (size_t i = 0; i < n; ++i) {
      int c = img.data[i * 4], m = img.data[i * 4 + 1], y = img.data[i * 4 + 2], k = img.data[i * 4 + 3];
      if (!adobe) c = 255 - c, m = 255 - m, y = 255 - y, k = 255 - k;
      rgb.data[i * 3] = uint8_t((c * k + 127) / 255);
      rgb.data[i * 3 + 1] = uint8_t((m * k + 127) / 255);
      rgb.data[i * 3 + 2] = uint8_t((y * k + 127) / 255);
    }
    return rgb;
  }
  return img;
}

// ---------------------------------------------------------------- WebP

zelv::Result<Image> decode_webp(Bytes in, const DecodeLimits& limits) {
  WebPBitstreamFeatures f;
  if (WebPGetFeatures(in.data(), in.size(), &f) != VP8_STATUS_OK) return zelv::err("invalid WebP data");
  if (f.has_animation) {
    WebPAnimDecoderOptions opts;
    if (!WebPAnimDecoderOptionsInit(&opts)) return zelv::err("cannot create the WebP decoder");
    opts.color_mode = MODE_RGBA;
    opts.use_threads = 0;
    WebPData wd{in.data(), in.size()};
    WebPAnimDecoder* dec = WebPAnimDecoderNew(&wd, &opts);
    if (!dec) return zelv::err("invalid animated WebP data");
    WebPAnimInfo info;
    if (!WebPAnimDecoderGetInfo(dec, &info)) {
      WebPAnimDecoderDelete(dec);
      return zelv::err("invalid animated WebP data");
    }
    auto st = check_alloc(info.canvas_width, info.canvas_height, 4, 2, limits);  // canvas + our copy
    if (!st.ok()) {
      WebPAnimDecoderDelete(dec);
      return zelv::err(st.error());
    }
    uint8_t* buf = nullptr;
    int ts = 0;
    if (!WebPAnimDecoderGetNext(dec, &buf, &ts) || !buf) {
      WebPAnimDecoderDelete(dec);
      return zelv::err("WebP decoding failed");
    }
    Image img = make_image(info.canvas_width, info.canvas_height, 4, SampleType::U8);
    std::memcpy(img.data.data(), buf, img.data.size());
    WebPAnimDecoderDelete(dec);
    return img;
  }
  const uint8_t ch = f.has_alpha ? 4 : 3;
  ZELV_CHECK(check_alloc(uint32_t(f.width), uint32_t(f.height), ch, 1, limits));
  Image img = make_image(uint32_t(f.width), uint32_t(f.height), ch, SampleType::U8);
  const int stride = int(img.row_bytes());
  uint8_t* r = ch == 4 ? WebPDecodeRGBAInto(in.data(), in.size(), img.data.data(), img.data.size(), stride)
                       : WebPDecodeRGBInto(in.data(), in.size(), img.data.data(), img.data.size(), stride);
  if (!r) return zelv::err("WebP decoding failed");
  return img;
}

// ---------------------------------------------------------------- GIF

namespace {

struct GifMem {
  Bytes in;
  size_t pos = 0;
};

int gif_on_read(GifFileType* g, GifByteType* buf, int n) {
  auto* m = static_cast<GifMem*>(g->UserData);
  size_t k = std::min<size_t>(size_t(n), m->in.size() - m->pos);
  std::memcpy(buf, m->in.data() + m->pos, k);
  m->pos += k;
  return int(k);
}

std::string gif_error(int code) {
  const char* s = GifErrorString(code);
  return s ? std::string("GIF: ") + s : "GIF decoding failed";
}

}  // namespace

// The first frame, drawn on a transparent canvas of the logical screen size.
zelv::Result<Image> decode_gif(Bytes in, const DecodeLimits& limits) {
  if (in.size() < 6 || std::memcmp(in.data(), "GIF8", 4) != 0) return zelv::err("not a GIF file");
  GifMem mem{in, 0};
  int code = 0;
  GifFileType* g = DGifOpen(&mem, gif_on_read, &code);
  if (!g) return zelv::err(gif_error(code));
  struct Closer {
    GifFileType* g;
    ~Closer() {
      int e = 0;
      DGifCloseFile(g, &e);
    }
  } closer{g};

  if (auto st = check_alloc(uint32_t(g->SWidth), uint32_t(g->SHeight), 4, 1, limits); !st.ok())
    return zelv::err(st.error());
  Image img = make_image(uint32_t(g->SWidth), uint32_t(g->SHeight), 4, SampleType::U8);
  int transparent = -1;
  for (;;) {
    GifRecordType type;
    if (DGifGetRecordType(g, &type) == GIF_ERROR) return zelv::err(gif_error(g->Error));
    if (type == TERMINATE_RECORD_TYPE) return zelv::err("GIF file holds no image");
    if (type == EXTENSION_RECORD_TYPE) {
      int ext_code = 0;
      GifByteType* ext = nullptr;
      if (DGifGetExtension(g, &ext_code, &ext) == GIF_ERROR) return zelv::err(gif_error(g->Error));
      if (ext_code == GRAPHICS_EXT_FUNC_CODE && ext && ext[0] >= 4) transparent = (ext[1] & 1) ? ext[4] : -1;
      while (ext) {
        if (DGifGetExtensionNext(g, &ext) == GIF_ERROR) return zelv::err(gif_error(g->Error));
      }
      continue;
    }
    if (type != IMAGE_DESC_RECORD_TYPE) continue;
    if (DGifGetImageDesc(g) == GIF_ERROR) return zelv::err(gif_error(g->Error));
    const GifImageDesc& d = g->Image;
    const ColorMapObject* cmap = d.ColorMap ? d.ColorMap : g->SColorMap;
    if (!cmap) return zelv::err("GIF image has no colour table");
    if (d.Width <= 0 || d.Height <= 0) return zelv::err("GIF image has no pixels");
    std::vector<GifPixelType> line(size_t(d.Width));
    auto put_row = [&](int y) {
      const int cy = d.Top + y;
      if (cy < 0 || cy >= g->SHeight) return;
      for (int x = 0; x < d.Width; ++x) {
        const int cx = d.Left + x;
        if (cx < 0 || cx >= g->SWidth) continue;
        const int idx = line[size_t(x)];
        if (idx == transparent) continue;
        uint8_t* p = img.data.data() + (size_t(cy) * img.width + size_t(cx)) * 4;
        if (idx < cmap->ColorCount) {
          p[0] = cmap->Colors[idx].Red;
          p[1] = cmap->Colors[idx].Green;
          p[2] = cmap->Colors[idx].Blue;
        } else {
          p[0] = p[1] = p[2] = 0;
        }
        p[3] = 255;
      }
    };
    if (d.Interlace) {
      static const int start[4] = {0, 4, 2, 1}, step[4] = {8, 8, 4, 2};
      for (int pass = 0; pass < 4; ++pass)
        for (int y = start[pass]; y < d.Height; y += step[pass]) {
          if (DGifGetLine(g, line.data(), d.Width) == GIF_ERROR) return zelv::err(gif_error(g->Error));
          put_row(y);
        }
    } else {
      for (int y = 0; y < d.Height; ++y) {
        if (DGifGetLine(g, line.data(), d.Width) == GIF_ERROR) return zelv::err(gif_error(g->Error));
        put_row(y);
      }
    }
    return img;
  }
}

// ---------------------------------------------------------------- TIFF

namespace {

struct TiffMem {
  Bytes in;
  uint64_t pos = 0;
  std::string error;
};

tmsize_t tiff_read(thandle_t h, void* buf, tmsize_t n) {
  auto* m = static_cast<TiffMem*>(h);
  if (n <= 0 || m->pos >= m->in.size()) return 0;
  uint64_t k = std::min<uint64_t>(uint64_t(n), m->in.size() - m->pos);
  std::memcpy(buf, m->in.data() + m->pos, size_t(k));
  m->pos += k;
  return tmsize_t(k);
}
tmsize_t tiff_write(thandle_t, void*, tmsize_t) { return -1; }
toff_t tiff_seek(thandle_t h, toff_t off, int whence) {
  auto* m = static_cast<TiffMem*>(h);
  uint64_t base = whence == SEEK_CUR ? m->pos : whence == SEEK_END ? m->in.size() : 0;
  m->pos = base + off;
  return m->pos;
}
int tiff_close(thandle_t) { return 0; }
toff_t tiff_size(thandle_t h) { return static_cast<TiffMem*>(h)->in.size(); }
int tiff_map(thandle_t, void**, toff_t*) { return 0; }
void tiff_unmap(thandle_t, void*, toff_t) {}

int tiff_on_error(TIFF*, void* user, const char* module, const char* fmt, va_list ap) {
  auto* m = static_cast<TiffMem*>(user);
  if (m && m->error.empty()) {
    char buf[512];
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    m->error = module && *module ? std::string(module) + ": " + buf : buf;
  }
  return 1;
}
int tiff_on_warning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

}  // namespace

// The first directory, through libtiff's RGBA interface (8 bits a sample).
zelv::Result<Image> decode_tiff(Bytes in, const DecodeLimits& limits) {
  if (in.size() < 8 || !((in[0] == 'I' && in[1] == 'I') || (in[0] == 'M' && in[1] == 'M')))
    return zelv::err("not a TIFF file");
  TiffMem mem{in, 0, {}};
  TIFFOpenOptions* opts = TIFFOpenOptionsAlloc();
  if (!opts) return zelv::err("cannot create the TIFF decoder");
  TIFFOpenOptionsSetMaxSingleMemAlloc(opts, tmsize_t(std::min<uint64_t>(limits.max_alloc, INT64_MAX)));
  TIFFOpenOptionsSetErrorHandlerExtR(opts, tiff_on_error, &mem);
  TIFFOpenOptionsSetWarningHandlerExtR(opts, tiff_on_warning, nullptr);
  TIFF* t = TIFFClientOpenExt("image.tiff", "rm", &mem, tiff_read, tiff_write, tiff_seek, tiff_close, tiff_size,
                              tiff_map, tiff_unmap, opts);
  TIFFOpenOptionsFree(opts);
  if (!t) return zelv::err(mem.error.empty() ? "invalid TIFF data" : "TIFF: " + mem.error);
  struct Closer {
    TIFF* t;
    ~Closer() { TIFFClose(t); }
  } closer{t};
  uint32_t w = 0, h = 0;
  if (!TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &w) || !TIFFGetField(t, TIFFTAG_IMAGELENGTH, &h))
    return zelv::err("TIFF image has no size");
  uint16_t bits = 1, spp = 1, planar = PLANARCONFIG_CONTIG, photometric = 0, sample_format = SAMPLEFORMAT_UINT,
           orientation = ORIENTATION_TOPLEFT;
  TIFFGetFieldDefaulted(t, TIFFTAG_ORIENTATION, &orientation);
  TIFFGetFieldDefaulted(t, TIFFTAG_BITSPERSAMPLE, &bits);
  TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLESPERPIXEL, &spp);
  TIFFGetFieldDefaulted(t, TIFFTAG_PLANARCONFIG, &planar);
  TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLEFORMAT, &sample_format);
  const bool have_photometric = TIFFGetField(t, TIFFTAG_PHOTOMETRIC, &photometric);
  uint16_t extra_count = 0;
  uint16_t* extra = nullptr;
  TIFFGetFieldDefaulted(t, TIFFTAG_EXTRASAMPLES, &extra_count, &extra);
  const bool unassociated = extra_count == 1 && extra && extra[0] == EXTRASAMPLE_UNASSALPHA;

  // Plain top-down strips of 8- or 16-bit grey or RGB samples (with or
  // without one alpha sample) are read as they are stored; anything else goes
  // through libtiff's RGBA interface, which also applies the orientation.
  const int colour = photometric == PHOTOMETRIC_RGB ? 3 : photometric == PHOTOMETRIC_MINISBLACK ? 1 : 0;
  if (have_photometric && colour && !TIFFIsTiled(t) && planar == PLANARCONFIG_CONTIG && orientation == ORIENTATION_TOPLEFT &&
      sample_format == SAMPLEFORMAT_UINT && (bits == 8 || bits == 16) && (spp == colour || spp == colour + 1)) {
    const bool wide = bits == 16;
    ZELV_CHECK(check_alloc(w, h, spp, wide ? 2 : 1, limits));
    Image img = make_image(w, h, uint8_t(spp), wide ? SampleType::U16 : SampleType::U8);
    if (uint64_t(TIFFScanlineSize64(t)) != img.row_bytes()) return zelv::err("TIFF scanline size is unexpected");
    for (uint32_t y = 0; y < h; ++y)
      if (TIFFReadScanline(t, img.data.data() + size_t(y) * img.row_bytes(), y, 0) < 0)
        return zelv::err(mem.error.empty() ? "TIFF decoding failed" : "TIFF: " + mem.error);
    return img;
  }
  ZELV_CHECK(check_alloc(w, h, 4, 1, limits));
  Image img = make_image(w, h, 4, SampleType::U8);
  // The raster is ABGR in a 32-bit word: R, G, B, A in memory on a
  // little-endian host.
  if (!TIFFReadRGBAImageOriented(t, w, h, reinterpret_cast<uint32_t*>(img.data.data()), ORIENTATION_TOPLEFT, 1))
    return zelv::err(mem.error.empty() ? "TIFF decoding failed" : "TIFF: " + mem.error);
  if (unassociated) {
    // The RGBA interface premultiplies unassociated alpha; undo it.
    for (size_t i = 0; i + 3 < img.data.size(); i += 4) {
      const uint32_t a = img.data[i + 3];
      if (a == 0 || a == 255) continue;
      for (int k = 0; k < 3; ++k) img.data[i + size_t(k)] = uint8_t(std::min<uint32_t>(255, (img.data[i + size_t(k)] * 255u + a / 2) / a));
    }
  }
  return img;
}

// ---------------------------------------------------------------- BMP, TGA, HDR (stb_image)

namespace {

zelv::Result<Image> stb_decode(Bytes in, const DecodeLimits& limits, bool as_float, int req_comp, const char* what) {
  if (in.size() > size_t(INT32_MAX)) return zelv::err(fmt::format("{} file is too large", what));
  int w = 0, h = 0, comp = 0;
  if (!stbi_info_from_memory(in.data(), int(in.size()), &w, &h, &comp))
    return zelv::err(fmt::format("{}: {}", what, stbi_failure_reason() ? stbi_failure_reason() : "invalid data"));
  (void)comp;
  // The library's buffer and our copy, at up to four channels: the channel
  // count the header announces is not always the one the decoder returns.
  ZELV_CHECK(check_alloc(uint32_t(w), uint32_t(h), 8, as_float ? 4 : 1, limits));
  int w2 = 0, h2 = 0, c2 = 0;
  void* p = as_float ? static_cast<void*>(stbi_loadf_from_memory(in.data(), int(in.size()), &w2, &h2, &c2, req_comp))
                     : static_cast<void*>(stbi_load_from_memory(in.data(), int(in.size()), &w2, &h2, &c2, req_comp));
  if (!p) return zelv::err(fmt::format("{}: {}", what, stbi_failure_reason() ? stbi_failure_reason() : "decoding failed"));
  const int ch = req_comp ? req_comp : c2;
  if (w2 <= 0 || h2 <= 0 || ch < 1 || ch > 4) {
    stbi_image_free(p);
    return zelv::err(fmt::format("{}: decoding failed", what));
  }
  Image img = make_image(uint32_t(w2), uint32_t(h2), uint8_t(ch), as_float ? SampleType::F32 : SampleType::U8);
  std::memcpy(img.data.data(), p, img.data.size());
  stbi_image_free(p);
  return img;
}

}  // namespace

zelv::Result<Image> decode_bmp(Bytes in, const DecodeLimits& limits) {
  if (in.size() < 2 || in[0] != 'B' || in[1] != 'M') return zelv::err("not a BMP file");
  return stb_decode(in, limits, false, 0, "BMP");
}

zelv::Result<Image> decode_tga(Bytes in, const DecodeLimits& limits) {
  // TGA has no signature. Data that is plainly another format is refused
  // here, so that the extension really chooses the decoder.
  if (auto other = format_from_content(in)) return zelv::err(fmt::format("not a TGA file ({} data)", format_name(*other)));
  if (in.size() < 18) return zelv::err("not a TGA file");
  return stb_decode(in, limits, false, 0, "TGA");
}

zelv::Result<Image> decode_hdr(Bytes in, const DecodeLimits& limits) {
  auto starts = [&](const char* s) { return in.size() >= std::strlen(s) && std::memcmp(in.data(), s, std::strlen(s)) == 0; };
  if (!starts("#?RADIANCE\n") && !starts("#?RGBE\n")) return zelv::err("not a Radiance HDR file");
  return stb_decode(in, limits, true, 3, "HDR");
}

// ---------------------------------------------------------------- OpenEXR

namespace {

class MemIStream final : public Imf::IStream {
 public:
  explicit MemIStream(Bytes in) : Imf::IStream("image.exr"), in_(in) {}
  bool isMemoryMapped() const override { return false; }
  bool read(char c[], int n) override {
    if (n < 0 || pos_ > in_.size() || in_.size() - pos_ < uint64_t(n)) throw std::runtime_error("unexpected end of OpenEXR data");
    std::memcpy(c, in_.data() + pos_, size_t(n));
    pos_ += uint64_t(n);
    return pos_ < in_.size();
  }
  uint64_t tellg() override { return pos_; }
  void seekg(uint64_t pos) override { pos_ = pos; }
  void clear() override {}

 private:
  Bytes in_;
  uint64_t pos_ = 0;
};

}  // namespace

zelv::Result<Image> decode_exr(Bytes in, const DecodeLimits& limits) {
  if (in.size() < 4 || !(in[0] == 0x76 && in[1] == 0x2f && in[2] == 0x31 && in[3] == 0x01))
    return zelv::err("not an OpenEXR file");
  try {
    MemIStream stream(in);
    Imf::RgbaInputFile file(stream, 1);
    const Imath::Box2i dw = file.dataWindow();
    const int64_t w = int64_t(dw.max.x) - dw.min.x + 1, h = int64_t(dw.max.y) - dw.min.y + 1;
    if (w <= 0 || h <= 0 || w > 0x7fffffff || h > 0x7fffffff) return zelv::err("OpenEXR image has no pixels");
    // Half-float RGBA buffer (8 bytes a pixel) plus the float copy (16 bytes).
    ZELV_CHECK(check_alloc(uint64_t(w), uint64_t(h), 6, 4, limits));
    std::vector<Imf::Rgba> px(size_t(w) * size_t(h));
    // The frame buffer is addressed by data-window coordinates.
    const intptr_t origin = -(intptr_t(dw.min.x) + intptr_t(dw.min.y) * intptr_t(w));
    file.setFrameBuffer(reinterpret_cast<Imf::Rgba*>(reinterpret_cast<uintptr_t>(px.data()) +
                                                     uintptr_t(origin * intptr_t(sizeof(Imf::Rgba)))),
                        1, size_t(w));
    file.readPixels(dw.min.y, dw.max.y);
    Image img = make_image(uint32_t(w), uint32_t(h), 4, SampleType::F32);
    float* out = reinterpret_cast<float*>(img.data.data());
    for (size_t i = 0; i < px.size(); ++i) {
      out[i * 4] = float(px[i].r);
      out[i * 4 + 1] = float(px[i].g);
      out[i * 4 + 2] = float(px[i].b);
      out[i * 4 + 3] = float(px[i].a);
    }
    return img;
  } catch (const std::exception& e) {
    return zelv::err(std::string("OpenEXR: ") + e.what());
  }
}

// ---------------------------------------------------------------- QOI

zelv::Result<Image> decode_qoi(Bytes in, const DecodeLimits& limits) {
  if (in.size() < 14 || std::memcmp(in.data(), "qoif", 4) != 0) return zelv::err("not a QOI file");
  const uint32_t w = be32(in.data() + 4), h = be32(in.data() + 8);
  const uint8_t ch = in[12];
  if (ch != 3 && ch != 4) return zelv::err("QOI file has an invalid channel count");
  if (in.size() > size_t(INT32_MAX)) return zelv::err("QOI file is too large");
  ZELV_CHECK(check_alloc(w, h, ch, 2, limits));  // the library's buffer and our copy
  qoi_desc desc{};
  void* p = qoi_decode(in.data(), int(in.size()), &desc, 0);
  if (!p) return zelv::err("QOI decoding failed");
  Image img = make_image(desc.width, desc.height, desc.channels, SampleType::U8);
  std::memcpy(img.data.data(), p, img.data.size());
  std::free(p);
  return img;
}

}  // namespace zelv_media::image_codecs::detail
