/*
 * Turns the body of a refused update into an error entity, keeping a JSON string as plain text and
 * anything else as a JSON value.
 */
#include "service_client/models/network_renders_id_put_error.hpp"

#include "records/json/codec.hpp"

namespace zelv_service_client::apis::network_render_api {

zelv::Result<NetworkRendersIdPutError> NetworkRendersIdPutError::from_body(std::string_view body) {
  auto v = zelv_records::json::parse_text(body, zelv_records::json::kMaxKeptDepth);
  if (!v) return zelv::err(std::move(v).error());
  NetworkRendersIdPutError e;
  // `get_ptr` gives null unless the value is a string, so `"busy"` becomes the text busy without
  // quotes, while `{"code":1}` or `null` goes to the JSON alternative.
  if (const auto* s = v->get_ptr<const std::string*>()) {
    e.entity = *s;
  } else {
    e.entity = std::move(v).value();
  }
  return e;
}

}  // namespace zelv_service_client::apis::network_render_api
