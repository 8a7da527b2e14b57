// What every service operation receives first: where the service is, the
// User-Agent, the HTTP client and the credentials.
//
// A configuration is a plain value; copies share the client. Build one per
// call from the stored settings (`zelv_service_client::api_config` in
// service_client/api_config.hpp). `Configuration::new_default()` never fails:
// when the HTTP client cannot be created, every call through the
// configuration fails with `Transport` carrying `client_error`.
//
// The debug text masks the key, the password and the tokens.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "service_client/http_client.hpp"

namespace zelv_service_client {

// The service's built-in address (https, no trailing slash).
inline constexpr std::string_view kServiceBasePath = "https://api.zelv.app";
inline constexpr std::string_view kUserAgent = "OpenAPI-Generator/0.2.1/zelv";

struct ApiKey {
  std::optional<std::string> prefix;
  std::string key;
  bool operator==(const ApiKey&) const = default;
};

struct BasicAuth {
  std::string user_name;
  std::optional<std::string> password;
  bool operator==(const BasicAuth&) const = default;
};

struct Configuration {
  std::string base_path{kServiceBasePath};
  std::optional<std::string> user_agent{std::string(kUserAgent)};
  std::shared_ptr<const HttpClient> client;  // null only when it could not be created
  std::string client_error;                  // why `client` is null
  std::optional<BasicAuth> basic_auth;
  std::optional<std::string> oauth_access_token;
  std::optional<std::string> bearer_access_token;
  std::optional<ApiKey> api_key;

  // The defaults: the built-in base path and User-Agent, the shared default
  // client (redirects followed, standard limits), no credentials.
  static Configuration new_default();
  // The defaults with a client of these options (a test CA file, no
  // redirects, default headers). Clients with equal options are shared.
  static Configuration with_client(const ClientOptions& options);
};

// The one-line diagnostic form; secrets are masked.
std::string debug_text(const ApiKey& k);
std::string debug_text(const Configuration& c);

}  // namespace zelv_service_client
