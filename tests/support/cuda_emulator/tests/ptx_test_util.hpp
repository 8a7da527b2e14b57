// Helpers of the interpreter's tests: device buffers in the emulated
// device's memory, parameter buffers packed as a kernel declares them, and
// the test kernels' PTX.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/cuda_emulator/device_memory.hpp"
#include "tests/support/cuda_emulator/ptx.hpp"

namespace zelv_cuda_emulator::test {

// The PTX nvcc made of kernels/<name>.cu (or of the product's tensor/cuda/<name>.cu
// with product = true); "" when the build has no CUDA compiler.
inline std::string test_ptx(const std::string& name, bool product = false) {
#ifdef ZELV_EMULATOR_PTX_DIR
  std::ifstream f(std::string(ZELV_EMULATOR_PTX_DIR) + (product ? "/product/" : "/") + name + ".ptx");
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
#else
  (void)name;
  (void)product;
  return {};
#endif
}

#define ZELV_NEED_PTX(text)                                                  \
  do {                                                                       \
    if ((text).empty()) GTEST_SKIP() << "no CUDA compiler in this build"; \
  } while (0)

// One allocation in the emulated device's memory, freed at scope end.
class DevBuf {
 public:
  explicit DevBuf(std::size_t bytes)
      : p_(DeviceMemory::instance().allocate(bytes, MemoryKind::Device, "test buffer")), n_(bytes) {}
  template <class T>
  explicit DevBuf(const std::vector<T>& v) : DevBuf(v.size() * sizeof(T)) {
    upload(v);
  }
  ~DevBuf() { if (p_ && !freed_) DeviceMemory::instance().release(p_, MemoryKind::Device); }
  DevBuf(const DevBuf&) = delete;
  DevBuf& operator=(const DevBuf&) = delete;

  template <class T>
  void upload(const std::vector<T>& v) {
    ASSERT_LE(v.size() * sizeof(T), n_);
    ASSERT_EQ(DeviceMemory::instance().check_host_access("upload", p_, v.size() * sizeof(T), false, true), "");
    std::memcpy(p_, v.data(), v.size() * sizeof(T));
  }
  // Marks every byte written (as a memset would).
  void zero() {
    ASSERT_EQ(DeviceMemory::instance().check_host_access("memset", p_, n_, false, true), "");
    std::memset(p_, 0, n_);
  }
  template <class T>
  std::vector<T> download() const {
    std::vector<T> v(n_ / sizeof(T));
    std::memcpy(v.data(), p_, v.size() * sizeof(T));
    return v;
  }
  void free_now() { DeviceMemory::instance().release(p_, MemoryKind::Device); freed_ = true; }
  std::uint64_t addr() const { return reinterpret_cast<std::uint64_t>(p_); }
  void* get() const { return p_; }

 private:
  void* p_;
  std::size_t n_;
  bool freed_ = false;
};

// A parameter buffer packed at the offsets the kernel declares.
class Params {
 public:
  explicit Params(const ptx::KernelInfo& k) : k_(k), bytes_(k.param_bytes) {}
  template <class T>
  Params& set(std::size_t index, T value) {
    EXPECT_LT(index, k_.params.size());
    if (index >= k_.params.size()) return *this;
    EXPECT_EQ(k_.params[index].size, sizeof(T)) << "parameter " << index;
    std::memcpy(bytes_.data() + k_.params[index].offset, &value, sizeof(T));
    return *this;
  }
  std::span<const std::byte> span() const { return bytes_; }

 private:
  const ptx::KernelInfo& k_;
  std::vector<std::byte> bytes_;
};

inline std::shared_ptr<ptx::Module> must_parse(const std::string& text) {
  auto m = ptx::parse(text);
  EXPECT_TRUE(m.ok()) << (m.ok() ? "" : m.error());
  return m.ok() ? *m : nullptr;
}

// A fixture holding the parsed module of one test kernel file.
class KernelFile : public ::testing::Test {
 protected:
  explicit KernelFile(const char* file) : file_(file) {}
  void SetUp() override {
    text_ = test_ptx(file_);
    ZELV_NEED_PTX(text_);
    m_ = must_parse(text_);
    ASSERT_TRUE(m_);
  }
  const ptx::KernelInfo& k(const char* name) {
    const ptx::KernelInfo* info = m_->kernel(name);
    EXPECT_NE(info, nullptr) << name;
    static ptx::KernelInfo none;
    return info ? *info : none;
  }
  const char* file_;
  std::string text_;
  std::shared_ptr<ptx::Module> m_;
};

inline ptx::LaunchConfig grid(unsigned gx, unsigned bx, std::size_t dyn = 0) {
  ptx::LaunchConfig c;
  c.grid.x = gx;
  c.block.x = bx;
  c.dynamic_shared = dyn;
  return c;
}

}  // namespace zelv_cuda_emulator::test
