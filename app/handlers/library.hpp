// The model library's commands: the Hub token, the local Hub cache, the
// Hub's model and file information, downloads into the cache, the Hub model
// search and the system information.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/dispatcher.hpp"
#include "hub/client.hpp"
#include "service_client/error.hpp"

namespace zelv_app::handlers::library {

struct Options {
  std::string hub_endpoint{zelv_hub::k_endpoint};  // the Hub (client and search)
  std::string nvml = "libnvidia-ml.so.1";
  std::optional<std::string> service_base{};       // the service's address; none: the built-in one
};

// The wire text of a failed service call: {"kind", "status", "message"},
// kind "network", "json", "io" or "http" (with the status).
template <class E>
std::string service_error_wire(const zelv_service_client::Error<E>& e);

// The masked form of a stored token: "****" and its last four characters
// ("****" alone for four characters or fewer).
std::string mask_token(const std::string& token);

template <class E>
std::string service_error_wire(const zelv_service_client::Error<E>& e) {
  using K = typename zelv_service_client::Error<E>::Kind;
  nlohmann::ordered_json out;
  const char* kinds[] = {"network", "json", "io", "http"};
  out["kind"] = kinds[static_cast<int>(e.kind())];
  out["status"] = e.kind() == K::ResponseError ? nlohmann::ordered_json(e.response()->status) : nlohmann::ordered_json();
  out["message"] = e.to_string();
  return out.dump();
}

std::map<std::string, dispatcher::Handler, std::less<>> library_handlers(const Options& options = {});

// The commands that wait on the network (Hub requests and downloads): they
// belong on the pool of blocking threads (Dispatcher::run_on_blocking_pool).
std::vector<std::string> network_commands();

}  // namespace zelv_app::handlers::library
