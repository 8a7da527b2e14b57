#include "media/files_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <random>

#include <fmt/format.h>

namespace zelv_media::files {

namespace {

std::string sys_error(std::string_view what, const std::filesystem::path& path, int code) {
  return fmt::format("{} {}: {}", what, quoted(path), std::strerror(code));
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

std::string quoted_text(std::string_view text) {
  std::string out = "\"";
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F)
          out += fmt::format("\\u{{{:x}}}", c);
        else
          out += ch;
    }
  }
  out += '"';
  return out;
}

std::string quoted(const std::filesystem::path& path) { return quoted_text(path.string()); }

zelv::Result<std::vector<uint8_t>> read_file(const std::filesystem::path& path, uint64_t max_bytes) {
  Fd f;
  f.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (f.fd < 0) return zelv::err(sys_error("cannot open", path, errno));
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return zelv::err(sys_error("cannot stat", path, errno));
  if (S_ISDIR(st.st_mode)) return zelv::err(sys_error("cannot read", path, EISDIR));
  auto too_large = [&](uint64_t size) {
    return zelv::err(fmt::format("{} is {} bytes, more than the {} bytes read from such a file", quoted(path), size,
                                 max_bytes));
  };
  if (st.st_size > 0 && uint64_t(st.st_size) > max_bytes) return too_large(uint64_t(st.st_size));
  std::vector<uint8_t> out;
  try {
    if (st.st_size > 0) out.reserve(size_t(st.st_size));
    uint8_t buf[1 << 16];
    for (;;) {
      ssize_t n = ::read(f.fd, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        return zelv::err(sys_error("cannot read", path, errno));
      }
      if (n == 0) break;
      // a file that grows while it is read, or one whose size the system
      // does not tell (a pipe), is held to the same bound
      if (uint64_t(n) > max_bytes - out.size()) return too_large(uint64_t(out.size()) + uint64_t(n));
      out.insert(out.end(), buf, buf + n);
    }
  } catch (const std::bad_alloc&) {
    return zelv::err(fmt::format("cannot read {}: out of memory for its {} bytes", quoted(path), uint64_t(st.st_size)));
  }
  return out;
}

zelv::Status replace_file(const std::filesystem::path& path, std::span<const uint8_t> bytes) {
  std::filesystem::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  const std::string base = path.filename().string();
  if (base.empty() || base == "." || base == "..")
    return zelv::err(fmt::format("cannot write {}: not a file name", quoted(path)));

  struct stat old {};
  const bool existed = ::stat(path.c_str(), &old) == 0;
  if (existed && !S_ISREG(old.st_mode))
    return zelv::err(fmt::format("cannot write {}: not a regular file", quoted(path)));

  // A new name that cannot collide: random hex, created exclusively.
  std::random_device rd;
  std::filesystem::path tmp;
  Fd f;
  for (int attempt = 0; attempt < 16 && f.fd < 0; ++attempt) {
    tmp = dir / fmt::format(".{}.{:08x}{:08x}.tmp", base.substr(0, 200), rd(), rd());
    f.fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (f.fd < 0 && errno != EEXIST) return zelv::err(sys_error("cannot create a temporary file for", path, errno));
  }
  if (f.fd < 0) return zelv::err(sys_error("cannot create a temporary file for", path, EEXIST));

  auto fail = [&](std::string msg) -> zelv::Status {
    ::close(f.fd);
    f.fd = -1;
    ::unlink(tmp.c_str());
    return zelv::err(std::move(msg));
  };

  if (existed && ::fchmod(f.fd, old.st_mode & 07777) != 0) return fail(sys_error("cannot set the mode of", tmp, errno));
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(f.fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(sys_error("cannot write", path, errno));
    }
    done += size_t(n);
  }
  if (::fsync(f.fd) != 0) return fail(sys_error("cannot write", path, errno));
  if (::close(f.fd) != 0) {
    f.fd = -1;
    int e = errno;
    ::unlink(tmp.c_str());
    return zelv::err(sys_error("cannot write", path, e));
  }
  f.fd = -1;
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return zelv::err(sys_error("cannot replace", path, e));
  }
  // Make the rename itself durable.
  Fd d;
  d.fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (d.fd >= 0) ::fsync(d.fd);
  return {};
}

}  // namespace zelv_media::files
