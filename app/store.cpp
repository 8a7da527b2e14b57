#include "app/store.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "app/diag.hpp"
#include "app/files.hpp"
#include "app/handlers/files.hpp"

namespace zelv_lib::store {

// Until the database layer is part of the build, a database is its file
// created private, held through an exclusive lock on "<file>.lock".
struct Database {
  std::string path;
  int lock_fd = -1;
  ~Database() {
    if (lock_fd >= 0) ::close(lock_fd);
  }
};

namespace {

zelv::Result<std::shared_ptr<Database>, OpenError> open_db(const std::string& name) {
  std::string path = handlers::files::join(handlers::files::join(handlers::files::app_dir(), "config"), name);
  auto db = std::make_shared<Database>();
  db->path = path;
  std::string lock = path + ".lock";
  db->lock_fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (db->lock_fd < 0) return zelv::err(OpenError{false, diag::os_error_text(errno)});
  if (::flock(db->lock_fd, LOCK_EX | LOCK_NB) != 0) {
    int e = errno;
    if (e == EWOULDBLOCK)
      return zelv::err(OpenError{true, "the database " + path + " is in use by another ZELV process"});
    return zelv::err(OpenError{false, diag::os_error_text(e)});
  }
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return zelv::err(OpenError{false, diag::os_error_text(errno)});
  ::close(fd);
  return db;
}

}  // namespace

zelv::Result<SystemDb, OpenError> load_system() {
  auto db = open_db("system-v0.9.25.db");
  if (db) files::say("loading system got db Database { path: " + diag::quoted((*db)->path) + " }");
  return db;
}

zelv::Result<QueueDb, OpenError> load_queue() {
  auto db = open_db("render-queue-v0.9.13.db");
  if (db) files::say("loading queue got db Database { path: " + diag::quoted((*db)->path) + " }");
  return db;
}

zelv::Status set_auto_download_images(const SystemDb&, bool) {
  return zelv::err("the settings store is not part of this build");
}

zelv::Status set_serve_render_worker(const SystemDb&, bool) {
  return zelv::err("the settings store is not part of this build");
}

}  // namespace zelv_lib::store
