// Decoders of our own for formats the system libraries do not cover well:
// ICO, DDS, PNM (all seven forms) and farbfeld.
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "media/image_codecs_internal.hpp"

namespace zelv_media::image_codecs::detail {

// ---------------------------------------------------------------- farbfeld

zelv::Result<Image> decode_farbfeld(Bytes in, const DecodeLimits& limits) {
  // The header is 16 bytes: the 8-byte name, then width and height as big-endian 32-bit numbers.
  // Because the size test comes first, memcmp and be32 stay inside the input.
  if (in.size() < 16 || std::memcmp(in.data(), "farbfeld", 8) != 0) return zelv::err("not a farbfeld file");
  const uint32_t w = be32(in.data() + 8), h = be32(in.data() + 12);
  ZELV_CHECK(check_alloc(w, h, 4, 2, limits));
  const uint64_t need = uint64_t(w) * h * 8;
  // The header is known to be present, so the subtraction cannot wrap. A 2 by 3 image needs 48
  // bytes of samples, hence a file of at least 64; extra bytes at the end are ignored.
  if (in.size() - 16 < need) return zelv::err("farbfeld file is truncated");
  Image img = make_image(w, h, 4, SampleType::U16);
  auto* out = reinterpret_cast<uint16_t*>(img.data.data());
  const uint8_t* p = in.data() + 16;
  // Samples are stored big-endian, and be16 turns each into a native uint16_t, so they cannot be
  // copied as one block.
  for (uint64_t i = 0; i < uint64_t(w) * h * 4; ++i) out[i] = be16(p + i * 2);
  return img;
}

// ---------------------------------------------------------------- PNM

namespace {

// A cursor over the file bytes, shared by the header and the text sample loops of decode_pnm. Each
// call carries on from where the last one left pos.
struct PnmReader {
  Bytes in;
  size_t pos = 0;

  void skip_space_and_comments() {
    while (pos < in.size()) {
      const uint8_t c = in[pos];
      // The comment loop stops on the line end without taking it; the next pass of the outer loop
      // skips it as white space.
      if (c == '#') {
        while (pos < in.size() && in[pos] != '\n' && in[pos] != '\r') ++pos;
      } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
        ++pos;
      } else {
        return;
      }
    }
  }
  // A decimal number; false when none is there or it exceeds 2^32 - 1.
  bool number(uint32_t& v) {
    skip_space_and_comments();
    if (pos >= in.size() || in[pos] < '0' || in[pos] > '9') return false;
    uint64_t x = 0;
    while (pos < in.size() && in[pos] >= '0' && in[pos] <= '9') {
      x = x * 10 + (in[pos] - '0');
      // Tested after each digit, so x never grows past ten times the limit and the 64-bit value
      // cannot wrap. On failure v keeps its old value, though pos has already moved.
      if (x > 0xffffffffull) return false;
      ++pos;
    }
    v = uint32_t(x);
    return true;
  }
  // Returns the rest of the current line without its LF or CRLF. An empty result can mean a blank
  // line or the end of input, so callers must look at pos to tell them apart.
  std::string line() {
    std::string s;
    while (pos < in.size() && in[pos] != '\n') s += char(in[pos++]);
    if (pos < in.size()) ++pos;
    if (!s.empty() && s.back() == '\r') s.pop_back();
    return s;
  }
};

}  // namespace

// P1/P4 bitmaps (1 is black), P2/P5 grey, P3/P6 RGB, P7 (PAM, depth 1 to 4).
// Samples are scaled from 0..maxval to the full 8-bit range, or to 16 bits
// when maxval exceeds 255.
zelv::Result<Image> decode_pnm(Bytes in, const DecodeLimits& limits) {
  if (in.size() < 3 || in[0] != 'P' || in[1] < '1' || in[1] > '7') return zelv::err("not a PNM file");
  const int kind = in[1] - '0';
  // Reading starts at offset 2, just behind the two magic bytes.
  PnmReader r{in, 2};
  // The P1 and P4 headers carry no maxval, so the initial 1 stays in force for them and selects
  // 8-bit output further down.
  uint32_t w = 0, h = 0, maxval = 1, depth = 0;
  if (kind == 7) {
    r.line();
    bool have_w = false, have_h = false, have_d = false, have_m = false;
    for (;;) {
      // This test must come before line(), which returns an empty string at the end of input;
      // without it a header lacking ENDHDR would loop forever.
      if (r.pos >= in.size()) return zelv::err("PAM header has no ENDHDR");
      std::string l = r.line();
      const size_t a = l.find_first_not_of(" \t");
      if (a == std::string::npos || l[a] == '#') continue;
      l = l.substr(a);
      const size_t sp = l.find_first_of(" \t");
      const std::string key = l.substr(0, sp);
      // The value starts at the first non-blank after the key. A key standing alone gives an empty
      // value, which num then refuses.
      const std::string val = sp == std::string::npos ? "" : l.substr(l.find_first_not_of(" \t", sp) == std::string::npos ? l.size() : l.find_first_not_of(" \t", sp));
      if (key == "ENDHDR") break;
      auto num = [&](uint32_t& out) {
        PnmReader nr{Bytes(reinterpret_cast<const uint8_t*>(val.data()), val.size()), 0};
        return nr.number(out);
      };
      // The flag takes the result of each parse, so when a key is repeated the last line decides:
      // a bad repeat clears the flag again and the header counts as incomplete.
      if (key == "WIDTH") have_w = num(w);
      else if (key == "HEIGHT") have_h = num(h);
      else if (key == "DEPTH") have_d = num(depth);
      else if (key == "MAXVAL") have_m = num(maxval);
      // TUPLTYPE and unknown keys are informational.
    }
    if (!have_w || !have_h || !have_d || !have_m) return zelv::err("PAM header is incomplete");
    if (depth < 1 || depth > 4) return zelv::err(fmt::format("PAM depth {} is not supported", depth));
  } else {
    if (!r.number(w) || !r.number(h)) return zelv::err("PNM header is invalid");
    if (kind != 1 && kind != 4 && !r.number(maxval)) return zelv::err("PNM header is invalid");
    depth = (kind == 3 || kind == 6) ? 3 : 1;
    if (kind >= 4) {
      // Exactly one whitespace byte separates the header from binary data.
      if (r.pos >= in.size()) return zelv::err("PNM file is truncated");
      ++r.pos;
    }
  }
  // Zero has to be refused here because put divides by maxval; 65535 is the largest value a
  // two-byte sample can hold.
  if (maxval < 1 || maxval > 65535) return zelv::err(fmt::format("PNM maxval {} is out of range", maxval));
  const bool wide = maxval > 255;
  ZELV_CHECK(check_alloc(w, h, depth, wide ? 2 : 1, limits));
  Image img = make_image(w, h, uint8_t(depth), wide ? SampleType::U16 : SampleType::U8);
  const uint64_t n = uint64_t(w) * h * depth;
  const uint32_t full = wide ? 65535 : 255;
  auto put = [&](uint64_t i, uint32_t v) {
    // Adding half of maxval rounds to the nearest step. With maxval 1023, sample 512 gives
    // (33553920 + 511) / 1023 = 32800, where plain division would give 32799. Callers refuse v
    // above maxval first, so the result fits the sample type.
    const uint32_t s = uint32_t((uint64_t(v) * full + maxval / 2) / maxval);
    if (wide)
      reinterpret_cast<uint16_t*>(img.data.data())[i] = uint16_t(s);
    else
      img.data[i] = uint8_t(s);
  };
  if (kind == 1 || kind == 4) {
    // P4 rows are padded to whole bytes: a width of 10 takes (10 + 7) / 8 = 2 bytes, and the last
    // 6 bits are ignored.
    const uint64_t row = kind == 4 ? (uint64_t(w) + 7) / 8 : 0;
    if (kind == 4 && in.size() - r.pos < row * h) return zelv::err("PNM file is truncated");
    for (uint64_t y = 0; y < h; ++y)
      for (uint64_t x = 0; x < w; ++x) {
        uint32_t bit;
        if (kind == 4) {
          // The leftmost pixel is the highest bit. For x = 10 this reads byte 1 of the row and
          // shifts by 5.
          bit = (in[r.pos + y * row + x / 8] >> (7 - x % 8)) & 1;
        } else {
          // P1 digits may stand side by side with no blank between them, so they are taken one
          // character at a time; number() would read "0110" as a single value.
          r.skip_space_and_comments();
          if (r.pos >= in.size() || (in[r.pos] != '0' && in[r.pos] != '1')) return zelv::err("PNM data is invalid");
          bit = in[r.pos++] - '0';
        }
        img.data[y * w + x] = bit ? 0 : 255;
      }
    return img;
  }
  if (kind == 2 || kind == 3) {
    for (uint64_t i = 0; i < n; ++i) {
      uint32_t v;
      if (!r.number(v)) return zelv::err("PNM data is invalid or truncated");
      if (v > maxval) return zelv::err("PNM sample exceeds maxval");
      put(i, v);
    }
    return img;
  }
  // P5, P6 and P7 all end up here, since past the header they share one layout: interleaved
  // samples, one byte each or two big-endian bytes when maxval exceeds 255.
  const uint64_t bytes = n * (wide ? 2 : 1);
  if (in.size() - r.pos < bytes) return zelv::err("PNM file is truncated");
  const uint8_t* p = in.data() + r.pos;
  for (uint64_t i = 0; i < n; ++i) {
    const uint32_t v = wide ? be16(p + i * 2) : p[i];
    if (v > maxval) return zelv::err("PNM sample exceeds maxval");
    put(i, v);
  }
  return img;
}

// ---------------------------------------------------------------- ICO

// The largest entry (then the deepest); PNG entries through the PNG decoder,
// DIB entries through the BMP decoder with the AND mask applied as alpha.
zelv::Result<Image> decode_ico(Bytes in, const DecodeLimits& limits) {
  if (in.size() < 6 || le16(in.data()) != 0 || (le16(in.data() + 2) != 1 && le16(in.data() + 2) != 2))
    return zelv::err("not an ICO file");
  const uint32_t count = le16(in.data() + 4);
  if (count == 0) return zelv::err("ICO file holds no image");
  // The directory has 16 bytes per entry behind the 6-byte header. This one test covers every read
  // in the loop below.
  if (in.size() < 6 + size_t(count) * 16) return zelv::err("ICO directory is truncated");
  size_t best = 0;
  uint64_t best_area = 0;
  uint32_t best_bpp = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* e = in.data() + 6 + size_t(i) * 16;
    // Sizes are single bytes in the directory, and 0 stands for 256.
    const uint64_t ew = e[0] ? e[0] : 256, eh = e[1] ? e[1] : 256;
    const uint32_t bpp = le16(e + 6);
    // The comparisons are strict, so among entries equal in area and depth the first one wins.
    if (i == 0 || ew * eh > best_area || (ew * eh == best_area && bpp > best_bpp)) {
      best = i;
      best_area = ew * eh;
      best_bpp = bpp;
    }
  }
  const uint8_t* e = in.data() + 6 + best * 16;
  const uint64_t size = le32(e + 8), off = le32(e + 12);
  // The offset is tested first so that in.size() - off cannot wrap. The minimum of 8 bytes lets
  // the PNG signature be compared without another check.
  if (off > in.size() || size > in.size() - off || size < 8) return zelv::err("ICO entry lies outside the file");
  Bytes entry = in.subspan(size_t(off), size_t(size));
  static const uint8_t png_sig[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  if (std::memcmp(entry.data(), png_sig, 8) == 0) return decode_png(entry, limits);

  if (entry.size() < 40) return zelv::err("ICO bitmap header is truncated");
  const uint32_t hsz = le32(entry.data());
  if (hsz < 40 || hsz > entry.size()) return zelv::err("ICO bitmap header is invalid");
  const int32_t bw = int32_t(le32(entry.data() + 4));
  const int32_t bh2 = int32_t(le32(entry.data() + 8));
  const uint32_t bpp = le16(entry.data() + 14);
  const uint32_t compression = le32(entry.data() + 16);
  uint32_t colors = le32(entry.data() + 32);
  // The stored height counts the colour rows and the mask rows together, so a 32-pixel icon says
  // 64. A value of 1 would halve to zero, and negative heights are refused too.
  if (bw <= 0 || bh2 <= 1) return zelv::err("ICO bitmap size is invalid");
  const int32_t bh = bh2 / 2;
  // A count of zero means a full palette, for example 16 colours at 4 bits. Above 8 bits the count
  // is dropped, so no palette bytes enter the pixel offset.
  if (bpp <= 8 && colors == 0) colors = 1u << bpp;
  if (bpp > 8) colors = 0;
  if (colors > 256) return zelv::err("ICO bitmap palette is invalid");
  // With compression 3 and the plain 40-byte header, three 4-byte channel masks sit between header
  // and pixels.
  const uint64_t masks = (compression == 3 && hsz == 40) ? 12 : 0;
  // Counted from the start of the rebuilt BMP, hence the 14 for its file header. A 40-byte header
  // with 16 colours gives 14 + 40 + 64 = 118. Positions inside entry are 14 lower, which is why
  // the later checks subtract it.
  const uint64_t pixel_offset = 14 + uint64_t(hsz) + masks + uint64_t(colors) * 4;
  if (pixel_offset - 14 > entry.size()) return zelv::err("ICO bitmap is truncated");
  // A BMP file header in front, and the doubled height halved.
  std::vector<uint8_t> bmp(14 + entry.size());
  bmp[0] = 'B';
  bmp[1] = 'M';
  const uint32_t fsize = uint32_t(bmp.size());
  std::memcpy(&bmp[2], &fsize, 4);
  const uint32_t poff = uint32_t(pixel_offset);
  std::memcpy(&bmp[10], &poff, 4);
  std::memcpy(&bmp[14], entry.data(), entry.size());
  const int32_t hh = bh;
  std::memcpy(&bmp[14 + 8], &hh, 4);
  ZELV_TRY(Image img, decode_bmp(bmp, limits));
  // The mask offsets below are worked out from bw and bh while the loops run over the decoded
  // size, so the two must agree.
  if (img.width != uint32_t(bw) || img.height != uint32_t(bh)) return zelv::err("ICO bitmap is invalid");
  // At 32 bits the decoder's result is returned as it is and the AND mask is not consulted.
  if (bpp == 32) return img;
  // The AND mask follows the colour rows: 1 bit a pixel, rows bottom-up,
  // each padded to 32 bits; a set bit is transparent.
  Image out = make_image(img.width, img.height, 4, SampleType::U8);
  // Rows are padded to 4 bytes. At width 17 and 4 bits a colour row takes (68 + 31) / 32 * 4 = 12
  // bytes, and a mask row takes 4.
  const uint64_t xor_row = ((uint64_t(bw) * bpp + 31) / 32) * 4;
  const uint64_t and_row = ((uint64_t(bw) + 31) / 32) * 4;
  const uint64_t and_off = pixel_offset - 14 + xor_row * uint64_t(bh);
  // A missing or short mask is not an error; the alpha set from the decoded pixels then stands.
  // Comparing and_off first keeps the subtraction from wrapping.
  const bool have_mask = and_off <= entry.size() && entry.size() - and_off >= and_row * uint64_t(bh);
  for (uint32_t y = 0; y < img.height; ++y)
    for (uint32_t x = 0; x < img.width; ++x) {
      const uint8_t* s = img.data.data() + (size_t(y) * img.width + x) * img.channels;
      uint8_t* d = out.data.data() + (size_t(y) * img.width + x) * 4;
      d[0] = s[0];
      d[1] = s[1];
      d[2] = s[2];
      d[3] = img.channels == 4 ? s[3] : 255;
      if (have_mask) {
        // The mask is stored bottom-up while the decoded image is addressed from the top, so in a
        // 16-row icon row 0 uses mask row 15.
        const uint64_t row = and_off + (uint64_t(img.height) - 1 - y) * and_row;
        if ((entry[size_t(row + x / 8)] >> (7 - x % 8)) & 1) d[3] = 0;
      }
    }
  return out;
}

// ---------------------------------------------------------------- DDS

namespace {

// Widens 5 and 6 bits to 8 by repeating the top bits at the bottom, so full scale stays full
// scale: 31 becomes 248 | 7 = 255, and 16 becomes 128 | 4 = 132.
void rgb565(uint16_t v, uint8_t out[3]) {
  const uint32_t r = (v >> 11) & 31, g = (v >> 5) & 63, b = v & 31;
  out[0] = uint8_t(r << 3 | r >> 2);
  out[1] = uint8_t(g << 2 | g >> 4);
  out[2] = uint8_t(b << 3 | b >> 2);
}

// One 4x4 colour block into RGBA (alpha untouched unless `bc1` and the
// block uses its transparent entry).
void color_block(const uint8_t* b, bool bc1, uint8_t px[16][4]) {
  const uint16_t c0 = le16(b), c1 = le16(b + 2);
  uint8_t pal[4][4];
  rgb565(c0, pal[0]);
  rgb565(c1, pal[1]);
  pal[0][3] = pal[1][3] = pal[2][3] = pal[3][3] = 255;
  // The order of the raw 16-bit end points selects the mode, but only in BC1; the other formats
  // always use four colours. Red 0xF800 over blue 0x001F gives 170, 0, 85 as the third entry.
  if (!bc1 || c0 > c1) {
    for (int k = 0; k < 3; ++k) {
      pal[2][k] = uint8_t((2 * pal[0][k] + pal[1][k]) / 3);
      pal[3][k] = uint8_t((pal[0][k] + 2 * pal[1][k]) / 3);
    }
  } else {
    for (int k = 0; k < 3; ++k) {
      pal[2][k] = uint8_t((pal[0][k] + pal[1][k]) / 2);
      pal[3][k] = 0;
    }
    pal[3][3] = 0;
  }
  const uint32_t idx = le32(b + 4);
  for (int i = 0; i < 16; ++i) {
    // Two bits per pixel, lowest bits first, in row order: pixel i lies at column i % 4 and row i
    // / 4.
    const uint8_t* c = pal[(idx >> (2 * i)) & 3];
    px[i][0] = c[0];
    px[i][1] = c[1];
    px[i][2] = c[2];
    if (bc1) px[i][3] = c[3];
  }
}

void alpha_block_bc3(const uint8_t* b, uint8_t px[16][4]) {
  uint8_t a[8];
  a[0] = b[0];
  a[1] = b[1];
  // The end points choose the table: first greater than second gives six values in between,
  // otherwise four plus fixed 0 and 255. With 210 and 0 the entries run 180, 150 and so on down to
  // 30.
  if (a[0] > a[1]) {
    for (int i = 1; i <= 6; ++i) a[i + 1] = uint8_t(((7 - i) * a[0] + i * a[1]) / 7);
  } else {
    for (int i = 1; i <= 4; ++i) a[i + 1] = uint8_t(((5 - i) * a[0] + i * a[1]) / 5);
    a[6] = 0;
    a[7] = 255;
  }
  uint64_t bits = 0;
  // The six index bytes are joined into one 48-bit number because the 3-bit indices cross byte
  // borders.
  for (int i = 0; i < 6; ++i) bits |= uint64_t(b[2 + i]) << (8 * i);
  for (int i = 0; i < 16; ++i) px[i][3] = a[(bits >> (3 * i)) & 7];
}

// Counts the zero bits below the mask's lowest set bit. A zero mask returns 0 rather than looping
// forever.
int mask_shift(uint32_t m) {
  int s = 0;
  while (m && !(m & 1)) m >>= 1, ++s;
  return s;
}
// Extracts a masked channel and rescales it to 0..255 with rounding. For mask 0x07E0 and v =
// 0x0400, x is 32 of 63, giving (8160 + 31) / 63 = 130. The 64-bit product matters for wide masks;
// a zero mask would otherwise divide by zero.
uint8_t mask_value(uint32_t v, uint32_t m) {
  if (!m) return 0;
  const int s = mask_shift(m);
  const uint64_t max = uint64_t(m) >> s;
  const uint64_t x = (uint64_t(v) & m) >> s;
  return uint8_t((x * 255 + max / 2) / max);
}

}  // namespace

zelv::Result<Image> decode_dds(Bytes in, const DecodeLimits& limits) {
  if (in.size() < 128 || std::memcmp(in.data(), "DDS ", 4) != 0) return zelv::err("not a DDS file");
  if (le32(in.data() + 4) != 124) return zelv::err("DDS header is invalid");
  const uint32_t h = le32(in.data() + 12), w = le32(in.data() + 16);
  const uint32_t pf_flags = le32(in.data() + 80);
  const uint8_t* fourcc = in.data() + 84;
  const uint32_t bits = le32(in.data() + 88);
  const uint32_t rm = le32(in.data() + 92), gm = le32(in.data() + 96), bm = le32(in.data() + 100),
                 am = le32(in.data() + 104);
  // Pixel data follows the 4-byte magic and the 124-byte header. A DX10 file has 20 more header
  // bytes, so its data begins at 148.
  size_t data_off = 128;
  enum { None, Bc1, Bc2, Bc3, Masked } kind = None;
  uint32_t mr = rm, mg = gm, mb = bm, ma = am, bpp = bits;
  bool luminance = false;
  if (pf_flags & 0x4) {
    if (!std::memcmp(fourcc, "DXT1", 4)) kind = Bc1;
    else if (!std::memcmp(fourcc, "DXT2", 4) || !std::memcmp(fourcc, "DXT3", 4)) kind = Bc2;
    else if (!std::memcmp(fourcc, "DXT4", 4) || !std::memcmp(fourcc, "DXT5", 4)) kind = Bc3;
    else if (!std::memcmp(fourcc, "DX10", 4)) {
      if (in.size() < 148) return zelv::err("DDS header is truncated");
      data_off = 148;
      const uint32_t dxgi = le32(in.data() + 128);
      switch (dxgi) {
        case 71: case 72: kind = Bc1; break;
        case 74: case 75: kind = Bc2; break;
        case 77: case 78: kind = Bc3; break;
        // Pixels are assembled lowest byte first, so the 0xff mask picks the first byte in the
        // file as red. The next case has blue first instead, and the one after it clears ma to
        // force opaque output.
        case 28: case 29: kind = Masked, bpp = 32, mr = 0xff, mg = 0xff00, mb = 0xff0000, ma = 0xff000000u; break;
        case 87: case 91: kind = Masked, bpp = 32, mr = 0xff0000, mg = 0xff00, mb = 0xff, ma = 0xff000000u; break;
        case 88: case 93: kind = Masked, bpp = 32, mr = 0xff0000, mg = 0xff00, mb = 0xff, ma = 0; break;
        default: return zelv::err(fmt::format("DDS format {} is not supported", dxgi));
      }
    } else {
      return zelv::err(fmt::format("DDS compression \"{}\" is not supported", std::string(fourcc, fourcc + 4)));
    }
  } else if (pf_flags & (0x40 | 0x20000 | 0x2)) {
    kind = Masked;
    luminance = (pf_flags & 0x20000) != 0;
    // The alpha mask counts only when the flags announce alpha; otherwise whatever the header
    // holds there is dropped and the pixels come out opaque.
    if (!(pf_flags & 0x1) && !(pf_flags & 0x2)) ma = 0;
    if (pf_flags & 0x2 && !(pf_flags & (0x40 | 0x20000))) mr = mg = mb = 0;  // alpha only
    // Whole bytes up to four, so each pixel fits the 32-bit v assembled below.
    if (bpp != 8 && bpp != 16 && bpp != 24 && bpp != 32) return zelv::err(fmt::format("DDS bit count {} is not supported", bpp));
  } else {
    return zelv::err("DDS pixel format is not supported");
  }
  ZELV_CHECK(check_alloc(w, h, 4, 1, limits));
  Image img = make_image(w, h, 4, SampleType::U8);
  Bytes data = in.subspan(data_off);
  if (kind == Masked) {
    const uint64_t bpp_bytes = bpp / 8;
    const uint64_t need = uint64_t(w) * h * bpp_bytes;
    if (data.size() < need) return zelv::err("DDS file is truncated");
    for (uint64_t i = 0; i < uint64_t(w) * h; ++i) {
      uint32_t v = 0;
      for (uint64_t k = 0; k < bpp_bytes; ++k) v |= uint32_t(data[i * bpp_bytes + k]) << (8 * k);
      uint8_t* d = img.data.data() + i * 4;
      d[0] = mask_value(v, mr);
      // Luminance files describe their single channel through the red mask, so that result is
      // copied to green and blue.
      d[1] = luminance ? d[0] : mask_value(v, mg);
      d[2] = luminance ? d[0] : mask_value(v, mb);
      // mask_value gives 0 for an empty mask, which would make the pixel transparent, so the case
      // without alpha is handled here.
      d[3] = ma ? mask_value(v, ma) : 255;
    }
    return img;
  }
  // Partial blocks at the right and bottom edges are stored whole: a width of 5 takes 2 blocks.
  const uint64_t bw = (uint64_t(w) + 3) / 4, bh = (uint64_t(h) + 3) / 4;
  const uint64_t block = kind == Bc1 ? 8 : 16;
  // Dividing the available size, instead of multiplying the block count by the block size, avoids
  // one more product that could overflow.
  if (data.size() / block < bw * bh) return zelv::err("DDS file is truncated");
  // Reused for every block. Each of the three branches writes all four channels, so nothing is
  // carried over from the block before.
  uint8_t px[16][4];
  for (uint64_t by = 0; by < bh; ++by)
    for (uint64_t bx = 0; bx < bw; ++bx) {
      const uint8_t* b = data.data() + (by * bw + bx) * block;
      if (kind == Bc1) {
        color_block(b, true, px);
      } else if (kind == Bc2) {
        color_block(b + 8, false, px);
        // The first 8 bytes hold 4 bits of alpha per pixel, low half first. Times 17 maps 0..15
        // exactly onto 0..255.
        for (int i = 0; i < 16; ++i) px[i][3] = uint8_t(((b[i / 2] >> (4 * (i % 2))) & 15) * 17);
      } else {
        color_block(b + 8, false, px);
        alpha_block_bc3(b, px);
      }
      for (int i = 0; i < 16; ++i) {
        const uint64_t x = bx * 4 + i % 4, y = by * 4 + i / 4;
        // Drops the padding pixels of edge blocks; at width 5 the second block keeps only its
        // column x = 4.
        if (x >= w || y >= h) continue;
        std::memcpy(img.data.data() + (y * w + x) * 4, px[i], 4);
      }
    }
  return img;
}

}  // namespace zelv_media::image_codecs::detail
