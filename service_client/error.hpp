// The error of every service operation, the classification of response
// content types, the sort direction of list queries and the service's error
// body.
//
// `Error<E>` is one of four kinds: `Transport` (the request could not be built
// or sent, or its body not read), `Json` (a success body that does not read
// as the result, or has another content type), `Io` (not produced by the
// operations) and `ResponseError` (a status from 400 to 599, with the body
// and the body read as the operation's error enumeration E). Its text is
// "error in {source}: {detail}"; no error text carries a request header.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "records/json/codec.hpp"
#include "service_client/http_client.hpp"

namespace zelv_service_client {

struct ContentType {
  enum class Kind { Json, Text, Unsupported };
  Kind kind = Kind::Unsupported;
  std::string text;  // the header text, kept for `Unsupported`
  // Case-sensitive, on the whole header text with its parameters.
  static ContentType from(std::string_view header);
  bool operator==(const ContentType&) const = default;
};

enum class SortDirection { Asc, Desc };
constexpr auto json_description(const SortDirection*) {
  return zelv_records::json::enum_words<SortDirection>({"ASC", "DESC"});
}
constexpr std::string_view to_string(SortDirection d) { return d == SortDirection::Asc ? "ASC" : "DESC"; }

struct ErrorResponse {
  std::string message;
  bool operator==(const ErrorResponse&) const = default;
};
constexpr auto json_description(const ErrorResponse*) {
  using T = ErrorResponse;
  return zelv_records::json::record<T>("ErrorResponse", zelv_records::json::field("message", &T::message));
}

// One kind of an operation's error enumeration, read from a failure body by
// its shape: "Status404" and the like, or "UnknownValue" (any JSON value).
struct ErrorEntity {
  std::string_view kind;
  std::variant<std::monostate, std::string, ErrorResponse, nlohmann::json> payload;  // nothing, text, message, any
  bool is_unknown() const { return kind == "UnknownValue"; }
  bool operator==(const ErrorEntity&) const = default;
};
std::string debug_text(const ErrorEntity& e);

template <class E>
struct ResponseContent {
  std::uint16_t status = 0;
  std::string content;
  std::optional<E> entity;
};

struct TransportError { std::string text; };
struct JsonError { std::string text; };
struct IoError { std::string text; };

std::string error_text(const TransportError& e);
std::string error_text(const JsonError& e);
std::string error_text(const IoError& e);
std::string response_error_text(std::uint16_t status);

template <class E>
struct Error {
  enum class Kind { Transport, Json, Io, ResponseError };
  std::variant<TransportError, JsonError, IoError, ResponseContent<E>> value;

  Kind kind() const { return static_cast<Kind>(value.index()); }
  // The carried text of the first three kinds.
  const std::string* text() const {
    if (const auto* t = std::get_if<TransportError>(&value)) return &t->text;
    if (const auto* j = std::get_if<JsonError>(&value)) return &j->text;
    if (const auto* i = std::get_if<IoError>(&value)) return &i->text;
    return nullptr;
  }
  const ResponseContent<E>* response() const { return std::get_if<ResponseContent<E>>(&value); }

  // "error in {}: {}".
  std::string to_string() const {
    return std::visit(
        [](const auto& v) {
          if constexpr (std::is_same_v<std::decay_t<decltype(v)>, ResponseContent<E>>) return response_error_text(v.status);
          else return error_text(v);
        },
        value);
  }
  std::string debug() const {
    std::string out;
    switch (kind()) {
      case Kind::Transport: out = "Transport("; break;
      case Kind::Json: out = "Json("; break;
      case Kind::Io: out = "Io("; break;
      case Kind::ResponseError: {
        const auto& r = *response();
        out = fmt::format("ResponseError(ResponseContent {{ status: {}, content: ", r.status);
        zelv_records::json::append_debug_string(out, r.content);
        out += ", entity: ";
        out += r.entity ? "Some(" + debug_text(*r.entity) + ")" : "None";
        return out + " })";
      }
    }
    zelv_records::json::append_debug_string(out, *text());
    return out + ")";
  }
};

}  // namespace zelv_service_client
