#include "app/diag.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "media/files_io.hpp"

namespace zelv_app::diag {

std::string quoted(std::string_view text) { return zelv_media::files::quoted_text(text); }

std::string list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += diag::quoted(items[i]);
  }
  out += "]";
  return out;
}

std::string os_error_text(int errnum) {
  char buf[256];
  const char* msg = strerror_r(errnum, buf, sizeof buf);
  return std::string(msg) + " (os error " + std::to_string(errnum) + ")";
}

namespace {

const char* kind_name(int errnum) {
  switch (errnum) {
    case ENOENT: return "NotFound";
    case EPERM:
    case EACCES: return "PermissionDenied";
    case ECONNREFUSED: return "ConnectionRefused";
    case ECONNRESET: return "ConnectionReset";
    case EEXIST: return "AlreadyExists";
    case EWOULDBLOCK: return "WouldBlock";
    case ENOTDIR: return "NotADirectory";
    case EISDIR: return "IsADirectory";
    case ENOTEMPTY: return "DirectoryNotEmpty";
    case EROFS: return "ReadOnlyFilesystem";
    case ELOOP: return "FilesystemLoop";
    case EINVAL: return "InvalidInput";
    case ETIMEDOUT: return "TimedOut";
    case ENOSPC: return "StorageFull";
    case ESPIPE: return "NotSeekable";
    case EDQUOT: return "FilesystemQuotaExceeded";
    case EFBIG: return "FileTooLarge";
    case EBUSY: return "ResourceBusy";
    case ETXTBSY: return "ExecutableFileBusy";
    case EDEADLK: return "Deadlock";
    case EXDEV: return "CrossesDevices";
    case EMLINK: return "TooManyLinks";
    case ENAMETOOLONG: return "InvalidFilename";
    case E2BIG: return "ArgumentListTooLong";
    case EINTR: return "Interrupted";
    case ENOSYS: return "Unsupported";
    case ENOMEM: return "OutOfMemory";
    default: return "Uncategorized";
  }
}

}  // namespace

std::string os_error_debug(int errnum) {
  char buf[256];
  const char* msg = strerror_r(errnum, buf, sizeof buf);
  return "Os { code: " + std::to_string(errnum) + ", kind: " + kind_name(errnum) +
         ", message: " + quoted(msg) + " }";
}

std::string io_outcome(int errnum) {
  if (errnum == 0) return "Ok(())";
  return "Err(" + os_error_debug(errnum) + ")";
}

void say(const std::string& line) {
  std::string text = line + "\n";
  std::fputs(text.c_str(), stdout);
  std::fflush(stdout);
}

void say_err(const std::string& line) {
  std::string text = line + "\n";
  std::fputs(text.c_str(), stderr);
  std::fflush(stderr);
}

}  // namespace zelv_app::diag
