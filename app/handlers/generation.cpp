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

zelv::Result<std::string> generate_command(const nlohmann::json& args, const zelv_core::db_queue::QueueDb& queue_db,
                                           const zelv_core::db_system::SystemDb& system_db) {
  auto render = json::read_command_argument<zelv_core::entities::queue::RenderModelV3>("generate", "render", args);
  if (!render.ok()) return zelv::err(std::move(render).error());
  auto path = generate(std::move(render).value(), queue_db, system_db);
  if (!path.ok()) return zelv::err(std::move(path).error());
  return json::write_text(*path);
}

}  // namespace zelv_lib::handlers::generation
