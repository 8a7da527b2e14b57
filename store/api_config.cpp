#include "store/api_config.hpp"

#include <fmt/format.h>

namespace zelv_store {

std::string debug_text(const ApiConfig& c) {
  std::string key = "None";
  if (c.api_key) {
    key = fmt::format("Some(ApiKey {{ prefix: {}, key: {} }})",
                      c.api_key->prefix ? fmt::format("Some(\"{}\")", *c.api_key->prefix) : "None",
                      zelv_records::json::kSecretMask);
  }
  return fmt::format("ApiConfig {{ base_path: \"{}\", api_key: {} }}", c.base_path, key);
}

zelv::Result<ApiConfig> api_config(const db_system::SystemDb& sys) {
  ApiConfig config;
  ZELV_TRY(auto settings, db_system::get_zelv_settings(sys));
  config.api_key = ApiKey{std::nullopt, std::move(settings.divadur_settings.api_key)};
  return config;
}

}  // namespace zelv_store
