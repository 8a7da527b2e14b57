// The service client configuration the service-backed commands start from.
#pragma once

#include "app/store.hpp"
#include "service_client/api_config.hpp"

namespace zelv_app::handlers::api {

// A fresh configuration with the stored API key (an empty key stays set, as
// the empty text), or the store's error text when the settings cannot be read.
inline zelv::Result<zelv_service_client::Configuration> api_config(const store::SystemDb& sys) {
  return zelv_service_client::api_config(sys);
}

}  // namespace zelv_app::handlers::api
