// The queue commands of the front end: list the renders that are not
// finished, read one, write one back (pause, resume, cancel), delete one.
// Each is a plain function on the database handles; `queue_handlers` gives
// the dispatcher's handlers, which read the call's argument object.
#pragma once

#include <string>
#include <vector>

#include <functional>
#include <map>

#include "app/dispatcher.hpp"
#include "store/db_queue.hpp"
#include "store/db_system.hpp"
#include "records/entities/queue_record.hpp"
#include "core/result.hpp"

namespace zelv_app::handlers::queue {

using zelv_store::db_queue::QueueDb;
using zelv_store::db_system::SystemDb;
using zelv_records::entities::queue::RenderModelV3;

// Every readable record whose status is not FINISHED, oldest `created` first
// (records without one first, equal times in byte order of ids). "no queue"
// before the table exists. A record that cannot be decoded is left out and
// reported on the error output.
zelv::Result<std::vector<RenderModelV3>> get_queue(const QueueDb& queue_db);

// The record stored under the id; "Get Render Not Found {id}".
zelv::Result<RenderModelV3> get_render(const std::string& id, const QueueDb& queue_db, const SystemDb& system_db);

// Stores the record whole under its id (added when new); a record without id
// is refused and nothing is written.
zelv::Status update_render(const QueueDb& queue_db, const SystemDb& system_db, RenderModelV3 render);

// Removes the record under the id (an id that is not stored is no error).
// Files stay on disk.
zelv::Status delete_render(const std::string& id, const QueueDb& queue_db);

// The dispatcher's handlers of get_queue, get_render, update_render,
// delete_render and generate, by command name. Results are JSON texts (a
// list, a record, null, the output path).
std::map<std::string, dispatcher::Handler, std::less<>> queue_handlers();

}  // namespace zelv_app::handlers::queue
