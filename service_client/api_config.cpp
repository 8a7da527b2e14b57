#include "service_client/api_config.hpp"

#include <cstdlib>

namespace zelv_service_client {

Configuration base_configuration() {
  ClientOptions options;
  // A keyed request never follows a redirect: a 3xx is the answer, so the
  // key cannot be carried on to another place.
  options.follow_redirects = false;
  if (const char* ca = std::getenv(kTestCaFileVariable); ca && *ca) options.extra_ca_file = ca;
  Configuration config = Configuration::with_client(options);
  if (const char* base = std::getenv(kTestBasePathVariable); base && *base) config.base_path = base;
  return config;
}

zelv::Result<Configuration> api_config(const zelv_store::db_system::SystemDb& sys) {
  ZELV_TRY(auto settings, zelv_store::db_system::get_zelv_settings(sys));
  Configuration config = base_configuration();
  config.api_key = ApiKey{std::nullopt, std::move(settings.divadur_settings.api_key)};
  return config;
}

}  // namespace zelv_service_client
