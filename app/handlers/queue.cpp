#include "app/handlers/queue.hpp"

#include <cstdio>

#include "app/queue.hpp"
#include "core/files.hpp"
#include "core/json/codec.hpp"
#include "core/render_status.hpp"

namespace zelv_lib::handlers::queue {

namespace dq = zelv_core::db_queue;
namespace json = zelv_core::json;

zelv::Result<std::vector<RenderModelV3>> get_queue(const QueueDb& queue_db) {
  auto snap = zelv_lib::queue::read_queue(queue_db);
  if (!snap.ok()) return zelv::err(std::move(snap).error());
  if (snap->no_table) return zelv::err("no queue");
  for (const auto& bad : snap->unreadable) {
    std::string line = "Skipping a render that cannot be read: " + bad + "\n";
    std::fputs(line.c_str(), stderr);
  }
  std::vector<RenderModelV3> out;
  out.reserve(snap->renders.size());
  for (auto& r : snap->renders) {
    if (zelv_core::render_status::listed(r.status)) out.push_back(std::move(r));
  }
  zelv_lib::queue::sort_by_created(out);
  return out;
}

zelv::Result<RenderModelV3> get_render(const std::string& id, const QueueDb& queue_db, const SystemDb&) {
  return dq::get_render(id, queue_db);
}

zelv::Status update_render(const QueueDb& queue_db, const SystemDb&, RenderModelV3 render) {
  return dq::update_render(queue_db, std::move(render));
}

zelv::Status delete_render(const std::string& id, const QueueDb& queue_db) { return dq::delete_render(queue_db, id); }

zelv::Result<RenderModelV3> png_load_metadata(const std::string& path, const QueueDb&) {
  auto r = zelv_core::files::load_metadata(path);
  if (!r.ok()) return zelv::err(r.error() + " error getting png no metadata");
  if (!r->has_value()) return zelv::err("no metadata");
  return std::move(**r);
}

zelv::Result<std::string> get_queue_command(const nlohmann::json&, const QueueDb& queue_db, const SystemDb&) {
  auto list = handlers::queue::get_queue(queue_db);
  if (!list.ok()) return zelv::err(std::move(list).error());
  return json::write_text(*list);
}

zelv::Result<std::string> get_render_command(const nlohmann::json& args, const QueueDb& queue_db,
                                             const SystemDb& system_db) {
  auto id = json::read_command_argument<std::string>("get_render", "id", args);
  if (!id.ok()) return zelv::err(std::move(id).error());
  auto r = handlers::queue::get_render(*id, queue_db, system_db);
  if (!r.ok()) return zelv::err(std::move(r).error());
  return json::write_text(*r);
}

zelv::Result<std::string> update_render_command(const nlohmann::json& args, const QueueDb& queue_db,
                                                const SystemDb& system_db) {
  auto render = json::read_command_argument<RenderModelV3>("update_render", "render", args);
  if (!render.ok()) return zelv::err(std::move(render).error());
  auto s = handlers::queue::update_render(queue_db, system_db, std::move(render).value());
  if (!s.ok()) return zelv::err(s.error());
  return std::string("null");
}

zelv::Result<std::string> delete_render_command(const nlohmann::json& args, const QueueDb& queue_db,
                                                const SystemDb&) {
  auto id = json::read_command_argument<std::string>("delete_render", "id", args);
  if (!id.ok()) return zelv::err(std::move(id).error());
  auto s = handlers::queue::delete_render(*id, queue_db);
  if (!s.ok()) return zelv::err(s.error());
  return std::string("null");
}

zelv::Result<std::string> png_load_metadata_command(const nlohmann::json& args, const QueueDb& queue_db,
                                                    const SystemDb&) {
  auto path = json::read_command_argument<std::string>("png_load_metadata", "path", args);
  if (!path.ok()) return zelv::err(std::move(path).error());
  auto r = handlers::queue::png_load_metadata(*path, queue_db);
  if (!r.ok()) return zelv::err(std::move(r).error());
  return json::write_text(*r);
}

}  // namespace zelv_lib::handlers::queue
