#include "app/handlers/generation.hpp"

#include <cstdio>

#include "app/generation.hpp"
#include "app/queue.hpp"
#include "records/entities/queue.hpp"
#include "records/json/codec.hpp"

namespace zelv_app::handlers::generation {

namespace json = zelv_records::json;

zelv::Result<std::string> generate(zelv_records::entities::queue::RenderModelV3 render,
                                   const zelv_store::db_queue::QueueDb& queue_db,
                                   const zelv_store::db_system::SystemDb&) {
  std::string line = "render " + json::debug_text(render) + "\n";
  std::fputs(line.c_str(), stdout);
  std::fflush(stdout);
  if (auto route = zelv_app::generation::check_route(render); !route.ok()) return zelv::err(route.error());
  return zelv_app::queue::add_render(queue_db, std::move(render));
}

}  // namespace zelv_app::handlers::generation
