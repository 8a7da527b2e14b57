// Saving a downloaded response for the signed-in account only.
//
// The body is streamed from the opened response into the file, chunk by
// chunk; a wait for the next chunk longer than the timings' stall fails with
// "Media download stalled".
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

boost::asio::awaitable<zelv::Result<void, std::string>> save_response(zelv_service_client::StreamedResponse response,
                                                                      std::string target,
                                                                      zelv_store::db_system::SystemDb sys,
                                                                      zelv_service_client::Configuration start,
                                                                      Timings timings);

boost::asio::awaitable<zelv::Result<void, std::string>> replace_reference_response(
    zelv_service_client::StreamedResponse response, std::string target, zelv_store::db_system::SystemDb sys,
    zelv_service_client::Configuration start, Timings timings);

// The body of a refused answer, for its error text: at most 1 MiB, each
// chunk within the timings' stall; what could not be read is left out.
boost::asio::awaitable<std::string> error_body(zelv_service_client::StreamedResponse& response, Timings timings);

}  // namespace zelv_render_network::saving
