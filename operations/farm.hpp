// The farm calls of the operations layer: one service request each, its
// failure converted into an `ApiError`; `update` checks the idle-shutdown
// time first and sends nothing when it is not finite and above zero.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "operations/user.hpp"
#include "operations/worker.hpp"

namespace zelv_operations::farm {
namespace m = zelv_service_client::models;
namespace sc = zelv_service_client;
using zelv_service_client::Configuration;

inline Op<m::Farm> create(Configuration c, std::string name, std::optional<float> idle_shutdown_secs) {
  m::CreateFarm body;
  body.name = std::move(name);
  body.idle_shutdown_secs = idle_shutdown_secs;
  return lift(sc::farm_post(std::move(c), std::move(body)));
}
inline Op<std::vector<m::Farm>> list(Configuration c, sc::ListQuery q) { return lift(sc::farms_get(std::move(c), std::move(q))); }
inline Op<m::Farm> get(Configuration c, std::string id) { return lift(sc::farms_id_get(std::move(c), std::move(id))); }
inline Op<void> update(Configuration c, std::string id, m::UpdateFarm u) {
  if (auto ok = worker::validate_idle_timeout(u.idle_shutdown_secs); !ok) {
    auto e = ok.error();
    return [](ApiError e) -> Op<void> { co_return zelv::err(std::move(e)); }(std::move(e));
  }
  return lift(sc::farms_id_put(std::move(c), std::move(id), std::move(u)));
}
inline Op<void> add_user(Configuration c, m::CreateFarmUser u) { return lift(sc::farm_user_post(std::move(c), std::move(u))); }
inline Op<void> update_access(Configuration c, m::UpdateFarmAccess u) { return lift(sc::farm_user_update_post(std::move(c), std::move(u))); }
inline Op<void> remove(Configuration c, std::string id) { return lift(sc::farms_id_delete(std::move(c), std::move(id))); }

}  // namespace zelv_operations::farm
