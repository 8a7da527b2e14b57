#include "tests/support/cuda_emulator/fatbin.hpp"

#include <zstd.h>

#include <cstring>

namespace zelv_cuda_emulator::fatbin {
namespace {

constexpr std::uint32_t kWrapperMagic = 0x466243B1u;
constexpr std::uint32_t kContainerMagic = 0xBA55ED50u;
constexpr std::size_t kHeaderBytes = 16;
constexpr std::size_t kImageHeaderMin = 64;
constexpr std::uint64_t kCompressedFlag = 0x8000;

template <class T>
T read(const unsigned char* p, std::size_t at) {
  T v;
  std::memcpy(&v, p + at, sizeof v);
  return v;
}

}  // namespace

zelv::Result<const void*> unwrap(const void* wrapper) {
  if (!wrapper) return zelv::err("fat binary: no wrapper");
  const auto* w = static_cast<const unsigned char*>(wrapper);
  const auto magic = read<std::uint32_t>(w, 0);
  const auto version = read<std::uint32_t>(w, 4);
  if (magic != kWrapperMagic) return zelv::err("fat binary: the wrapper's magic number is wrong");
  if (version != 1)
    return zelv::err("fat binary: wrapper version " + std::to_string(version) +
                     " (relocatable device code) is not supported; build without -rdc");
  const void* data = read<const void*>(w, 8);
  if (!data) return zelv::err("fat binary: the wrapper holds no data");
  return data;
}

zelv::Result<std::vector<Image>> images(const void* data, std::size_t limit) {
  const auto* p = static_cast<const unsigned char*>(data);
  if (!p) return zelv::err("fat binary: no data");
  if (read<std::uint32_t>(p, 0) != kContainerMagic) return zelv::err("fat binary: the container's magic number is wrong");
  const auto header = read<std::uint16_t>(p, 6);
  const auto body = read<std::uint64_t>(p, 8);
  if (header < kHeaderBytes || body > limit || header > limit - body)
    return zelv::err("fat binary: the container's header gives impossible sizes");
  const std::size_t end = header + static_cast<std::size_t>(body);
  std::vector<Image> out;
  std::size_t at = header;
  while (at < end) {
    if (end - at < kImageHeaderMin) return zelv::err("fat binary: an image header runs past the container");
    const auto kind = read<std::uint16_t>(p, at);
    const auto ih = read<std::uint32_t>(p, at + 4);
    const auto size = read<std::uint64_t>(p, at + 8);
    if (ih < kImageHeaderMin || ih > end - at || size > end - at - ih)
      return zelv::err("fat binary: an image runs past the container");
    Image img;
    img.kind = static_cast<Kind>(kind);
    img.ptx_minor = read<std::uint16_t>(p, at + 24);
    img.ptx_major = read<std::uint16_t>(p, at + 26);
    img.arch = read<std::uint32_t>(p, at + 28);
    img.compressed = (read<std::uint64_t>(p, at + 40) & kCompressedFlag) != 0;
    img.uncompressed = static_cast<std::size_t>(read<std::uint64_t>(p, at + 56));
    std::size_t stored = static_cast<std::size_t>(size);
    if (const auto c = read<std::uint32_t>(p, at + 16); img.compressed && c != 0 && c <= size) stored = c;
    img.payload = std::string_view(reinterpret_cast<const char*>(p + at + ih), stored);
    if (kind == 1 || kind == 2) out.push_back(img);
    at += ih + static_cast<std::size_t>(size);
  }
  return out;
}

std::string describe(const std::vector<Image>& imgs) {
  std::string s;
  for (const Image& i : imgs) {
    if (!s.empty()) s += ", ";
    s += i.kind == Kind::Ptx ? "compute_" + std::to_string(i.arch) + " PTX" : "sm_" + std::to_string(i.arch) + " cubin";
  }
  return s.empty() ? "nothing" : s;
}

zelv::Result<std::string> ptx_for(const std::vector<Image>& imgs, unsigned arch, const std::string& what,
                                  std::size_t max_text) {
  const Image* best = nullptr;
  for (const Image& i : imgs)
    if (i.kind == Kind::Ptx && i.arch <= arch && (!best || i.arch > best->arch)) best = &i;
  if (!best)
    return zelv::err("no PTX for compute_" + std::to_string(arch) + " in " + what + " (it holds " + describe(imgs) +
                     "): build with " + std::to_string(arch) + "-virtual");
  std::string text;
  if (best->compressed) {
    std::size_t want = best->uncompressed;
    if (want == 0) {
      const unsigned long long n = ZSTD_getFrameContentSize(best->payload.data(), best->payload.size());
      if (n == ZSTD_CONTENTSIZE_ERROR || n == ZSTD_CONTENTSIZE_UNKNOWN)
        return zelv::err("fat binary: the compressed PTX of " + what + " gives no size");
      want = static_cast<std::size_t>(n);
    }
    if (want > max_text) return zelv::err("fat binary: the PTX of " + what + " is too large");
    text.resize(want);
    const std::size_t got = ZSTD_decompress(text.data(), text.size(), best->payload.data(), best->payload.size());
    if (ZSTD_isError(got))
      return zelv::err("fat binary: the PTX of " + what + " does not inflate: " + ZSTD_getErrorName(got));
    text.resize(got);
  } else {
    if (best->payload.size() > max_text) return zelv::err("fat binary: the PTX of " + what + " is too large");
    text.assign(best->payload);
  }
  // The image is padded with NULs.
  if (const auto nul = text.find('\0'); nul != std::string::npos) text.resize(nul);
  return text;
}

}  // namespace zelv_cuda_emulator::fatbin
