// The fixed status words of a render job on the service.
#pragma once

#include "core/json/codec.hpp"

namespace zelv_art::models::render_status {

enum class RenderStatus { Queued, Loading, Rendering, Finished, Cancel, Canceled, Error, Network, Draft, Paused };

constexpr auto json_description(const RenderStatus*) {
  return zelv_core::json::enum_words<RenderStatus>(
      {"QUEUED", "LOADING", "RENDERING", "FINISHED", "CANCEL", "CANCELED", "ERROR", "NETWORK", "DRAFT", "PAUSED"},
      {"Queued", "Loading", "Rendering", "Finished", "Cancel", "Canceled", "Error", "Network", "Draft", "Paused"});
}

}  // namespace zelv_art::models::render_status
