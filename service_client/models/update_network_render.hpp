// The body of the request that changes a network render; every field optional.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "records/json/codec.hpp"
#include "service_client/models/network_render_status.hpp"

namespace zelv_service_client::models::update_network_render {

using network_render_status::NetworkRenderStatus;

// A default-constructed value has nothing set, so it describes a change of no field at all. An
// optional holding an empty string or a step of 0 is still set and is sent.
struct UpdateNetworkRender {
  std::optional<NetworkRenderStatus> status;
  std::optional<std::string> worker_id;
  std::optional<std::string> message;
  std::optional<std::int64_t> step;

  friend bool operator==(const UpdateNetworkRender&, const UpdateNetworkRender&) = default;
};

// The unnamed pointer is never read; its type alone selects this overload.
constexpr auto json_description(const UpdateNetworkRender*) {
  using zelv_records::json::field;
  using U = UpdateNetworkRender;
  // Omission means an unset message leaves its key out instead of sending null.
  return zelv_records::json::record<U>("UpdateNetworkRender", field("status", &U::status),
                                    field("worker_id", &U::worker_id), field("message", &U::message),
                                    field("step", &U::step))
      .omit_empty_optionals();
}

}  // namespace zelv_service_client::models::update_network_render
