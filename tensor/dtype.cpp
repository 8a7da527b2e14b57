#include "tensor/dtype.hpp"

#include <array>

namespace zelv_tensor {
namespace {

constexpr std::array<DTypeInfo, 21> kInfo = {{
    {"f64", 1, 8, true, false},
    {"f32", 1, 4, true, false},
    {"f16", 1, 2, true, false},
    {"bf16", 1, 2, true, false},
    {"u8", 1, 1, false, false},
    {"u32", 1, 4, false, false},
    {"i64", 1, 8, false, false},
    {"q4_0", 32, 18, false, true},
    {"q4_1", 32, 20, false, true},
    {"q5_0", 32, 22, false, true},
    {"q5_1", 32, 24, false, true},
    {"q8_0", 32, 34, false, true},
    {"q8_1", 32, 36, false, true},
    {"q2k", 256, 84, false, true},
    {"q3k", 256, 110, false, true},
    {"q4k", 256, 144, false, true},
    {"q5k", 256, 176, false, true},
    {"q6k", 256, 210, false, true},
    {"q8k", 256, 292, false, true},
    {"f8_e4m3", 1, 1, false, false},
    {"f8_e5m2", 1, 1, false, false},
}};

}  // namespace

const DTypeInfo& dtype_info(DType dt) { return kInfo[static_cast<std::size_t>(dt)]; }

std::optional<std::size_t> dtype_storage_bytes(DType dt, std::uint64_t elems) {
  const auto& i = dtype_info(dt);
  if (elems % i.block_elems != 0) return std::nullopt;
  const std::uint64_t blocks = elems / i.block_elems;
  std::uint64_t bytes = 0;
  if (__builtin_mul_overflow(blocks, static_cast<std::uint64_t>(i.block_bytes), &bytes)) return std::nullopt;
  if (bytes > static_cast<std::uint64_t>(SIZE_MAX)) return std::nullopt;
  return static_cast<std::size_t>(bytes);
}

std::optional<DType> parse_dtype(std::string_view name) {
  for (std::size_t i = 0; i < kInfo.size(); ++i)
    if (kInfo[i].name == name) return static_cast<DType>(i);
  return std::nullopt;
}

}  // namespace zelv_tensor
