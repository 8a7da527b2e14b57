/*
 * Holds the JSON instantiation for `NetworkRender`, paired with the extern line in its header.
 */
#include "service_client/models/network_render.hpp"

ZELV_JSON_INSTANTIATE(zelv_service_client::models::network_render::NetworkRender);
