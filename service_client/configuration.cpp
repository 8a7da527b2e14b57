/*
 * Builds configurations around shared HTTP clients and renders them as diagnostic text.
 * `with_client` turns the options into a text key and looks it up in a process-wide map, so
 * callers with the same key share one client and its settings. A client that cannot be created
 * leaves `client` null and its reason in `client_error`. The text functions show whether a
 * credential is present but print a fixed mask in its place.
 */
#include "service_client/configuration.hpp"

#include <map>
#include <mutex>

#include <fmt/format.h>

namespace zelv_service_client {
namespace {

constexpr std::string_view kMask = "***";

std::string opt_text(const std::optional<std::string>& s) {
  return s ? fmt::format("Some(\"{}\")", *s) : "None";
}
std::string opt_secret(const std::optional<std::string>& s) { return s ? fmt::format("Some({})", kMask) : "None"; }

// Default headers enter the key in their given order, so the same headers in another order give a
// second client.
std::string options_key(const ClientOptions& o) {
  std::string k = fmt::format("{}|{}|{}|{}|{}|{}|", o.follow_redirects, o.max_redirects, o.limits.connect.count(),
                              o.limits.stall.count(), o.limits.max_body, o.extra_ca_file);
  for (const auto& [n, v] : o.default_headers) k += fmt::format("{}\n{}\n", n, v);
  return k;
}

}  // namespace

Configuration Configuration::with_client(const ClientOptions& options) {
  static std::mutex mutex;
  static std::map<std::string, std::shared_ptr<const HttpClient>> clients;
  Configuration c;
  // Held across creation as well, so two threads asking for the same key cannot both create a
  // client.
  std::lock_guard lock(mutex);
  const std::string key = options_key(options);
  if (auto it = clients.find(key); it != clients.end()) {
    c.client = it->second;
    return c;
  }
  auto created = HttpClient::create(options);
  if (!created) {
    // A failure is not stored in the map, so the next call with these options tries again.
    c.client_error = created.error();
    return c;
  }
  c.client = *created;
  clients.emplace(key, c.client);
  return c;
}

Configuration Configuration::new_default() { return with_client(ClientOptions{}); }

std::string debug_text(const ApiKey& k) {
  return fmt::format("ApiKey {{ prefix: {}, key: {} }}", opt_text(k.prefix), kMask);
}

std::string debug_text(const Configuration& c) {
  std::string basic = "None";
  if (c.basic_auth) basic = fmt::format("Some((\"{}\", {}))", c.basic_auth->user_name, opt_secret(c.basic_auth->password));
  return fmt::format(
      "Configuration {{ base_path: \"{}\", user_agent: {}, client: {}, basic_auth: {}, oauth_access_token: {}, "
      "bearer_access_token: {}, api_key: {} }}",
      c.base_path, opt_text(c.user_agent), c.client ? "HttpClient" : "None", basic, opt_secret(c.oauth_access_token),
      opt_secret(c.bearer_access_token), c.api_key ? "Some(" + debug_text(*c.api_key) + ")" : "None");
}

}  // namespace zelv_service_client
