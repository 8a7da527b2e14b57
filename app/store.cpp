#include "app/store.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "app/handlers/files.hpp"

namespace zelv_app::store {

namespace {

// After a failed open: whether another process holds the database's lock
// file right now.
bool held_by_another_process(const std::string& config, const char* file_name) {
  std::string lock = handlers::files::join(config, std::string(file_name) + ".lock");
  int fd = ::open(lock.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);  // releases the lock if it was taken here
  return held;
}

template <class Db>
zelv::Result<Db, OpenError> opened(zelv::Result<Db> r, const std::string& config, const char* file_name) {
  if (r) return std::move(*r);
  return zelv::err(OpenError{held_by_another_process(config, file_name), r.error()});
}

}  // namespace

zelv::Result<std::string> config_dir() { return zelv_store::db::config_dir(); }

zelv::Result<SystemDb, OpenError> load_system(const std::string& config) {
  const char* file = zelv_store::db_system::kSystemDbFile;
  return opened(zelv_store::db_system::load_system_at(handlers::files::join(config, file)), config, file);
}

zelv::Result<QueueDb, OpenError> load_queue(const std::string& config) {
  const char* file = zelv_store::db_queue::kQueueDbFile;
  return opened(zelv_store::db_queue::load_queue_at(handlers::files::join(config, file)), config, file);
}

zelv::Result<SystemDb, OpenError> load_system() {
  auto config = config_dir();
  if (!config) return zelv::err(OpenError{false, config.error()});
  return load_system(*config);
}

zelv::Result<QueueDb, OpenError> load_queue() {
  auto config = config_dir();
  if (!config) return zelv::err(OpenError{false, config.error()});
  return load_queue(*config);
}

zelv::Status set_auto_download_images(const SystemDb& db, bool value) {
  auto r = zelv_store::db_system::modify_settings(db, [&](zelv_store::db_system::ZelvSettings& s) {
    s.auto_download_images = value;
  });
  if (!r) return zelv::err(r.error());
  return {};
}

zelv::Status set_serve_render_worker(const SystemDb& db, bool value) {
  auto r = zelv_store::db_system::modify_settings(db, [&](zelv_store::db_system::ZelvSettings& s) {
    s.serve_render_worker = value;
  });
  if (!r) return zelv::err(r.error());
  return {};
}

}  // namespace zelv_app::store
