// A network render as the service returns it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "records/json/codec.hpp"
#include "service_client/models/network_render_status.hpp"
#include "service_client/models/render.hpp"

namespace zelv_service_client::models::network_render {

using network_render_status::NetworkRenderStatus;
using render::Render;

// The four times are the service's integers, passed through unchanged.
struct NetworkRender {
  std::string id;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  // The default applies to a record built in code; `Active` is also the first enumerator, with
  // number 0.
  NetworkRenderStatus status = NetworkRenderStatus::Active;
  std::string user_id;
  // Empty when no worker is named, and then the key is left out.
  std::optional<std::string> worker_id;
  // Unlike the created and updated times, the start and finish can be missing, so 0 must not be
  // read as "not started".
  std::optional<std::int64_t> started_at;
  std::optional<std::int64_t> finished_at;
  // The job itself, nested as an object under "render". It has its own `status`, of a different
  // enum type, so the two must not be mixed up.
  Render render;
  // Empty and a held list without entries are distinct states.
  std::optional<std::vector<std::string>> render_files;

  friend bool operator==(const NetworkRender&, const NetworkRender&) = default;
};

constexpr auto json_description(const NetworkRender*) {
  using zelv_records::json::field;
  using N = NetworkRender;
  return zelv_records::json::record<N>("NetworkRender", field("id", &N::id), field("created_at", &N::created_at),
                                    field("updated_at", &N::updated_at), field("status", &N::status),
                                    field("user_id", &N::user_id), field("worker_id", &N::worker_id),
                                    field("started_at", &N::started_at), field("finished_at", &N::finished_at),
                                    field("render", &N::render), field("render_files", &N::render_files))
      .omit_empty_optionals();
}

}  // namespace zelv_service_client::models::network_render

// Needs the matching `ZELV_JSON_INSTANTIATE` in network_render.cpp; the two must name the same
// type.
ZELV_JSON_EXTERN(zelv_service_client::models::network_render::NetworkRender);
