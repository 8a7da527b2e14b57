// Reference images of network renders: the source images a render was
// submitted with, fetched back from the service's slot path.
//
// `reference_directory` gives the local folder: "img2img"/{id}/{1|2} for the
// render's own folder (the id must be a plain, safe folder name) or the named
// folder of the application directory itself (the worker's
// "network-img2img"). `image_source` fetches one slot under the account guard
// and saves it: over the file of the same name in the render's own folder, or
// under a free name elsewhere. Failures are texts: wire texts of `ApiError`
// or the plain texts named in the constants below.
//
// Runs inside the caller's coroutine.
#pragma once

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "render_network/names.hpp"
#include "render_network/timings.hpp"
#include "service_client/configuration.hpp"
#include "service_client/http_client.hpp"
#include "store/db_system.hpp"

namespace zelv_render_network::reference {

inline constexpr std::string_view kSlot1 = "network_renders_img2img";
inline constexpr std::string_view kSlot2 = "network_renders_img2img2";
inline constexpr std::string_view kInvalidSlot = "Invalid reference slot";
inline constexpr std::string_view kInvalidId = "Invalid cloud render ID for reference download";
inline constexpr std::string_view kNoFilename = "Reference response has no filename";
inline constexpr std::string_view kOwnFolder = "img2img";

zelv::Result<std::string, std::string> reference_directory(const std::string& base, const std::string& sub_folder,
                                                           const std::string& render_id, std::string_view slot_name,
                                                           const NameTools& names);

// GET {base}/{slot}/{id} (segments percent-encoded, one trailing "/" of the
// base dropped) with the configuration's client.
boost::asio::awaitable<zelv::Result<zelv_service_client::StreamedResponse, std::string>> reference_response(
    zelv_service_client::Configuration c, std::string render_id, std::string slot_name);

struct Context {
  std::string app_dir;
  NameTools names;
  Timings timings;
};

boost::asio::awaitable<zelv::Result<std::string, std::string>> image_source(zelv_store::db_system::SystemDb sys,
                                                                            std::string render_id,
                                                                            std::string sub_folder,
                                                                            std::string slot_name, Context ctx);

}  // namespace zelv_render_network::reference
