// The ten states of a network render on the service.
#pragma once

#include <optional>
#include <string_view>

#include "records/json/codec.hpp"

namespace zelv_service_client::models::network_render_status {

enum class NetworkRenderStatus {
  Active,
  Paused,
  Inactive,
  Queued,
  Preparing,
  Loading,
  Rendering,
  Finished,
  Downloaded,
  Error
};

constexpr auto json_description(const NetworkRenderStatus*) {
  return zelv_records::json::enum_words<NetworkRenderStatus>(
      {"ACTIVE", "PAUSED", "INACTIVE", "QUEUED", "PREPARING", "LOADING", "RENDERING", "FINISHED", "DOWNLOADED",
       "ERROR"},
      {"Active", "Paused", "Inactive", "Queued", "Preparing", "Loading", "Rendering", "Finished", "Downloaded",
       "Error"});
}

// The display text: the wire word ("DOWNLOADED").
constexpr std::string_view to_string(NetworkRenderStatus s) {
  return json_description(static_cast<const NetworkRenderStatus*>(nullptr)).words[static_cast<std::size_t>(s)];
}

// The state's number (its position, 0 to 9), as the pipelines report it.
constexpr int to_number(NetworkRenderStatus s) { return static_cast<int>(s); }
constexpr std::optional<NetworkRenderStatus> from_number(int n) {
  if (n < 0 || n > 9) return std::nullopt;
  return static_cast<NetworkRenderStatus>(n);
}

}  // namespace zelv_service_client::models::network_render_status
