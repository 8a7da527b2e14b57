/*
 * Finds the local folder for a render's reference image, fetches the image from the service and
 * stores it there. `image_source` drives the work: it picks the folder, opens the response, takes
 * a file name from its headers and hands the body to the saving code. The configuration read at
 * its start goes along to the save, which compares the account against it. No folder is created
 * until the status and the name have passed their checks.
 */
#include "render_network/reference.hpp"

#include <filesystem>
#include <system_error>

#include "operations/media_file.hpp"
#include "operations/upload.hpp"
#include "render_network/guard.hpp"
#include "render_network/saving.hpp"
#include "service_client/operations.hpp"

namespace zelv_render_network {

bool visible_ascii(std::string_view value) {
  for (unsigned char c : value)
    if (!(c == '\t' || (c >= 32 && c <= 126))) return false;
  return true;
}

// The extended file name wins over what `extract_filename` finds. The result is raw and may be
// empty, so callers test and clean it.
std::optional<std::string> disposition_name(const NameTools& names, std::string_view cd) {
  if (auto ext = zelv_operations::extended_filename(cd)) return ext;
  if (names.extract_filename) return names.extract_filename(cd);
  return std::nullopt;
}

}  // namespace zelv_render_network

namespace zelv_render_network::reference {

namespace asio = boost::asio;
namespace sc = zelv_service_client;
namespace ops = zelv_operations;
namespace fs = std::filesystem;

// The slot is checked even where the path does not use it. With base "/app" and id "ab12",
// `kSlot2` under `kOwnFolder` gives "/app/img2img/ab12/2", while "network-img2img" gives
// "/app/network-img2img" whatever the id.
zelv::Result<std::string, std::string> reference_directory(const std::string& base, const std::string& sub_folder,
                                                           const std::string& render_id, std::string_view slot_name,
                                                           const NameTools& names) {
  std::string slot_folder;
  if (slot_name == kSlot1) slot_folder = "1";
  else if (slot_name == kSlot2) slot_folder = "2";
  else return zelv::err(std::string(kInvalidSlot));
  if (sub_folder != kOwnFolder) return (fs::path(base) / sub_folder).string();
  // The id becomes one path component, so separators and dot names, which would lead to another
  // folder, are refused. An id that sanitizing would alter is refused rather than changed, which
  // keeps two ids from ending up in one folder. Without a sanitizer no id passes.
  bool safe = !render_id.empty() && render_id != "." && render_id != ".." &&
              render_id.find('/') == std::string::npos && render_id.find('\\') == std::string::npos &&
              names.sanitize_filename && names.sanitize_filename(render_id) == render_id;
  if (!safe) return zelv::err(std::string(kInvalidId));
  return (fs::path(base) / kOwnFolder / render_id / slot_folder).string();
}

asio::awaitable<zelv::Result<sc::StreamedResponse, std::string>> reference_response(sc::Configuration c,
                                                                                std::string render_id,
                                                                                std::string slot_name) {
  using Out = zelv::Result<sc::StreamedResponse, std::string>;
  if (slot_name != kSlot1 && slot_name != kSlot2) co_return Out(zelv::err(std::string(kInvalidSlot)));
  std::string base = c.base_path;
  if (base.find("://") == std::string::npos) co_return Out(zelv::err(std::string("Invalid API URL")));
  if (!base.empty() && base.back() == '/') base.pop_back();
  if (!c.client) co_return Out(zelv::err(c.client_error));
  sc::HttpRequest request;
  request.url = base + "/" + sc::form_encode(slot_name) + "/" + sc::form_encode(render_id);
  auto response = co_await c.client->open(std::move(request));
  // This covers a failed open; an answer such as 404 still comes back as a response, and the
  // caller judges its status.
  if (!response) co_return Out(zelv::err(response.error()));
  co_return Out(std::move(*response));
}

asio::awaitable<zelv::Result<std::string, std::string>> image_source(zelv_store::db_system::SystemDb sys,
                                                                     std::string render_id, std::string sub_folder,
                                                                     std::string slot_name, Context ctx) {
  using Out = zelv::Result<std::string, std::string>;
  auto config = guard::network_config(sys, ctx.timings);
  if (!config) co_return Out(zelv::err(config.error()));
  auto folder = reference_directory(ctx.app_dir, sub_folder, render_id, slot_name, ctx.names);
  if (!folder) co_return Out(zelv::err(folder.error()));
  auto response = co_await guard::account_request<sc::StreamedResponse>(
      sys, *config, reference_response(*config, render_id, slot_name), ctx.timings.guard_poll);
  if (!response) co_return Out(zelv::err(response.error()));
  if (response->status < 200 || response->status > 299) {
    auto text = co_await saving::error_body(*response, ctx.timings);
    co_return Out(zelv::err(ops::to_wire(ops::ApiError::http(static_cast<std::uint16_t>(response->status), text))));
  }
  std::string cd = response->header("Content-Disposition").value_or("");
  // A header with other bytes is treated like a missing one.
  if (!visible_ascii(cd)) cd.clear();
  auto name = disposition_name(ctx.names, cd);
  if (!name || name->empty()) co_return Out(zelv::err(std::string(kNoFilename)));
  std::string clean = ctx.names.sanitize_filename ? ctx.names.sanitize_filename(*name) : *name;
  // The check runs on the cleaned name, since that is the one joined to the folder.
  if (auto ok = ops::validate_name(clean); !ok) co_return Out(zelv::err(ops::to_wire(ok.error())));
  std::error_code ec;
  fs::create_directories(*folder, ec);
  if (ec) co_return Out(zelv::err(ec.message()));
  // In the render's own folder a second fetch of "a.png" replaces the first, so retries do not
  // pile up copies and the path stays the same. Elsewhere a free name is chosen.
  if (sub_folder == kOwnFolder) {
    std::string target = (fs::path(*folder) / clean).string();
    auto saved = co_await saving::replace_reference_response(std::move(*response), target, sys, *config, ctx.timings);
    if (!saved) co_return Out(zelv::err(saved.error()));
    co_return Out(target);
  }
  auto target = ops::available_destination(*folder, clean);
  if (!target) co_return Out(zelv::err(ops::to_wire(target.error())));
  auto saved = co_await saving::save_response(std::move(*response), *target, sys, *config, ctx.timings);
  if (!saved) co_return Out(zelv::err(saved.error()));
  co_return Out(*target);
}

}  // namespace zelv_render_network::reference
