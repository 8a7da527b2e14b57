// One LoRA adapter of a render job, in the service's form.
#pragma once

#include <string>
#include <vector>

#include "core/json/codec.hpp"

namespace zelv_art::models::lora_repo {

struct LoraRepo {
  std::string repo;
  std::vector<std::string> files;
  float strength = 0;

  friend bool operator==(const LoraRepo&, const LoraRepo&) = default;
};

constexpr auto json_description(const LoraRepo*) {
  using zelv_core::json::field;
  return zelv_core::json::record<LoraRepo>("LoraRepo", field("repo", &LoraRepo::repo),
                                           field("files", &LoraRepo::files),
                                           field("strength", &LoraRepo::strength));
}

}  // namespace zelv_art::models::lora_repo
