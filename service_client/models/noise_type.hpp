// Noise distributions, in the service's form.
#pragma once

#include "records/json/codec.hpp"

namespace zelv_service_client::models::noise_type {

enum class NoiseType { Gaussian, Student, StudentT };

constexpr auto json_description(const NoiseType*) {
  return zelv_records::json::enum_words<NoiseType>({"Gaussian", "Student", "StudentT"});
}

}  // namespace zelv_service_client::models::noise_type
