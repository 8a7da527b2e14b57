// The render queue: putting a new render in (`add_render`) and the queue
// runner that takes the waiting renders one at a time, oldest first, and
// records how each run ended.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/generation.hpp"
#include "app/runtime.hpp"
#include "store/db_queue.hpp"
#include "store/db_system.hpp"
#include "records/entities/queue_record.hpp"
#include "core/result.hpp"

namespace zelv_app::queue {

using zelv_store::db_queue::QueueDb;
using zelv_store::db_system::SystemDb;
using zelv_records::entities::queue::RenderModelV3;

// Stores a new render: its output path under <app dir>/renders (a name no
// stored render and no existing file uses yet), an id (its own, else the next
// free number), `created` now, `pos` the cleaned prompt, and no notes,
// started, finished or step. Naming and inserting happen in one write
// transaction. Returns the output path.
zelv::Result<std::string> add_render(const QueueDb& queue_db, RenderModelV3 render);

// The same with a given renders folder (tests; add_render uses the
// application directory's).
zelv::Result<std::string> add_render_in(const QueueDb& queue_db, RenderModelV3 render, const std::string& renders_dir);

// Sorted by `created` (records without one first); equal times keep the
// byte order of their ids. Stable.
void sort_by_created(std::vector<RenderModelV3>& renders);

// The readable records of the "queue" table in byte order of ids. `no_table`
// when the table does not exist yet; the keys of records that cannot be
// decoded are listed in `unreadable` (with the reason) and left out.
struct QueueSnapshot {
  bool no_table = false;
  std::vector<RenderModelV3> renders;
  std::vector<std::string> unreadable;
};
zelv::Result<QueueSnapshot> read_queue(const QueueDb& queue_db);

// Waits of the runner.
struct RunnerTimings {
  std::chrono::milliseconds before_pass{1000};
  std::chrono::milliseconds no_table{1000};
  std::chrono::milliseconds idle{5000};
};

struct RunnerEnv {
  generation::DispatchEnv dispatch;
  RunnerTimings timings;
};

// What one pass did.
enum class PassResult {
  NoTable,     // the "queue" table does not exist yet
  Idle,        // nothing eligible
  Skipped,     // the first eligible record could not be taken (no id, changed meanwhile)
  Rendered,    // a record was taken, dispatched and its outcome stored
  StoreError,  // the store failed; reported on the error output
};

// One pass without its waits: read the table, take the oldest eligible
// record (re-checked inside the taking write), dispatch it and store the
// outcome. `reported` holds the keys of unreadable records already reported,
// so that each is reported once.
boost::asio::awaitable<PassResult> run_pass(const QueueDb& queue_db, const SystemDb& system_db, const RunnerEnv& env,
                                            std::set<std::string>& reported);

// The runner: passes for ever, with the waits of `env.timings`. Start it
// once with co_spawn on the process runtime and never await it.
boost::asio::awaitable<void> run_queue(QueueDb queue_db, SystemDb system_db, RunnerEnv env);

// Starts the runner once on the started runtime, its generators on the
// runtime's blocking pool.
void start_runner(Runtime& runtime, QueueDb queue_db, SystemDb system_db);

}  // namespace zelv_app::queue
