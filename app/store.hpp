// What start-up needs of the local store: opening the system and render-queue
// databases, and changing one field of the settings record. Kept in one place
// so that start-up does not depend on the store's inner layout.
#pragma once

#include <memory>
#include <string>

#include "core/result.hpp"

namespace zelv_lib::store {

struct Database;
using SystemDb = std::shared_ptr<Database>;
using QueueDb = std::shared_ptr<Database>;

// Why opening failed: another process holds the database, or any other
// failure.
struct OpenError {
  bool held_elsewhere = false;
  std::string message;
};

zelv::Result<SystemDb, OpenError> load_system();
zelv::Result<QueueDb, OpenError> load_queue();

// Read-modify-write of one settings field in one transaction.
zelv::Status set_auto_download_images(const SystemDb& db, bool value);
zelv::Status set_serve_render_worker(const SystemDb& db, bool value);

}  // namespace zelv_lib::store
