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
bool held_by_another_process(const char* file_name) {
  std::string lock = handlers::files::join(handlers::files::join(handlers::files::app_dir(), "config"),
                                           std::string(file_name) + ".lock");
  int fd = ::open(lock.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);  // releases the lock if it was taken here
  return held;
}

template <class Db>
zelv::Result<Db, OpenError> opened(zelv::Result<Db> r, const char* file_name) {
  if (r) return std::move(*r);
  return zelv::err(OpenError{held_by_another_process(file_name), r.error()});
}

}  // namespace

zelv::Result<SystemDb, OpenError> load_system() {
  return opened(zelv_store::db_system::load_system(), zelv_store::db_system::kSystemDbFile);
}

zelv::Result<QueueDb, OpenError> load_queue() {
  return opened(zelv_store::db_queue::load_queue(), zelv_store::db_queue::kQueueDbFile);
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
