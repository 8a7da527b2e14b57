/*
 * Instantiates the JSON code of `AvailableModels`, matching the header's extern declaration.
 */
#include "service_client/models/available_models.hpp"

ZELV_JSON_INSTANTIATE(zelv_service_client::models::available_models::AvailableModels);
