// The generate command: puts a render the front end built into the local
// render queue and answers with its output path.
#pragma once

#include <string>

#include "store/db_queue.hpp"
#include "store/db_system.hpp"
#include "records/entities/queue_record.hpp"
#include "core/result.hpp"

namespace zelv_app::handlers::generation {

// Prints "render {record}", refuses a repository its route cannot render
// (zelv_app::generation::check_route) and queues the record (zelv_app::queue::add_render);
// the dispatcher's handler is in handlers/queue.
zelv::Result<std::string> generate(zelv_records::entities::queue::RenderModelV3 render,
                                   const zelv_store::db_queue::QueueDb& queue_db,
                                   const zelv_store::db_system::SystemDb& system_db);

}  // namespace zelv_app::handlers::generation
