// One LoRA adapter of a render job, in the service's form.
#pragma once

#include <string>
#include <vector>

#include "records/json/codec.hpp"

namespace zelv_service_client::models::lora_repo {

// Pairs a LoRA repository and its file names with a strength, and describes all three as required
// JSON keys. `Render` holds a list of these, and the render conversions refuse a strength that is
// not finite.
struct LoraRepo {
  std::string repo;
  std::vector<std::string> files;
  float strength = 0;

  friend bool operator==(const LoraRepo&, const LoraRepo&) = default;
};

constexpr auto json_description(const LoraRepo*) {
  using zelv_records::json::field;
  return zelv_records::json::record<LoraRepo>("LoraRepo", field("repo", &LoraRepo::repo),
                                           field("files", &LoraRepo::files),
                                           field("strength", &LoraRepo::strength));
}

}  // namespace zelv_service_client::models::lora_repo
