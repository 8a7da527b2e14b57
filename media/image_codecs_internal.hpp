// Shared pieces of the image codecs; not for use outside media/image_*.
#pragma once

#include <cstdint>
#include <span>

#include "media/image_codecs.hpp"

namespace zelv_media::image_codecs::detail {

// Refuses an image whose pixel buffer (width x height x samples x bytes per
// sample, overflow-checked) would exceed the decode limit, or that is empty.
zelv::Status check_alloc(uint64_t width, uint64_t height, uint64_t samples, uint64_t bytes_per_sample,
                         const DecodeLimits& limits);
Image make_image(uint32_t width, uint32_t height, uint8_t channels, SampleType type);

inline uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
inline uint16_t be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
inline uint32_t le32(const uint8_t* p) { return uint32_t(p[3]) << 24 | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0]; }
inline uint16_t le16(const uint8_t* p) { return uint16_t(p[1] << 8 | p[0]); }

using Bytes = std::span<const uint8_t>;
zelv::Result<Image> decode_png(Bytes, const DecodeLimits&);
zelv::Result<Image> decode_jpeg(Bytes, const DecodeLimits&);
zelv::Result<Image> decode_webp(Bytes, const DecodeLimits&);
zelv::Result<Image> decode_gif(Bytes, const DecodeLimits&);
zelv::Result<Image> decode_tiff(Bytes, const DecodeLimits&);
zelv::Result<Image> decode_bmp(Bytes, const DecodeLimits&);
zelv::Result<Image> decode_tga(Bytes, const DecodeLimits&);
zelv::Result<Image> decode_hdr(Bytes, const DecodeLimits&);
zelv::Result<Image> decode_exr(Bytes, const DecodeLimits&);
zelv::Result<Image> decode_qoi(Bytes, const DecodeLimits&);
zelv::Result<Image> decode_ico(Bytes, const DecodeLimits&);
zelv::Result<Image> decode_dds(Bytes, const DecodeLimits&);
zelv::Result<Image> decode_pnm(Bytes, const DecodeLimits&);
zelv::Result<Image> decode_farbfeld(Bytes, const DecodeLimits&);

}  // namespace zelv_media::image_codecs::detail
