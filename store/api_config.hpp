// The service client configuration built from the stored settings. Only the
// parts that do not need the client itself live here: the base address and
// the API key that every request carries in "X-API-Key".
#pragma once

#include <optional>
#include <string>

#include "store/db_system.hpp"
#include "core/result.hpp"

namespace zelv_store {

// The base address of the service's REST interface.
inline constexpr const char* kServiceBasePath = "https://api.zelv.app";

struct ApiKey {
  std::optional<std::string> prefix;
  std::string key;
  bool operator==(const ApiKey&) const = default;
};

struct ApiConfig {
  std::string base_path = kServiceBasePath;
  std::optional<ApiKey> api_key;
};

// Diagnostic text; the key is masked.
std::string debug_text(const ApiConfig& c);

// A fresh configuration carrying the API key stored at this moment (present
// even when the stored key is empty), or the error of reading the settings.
zelv::Result<ApiConfig> api_config(const db_system::SystemDb& sys);

}  // namespace zelv_store
