/*
 * Classifies response content types and turns the error values of service operations into text.
 * The header's `Error<E>` templates call these plain functions for the parts that do not depend on
 * E.
 */
#include "service_client/error.hpp"

namespace zelv_service_client {

ContentType ContentType::from(std::string_view h) {
  // "application/problem+json; charset=utf-8" counts as JSON because "json" may stand anywhere
  // after the prefix, while "Application/JSON" ends as `Unsupported`.
  if (h.size() >= 11 && h.starts_with("application") && h.find("json") != std::string_view::npos)
    return {Kind::Json, {}};
  if (h.size() >= 10 && h.starts_with("text/plain")) return {Kind::Text, {}};
  return {Kind::Unsupported, std::string(h)};
}

std::string debug_text(const ErrorEntity& e) {
  std::string out(e.kind);
  std::visit(
      [&](const auto& p) {
        using P = std::decay_t<decltype(p)>;
        // A kind without payload prints as its bare name, with no parentheses.
        if constexpr (std::is_same_v<P, std::monostate>) {
          return;
        } else if constexpr (std::is_same_v<P, std::string>) {
          out += '(';
          zelv_records::json::append_debug_string(out, p);
          out += ')';
        } else if constexpr (std::is_same_v<P, ErrorResponse>) {
          out += '(' + zelv_records::json::debug_text(p) + ')';
        } else {
          out += '(' + p.dump() + ')';
        }
      },
      e.payload);
  return out;
}

std::string error_text(const TransportError& e) { return fmt::format("error in transport: {}", e.text); }
std::string error_text(const JsonError& e) { return fmt::format("error in json: {}", e.text); }
std::string error_text(const IoError& e) { return fmt::format("error in IO: {}", e.text); }
std::string response_error_text(std::uint16_t status) {
  const std::string_view phrase = reason_phrase(status);
  // A status without a known phrase ends after the number; 404 gives "status code 404 Not Found".
  if (phrase.empty()) return fmt::format("error in response: status code {}", status);
  return fmt::format("error in response: status code {} {}", status, phrase);
}

}  // namespace zelv_service_client
