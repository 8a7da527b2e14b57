/*
 * Reads and writes PNG images as raw rows through libpng, and also walks the chunk list and
 * unpacks zlib text directly. Each libpng job is split in two: an outer function owns the state
 * and frees the libpng structs, while an inner one holds the setjmp and makes the calls that may
 * fail. On a libpng error the message goes into a string in the shared state and control jumps
 * back to the inner function, which returns false. The outer function then destroys the structs
 * and turns the message into an error result. Rows are passed on in the file's own bit depth and
 * colour type, with no conversion.
 */
#include "media/image_png.hpp"

#include <csetjmp>
#include <cstring>
#include <new>

#include <png.h>
#include <zlib.h>

namespace zelv_media::image_png {

namespace {

// The casts come before the shifts because a byte promoted to int and shifted by 24 could overflow
// the sign bit.
uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

// Everything a read needs, owned by the caller of the inner function. Since it lives outside the
// setjmp frame, its contents remain valid and are destroyed normally after a longjmp.
struct ReadState {
  std::span<const uint8_t> in;
  size_t pos = 0;
  std::string error;
  png_structp png = nullptr;
  png_infop info = nullptr;
  PngRaw raw;
  std::vector<png_bytep> row_ptrs;
  // Only make_rows looks at this; check_header leaves it at zero because it never reads pixels.
  uint64_t max_alloc = 0;
};

// Must not return, as libpng requires. The message is saved before the jump; the error pointer is
// a std::string in both the read and the write state.
void on_error(png_structp p, png_const_charp msg) {
  auto* s = static_cast<std::string*>(png_get_error_ptr(p));
  *s = msg ? msg : "PNG error";
  png_longjmp(p, 1);
}
// Installed so that libpng does not print warnings to stderr, its default.
void on_warning(png_structp, png_const_charp) {}

void on_read(png_structp p, png_bytep out, size_t n) {
  auto* s = static_cast<ReadState*>(png_get_io_ptr(p));
  // libpng expects exactly n bytes, so a short read has to end in an error; png_error does not
  // return, and the copy below is never reached with too little input.
  if (s->in.size() - s->pos < n) png_error(p, "unexpected end of PNG data");
  std::memcpy(out, s->in.data() + s->pos, n);
  s->pos += n;
}

void setup_reader(ReadState* s) {
  png_set_read_fn(s->png, s, on_read);
  png_set_chunk_malloc_max(s->png, kChunkLimit);
  // Lifts libpng's own limit on width and height to the largest value PNG permits. For pixel reads
  // the real bound is the byte limit in make_rows.
  png_set_user_limits(s->png, 0x7fffffff, 0x7fffffff);
  // Text chunks are left to our own reader; the decoder skips them.
  static const png_byte text_chunks[] = {'t', 'E', 'X', 't', 0, 'z', 'T', 'X', 't', 0, 'i', 'T', 'X', 't', 0};
  // The names lie five bytes apart, each with its closing zero, and the 3 counts names rather than
  // bytes.
  png_set_keep_unknown_chunks(s->png, PNG_HANDLE_CHUNK_NEVER, text_chunks, 3);
}

bool header_inner(ReadState* s) {
  // The jump target must belong to a function that is still running, so each inner function sets
  // its own before its first libpng call.
  if (setjmp(png_jmpbuf(s->png))) return false;
  setup_reader(s);
  png_read_info(s->png, s->info);
  return true;
}

// Keeps objects with destructors out of the setjmp frame below.
bool make_rows(ReadState* s, size_t row_bytes, uint32_t height) {
  // Multiplied in 64 bits before anything is allocated, so a huge size in a small file is refused
  // early.
  if (row_bytes == 0 || height == 0 || uint64_t(row_bytes) * height > s->max_alloc) {
    s->error = "PNG image data exceeds the decode limit";
    return false;
  }
  s->raw.row_bytes = row_bytes;
  s->raw.rows.assign(row_bytes * height, 0);
  s->row_ptrs.resize(height);
  // Pointers are taken only after rows has its final size; a later reallocation would leave them
  // dangling.
  for (uint32_t y = 0; y < height; ++y) s->row_ptrs[y] = s->raw.rows.data() + size_t(y) * row_bytes;
  return true;
}

// The order matters: header first, then interlace handling, then the update that fixes the row
// size, then the buffers, then the pixels. After a jump it reads no locals and just returns false.
// A bad_alloc from the vectors passes through to read_raw.
bool raw_inner(ReadState* s) {
  if (setjmp(png_jmpbuf(s->png))) return false;
  setup_reader(s);
  png_read_info(s->png, s->info);
  png_uint_32 w = 0, h = 0;
  int depth = 0, color = 0;
  png_get_IHDR(s->png, s->info, &w, &h, &depth, &color, nullptr, nullptr, nullptr);
  s->raw.header.width = w;
  s->raw.header.height = h;
  s->raw.header.bit_depth = depth;
  s->raw.header.color_type = color;
  if (color == PNG_COLOR_TYPE_PALETTE) {
    png_colorp pal = nullptr;
    int n = 0;
    if (png_get_PLTE(s->png, s->info, &pal, &n) && pal) {
      s->raw.header.palette.resize(size_t(n) * 3);
      for (int i = 0; i < n; ++i) {
        s->raw.header.palette[size_t(i) * 3] = pal[i].red;
        s->raw.header.palette[size_t(i) * 3 + 1] = pal[i].green;
        s->raw.header.palette[size_t(i) * 3 + 2] = pal[i].blue;
      }
    }
    png_bytep trans = nullptr;
    int nt = 0;
    png_color_16p tc = nullptr;
    // Transparency is kept for palette images only, as one alpha byte per entry; it may be shorter
    // than the palette.
    if (png_get_tRNS(s->png, s->info, &trans, &nt, &tc) && trans && nt > 0)
      s->raw.header.trns.assign(trans, trans + nt);
  }
  // Has to precede png_read_update_info; png_read_image then merges the passes of an interlaced
  // file into complete rows.
  png_set_interlace_handling(s->png);
  png_read_update_info(s->png, s->info);
  if (!make_rows(s, png_get_rowbytes(s->png, s->info), h)) return false;
  png_read_image(s->png, s->row_ptrs.data());
  return true;
}

struct WriteState {
  std::vector<uint8_t> out;
  std::string error;
  bool oom = false;
};

void on_write(png_structp p, png_bytep data, size_t n) {
  auto* s = static_cast<WriteState*>(png_get_io_ptr(p));
  // An exception must not travel through libpng's C frames, so it is reduced to a flag. png_error
  // is called after the handler has ended, because jumping out of a catch block would skip its
  // cleanup.
  try {
    s->out.insert(s->out.end(), data, data + n);
  } catch (const std::bad_alloc&) {
    s->oom = true;
  }
  if (s->oom) png_error(p, "out of memory while encoding PNG");
}
// Nothing is buffered, yet the function is needed: given null, libpng would use its stdio flush
// and treat the state pointer as a FILE.
void on_flush(png_structp) {}

// Borrowed pointers to objects in write_raw, which keeps the vectors and their destructors out of
// the setjmp frame.
struct WriteArgs {
  const PngHeader* header;
  std::span<const uint8_t> rows;
  size_t row_bytes;
  std::vector<png_text>* texts;
  std::vector<png_bytep>* row_ptrs;
  int level;
};

bool write_inner(png_structp png, png_infop info, WriteState* s, const WriteArgs* a) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_write_fn(png, s, on_write, on_flush);
  // A negative level leaves libpng's default in place.
  if (a->level >= 0) png_set_compression_level(png, a->level);
  const PngHeader& h = *a->header;
  png_set_IHDR(png, info, h.width, h.height, h.bit_depth, h.color_type, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  if (h.color_type == PNG_COLOR_TYPE_PALETTE) {
    // write_raw caps the palette at 768 bytes, so n is at most 256 and the array cannot overflow.
    png_color pal[256];
    const int n = int(h.palette.size() / 3);
    for (int i = 0; i < n; ++i) pal[i] = png_color{h.palette[size_t(i) * 3], h.palette[size_t(i) * 3 + 1], h.palette[size_t(i) * 3 + 2]};
    png_set_PLTE(png, info, pal, n);
    if (!h.trns.empty()) png_set_tRNS(png, info, h.trns.data(), int(h.trns.size()), nullptr);
  }
  // Set before png_write_info so that the text lands ahead of the image data, in the range
  // chunks_before_data scans.
  if (!a->texts->empty()) png_set_text(png, info, a->texts->data(), int(a->texts->size()));
  png_write_info(png, info);
  png_write_image(png, a->row_ptrs->data());
  png_write_end(png, nullptr);
  return true;
}

}  // namespace

zelv::Status check_header(std::span<const uint8_t> file) {
  if (file.size() < 8 || png_sig_cmp(file.data(), 0, 8) != 0) return zelv::err("Invalid PNG signature.");
  ReadState s;
  s.in = file;
  s.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &s.error, on_error, on_warning);
  if (!s.png) return zelv::err("cannot create the PNG decoder");
  s.info = png_create_info_struct(s.png);
  bool ok = s.info && header_inner(&s);
  // Runs on success and failure alike, and frees the info struct together with the reader.
  png_destroy_read_struct(&s.png, s.info ? &s.info : nullptr, nullptr);
  if (!ok) return zelv::err(s.error.empty() ? "PNG decoding failed" : s.error);
  return {};
}

zelv::Result<PngRaw> read_raw(std::span<const uint8_t> file, uint64_t max_alloc) {
  if (file.size() < 8 || png_sig_cmp(file.data(), 0, 8) != 0) return zelv::err("Invalid PNG signature.");
  ReadState s;
  s.in = file;
  s.max_alloc = max_alloc;
  s.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &s.error, on_error, on_warning);
  if (!s.png) return zelv::err("cannot create the PNG decoder");
  s.info = png_create_info_struct(s.png);
  bool ok = false;
  try {
    ok = s.info && raw_inner(&s);
  } catch (const std::bad_alloc&) {
    s.error = "out of memory while decoding PNG";
  }
  png_destroy_read_struct(&s.png, s.info ? &s.info : nullptr, nullptr);
  if (!ok) return zelv::err(s.error.empty() ? "PNG decoding failed" : s.error);
  // A member of a local is not moved implicitly, so without std::move the pixel rows would be
  // copied.
  return std::move(s.raw);
}

zelv::Result<std::vector<uint8_t>> write_raw(const PngHeader& header, std::span<const uint8_t> rows, size_t row_bytes,
                                             const std::vector<PngText>& ztxt, int zlib_level) {
  if (header.width == 0 || header.height == 0) return zelv::err("cannot encode an empty PNG image");
  // Every row must span the full row_bytes, the last one included.
  if (rows.size() < uint64_t(row_bytes) * header.height) return zelv::err("PNG row data is shorter than the image");
  if (header.color_type == PNG_COLOR_TYPE_PALETTE &&
      (header.palette.empty() || header.palette.size() % 3 != 0 || header.palette.size() > 768 ||
       header.trns.size() > header.palette.size() / 3))
    return zelv::err("indexed PNG image has no valid palette");
  WriteState s;
  std::vector<png_text> texts;
  for (const auto& t : ztxt) {
    png_text pt{};
    pt.compression = PNG_TEXT_COMPRESSION_zTXt;
    // libpng's struct wants non-const pointers. They point into ztxt, which outlives the write.
    pt.key = const_cast<char*>(t.keyword.c_str());
    pt.text = const_cast<char*>(t.text.data());
    pt.text_length = t.text.size();
    texts.push_back(pt);
  }
  std::vector<png_bytep> row_ptrs(header.height);
  for (uint32_t y = 0; y < header.height; ++y) row_ptrs[y] = const_cast<png_bytep>(rows.data() + size_t(y) * row_bytes);
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &s.error, on_error, on_warning);
  if (!png) return zelv::err("cannot create the PNG encoder");
  png_infop info = png_create_info_struct(png);
  WriteArgs a{&header, rows, row_bytes, &texts, &row_ptrs, zlib_level};
  bool ok = info && write_inner(png, info, &s, &a);
  png_destroy_write_struct(&png, info ? &info : nullptr);
  if (!ok) return zelv::err(s.error.empty() ? "PNG encoding failed" : s.error);
  return std::move(s.out);
}

zelv::Result<std::vector<Chunk>> chunks_before_data(std::span<const uint8_t> file) {
  if (file.size() < 8 || png_sig_cmp(file.data(), 0, 8) != 0) return zelv::err("Invalid PNG signature.");
  std::vector<Chunk> out;
  size_t pos = 8;
  for (;;) {
    // A chunk has 12 bytes besides its data: length, type and CRC, 4 each. pos never passes the
    // end, so the subtraction cannot wrap.
    if (file.size() - pos < 12) return zelv::err("PNG file ends before its image data");
    const uint32_t len = be32(file.data() + pos);
    if (len > 0x7fffffffu || file.size() - pos - 12 < len) return zelv::err("PNG chunk runs past the end of the file");
    std::string type(reinterpret_cast<const char*>(file.data() + pos + 4), 4);
    // The walk ends at the first IDAT, whose CRC is not checked; a file without one ends in an
    // error.
    if (type == "IDAT") return out;
    const uint32_t crc_stored = be32(file.data() + pos + 8 + len);
    // The CRC covers type and data but not the length field, hence the start at pos + 4 and the
    // size len + 4.
    const uint32_t crc = uint32_t(crc32(crc32(0, nullptr, 0), file.data() + pos + 4, len + 4));
    if (crc != crc_stored) return zelv::err(type + ": CRC error");
    out.push_back(Chunk{type, file.subspan(pos + 8, len)});
    // For the 13-byte IHDR at offset 8 the next chunk starts at 8 + 12 + 13 = 33.
    pos += 12 + size_t(len);
  }
}

zelv::Result<std::string> inflate(std::span<const uint8_t> data, size_t limit) {
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return zelv::err("cannot start zlib");
  z.next_in = const_cast<Bytef*>(data.data());
  z.avail_in = uInt(data.size());
  std::string out;
  char buf[1 << 15];
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    // The leading :: is needed to reach zlib's function, as this one has the same name.
    rc = ::inflate(&z, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      // The message is copied into a string before inflateEnd releases the stream. A stream asking
      // for a preset dictionary also ends up here.
      std::string msg = z.msg ? z.msg : (rc == Z_BUF_ERROR ? "compressed text is truncated" : "compressed text is invalid");
      inflateEnd(&z);
      return zelv::err("zTXt: " + msg);
    }
    out.append(buf, sizeof buf - z.avail_out);
    // Checked after each piece, so out can pass the limit by at most one 32768-byte buffer before
    // the call fails.
    if (out.size() > limit) {
      inflateEnd(&z);
      return zelv::err("zTXt: decompressed text exceeds the limit");
    }
    // Input used up with room left in the buffer means the stream stopped short. If the buffer is
    // full, zlib may still hold output, so the loop goes round again.
    if (rc == Z_OK && z.avail_in == 0 && z.avail_out != 0) {
      inflateEnd(&z);
      return zelv::err("zTXt: compressed text is truncated");
    }
  }
  inflateEnd(&z);
  return out;
}

}  // namespace zelv_media::image_png
