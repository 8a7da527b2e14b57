// Keyed access to the service for the operations layer.
//
// `default_configuration` makes a client configuration with or without a key
// (sign-in and registration use none). `api_key_header` is the one place
// that decides whether a configuration is signed in: no key, an empty key or
// a value with a control byte (below 0x20 but tab, or 0x7F) is the http 401
// "Sign in to continue". `authenticated` copies a configuration onto a new
// client that sends "X-API-Key" and "Cache-Control: no-store" on every
// request and follows no redirects. Any thread may call; no shared state.
#pragma once

#include <optional>
#include <string>

#include "core/result.hpp"
#include "operations/api_error.hpp"
#include "service_client/configuration.hpp"

namespace zelv_operations {

inline constexpr std::string_view kSignIn = "Sign in to continue";

zelv_service_client::Configuration default_configuration(std::optional<std::string> key);
zelv::Result<std::string, ApiError> api_key_header(const zelv_service_client::Configuration& c);
zelv::Result<zelv_service_client::Configuration, ApiError> authenticated(const zelv_service_client::Configuration& c);

}  // namespace zelv_operations
