// The service's model catalogue: pipelines, models and LoRA groups.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "records/json/codec.hpp"
#include "service_client/models/available_lora.hpp"
#include "service_client/models/available_model.hpp"

namespace zelv_service_client::models::available_models {

using available_lora::AvailableLora;
using available_model::AvailableModel;

// The two maps carry no order; a key read twice keeps the later value.
struct AvailableModels {
  // Carried as plain data; nothing in this record compares it with an expected version.
  std::int32_t schema_version = 0;
  std::vector<std::string> pipelines;
  std::vector<AvailableModel> models;
  std::map<std::string, std::vector<AvailableLora>> lora_groups;
  // The strings are not checked against the keys of `lora_groups`, so look them up with `find`:
  // `at` throws on an unknown name, and `operator[]` would insert an empty group.
  std::map<std::string, std::vector<std::string>> lora_groups_by_pipeline;

  friend bool operator==(const AvailableModels&, const AvailableModels&) = default;
};

constexpr auto json_description(const AvailableModels*) {
  using zelv_records::json::field;
  using A = AvailableModels;
  // Without optionals there is nothing to omit, so empty lists and maps are written too. An
  // optional added later would need `omit_empty_optionals`, as in `AvailableModel`.
  return zelv_records::json::record<A>("AvailableModels", field("schema_version", &A::schema_version),
                                    field("pipelines", &A::pipelines), field("models", &A::models),
                                    field("lora_groups", &A::lora_groups),
                                    field("lora_groups_by_pipeline", &A::lora_groups_by_pipeline));
}

}  // namespace zelv_service_client::models::available_models

// Stands outside the namespace, hence the full name, and pairs with the `ZELV_JSON_INSTANTIATE`
// line in the .cpp file; keep the two together.
ZELV_JSON_EXTERN(zelv_service_client::models::available_models::AvailableModels);
