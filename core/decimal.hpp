// Plain decimal numbers in protocol texts (Content-Length, sizes in headers):
// digits only, no sign, no blanks, at most 19 digits (so never beyond 64
// bits).
//
// Header-only; pure.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace zelv {

inline std::optional<std::uint64_t> parse_decimal_u64(std::string_view text) {
  if (text.empty() || text.size() > 19) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

}  // namespace zelv
