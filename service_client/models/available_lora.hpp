// One LoRA adapter of a catalogue group.
#pragma once

#include <string>
#include <vector>

#include "core/json/codec.hpp"

namespace zelv_art::models::available_lora {

struct AvailableLora {
  std::string reponame;
  std::vector<std::string> modelfiles;

  friend bool operator==(const AvailableLora&, const AvailableLora&) = default;
};

constexpr auto json_description(const AvailableLora*) {
  using zelv_core::json::field;
  return zelv_core::json::record<AvailableLora>("AvailableLora", field("reponame", &AvailableLora::reponame),
                                                field("modelfiles", &AvailableLora::modelfiles));
}

}  // namespace zelv_art::models::available_lora
