/*
 * Reads the facts a caller needs from an MP4 file's header: its major brand and, per track, id,
 * handler and picture sizes. It walks the top-level boxes by their declared sizes, descends only
 * into those that lead to these facts, and skips over media data without reading it. Reads go
 * through one bounds-checked reader, and a box must fit in its parent before anything steps past
 * it. Parse errors end the walk and are handed up to the caller.
 */
#include "media/mp4_box.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>

namespace zelv_media::mp4_box {

namespace {

// The casts come before the shifts because a byte promoted to int would overflow when shifted by
// 24.
uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
uint64_t be64(const uint8_t* p) { return uint64_t(be32(p)) << 32 | be32(p + 4); }
uint16_t be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }

struct Box {
  char tag[4] = {0, 0, 0, 0};
  // The view points into this Box, so it must not outlive it.
  std::string_view type() const { return std::string_view(tag, 4); }
  uint64_t start = 0;   // offset of the header
  uint64_t header = 0;  // 8 or 16
  uint64_t size = 0;    // whole box
  uint64_t body() const { return start + header; }
  uint64_t end() const { return start + size; }
};

class Reader {
 public:
  Reader(int fd, uint64_t size) : fd_(fd), size_(size) {}

  // Fills the whole buffer or fails. pread takes its own offset, so the descriptor's file position
  // is left alone; short reads continue and interrupted ones are retried.
  zelv::Status read(uint64_t off, void* buf, size_t n) {
    // The first test keeps the subtraction from wrapping; adding off and n instead could overflow.
    if (off > size_ || size_ - off < n) return zelv::err("unexpected end of file");
    size_t done = 0;
    while (done < n) {
      const ssize_t r = ::pread(fd_, static_cast<char*>(buf) + done, n - done, off_t(off + done));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return zelv::err(std::strerror(errno));
      if (r == 0) return zelv::err("unexpected end of file");
      done += size_t(r);
    }
    return {};
  }

  // The box header at `off` inside a parent ending at `limit`. A declared
  // size of 0 runs to `limit`.
  zelv::Result<Box> box_at(uint64_t off, uint64_t limit) {
    // Needs off <= limit, as the subtraction is unsigned.
    if (limit - off < 8) return zelv::err("unexpected end of file");
    uint8_t h[16];
    ZELV_CHECK(read(off, h, 8));
    Box b;
    b.start = off;
    std::memcpy(b.tag, h + 4, 4);
    const uint32_t s32 = be32(h);
    // A 32-bit size of 1 means the real size follows the tag as 64 bits, which makes the header 16
    // bytes long. Values 2 to 7 could not even hold the header and are refused below.
    if (s32 == 1) {
      if (limit - off < 16) return zelv::err("unexpected end of file");
      ZELV_CHECK(read(off + 8, h + 8, 8));
      b.header = 16;
      b.size = be64(h + 8);
      if (b.size < 16) return zelv::err(fmt::format("{} box has an invalid size", b.type()));
    } else if (s32 == 0) {
      b.header = 8;
      b.size = limit - off;
    } else {
      b.header = 8;
      b.size = s32;
      if (b.size < 8) return zelv::err(fmt::format("{} box has an invalid size", b.type()));
    }
    // Sizes are compared with the room left rather than added to off, so a huge 64-bit size cannot
    // wrap. After both checks, end() is at most limit.
    if (b.size > size_ - off) return zelv::err("file contains a box with a larger size than it");
    if (b.size > limit - off) return zelv::err(fmt::format("{} box is larger than the box that holds it", b.type()));
    return b;
  }

  // Children of a box, each handed to `visit` (which returns a Status).
  template <class Visit>
  zelv::Status children(uint64_t from, uint64_t to, Visit visit) {
    uint64_t off = from;
    // Ends because box_at returns boxes of at least 8 bytes that stop at or before `to`. Up to 7
    // leftover bytes are ignored.
    while (to - off >= 8) {
      ZELV_TRY(Box b, box_at(off, to));
      ZELV_CHECK(visit(b));
      off = b.end();
    }
    return {};
  }

  uint64_t size() const { return size_; }

 private:
  int fd_;
  uint64_t size_;
};

// Collects one track in t while the nested visitors run, and stores it only once both tkhd and
// hdlr have been seen. These may come in either order.
zelv::Status read_trak(Reader& r, const Box& trak, Header& out) {
  Track t;
  bool have_tkhd = false, have_hdlr = false;
  auto visit_stsd = [&](const Box& stsd) -> zelv::Status {
    uint8_t h[8];
    // Too short for the fixed fields, so it counts as having no entries. Going on would start the
    // child walk past its end and wrap the unsigned distance.
    if (stsd.size - stsd.header < 8) return {};
    ZELV_CHECK(r.read(stsd.body(), h, 8));
    // Sample entries follow the version, flags and entry count.
    return r.children(stsd.body() + 8, stsd.end(), [&](const Box& e) -> zelv::Status {
      // The first avc1 entry with a non-zero width wins; later ones are skipped.
      if (e.type() != "avc1" || t.avc1_width) return {};
      // 6 reserved, 2 data reference index, 16 pre-defined/reserved, then
      // width and height.
      if (e.size - e.header < 28) return zelv::err("avc1 sample entry is truncated");
      uint8_t v[4];
      ZELV_CHECK(r.read(e.body() + 24, v, 4));
      t.avc1_width = be16(v);
      t.avc1_height = be16(v + 2);
      return {};
    });
  };
  auto visit_mdia = [&](const Box& b) -> zelv::Status {
    if (b.type() == "hdlr") {
      uint8_t h[12];
      if (b.size - b.header < 12) return zelv::err("hdlr box is truncated");
      ZELV_CHECK(r.read(b.body(), h, 12));
      // The handler type follows 4 bytes of version and flags and 4 more bytes, as in "vide" for a
      // video track.
      t.handler.assign(reinterpret_cast<char*>(h + 8), 4);
      have_hdlr = true;
    } else if (b.type() == "minf") {
      return r.children(b.body(), b.end(), [&](const Box& m) -> zelv::Status {
        if (m.type() != "stbl") return {};
        return r.children(m.body(), m.end(), [&](const Box& s) -> zelv::Status {
          return s.type() == "stsd" ? visit_stsd(s) : zelv::Status{};
        });
      });
    }
    return {};
  };
  ZELV_CHECK(r.children(trak.body(), trak.end(), [&](const Box& b) -> zelv::Status {
    if (b.type() == "tkhd") {
      uint8_t h[96];
      const uint64_t n = b.size - b.header;
      if (n < 4) return zelv::err("tkhd box is truncated");
      // The version decides how long the box must be, so it is read on its own first.
      ZELV_CHECK(r.read(b.body(), h, 4));
      const uint8_t version = h[0];
      if (version > 1) return zelv::err(fmt::format("tkhd version {} is not supported", version));
      const uint64_t need = version == 1 ? 96 : 84;
      if (n < need) return zelv::err("tkhd box is truncated");
      ZELV_CHECK(r.read(b.body(), h, size_t(need)));
      // Version 1 stores its two times as 64-bit values, moving the id from 4 + 4 + 4 = 12 to 4 +
      // 8 + 8 = 20.
      t.id = version == 1 ? be32(h + 20) : be32(h + 12);
      // Width and height are the last 8 bytes, in 16.16 fixed point. The shift drops the fraction:
      // 0x07800000 gives 1920.
      t.tkhd_width = be32(h + need - 8) >> 16;
      t.tkhd_height = be32(h + need - 4) >> 16;
      if (t.id == 0) return zelv::err("illegal track id 0");
      have_tkhd = true;
    } else if (b.type() == "mdia") {
      return r.children(b.body(), b.end(), visit_mdia);
    }
    return {};
  }));
  if (!have_tkhd) return zelv::err("tkhd not found");
  if (!have_hdlr) return zelv::err("hdlr not found");
  // A later track with the same id replaces the earlier one.
  out.tracks[t.id] = t;
  return {};
}

}  // namespace

zelv::Result<Header> read_header(int fd, uint64_t size) {
  Reader r(fd, size);
  Header out;
  bool have_ftyp = false, have_moov = false;
  uint64_t off = 0;
  while (size - off >= 8) {
    uint8_t h[8];
    ZELV_CHECK(r.read(off, h, 8));
    // Such a box is not looked into, so ftyp and moov must come before it.
    if (be32(h) == 0) break;  // the last box runs to the end of the file
    ZELV_TRY(Box b, r.box_at(off, size));
    if (b.type() == "ftyp") {
      // An 8-byte header, the major brand and the minor version make 16 bytes, and further brands
      // add 4 each: 20 passes, 18 does not.
      if (b.size < 16 || b.size % 4 != 0) return zelv::err("ftyp size too small or not aligned");
      uint8_t brand[4];
      ZELV_CHECK(r.read(b.body(), brand, 4));
      out.major_brand.assign(reinterpret_cast<char*>(brand), 4);
      have_ftyp = true;
    } else if (b.type() == "moov") {
      have_moov = true;
      ZELV_CHECK(r.children(b.body(), b.end(), [&](const Box& c) -> zelv::Status {
        if (c.type() == "mvhd") {
          uint8_t v;
          ZELV_CHECK(r.read(c.body(), &v, 1));
          // Nothing from mvhd is kept; an unknown version just stops the read.
          if (v > 1) return zelv::err(fmt::format("mvhd version {} is not supported", v));
        } else if (c.type() == "trak") {
          return read_trak(r, c, out);
        }
        return {};
      }));
    }
    // "moof", "emsg", media data and other boxes carry nothing we need.
    off = b.end();
  }
  // Checked after the walk, so the two boxes may appear in either order.
  if (!have_ftyp) return zelv::err("ftyp not found");
  if (!have_moov) return zelv::err("moov not found");
  return out;
}

}  // namespace zelv_media::mp4_box
