// Shared by the tests of the cuBLASLt and cuDNN stand-ins: device buffers
// placed as a copy would place them, and the reference cases of
// tests/fixtures/cuda_emulator/libs_cases.txt (made by
// tests/reference/emulated_libs.py).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/cuda_emulator/device_memory.hpp"

namespace zelv_cuda_emulator::libs_test {

// One device allocation; with `bytes` given, filled and marked written (a
// host-to-device copy), else left unwritten.
class DeviceBuffer {
 public:
  explicit DeviceBuffer(std::size_t size, const char* label = "test buffer") : size_(size) {
    p_ = DeviceMemory::instance().allocate(size, MemoryKind::Device, label);
  }
  DeviceBuffer(const std::vector<std::uint8_t>& bytes, const char* label = "test buffer")
      : DeviceBuffer(bytes.size(), label) {
    upload(bytes);
  }
  ~DeviceBuffer() { free(); }
  DeviceBuffer(const DeviceBuffer&) = delete;
  DeviceBuffer& operator=(const DeviceBuffer&) = delete;

  void upload(const std::vector<std::uint8_t>& bytes, std::size_t offset = 0) {
    ASSERT_LE(offset + bytes.size(), size_);
    std::memcpy(static_cast<std::uint8_t*>(p_) + offset, bytes.data(), bytes.size());
    EXPECT_EQ(DeviceMemory::instance().check_host_access("test copy", static_cast<std::uint8_t*>(p_) + offset,
                                                         bytes.size(), false, true),
              "");
  }
  std::vector<std::uint8_t> download() const {
    std::vector<std::uint8_t> out(size_);
    std::memcpy(out.data(), p_, size_);
    return out;
  }
  void free() {
    if (p_) DeviceMemory::instance().release(p_, MemoryKind::Device);
    p_ = nullptr;
  }
  void* get() const { return p_; }
  template <class T>
  T* as() const {
    return static_cast<T*>(p_);
  }
  std::size_t size() const { return size_; }

 private:
  void* p_ = nullptr;
  std::size_t size_ = 0;
};

template <class T>
std::vector<std::uint8_t> bytes_of(const std::vector<T>& v) {
  std::vector<std::uint8_t> out(v.size() * sizeof(T));
  std::memcpy(out.data(), v.data(), out.size());
  return out;
}

// A fixture buffer: elements of `elem` bytes as raw bits.
struct Words {
  std::size_t elem = 4;
  std::vector<std::uint64_t> w;

  std::vector<std::uint8_t> bytes() const {
    std::vector<std::uint8_t> out(w.size() * elem);
    for (std::size_t i = 0; i < w.size(); ++i) std::memcpy(out.data() + i * elem, &w[i], elem);  // little endian
    return out;
  }
  static Words from_bytes(const std::vector<std::uint8_t>& b, std::size_t elem) {
    Words r;
    r.elem = elem;
    r.w.resize(b.size() / elem);
    for (std::size_t i = 0; i < r.w.size(); ++i) std::memcpy(&r.w[i], b.data() + i * elem, elem);
    return r;
  }
};

inline std::size_t elem_bytes(const std::string& dtype) {
  if (dtype == "f16" || dtype == "bf16") return 2;
  if (dtype == "f64") return 8;
  return 4;
}

// The script's integer hash: k / 4 with k in [-6, 6] (exact in f32 and f64).
inline Words generated(std::uint64_t seed, std::size_t count, std::size_t elem) {
  Words r;
  r.elem = elem;
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint64_t h = (i * 2654435761ull + seed * 40503ull) & 0xffffffffull;
    const double v = static_cast<double>(static_cast<std::int64_t>((h >> 16) % 13) - 6) / 4.0;
    std::uint64_t bits = 0;
    if (elem == 8) {
      std::memcpy(&bits, &v, 8);
    } else {
      const float f = static_cast<float>(v);
      std::memcpy(&bits, &f, 4);
    }
    r.w.push_back(bits);
  }
  return r;
}

struct Case {
  std::string kind, name, dtype;
  std::vector<std::string> head;  // the header line's fields after the kind
  std::map<std::string, Words> buf;

  long num(std::size_t i) const { return std::stol(head.at(i)); }
  // A scalar given as its bits (f32, or f64 when 16 hex digits).
  double scalar(std::size_t i) const {
    const std::string& s = head.at(i);
    const std::uint64_t bits = std::stoull(s, nullptr, 16);
    if (s.size() == 16) {
      double d;
      std::memcpy(&d, &bits, 8);
      return d;
    }
    const std::uint32_t b32 = static_cast<std::uint32_t>(bits);
    float f;
    std::memcpy(&f, &b32, 4);
    return f;
  }
};

inline std::vector<Case> load_cases(const std::string& kind) {
  const std::string path = std::string(ZELV_SOURCE_DIR) + "/tests/fixtures/cuda_emulator/libs_cases.txt";
  std::ifstream in(path);
  EXPECT_TRUE(in.good()) << path;
  std::vector<Case> out;
  std::string line;
  bool mine = false;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream ls(line);
    std::string key;
    ls >> key;
    if (key == "matmul" || key == "conv" || key == "add" || key == "convert") {
      mine = key == kind;
      if (!mine) continue;
      Case c;
      c.kind = key;
      std::string f;
      while (ls >> f) c.head.push_back(f);
      c.name = c.head.at(0);
      c.dtype = c.head.at(1);
      out.push_back(std::move(c));
      continue;
    }
    if (!mine) continue;
    Case& c = out.back();
    Words w;
    // Conversion cases hold f32 and 16-bit lines side by side.
    w.elem = c.kind == "convert" ? (key == "in" || key == "wide" ? 4 : 2) : elem_bytes(c.dtype);
    std::string tok;
    if (ls >> tok) {
      if (tok == "gen") {
        std::uint64_t seed = 0;
        std::size_t count = 0;
        ls >> seed >> count;
        w = generated(seed, count, w.elem);
      } else {
        do w.w.push_back(std::stoull(tok, nullptr, 16));
        while (ls >> tok);
      }
    }
    c.buf[key] = std::move(w);
  }
  return out;
}

// Bit-exact comparison; names the first differing element.
inline void expect_words(const Words& got, const Words& want) {
  ASSERT_EQ(got.w.size(), want.w.size());
  std::size_t bad = 0;
  for (std::size_t i = 0; i < want.w.size(); ++i)
    if (got.w[i] != want.w[i]) {
      if (bad++ < 5)
        ADD_FAILURE() << "element " << i << ": got 0x" << std::hex << got.w[i] << ", want 0x" << want.w[i] << std::dec;
    }
  EXPECT_EQ(bad, 0u) << "elements differ";
}

}  // namespace zelv_cuda_emulator::libs_test
