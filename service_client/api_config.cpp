#include "service_client/api_config.hpp"

#include <cstdlib>

namespace zelv_service_client {

zelv::Result<Configuration> api_config(const zelv_store::db_system::SystemDb& sys) {
  ZELV_TRY(auto settings, zelv_store::db_system::get_zelv_settings(sys));
  Configuration config;
  const char* ca = std::getenv(kTestCaFileVariable);
  if (ca && *ca) {
    ClientOptions options;
    options.extra_ca_file = ca;
    config = Configuration::with_client(options);
  } else {
    config = Configuration::new_default();
  }
  if (const char* base = std::getenv(kTestBasePathVariable); base && *base) config.base_path = base;
  config.api_key = ApiKey{std::nullopt, std::move(settings.divadur_settings.api_key)};
  return config;
}

}  // namespace zelv_service_client
