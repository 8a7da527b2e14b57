/*
 * Polls the service in an endless loop and brings render outputs to the local disk. Each cycle
 * lists finished renders, then running ones, and passes them to `finished_render`, which downloads
 * file by file and calls `restore` for PNGs. The `State` owned by the driver carries progress
 * between cycles: a PNG's key goes into `pending_restore` once saved and into `done` once
 * restored, while other files go straight to `done`. The first failure ends the work on that
 * render, and the next attempt resumes from what `State` holds.
 */
#include "render_network/retrieval.hpp"

#include <filesystem>
#include <system_error>

#include "media/files.hpp"
#include "operations/api_error.hpp"
#include "operations/media_file.hpp"
#include "records/json/codec.hpp"
#include "render_network/guard.hpp"
#include "render_network/reference.hpp"
#include "render_network/saving.hpp"
#include "service_client/operations.hpp"

namespace zelv_render_network::retrieval {

namespace asio = boost::asio;
namespace sc = zelv_service_client;
namespace ops = zelv_operations;
namespace fs = std::filesystem;
using sc::models::network_render_status::NetworkRenderStatus;

namespace {

// Judges by extension alone, so "A.PNG" counts. The cast to unsigned char matters because
// `tolower` is undefined for negative values.
bool is_png(const std::string& path) {
  std::string ext = fs::path(path).extension().string();
  for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext == ".png";
}

// Restores the references the PNG's embedded render names and writes the
// local paths back into it.
asio::awaitable<zelv::Result<void, std::string>> restore(const std::string& render_id, const std::string& path,
                                                         SystemDb sys, const Env& env) {
  using Out = zelv::Result<void, std::string>;
  // Two layers: an error means the metadata could not be read and the restore is retried later,
  // while an empty optional counts as success.
  auto loaded = zelv_media::files::load_metadata(path);
  if (!loaded) {
    env.lines.out("downloading nr got png error loading metadata " + loaded.error());
    co_return Out(zelv::err("downloading nr got png error loading metadata " + loaded.error()));
  }
  if (!*loaded) {
    // Not one of ours: there is nothing to restore.
    env.lines.out("png error");
    co_return Out{};
  }
  auto render = std::move(**loaded);
  reference::Context ctx{env.app_dir, env.names, env.timings};
  // The pairs hold pointers to the fields, so the assignment at the end of the loop changes
  // `render` itself.
  for (auto [field, slot] : {std::pair{&render.img2img, reference::kSlot1}, std::pair{&render.img2img2, reference::kSlot2}}) {
    if (!*field || field->value().empty()) continue;
    auto got = co_await reference::image_source(sys, render_id, std::string(reference::kOwnFolder), std::string(slot), ctx);
    // Leaving here skips `save_metadata`, so the PNG keeps its original references. If slot 1
    // succeeds and slot 2 fails, the next try reads the same metadata and fetches both again, slot
    // 1 over its earlier file.
    if (!got) co_return Out(zelv::err(got.error()));
    *field = *got;
  }
  zelv_media::files::save_metadata(path, render);
  co_return Out{};
}

}  // namespace

asio::awaitable<zelv::Result<void, std::string>> finished_render(NetworkRender render, SystemDb sys, State& state,
                                                                 const Env& env) {
  using Out = zelv::Result<void, std::string>;
  auto config = guard::network_config(sys, env.timings);
  if (!config) co_return Out(zelv::err(config.error()));
  // A missing list is a failure; an empty one passes through the loop and succeeds.
  if (!render.render_files) co_return Out(zelv::err(std::string("no render files")));
  for (const auto& file_id : *render.render_files) {
    State::Key key{render.id, file_id};
    if (state.done.count(key)) continue;
    // The file is already on disk, so just the restore is repeated. `restore` holds a reference to
    // the path inside this map entry across its suspensions, so the entry must not be erased
    // before it returns.
    if (auto pending = state.pending_restore.find(key); pending != state.pending_restore.end()) {
      auto restored = co_await restore(render.id, pending->second, sys, env);
      if (!restored) co_return restored;
      state.pending_restore.erase(pending);
      state.done.insert(key);
      continue;
    }
    auto request = ops::file_request(*config, file_id);
    if (!request) co_return Out(zelv::err(ops::to_wire(request.error())));
    if (!config->client) co_return Out(zelv::err(config->client_error));
    sc::HttpRequest get;
    get.url = request->url;
    for (const auto& [k, v] : request->headers) get.headers.emplace_back(k, v);
    if (config->user_agent) get.headers.emplace_back("User-Agent", *config->user_agent);
    auto response = co_await config->client->open(std::move(get));
    if (!response) co_return Out(zelv::err(response.error()));
    if (response->status < 200 || response->status > 299)
      co_return Out(zelv::err("status " + std::to_string(response->status) + ": " +
                              co_await saving::error_body(*response, env.timings)));
    auto cd = response->header("Content-Disposition").value_or("");
    auto name = disposition_name(env.names, cd);
    if (!name || name->empty()) co_return Out(zelv::err(std::string("no name")));
    std::string clean = env.names.sanitize_filename ? env.names.sanitize_filename(*name) : *name;
    std::string folder = (fs::path(env.app_dir) / "renders").string();
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) co_return Out(zelv::err(ec.message()));
    auto target = ops::available_destination(folder, clean);
    if (!target) co_return Out(zelv::err(ops::to_wire(target.error())));
    auto saved = co_await saving::save_response(std::move(*response), *target, sys, *config, env.timings);
    // No key has been recorded yet, so a failed save means a fresh download next time.
    if (!saved) co_return saved;
    if (!is_png(*target)) {
      state.done.insert(key);
      continue;
    }
    // Recorded before the restore starts, so that an error or an exception in it still leaves the
    // saved path for the next cycle instead of a second download under another free name.
    state.pending_restore[key] = *target;
    auto restored = co_await restore(render.id, *target, sys, env);
    if (!restored) co_return restored;
    state.pending_restore.erase(key);
    state.done.insert(key);
  }
  co_return Out{};
}

asio::awaitable<CycleEnd> retrieval_cycle(SystemDb sys, QueueDb queue, State& state, const Env& env) {
  // The pause comes first so that cycles which end early or throw still wait, and the driver's
  // loop does not spin.
  co_await env.clock.sleep(env.timings.retrieval_pause);
  auto settings = zelv_store::db_system::get_zelv_settings(sys);
  // Unreadable settings end the cycle as `Off` too.
  if (!settings || settings->auto_download_images != true) co_return CycleEnd::Off;
  auto config = guard::network_config(sys, env.timings);
  if (!config) co_return CycleEnd::NoConfig;
  if (!config->api_key || config->api_key->key.empty()) co_return CycleEnd::SignedOut;

  sc::ListQuery finished_query;
  finished_query.search = "FINISHED";
  finished_query.search_field = "status";
  auto finished = co_await sc::network_renders_get(*config, finished_query);
  if (!finished) {
    env.lines.out("error " + finished.error().to_string());
    co_return CycleEnd::ListFailed;
  }
  for (const auto& render : *finished) {
    auto got = co_await finished_render(render, sys, state, env);
    if (!got) continue;  // tried again next cycle; the others go on
    // The local record goes after the files are home, never before. A failed delete is logged and
    // does not stop the status update.
    if (zelv_store::db_queue::get_render(render.id, queue)) {
      auto deleted = zelv_store::db_queue::delete_render(queue, render.id);
      std::string outcome;
      if (deleted) outcome = "Ok(())";
      else zelv_records::json::append_debug_string(outcome = "Err(", deleted.error()), outcome += ")";
      env.lines.out("deleted local queue " + outcome);
    }
    sc::models::update_network_render::UpdateNetworkRender body;
    // The answer is ignored: if the render is still listed as FINISHED next cycle, its files are
    // found in `done` and the update is simply sent again.
    body.status = NetworkRenderStatus::Downloaded;
    (void)co_await sc::network_renders_id_put(*config, render.id, body);
  }

  sc::ListQuery rendering_query;
  rendering_query.search = "RENDERING";
  rendering_query.search_field = "status";
  auto rendering = co_await sc::network_renders_get(*config, rendering_query);
  if (!rendering) {
    env.lines.out("error " + rendering.error().to_string());
    co_return CycleEnd::ListFailed;
  }
  for (const auto& render : *rendering) {
    env.lines.out("Check for still rendering for previews " + zelv_records::json::debug_text(render));
    bool listed = false;
    // The second list is fetched later, so a render may be in both; those were handled above.
    // Renders handled here are neither deleted locally nor marked, but their saved files enter
    // `done`, so the pass after they finish fetches just the new ones.
    for (const auto& f : *finished) listed = listed || f.id == render.id;
    if (listed) continue;
    (void)co_await finished_render(render, sys, state, env);
  }
  co_return CycleEnd::Done;
}

asio::awaitable<void> run_retrieve_network_renders(SystemDb sys, QueueDb queue, Env env) {
  // Lives outside the loop so that progress survives a cycle that fails or throws.
  State state;
  for (;;) {
    try {
      (void)co_await retrieval_cycle(sys, queue, state, env);
    } catch (const std::exception& e) {
      env.lines.err(std::string("Retrieval cycle failed: ") + e.what());
    }
  }
}

}  // namespace zelv_render_network::retrieval
