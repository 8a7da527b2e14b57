// One LoRA adapter of a catalogue group.
#pragma once

#include <string>
#include <vector>

#include "records/json/codec.hpp"

namespace zelv_service_client::models::available_lora {

struct AvailableLora {
  std::string reponame;
  // Order counts in the comparison below: the same files listed in another order make two adapters
  // unequal.
  std::vector<std::string> modelfiles;

  friend bool operator==(const AvailableLora&, const AvailableLora&) = default;
};

constexpr auto json_description(const AvailableLora*) {
  using zelv_records::json::field;
  // There is no `omit_empty_optionals` since neither member is an optional; an empty `modelfiles`
  // is written as [].
  return zelv_records::json::record<AvailableLora>("AvailableLora", field("reponame", &AvailableLora::reponame),
                                                field("modelfiles", &AvailableLora::modelfiles));
}

}  // namespace zelv_service_client::models::available_lora
