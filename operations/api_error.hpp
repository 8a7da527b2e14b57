// The one error value of the operations layer.
//
// Every operation that talks to the service, reads or writes a file for it,
// or checks a value at the boundary to the front end fails with an
// `ApiError`. A command hands it to the front end either as `to_wire` (the
// compact JSON object {"kind","status","message"}) or as its display text,
// as the command's own handler decides. A plain value: move it anywhere.
//
// `message` is the text for the user; `display` is what the error prints as.
// They are equal for every error made by a constructor; an error converted
// from a service-client `Error<T>` displays the client's "error in {}: {}"
// text while its message is the transport/JSON/I/O text or, for a refused
// request, the response body exactly as received.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "service_client/error.hpp"

namespace zelv_operations {

enum class ErrorKind { Configuration, Network, Json, Io, Http, Boundary };

// "configuration", "network", ... (the wire word).
std::string_view wire_word(ErrorKind k);
// "Configuration", "Network", ... (the debug name).
std::string_view debug_name(ErrorKind k);

struct ApiError {
  ErrorKind kind = ErrorKind::Boundary;
  std::optional<std::uint16_t> status;
  std::string message;
  std::string display;

  static ApiError make(ErrorKind kind, std::string_view text);
  static ApiError configuration(std::string_view text) { return make(ErrorKind::Configuration, text); }
  static ApiError boundary(std::string_view text) { return make(ErrorKind::Boundary, text); }
  static ApiError http(std::uint16_t status, std::string_view text);
  // A transport failure of the HTTP client (its printed text).
  static ApiError from_request(std::string_view transport_text) { return make(ErrorKind::Network, transport_text); }
  // An I/O failure (its printed text).
  static ApiError from_io(std::string_view io_text) { return make(ErrorKind::Io, io_text); }

  // The conversion of a service-client error; the parsed entity is dropped.
  template <class E>
  static ApiError from(const zelv_service_client::Error<E>& e) {
    ApiError out;
    out.display = e.to_string();
    using K = typename zelv_service_client::Error<E>::Kind;
    switch (e.kind()) {
      case K::Transport: out.kind = ErrorKind::Network; out.message = *e.text(); break;
      case K::Json: out.kind = ErrorKind::Json; out.message = *e.text(); break;
      case K::Io: out.kind = ErrorKind::Io; out.message = *e.text(); break;
      case K::ResponseError:
        out.kind = ErrorKind::Http;
        out.status = e.response()->status;
        out.message = e.response()->content;
        break;
    }
    return out;
  }

  // The display text.
  const std::string& to_string() const { return display; }
  // ApiError { kind: Http, status: Some(404), message: "...", display: "..." }
  std::string debug() const;
  bool operator==(const ApiError&) const = default;
};

// {"kind":"http","status":401,"message":"Sign in to continue"}: compact,
// JSON escapes for '"', '\\' and control characters, everything else as is.
std::string to_wire(const ApiError& e);

}  // namespace zelv_operations
