// The body of the request that creates a network render.
#pragma once

#include "core/json/codec.hpp"
#include "service_client/models/render.hpp"

namespace zelv_art::models::create_network_render {

struct CreateNetworkRender {
  render::Render render;

  friend bool operator==(const CreateNetworkRender&, const CreateNetworkRender&) = default;
};

constexpr auto json_description(const CreateNetworkRender*) {
  return zelv_core::json::record<CreateNetworkRender>(
      "CreateNetworkRender", zelv_core::json::field("render", &CreateNetworkRender::render));
}

}  // namespace zelv_art::models::create_network_render
