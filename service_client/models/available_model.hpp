// One model of the service's catalogue.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "records/json/codec.hpp"
#include "service_client/models/available_model_default_parameters.hpp"
#include "service_client/models/model_architecture.hpp"

namespace zelv_service_client::models::available_model {

using available_model_default_parameters::AvailableModelDefaultParameters;
using model_architecture::ModelArchitecture;

struct AvailableModel {
  std::string pipeline;
  std::string reponame;
  std::vector<std::string> modelfiles;
  std::optional<std::int32_t> bitdepth;
  // Has three states: absent, false and true. Testing the optional itself, as in `if
  // (m.supports_reference_images)`, asks only whether a value is held and passes for a held false;
  // compare with `== true` to ask for support.
  std::optional<bool> supports_reference_images;
  std::optional<std::int32_t> max_reference_images;
  // When held, it may still have no field set, which is written as "default_parameters":{}; check
  // the inner optionals as well before using a value.
  std::optional<AvailableModelDefaultParameters> default_parameters;
  // An absent list and an empty one are different values: the first leaves the key out, the second
  // is written as [].
  std::optional<std::vector<std::string>> supported_parameters;
  std::optional<ModelArchitecture> architecture;

  friend bool operator==(const AvailableModel&, const AvailableModel&) = default;
};

constexpr auto json_description(const AvailableModel*) {
  using zelv_records::json::field;
  using M = AvailableModel;
  // The nested records are written through their own descriptions, so a change to their keys
  // belongs in their headers, not here.
  return zelv_records::json::record<M>("AvailableModel", field("pipeline", &M::pipeline),
                                    field("reponame", &M::reponame), field("modelfiles", &M::modelfiles),
                                    field("bitdepth", &M::bitdepth),
                                    field("supports_reference_images", &M::supports_reference_images),
                                    field("max_reference_images", &M::max_reference_images),
                                    field("default_parameters", &M::default_parameters),
                                    field("supported_parameters", &M::supported_parameters),
                                    field("architecture", &M::architecture))
      .omit_empty_optionals();
}

}  // namespace zelv_service_client::models::available_model
