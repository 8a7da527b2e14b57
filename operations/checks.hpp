// Boundary checks of service results that go to the web front end, which
// reads every number as a double: integers beyond ±(2^53 − 1), and whole
// floating-point values beyond that, are refused with the boundary error
// "API integer exceeds JavaScript's safe number range". Pure functions.
#pragma once

#include <nlohmann/json.hpp>

#include "core/result.hpp"
#include "operations/api_error.hpp"
#include "records/json/codec.hpp"

namespace zelv_operations {

inline constexpr std::string_view kUnsafeNumber = "API integer exceeds JavaScript's safe number range";
inline constexpr std::string_view kNotSerializable = "Could not serialize API result";

zelv::Result<void, ApiError> check_numbers(const nlohmann::json& v);

// The record as a JSON value, once `check_numbers` accepts it.
template <class T>
zelv::Result<nlohmann::json, ApiError> safe_value(const T& record) {
  nlohmann::json v;
  try {
    v = zelv_records::json::write_value(record);
  } catch (...) {
    return zelv::err(ApiError::boundary(kNotSerializable));
  }
  if (auto ok = check_numbers(v); !ok) return zelv::err(ok.error());
  return v;
}

}  // namespace zelv_operations
