// Saving a downloaded response for the signed-in account only.
//
// `save_response` writes the body under a new name (never over a file),
// cancelled by an account change ("Media download canceled"), and removes
// the file again when the account changed by the time it is in place (plain
// "Account changed during download"). `replace_reference_response` writes
// over the file of the same name, with a commit check that keeps the old file
// when the account changed before the rename. Saver failures are wire texts.
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "render_network/timings.hpp"
#include "service_client/configuration.hpp"
#include "service_client/http_client.hpp"
#include "store/db_system.hpp"

namespace zelv_render_network::saving {

boost::asio::awaitable<zelv::Result<void, std::string>> save_response(zelv_service_client::HttpResponse response,
                                                                      std::string target,
                                                                      zelv_store::db_system::SystemDb sys,
                                                                      zelv_service_client::Configuration start,
                                                                      Timings timings);

boost::asio::awaitable<zelv::Result<void, std::string>> replace_reference_response(
    zelv_service_client::HttpResponse response, std::string target, zelv_store::db_system::SystemDb sys,
    zelv_service_client::Configuration start, Timings timings);

}  // namespace zelv_render_network::saving
