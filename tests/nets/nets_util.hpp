// Helpers of the network tests: fixture paths and the tiny settings the
// reference script (tests/reference/sdxl_nets.py) used.
#pragma once

#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tensor/safetensors.hpp"
#include "tests/tensor/test_util.hpp"

inline std::filesystem::path nets_fixture(const std::string& name) {
  return std::filesystem::path(ZELV_SOURCE_DIR) / "tests/fixtures/nets" / name;
}
inline zt::Tensor nets_npy(const std::string& name) { return npy_tensor(nets_fixture(name + ".npy")); }

// A network in a 16-bit dtype and its f32 twin: the float tensors of
// `files` rounded to `dt` (F16 or BF16) are written to one file, the same
// values widened back to f32 to another. `half` keeps the stored form (the
// network gets 16-bit weights, f32 states); `wide` loads f32 weights. Both
// hold the same values, so a network run on each gives the same outputs.
struct HalfTwins {
  zt::WeightStore half, wide;
};

inline HalfTwins half_twins(const std::filesystem::path& dir, const std::vector<std::filesystem::path>& files,
                            zt::DType dt) {
  std::map<std::string, zt::Tensor> half, wide;
  for (const auto& f : files) {
    auto file = MUST(zt::SafetensorsFile::open(f));
    for (const auto& [name, e] : file->entries()) {
      zt::Tensor t = MUST(file->load(name));
      if (zt::is_float(t.dtype())) {
        t = MUST(zt::to_dtype(t, dt));
        wide[name] = MUST(zt::to_dtype(t, zt::DType::F32));
      } else {
        wide[name] = t;
      }
      half[name] = t;
    }
  }
  const std::string tag = files.front().stem().string() + "-" + std::string(zt::dtype_name(dt));
  const auto hp = dir / ("half-" + tag + ".safetensors");
  const auto wp = dir / ("wide-" + tag + ".safetensors");
  EXPECT_TRUE(zt::write_safetensors(hp, half).ok());
  EXPECT_TRUE(zt::write_safetensors(wp, wide).ok());
  return {MUST(zt::WeightStore::open({hp}, zt::DType::F32)).keep_stored(),
          MUST(zt::WeightStore::open({wp}, zt::DType::F32))};
}

// The same bytes, or the first difference as a failure message.
inline ::testing::AssertionResult same_bits(const zt::Tensor& a, const zt::Tensor& b) {
  if (a.dtype() != b.dtype() || a.shape() != b.shape())
    return ::testing::AssertionFailure() << a.shape().to_string() << " vs " << b.shape().to_string();
  const auto x = vec_f32(a), y = vec_f32(b);
  for (std::size_t i = 0; i < x.size(); ++i)
    if (std::memcmp(&x[i], &y[i], sizeof(float)) != 0)
      return ::testing::AssertionFailure() << "element " << i << ": " << x[i] << " vs " << y[i];
  return ::testing::AssertionSuccess();
}
