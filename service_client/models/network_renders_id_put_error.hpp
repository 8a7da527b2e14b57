// The error entity read from a refused update of a network render: a text
// when the body is a JSON string, otherwise any JSON value as it came.
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "core/result.hpp"

namespace zelv_service_client::apis::network_render_api {

struct NetworkRendersIdPutError {
  std::variant<std::string, nlohmann::json> entity;  // text alternative first

  bool is_text() const { return entity.index() == 0; }
  // Reads the body of a refused answer: exactly one JSON value, white space
  // around it, nested at most 1000 deep; a body that is not such a value
  // gives the reader's error.
  static zelv::Result<NetworkRendersIdPutError> from_body(std::string_view body);
};

}  // namespace zelv_service_client::apis::network_render_api
