#include "app/handlers/queue.hpp"

#include <cstdio>

#include "app/handlers/generation.hpp"
#include "app/queue.hpp"
#include "records/entities/queue.hpp"
#include "records/json/codec.hpp"
#include "store/render_status.hpp"

namespace zelv_app::handlers::queue {

namespace dq = zelv_store::db_queue;
namespace json = zelv_records::json;

zelv::Result<std::vector<RenderModelV3>> get_queue(const QueueDb& queue_db) {
  auto snap = zelv_app::queue::read_queue(queue_db);
  if (!snap.ok()) return zelv::err(std::move(snap).error());
  if (snap->no_table) return zelv::err("no queue");
  for (const auto& bad : snap->unreadable) {
    std::string line = "Skipping a render that cannot be read: " + bad + "\n";
    std::fputs(line.c_str(), stderr);
  }
  std::vector<RenderModelV3> out;
  out.reserve(snap->renders.size());
  for (auto& r : snap->renders) {
    if (zelv_store::render_status::listed(r.status)) out.push_back(std::move(r));
  }
  zelv_app::queue::sort_by_created(out);
  return out;
}

zelv::Result<RenderModelV3> get_render(const std::string& id, const QueueDb& queue_db, const SystemDb&) {
  return dq::get_render(id, queue_db);
}

zelv::Status update_render(const QueueDb& queue_db, const SystemDb&, RenderModelV3 render) {
  return dq::update_render(queue_db, std::move(render));
}

zelv::Status delete_render(const std::string& id, const QueueDb& queue_db) { return dq::delete_render(queue_db, id); }

std::map<std::string, dispatcher::Handler, std::less<>> queue_handlers() {
  using dispatcher::Arguments;
  using dispatcher::Managed;
  using dispatcher::Outcome;
  auto null_or_error = [](const zelv::Status& s) -> Outcome {
    if (!s.ok()) return zelv::err(s.error());
    return dispatcher::json_null();
  };
  std::map<std::string, dispatcher::Handler, std::less<>> h;
  h["generate"] = [](const Arguments& a, const Managed& m) -> Outcome {
    ZELV_TRY(auto render, a.get<RenderModelV3>("render"));
    auto path = handlers::generation::generate(std::move(render), m.queue, m.system);
    if (!path.ok()) return zelv::err(std::move(path).error());
    return dispatcher::json_string(*path);
  };
  h["get_queue"] = [](const Arguments&, const Managed& m) -> Outcome {
    auto list = handlers::queue::get_queue(m.queue);
    if (!list.ok()) return zelv::err(std::move(list).error());
    return json::write_text(*list);
  };
  h["get_render"] = [](const Arguments& a, const Managed& m) -> Outcome {
    ZELV_TRY(auto id, a.text("id"));
    auto r = handlers::queue::get_render(id, m.queue, m.system);
    if (!r.ok()) return zelv::err(std::move(r).error());
    return json::write_text(*r);
  };
  h["update_render"] = [null_or_error](const Arguments& a, const Managed& m) -> Outcome {
    ZELV_TRY(auto render, a.get<RenderModelV3>("render"));
    return null_or_error(handlers::queue::update_render(m.queue, m.system, std::move(render)));
  };
  h["delete_render"] = [null_or_error](const Arguments& a, const Managed& m) -> Outcome {
    ZELV_TRY(auto id, a.text("id"));
    return null_or_error(handlers::queue::delete_render(id, m.queue));
  };
  return h;
}

}  // namespace zelv_app::handlers::queue
