// What start-up needs of the local store: opening the system and render-queue
// databases (telling "another ZELV holds it" apart from other failures), and
// the setting options' changes of the settings record.
#pragma once

#include <string>

#include "store/db_queue.hpp"
#include "store/db_system.hpp"
#include "core/result.hpp"

namespace zelv_app::store {

using SystemDb = zelv_store::db_system::SystemDb;
using QueueDb = zelv_store::db_queue::QueueDb;

// Why opening failed: another process holds the database, or any other
// failure.
struct OpenError {
  bool held_elsewhere = false;
  std::string message;
};

// The real path of the configuration folder (symbolic links on the way
// resolved). Start-up resolves it once and opens both databases under it.
zelv::Result<std::string> config_dir();

zelv::Result<SystemDb, OpenError> load_system(const std::string& config);
zelv::Result<QueueDb, OpenError> load_queue(const std::string& config);
// The same under a freshly resolved configuration folder.
zelv::Result<SystemDb, OpenError> load_system();
zelv::Result<QueueDb, OpenError> load_queue();

// Read-modify-write of one settings field in one write transaction; every
// other field stays as stored.
zelv::Status set_auto_download_images(const SystemDb& db, bool value);
zelv::Status set_serve_render_worker(const SystemDb& db, bool value);

}  // namespace zelv_app::store
