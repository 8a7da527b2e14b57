// Noise distributions, in the service's form.
#pragma once

#include "core/json/codec.hpp"

namespace zelv_art::models::noise_type {

enum class NoiseType { Gaussian, Student, StudentT };

constexpr auto json_description(const NoiseType*) {
  return zelv_core::json::enum_words<NoiseType>({"Gaussian", "Student", "StudentT"});
}

}  // namespace zelv_art::models::noise_type
