// The submitting side of the render network: every few seconds, while
// automatic downloads are on, bring the outputs of the account's FINISHED
// network renders home into "renders", restore the reference images a PNG's
// embedded render names into "img2img"/{id}/{1|2}, drop the local queue
// record that stood for the render and mark it DOWNLOADED; then fetch what
// RENDERING renders already hold (their previews).
//
// A render that fails is tried again in the next cycle and does not hold back
// the others. A (render id, file id) saved once is not fetched again while the
// process lives; when restoring its references failed, the restore is retried
// on the saved file. A PNG without an embedded render has nothing to restore.
//
// `retrieval_cycle` is one cycle (its opening pause included);
// `run_retrieve_network_renders` is the endless driver. Runs in one coroutine.
#pragma once

#include <map>
#include <set>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "render_network/names.hpp"
#include "render_network/timings.hpp"
#include "service_client/models/network_render.hpp"
#include "store/db_queue.hpp"
#include "store/db_system.hpp"

namespace zelv_render_network::retrieval {

using zelv_service_client::models::network_render::NetworkRender;
using zelv_store::db_queue::QueueDb;
using zelv_store::db_system::SystemDb;

struct Env {
  std::string app_dir;
  NameTools names;
  Timings timings;
  Clock clock = real_clock();
  Lines lines = standard_lines();
};

struct State {
  using Key = std::pair<std::string, std::string>;  // render id, file id
  std::map<Key, std::string> pending_restore;       // saved, references not restored yet
  std::set<Key> done;
};

enum class CycleEnd { Off, NoConfig, SignedOut, ListFailed, Done };

boost::asio::awaitable<zelv::Result<void, std::string>> finished_render(NetworkRender render, SystemDb sys, State& state,
                                                                        const Env& env);
boost::asio::awaitable<CycleEnd> retrieval_cycle(SystemDb sys, QueueDb queue, State& state, const Env& env);
boost::asio::awaitable<void> run_retrieve_network_renders(SystemDb sys, QueueDb queue, Env env);

}  // namespace zelv_render_network::retrieval
