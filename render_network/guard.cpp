#include "render_network/guard.hpp"

#include "operations/access.hpp"
#include "service_client/api_config.hpp"

namespace zelv_render_network::guard {

namespace ops = zelv_operations;

std::string boundary_wire(std::string_view message) { return ops::to_wire(ops::ApiError::boundary(message)); }

bool same_account(const SystemDb& sys, const Configuration& start) {
  auto current = zelv_service_client::api_config(sys);
  if (!current) return false;
  if (!current->api_key) return !start.api_key;
  if (!start.api_key) return false;
  return current->api_key->key == start.api_key->key;
}

boost::asio::awaitable<void> account_changed(SystemDb sys, Configuration start, Millis poll) {
  Clock clock = real_clock();
  for (;;) {
    if (!same_account(sys, start)) co_return;
    co_await clock.sleep(poll);
  }
}

zelv::Result<Configuration, std::string> network_config(const SystemDb& sys, const Timings& timings) {
  auto c = zelv_service_client::api_config(sys);
  if (!c) return zelv::err(c.error());
  zelv_service_client::ClientOptions options;
  if (c->client) options = c->client->options();
  options.limits = http_limits(timings, options.limits);
  auto client = zelv_service_client::HttpClient::create(options);
  if (!client) return zelv::err(client.error());
  c->client = *client;
  if (!c->api_key || c->api_key->key.empty()) return std::move(*c);
  auto keyed = ops::authenticated(*c);
  if (!keyed) return zelv::err(ops::to_wire(keyed.error()));
  return std::move(*keyed);
}

}  // namespace zelv_render_network::guard
