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

// Reads one argument of a coroutine handler (ArgsPtr `args`), or returns its error.
#define ZELV_ARG(var, type, key)                            \
  auto var##_read = args->get<type>(key);                   \
  if (!var##_read) co_return zelv::err(var##_read.error()); \
  auto var = std::move(*var##_read)

// Builds the configuration from the stored settings, or returns the store's error text.
#define ZELV_CONFIG(var, sys)                                 \
  auto var##_built = zelv_app::handlers::api::api_config(sys); \
  if (!var##_built) co_return zelv::err(var##_built.error()); \
  auto var = std::move(*var##_built)
