// The fat binary that nvcc embeds in a host object, as the registration call
// receives it: a wrapper (magic, version, pointer to the data) around a
// container of images. Each image is PTX text or a cubin for one
// architecture, optionally zstd-compressed.
//
// Container layout, as our own objects show it (little-endian):
//   header, 16 bytes: u32 magic 0xBA55ED50, u16 version 1, u16 header size,
//                     u64 bytes of images that follow the header;
//   image, each:      u16 kind (1 PTX, 2 cubin), u16 version,
//                     u32 header size, u64 payload size,
//                     u32 compressed size (at 16), u16 PTX minor/major
//                     (at 24, 26), u32 architecture (at 28, e.g. 80),
//                     u64 flags (at 40; 0x8000: payload compressed),
//                     u64 uncompressed size (at 56), then the payload.
// Nothing here trusts the sizes: every offset is checked against the
// container's own size before it is read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace zelv_cuda_emulator::fatbin {

enum class Kind : std::uint16_t { Ptx = 1, Cubin = 2 };

struct Image {
  Kind kind = Kind::Ptx;
  unsigned arch = 0;           // 80 for compute_80 / sm_80
  unsigned ptx_major = 0, ptx_minor = 0;
  bool compressed = false;
  std::string_view payload;    // the bytes as stored (compressed or not)
  std::size_t uncompressed = 0;
};

// The images of a container that starts at `data` (a wrapper's data
// pointer). The container's size comes from its header; `limit` bounds it.
zelv::Result<std::vector<Image>> images(const void* data, std::size_t limit = std::size_t{1} << 30);

// The container inside a registration wrapper (__fatBinC_Wrapper_t, magic
// 0x466243B1, version 1); an error naming what is wrong otherwise.
zelv::Result<const void*> unwrap(const void* wrapper);

// The PTX text for compute_`arch`: of the PTX images for an architecture no
// newer than `arch`, the newest. Compressed images are inflated (bounded by
// `max_text` bytes). An error says why none fits; `what` names the module.
zelv::Result<std::string> ptx_for(const std::vector<Image>& imgs, unsigned arch, const std::string& what,
                                  std::size_t max_text = std::size_t{256} << 20);

// A short list of what the container holds ("sm_80 cubin, compute_120 PTX").
std::string describe(const std::vector<Image>& imgs);

}  // namespace zelv_cuda_emulator::fatbin
