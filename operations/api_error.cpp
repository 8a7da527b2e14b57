/*
 * Builds the operations layer's errors and prints them in two forms: a debug text with every
 * field, and a compact JSON object for the front end. Both printers take the kind's name from the
 * word tables here and leave the quoting of free text to the JSON codec.
 */
#include "operations/api_error.hpp"

#include <fmt/format.h>

#include "records/json/codec.hpp"

namespace zelv_operations {

std::string_view wire_word(ErrorKind k) {
  switch (k) {
    case ErrorKind::Configuration: return "configuration";
    case ErrorKind::Network: return "network";
    case ErrorKind::Json: return "json";
    case ErrorKind::Io: return "io";
    case ErrorKind::Http: return "http";
    case ErrorKind::Boundary: return "boundary";
  }
  // Reached only by a value outside the enumerators. With no default case, a compiler can still
  // warn when a new kind is missing from the switch.
  return "boundary";
}

std::string_view debug_name(ErrorKind k) {
  switch (k) {
    case ErrorKind::Configuration: return "Configuration";
    case ErrorKind::Network: return "Network";
    case ErrorKind::Json: return "Json";
    case ErrorKind::Io: return "Io";
    case ErrorKind::Http: return "Http";
    case ErrorKind::Boundary: return "Boundary";
  }
  return "Boundary";
}

ApiError ApiError::make(ErrorKind kind, std::string_view text) {
  ApiError e;
  e.kind = kind;
  e.message = std::string(text);
  e.display = std::string(text);
  return e;
}

ApiError ApiError::http(std::uint16_t status, std::string_view text) {
  ApiError e = make(ErrorKind::Http, text);
  e.status = status;
  return e;
}

std::string ApiError::debug() const {
  std::string out = "ApiError { kind: ";
  out += debug_name(kind);
  out += ", status: ";
  out += status ? fmt::format("Some({})", *status) : std::string("None");
  out += ", message: ";
  zelv_records::json::append_debug_string(out, message);
  out += ", display: ";
  zelv_records::json::append_debug_string(out, display);
  return out + " }";
}

// The display text stays out of the object. Kind and status need no escaping, being a fixed word
// and either digits or null.
std::string to_wire(const ApiError& e) {
  std::string out = "{\"kind\":\"";
  out += wire_word(e.kind);
  out += "\",\"status\":";
  out += e.status ? std::to_string(*e.status) : std::string("null");
  out += ",\"message\":";
  zelv_records::json::append_json_string(out, e.message);
  return out + "}";
}

}  // namespace zelv_operations
