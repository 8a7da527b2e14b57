// Helpers for the tensor tests: unwrapping results, host round trips and
// the .npy fixture reader.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "tensor/tensor.hpp"

namespace zt = zelv_tensor;

// Unwraps a Result in a test, failing loudly with the error text.
template <class T>
T must(zelv::Result<T> r, const char* what = "") {
  if (!r.ok()) {
    ADD_FAILURE() << what << ": " << r.error();
    std::abort();
  }
  return std::move(r).value();
}
#define MUST(expr) must((expr), #expr)

inline zt::Tensor host_f32(std::vector<float> v, zt::Shape s) { return MUST(zt::from_host(std::span<const float>(v), s)); }
inline std::vector<float> vec_f32(const zt::Tensor& t) { return MUST(zt::to_vector_f32(t)); }
inline std::vector<double> vec_f64(const zt::Tensor& t) { return MUST(zt::to_vector_f64(t)); }

// An array read from a .npy file (little-endian f2/f4/f8/u1/u2/u4/i8, C order).
struct NpyArray {
  std::string descr;
  std::vector<std::int64_t> shape;
  std::vector<std::uint8_t> data;
  zt::Shape zshape() const { return zt::Shape(std::span<const std::int64_t>(shape)); }
};

// A fresh folder under the system's temporary directory, removed with its
// contents when the object goes.
class ScratchDir {
 public:
  ScratchDir() {
    std::random_device rd;
    path_ = std::filesystem::temp_directory_path() /
            ("zelv-tensor-test-" + std::to_string(rd()) + std::to_string(::getpid()));
    std::filesystem::create_directories(path_);
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline std::filesystem::path fixture_dir() { return std::filesystem::path(ZELV_SOURCE_DIR) / "tests/fixtures/tensor"; }

NpyArray read_npy(const std::filesystem::path& p);
// The fixture as a tensor: f2 -> f16, f4 -> f32, f8 -> f64, u1 -> u8,
// i8 -> i64; u2 files named "*_bf16" hold bf16 bits.
zt::Tensor npy_tensor(const std::filesystem::path& p);

// The cases of tests/reference/causal_attention.py (queries at the end of a
// cache): each one's name and sliding window (0: none), and its q, k, v and
// out arrays.
struct CausalCase {
  const char* name;
  std::int64_t window;
};
inline constexpr CausalCase kCausalCases[] = {{"offset", 0}, {"window", 37}, {"groups", 5}, {"narrow_head", 0}};
inline zt::Tensor causal_fixture(const CausalCase& c, const char* part) {
  return npy_tensor(fixture_dir() / "causal" / (std::string(c.name) + "__" + part + ".npy"));
}

// Largest violation of |a - b| <= atol + rtol |b| (0 when all pass), with
// NaNs required at the same places.
struct Mismatch {
  double worst = 0;  // max excess over the bound
  std::int64_t index = -1;
  double got = 0, want = 0;
  bool nan_mismatch = false;
};
Mismatch compare(const std::vector<double>& got, const std::vector<double>& want, double atol, double rtol);

#define EXPECT_CLOSE(got_tensor, want_tensor, atol, rtol)                                                    \
  do {                                                                                                       \
    auto zelv_g = vec_f64(got_tensor);                                                                       \
    auto zelv_w = vec_f64(want_tensor);                                                                      \
    ASSERT_EQ((got_tensor).shape(), (want_tensor).shape())                                                   \
        << (got_tensor).shape().to_string() << " vs " << (want_tensor).shape().to_string();                 \
    auto zelv_m = compare(zelv_g, zelv_w, (atol), (rtol));                                                   \
    EXPECT_TRUE(zelv_m.index < 0) << "element " << zelv_m.index << ": got " << zelv_m.got << ", want "       \
                                  << zelv_m.want << (zelv_m.nan_mismatch ? " (NaN mismatch)" : "");        \
  } while (0)
