// The 16-bit conversions of the cuBLASLt and cuDNN stand-ins against numpy
// (f16) and ml_dtypes (bf16): round to nearest even, ties, overflow to inf,
// subnormal results, signed zeros, NaN; and every class of 16-bit pattern
// widened exactly.
#include <gtest/gtest.h>

#include <cstring>

#include "tests/support/cuda_emulator/libs/common.hpp"
#include "tests/support/cuda_emulator/tests/libs_cases_test.hpp"

namespace zelv_cuda_emulator::libs_test::convert {

TEST(EmulatedLibsConversions, MatchTheReference) {
  const auto cases = load_cases("convert");
  ASSERT_EQ(cases.size(), 2u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dtype);
    const bool half = c.dtype == "f16";
    const Words& in = c.buf.at("in");
    const Words& out = c.buf.at("out");
    ASSERT_EQ(in.w.size(), out.w.size());
    for (std::size_t i = 0; i < in.w.size(); ++i) {
      const std::uint32_t bits = static_cast<std::uint32_t>(in.w[i]);
      float f;
      std::memcpy(&f, &bits, 4);
      const std::uint16_t got = half ? libs::float_to_half(f) : libs::float_to_bf16(f);
      EXPECT_EQ(got, out.w[i]) << std::hex << "f32 0x" << bits;
    }
    const Words& pats = c.buf.at("bits");
    const Words& wide = c.buf.at("wide");
    for (std::size_t i = 0; i < pats.w.size(); ++i) {
      const std::uint16_t p = static_cast<std::uint16_t>(pats.w[i]);
      const float f = half ? libs::half_to_float(p) : libs::bf16_to_float(p);
      std::uint32_t bits;
      std::memcpy(&bits, &f, 4);
      EXPECT_EQ(bits, wide.w[i]) << std::hex << "pattern 0x" << p;
    }
  }
}

}  // namespace zelv_cuda_emulator::libs_test::convert
