// The text round trip the record fuzz targets check: what a reader accepts
// must survive a write and a second read unchanged. The one loss the records
// allow: an f32 past its range reads as infinity, which is written as null;
// a required float field then refuses that null, and an optional one reads
// it as empty, which a service record leaves out. Only an input holding such
// a number may lose it, and then the second form must be stable.
#pragma once

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "records/json/codec.hpp"

namespace zelv_fuzz {

// Whether the text parses as JSON holding a number that an f32 rounds to an
// infinity: at or past the midpoint between the largest f32 and 2^128, as
// IEEE rounding to nearest has it (a number between the largest f32 and that
// midpoint reads as the largest f32, and loses nothing).
inline bool holds_number_past_f32(std::string_view text) {
  auto v = zelv_records::json::parse_text(text);
  if (!v) return false;
  constexpr double halfway = static_cast<double>(std::numeric_limits<float>::max()) + 0x1p103;
  std::vector<const nlohmann::json*> stack{&*v};
  while (!stack.empty()) {
    const nlohmann::json* j = stack.back();
    stack.pop_back();
    if (j->is_number_float() && std::fabs(j->get<double>()) >= halfway) return true;
    if (j->is_structured())
      for (const auto& e : *j) stack.push_back(&e);
  }
  return false;
}

// Returns the first read, for further checks.
template <class T>
auto check_text_round_trip(std::string_view text) {
  namespace json = zelv_records::json;
  auto first = json::read_text<T>(text);
  if (!first) return first;
  const std::string written = json::write_text(*first);
  auto second = json::read_text<T>(written);
  if (!second) {
    const std::string& e = second.error();
    const bool refused_null = e.find("invalid type: null, expected f32") != std::string::npos ||
                              e.find("invalid type: null, expected f64") != std::string::npos;
    if (refused_null && holds_number_past_f32(text)) return first;
    std::abort();
  }
  const std::string again = json::write_text(*second);
  if (again == written) return first;
  if (!holds_number_past_f32(text)) std::abort();
  auto third = json::read_text<T>(again);
  if (!third || json::write_text(*third) != again) std::abort();
  return first;
}

}  // namespace zelv_fuzz
