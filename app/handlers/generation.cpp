#include "app/handlers/generation.hpp"

#include <cstdio>

#include "app/queue.hpp"
#include "core/json/codec.hpp"

namespace zelv_lib::handlers::generation {

namespace json = zelv_core::json;

zelv::Result<std::string> generate(zelv_core::entities::queue::RenderModelV3 render,
                                   const zelv_core::db_queue::QueueDb& queue_db,
                                   const zelv_core::db_system::SystemDb&) {
  std::string line = "render " + json::debug_text(render) + "\n";
  std::fputs(line.c_str(), stdout);
  std::fflush(stdout);
  return zelv_lib::queue::add_render(queue_db, std::move(render));
}

}  // namespace zelv_lib::handlers::generation
