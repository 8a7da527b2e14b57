#include "tensor/file_io.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zelv_tensor::detail {

Mapping::~Mapping() {
  if (data) munmap(const_cast<std::uint8_t*>(data), size);
}

Result<std::shared_ptr<const Mapping>> map_file(const std::filesystem::path& path, std::size_t min_size, const std::string& too_short) {
  const std::string label = path.string();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return zelv::err("cannot open " + label + ": " + std::strerror(errno));
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    const int e = errno;
    ::close(fd);
    return zelv::err("cannot stat " + label + ": " + std::strerror(e));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return zelv::err(label + " is not a regular file");
  }
  const auto size = static_cast<std::size_t>(st.st_size);
  if (size < min_size || size == 0) {
    ::close(fd);
    return zelv::err(too_short);
  }
  void* p = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  const int e = errno;
  ::close(fd);
  if (p == MAP_FAILED) return zelv::err("cannot map " + label + ": " + std::strerror(e));
  return std::make_shared<const Mapping>(static_cast<const std::uint8_t*>(p), size);
}

Status write_all(int fd, const void* data, std::size_t n) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  while (n) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return zelv::err(std::string("write failed: ") + std::strerror(errno));
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return {};
}

Status write_file_atomically(const std::filesystem::path& path, const std::function<Status(int fd)>& body) {
  const auto dir = path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
  std::string tmpl = (dir / ("." + path.filename().string() + ".tmp-XXXXXX")).string();
  const int fd = mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return zelv::err("cannot create a file in " + dir.string() + ": " + std::strerror(errno));
  auto fail = [&](const std::string& why) -> Status {
    ::close(fd);
    ::unlink(tmpl.c_str());
    return zelv::err("cannot write " + path.string() + ": " + why);
  };
  if (auto s = body(fd); !s.ok()) return fail(s.error());
  if (::fsync(fd) != 0) return fail(std::strerror(errno));
  if (::close(fd) != 0) {
    ::unlink(tmpl.c_str());
    return zelv::err("cannot write " + path.string() + ": " + std::strerror(errno));
  }
  if (::rename(tmpl.c_str(), path.c_str()) != 0) {
    const int e = errno;
    ::unlink(tmpl.c_str());
    return zelv::err("cannot write " + path.string() + ": " + std::strerror(e));
  }
  return {};
}

}  // namespace zelv_tensor::detail
