// A reader of the MP4 box structure: enough of the header to find each
// track's handler type and the size of video tracks. It reads the file with
// positioned reads, box header by box header, and never loads media data.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "core/result.hpp"

namespace zelv_media::mp4_box {

struct Track {
  uint32_t id = 0;
  std::string handler;  // "vide", "soun", "sbtl", ...
  // Track header size: the integer part of its 16.16 fixed-point fields.
  uint32_t tkhd_width = 0;
  uint32_t tkhd_height = 0;
  // Coded size of the first H.264 ("avc1") sample entry, when there is one.
  std::optional<uint16_t> avc1_width;
  std::optional<uint16_t> avc1_height;

  // The size that counts: the avc1 sample entry's, else the track header's.
  uint32_t width() const { return avc1_width ? *avc1_width : tkhd_width; }
  uint32_t height() const { return avc1_height ? *avc1_height : tkhd_height; }
};

struct Header {
  std::string major_brand;
  std::map<uint32_t, Track> tracks;  // keyed by track id, ascending
};

// Reads the top-level boxes of an open file of `size` bytes: "ftyp", "moov"
// (with its tracks), "moof" and "emsg"; other boxes are skipped. Stops at a
// top-level box of declared size 0. Errors: "file contains a box with a
// larger size than it", "ftyp size too small or not aligned",
// "{type} not found", "{type} version {v} is not supported",
// "illegal track id 0".
zelv::Result<Header> read_header(int fd, uint64_t size);

}  // namespace zelv_media::mp4_box
