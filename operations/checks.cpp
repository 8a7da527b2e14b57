/*
 * Walks a JSON value depth first and stops at the first number that a reader using doubles could
 * round to a neighbour.
 */
#include "operations/checks.hpp"

#include <cmath>

namespace zelv_operations {

namespace {
constexpr std::int64_t kMaxSafe = 9007199254740991;
}

zelv::Result<void, ApiError> check_numbers(const nlohmann::json& v) {
  const auto fail = [] { return zelv::Result<void, ApiError>(zelv::err(ApiError::boundary(kUnsafeNumber))); };
  switch (v.type()) {
    case nlohmann::json::value_t::number_unsigned:
      if (v.get<std::uint64_t>() > static_cast<std::uint64_t>(kMaxSafe)) return fail();
      return {};
    case nlohmann::json::value_t::number_integer: {
      const auto i = v.get<std::int64_t>();
      // Two comparisons instead of an absolute value, which would overflow for the smallest 64-bit
      // integer.
      if (i > kMaxSafe || i < -kMaxSafe) return fail();
      return {};
    }
    case nlohmann::json::value_t::number_float: {
      const double d = v.get<double>();
      // Doubles this large have no bits left for a fraction, so 1e300 and infinity are refused
      // while 0.5 passes.
      if (std::fabs(d) > static_cast<double>(kMaxSafe) && std::trunc(d) == d) return fail();
      return {};
    }
    case nlohmann::json::value_t::array:
      for (const auto& e : v)
        if (auto r = check_numbers(e); !r) return r;
      return {};
    case nlohmann::json::value_t::object:
      for (const auto& [k, e] : v.items())
        if (auto r = check_numbers(e); !r) return r;
      return {};
    default:
      return {};
  }
}

}  // namespace zelv_operations
