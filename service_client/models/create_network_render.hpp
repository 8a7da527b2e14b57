// The body of the request that creates a network render.
#pragma once

#include "records/json/codec.hpp"
#include "service_client/models/render.hpp"

namespace zelv_service_client::models::create_network_render {

struct CreateNetworkRender {
  render::Render render;

  friend bool operator==(const CreateNetworkRender&, const CreateNetworkRender&) = default;
};

constexpr auto json_description(const CreateNetworkRender*) {
  return zelv_records::json::record<CreateNetworkRender>(
      "CreateNetworkRender", zelv_records::json::field("render", &CreateNetworkRender::render));
}

}  // namespace zelv_service_client::models::create_network_render
