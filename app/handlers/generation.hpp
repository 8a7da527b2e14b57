// The generate command: puts a render the front end built into the local
// render queue and answers with its output path.
#pragma once

#include <string>

#include "core/db_queue.hpp"
#include "core/db_system.hpp"
#include "core/entities/queue.hpp"
#include "core/result.hpp"

namespace zelv_lib::handlers::generation {

// Prints "render {record}" and queues the record (zelv_lib::queue::add_render);
// the dispatcher's handler is in handlers/queue.
zelv::Result<std::string> generate(zelv_core::entities::queue::RenderModelV3 render,
                                   const zelv_core::db_queue::QueueDb& queue_db,
                                   const zelv_core::db_system::SystemDb& system_db);

}  // namespace zelv_lib::handlers::generation
