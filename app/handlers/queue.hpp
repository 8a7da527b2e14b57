// The queue commands of the front end: list the renders that are not
// finished, read one, write one back (pause, resume, cancel), delete one.
// Each is a plain function on the database handles, and a command form that
// takes the call's JSON argument object and answers JSON text.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/db_queue.hpp"
#include "core/db_system.hpp"
#include "core/entities/queue.hpp"
#include "core/result.hpp"

namespace zelv_lib::handlers::queue {

using zelv_core::db_queue::QueueDb;
using zelv_core::db_system::SystemDb;
using zelv_core::entities::queue::RenderModelV3;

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

// The render record embedded in an output file (".png" or ".mp4", exact
// extension). "no metadata" when the file holds none (any other extension
// included); "{reason} error getting png no metadata" when it cannot be read.
zelv::Result<RenderModelV3> png_load_metadata(const std::string& path, const QueueDb& queue_db);

// Command forms: the argument object of the call ("id", "render"), the
// answer as JSON text (a list, a record or null), or the error text.
zelv::Result<std::string> get_queue_command(const nlohmann::json& args, const QueueDb& queue_db,
                                            const SystemDb& system_db);
zelv::Result<std::string> get_render_command(const nlohmann::json& args, const QueueDb& queue_db,
                                             const SystemDb& system_db);
zelv::Result<std::string> update_render_command(const nlohmann::json& args, const QueueDb& queue_db,
                                                const SystemDb& system_db);
zelv::Result<std::string> delete_render_command(const nlohmann::json& args, const QueueDb& queue_db,
                                                const SystemDb& system_db);
zelv::Result<std::string> png_load_metadata_command(const nlohmann::json& args, const QueueDb& queue_db,
                                                    const SystemDb& system_db);

}  // namespace zelv_lib::handlers::queue
