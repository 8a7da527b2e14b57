// The service client configuration built from the stored settings: the
// defaults of `base_configuration()` (no redirects followed) with the stored API key of the
// signed-in account (no prefix; present even when the stored key is empty).
//
// Two environment settings exist for tests only and are never shown to users:
// ZELV_TEST_SERVICE_BASE_PATH replaces the built-in base path, and
// ZELV_TEST_SERVICE_CA_FILE names an extra CA file trusted beside the system
// roots. Any thread may call; it reads the settings once.
#pragma once

#include "core/result.hpp"
#include "service_client/configuration.hpp"
#include "store/db_system.hpp"

namespace zelv_service_client {

inline constexpr const char* kTestBasePathVariable = "ZELV_TEST_SERVICE_BASE_PATH";
inline constexpr const char* kTestCaFileVariable = "ZELV_TEST_SERVICE_CA_FILE";

// The defaults (built-in base path and User-Agent, no credentials) on a
// client that follows no redirects; the test settings above apply.
Configuration base_configuration();

// A fresh configuration with the stored key, or the error of reading the settings.
zelv::Result<Configuration> api_config(const zelv_store::db_system::SystemDb& sys);

}  // namespace zelv_service_client
