// The fixed status words of a render job on the service.
#pragma once

#include "records/json/codec.hpp"

namespace zelv_service_client::models::render_status {

enum class RenderStatus { Queued, Loading, Rendering, Finished, Cancel, Canceled, Error, Network, Draft, Paused };

constexpr auto json_description(const RenderStatus*) {
  return zelv_records::json::enum_words<RenderStatus>(
      {"QUEUED", "LOADING", "RENDERING", "FINISHED", "CANCEL", "CANCELED", "ERROR", "NETWORK", "DRAFT", "PAUSED"},
      {"Queued", "Loading", "Rendering", "Finished", "Cancel", "Canceled", "Error", "Network", "Draft", "Paused"});
}

}  // namespace zelv_service_client::models::render_status
