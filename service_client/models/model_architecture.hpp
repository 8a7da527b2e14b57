// A catalogue model's input and output kinds.
#pragma once

#include <string>
#include <vector>

#include "records/json/codec.hpp"

namespace zelv_service_client::models::model_architecture {

// Carries two lists of modality names between JSON and memory. They are free strings, not an enum,
// so a new modality needs no change here, and both keys are required although either list may be
// empty.
struct ModelArchitecture {
  std::vector<std::string> input_modalities;
  std::vector<std::string> output_modalities;

  friend bool operator==(const ModelArchitecture&, const ModelArchitecture&) = default;
};

constexpr auto json_description(const ModelArchitecture*) {
  using zelv_records::json::field;
  return zelv_records::json::record<ModelArchitecture>(
      "ModelArchitecture", field("input_modalities", &ModelArchitecture::input_modalities),
      field("output_modalities", &ModelArchitecture::output_modalities));
}

}  // namespace zelv_service_client::models::model_architecture
