// The render network's part of start-up: the retrieval of finished network
// renders and the worker loop, started before the queue runner, and the
// naming helpers the render network borrows from the application.
#pragma once

#include "app/generation.hpp"
#include "app/runtime.hpp"
#include "render_network/names.hpp"
#include "render_network/worker.hpp"
#include "store/db_queue.hpp"
#include "store/db_system.hpp"

namespace zelv_app::network {

zelv_render_network::NameTools name_tools();

// The worker loop's environment for this process: the application
// directory, this machine's id, the generation dispatch on the blocking pool
// and the shared progress reports.
zelv_render_network::worker::Env worker_env(generation::DispatchEnv dispatch, zelv_store::db_system::SystemDb system_db);

// Starts the retrieval and the worker loop on the started runtime.
void start_loops(Runtime& runtime, zelv_store::db_queue::QueueDb queue_db, zelv_store::db_system::SystemDb system_db);

}  // namespace zelv_app::network
