// 8-bit float twins of a model's weights for tests: every float tensor
// rounded to the nearest finite value of an 8-bit float format, written as
// that format and as its exact bf16 widening. A network loaded from either
// file holds the same values, so its outputs must have the same bits.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "tensor/ops.hpp"
#include "tensor/safetensors.hpp"
#include "tests/support/must.hpp"

namespace zelv_test::eight_bit {

namespace zt = zelv_tensor;

// The value of an 8-bit code from the format's definition: sign, exponent
// bits (bias 7 or 15), mantissa bits with the implicit one, the smallest
// exponent for subnormals; E4M3 has no infinities and only S.1111.111 is
// NaN, E5M2 has IEEE infinities and NaNs.
inline float value_of(std::uint8_t b, bool e4m3) {
  const int eb = e4m3 ? 4 : 5, mb = 7 - eb, bias = e4m3 ? 7 : 15;
  const int e = (b >> mb) & ((1 << eb) - 1), m = b & ((1 << mb) - 1);
  const float sign = (b & 0x80) ? -1.0f : 1.0f;
  if (e4m3 ? (e == 15 && m == 7) : (e == 31 && m != 0)) return std::numeric_limits<float>::quiet_NaN();
  if (!e4m3 && e == 31) return sign * std::numeric_limits<float>::infinity();
  const float mant = (e == 0 ? 0.0f : 1.0f) + static_cast<float>(m) / static_cast<float>(1 << mb);
  return sign * std::ldexp(mant, (e == 0 ? 1 : e) - bias);
}

// The code of the finite value nearest to v (the largest magnitude for
// values beyond the format's range).
class Rounder {
 public:
  explicit Rounder(bool e4m3) {
    for (int i = 0; i < 256; ++i) {
      const float v = value_of(static_cast<std::uint8_t>(i), e4m3);
      if (std::isfinite(v) && !(v == 0.0f && i != 0)) codes_.emplace_back(v, static_cast<std::uint8_t>(i));
    }
    std::sort(codes_.begin(), codes_.end());
  }
  std::uint8_t operator()(float v) const {
    auto it = std::lower_bound(codes_.begin(), codes_.end(), std::pair<float, std::uint8_t>(v, 0));
    if (it == codes_.end()) return codes_.back().second;
    if (it == codes_.begin()) return it->second;
    const auto below = std::prev(it);
    return v - below->first <= it->first - v ? below->second : it->second;
  }

 private:
  std::vector<std::pair<float, std::uint8_t>> codes_;
};

struct Twins {
  std::map<std::string, zt::Tensor> f8, bf16;
};

// Float tensors rounded into `f8` (F8E4M3 or F8E5M2), and the same values
// in bf16 (from `value_of`, not from the library's widening); other tensors
// unchanged in both.
inline Twins make(const std::map<std::string, zt::Tensor>& tensors, zt::DType f8) {
  const bool e4m3 = f8 == zt::DType::F8E4M3;
  const Rounder round(e4m3);
  Twins out;
  for (const auto& [name, t] : tensors) {
    if (!zt::is_float(t.dtype())) {
      out.f8[name] = out.bf16[name] = t;
      continue;
    }
    const auto values = zelv_test::must(zt::to_vector_f32(zelv_test::must(zt::to_device(t, zt::Device::cpu()))));
    std::vector<std::uint8_t> codes(values.size());
    std::vector<float> widened(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
      codes[i] = round(values[i]);
      widened[i] = value_of(codes[i], e4m3);  // finite, and exact in bf16
    }
    out.f8[name] = zelv_test::must(zt::from_bytes(codes.data(), codes.size(), f8, t.shape(), zt::Device::cpu()));
    const auto f32 = zelv_test::must(
        zt::from_bytes(widened.data(), widened.size() * sizeof(float), zt::DType::F32, t.shape(), zt::Device::cpu()));
    out.bf16[name] = zelv_test::must(zt::to_dtype(f32, zt::DType::BF16));
  }
  return out;
}

// Every tensor of the safetensors files `files`.
inline std::map<std::string, zt::Tensor> read(const std::vector<std::filesystem::path>& files) {
  std::map<std::string, zt::Tensor> out;
  for (const auto& p : files) {
    auto f = zelv_test::must(zt::SafetensorsFile::open(p));
    for (const auto& [name, e] : f->entries()) out[name] = zelv_test::must(f->load(name));
  }
  return out;
}

// The twins of `files` written to `dir` as <stem>-f8.safetensors and
// <stem>-bf16.safetensors; their paths.
inline std::pair<std::filesystem::path, std::filesystem::path> write(const std::filesystem::path& dir,
                                                                      const std::vector<std::filesystem::path>& files,
                                                                      zt::DType f8, const std::string& stem) {
  const Twins t = make(read(files), f8);
  const auto p8 = dir / (stem + "-f8.safetensors"), p16 = dir / (stem + "-bf16.safetensors");
  EXPECT_TRUE(zt::write_safetensors(p8, t.f8).ok());
  EXPECT_TRUE(zt::write_safetensors(p16, t.bf16).ok());
  return {p8, p16};
}

}  // namespace zelv_test::eight_bit
