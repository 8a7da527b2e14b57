// The model library's commands: the Hub token, the local Hub cache, the
// Hub's model and file information, downloads into the cache, the Hub model
// search and the system information.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "app/dispatcher.hpp"
#include "hub/client.hpp"

namespace zelv_app::handlers::library {

struct Options {
  std::string hub_endpoint{zelv_hub::k_endpoint};  // the Hub (client and search)
  std::string nvml = "libnvidia-ml.so.1";
};

// The masked form of a stored token: "****" and its last four characters
// ("****" alone for four characters or fewer).
std::string mask_token(const std::string& token);

std::map<std::string, dispatcher::Handler, std::less<>> library_handlers(const Options& options = {});

// The commands that wait on the network (Hub requests and downloads): they
// belong on the pool of blocking threads (Dispatcher::run_on_blocking_pool).
std::vector<std::string> network_commands();

}  // namespace zelv_app::handlers::library
