/*
 * Prepares client configurations that send an API key: the key is stored first, then checked and
 * formatted as a header value, and finally set as a default header of a newly made HTTP client.
 */
#include "operations/access.hpp"

#include "service_client/api_config.hpp"

namespace zelv_operations {
namespace sc = zelv_service_client;

sc::Configuration default_configuration(std::optional<std::string> key) {
  sc::Configuration c = sc::base_configuration();
  if (key) c.api_key = sc::ApiKey{std::nullopt, std::move(*key)};
  return c;
}

zelv::Result<std::string, ApiError> api_key_header(const sc::Configuration& c) {
  const ApiError refused = ApiError::http(401, kSignIn);
  if (!c.api_key) return zelv::err(refused);
  std::string value = c.api_key->prefix ? *c.api_key->prefix + " " + c.api_key->key : c.api_key->key;
  if (c.api_key->key.empty()) return zelv::err(refused);
  // Control characters other than tab are refused, since a line break would end the header early.
  for (unsigned char ch : value)
    if ((ch < 0x20 && ch != '\t') || ch == 0x7F) return zelv::err(refused);
  return value;
}

zelv::Result<sc::Configuration, ApiError> authenticated(const sc::Configuration& c) {
  auto header = api_key_header(c);
  if (!header) return zelv::err(header.error());
  sc::ClientOptions options;
  // Other options of an existing client carry over; its default headers are replaced as a whole.
  if (c.client) options = c.client->options();
  options.follow_redirects = false;
  options.default_headers = {{"X-API-Key", *header}, {"Cache-Control", "no-store"}};
  auto client = sc::HttpClient::create(options);
  if (!client) return zelv::err(ApiError::from_request(client.error()));
  // Works on a copy, so the caller's configuration keeps its own client.
  sc::Configuration copy = c;
  copy.client = *client;
  copy.client_error.clear();
  return copy;
}

}  // namespace zelv_operations
