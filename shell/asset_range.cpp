/*
 * Answers a request for a local file. The path is resolved against the scope first, then the file
 * is opened and measured, and that measured size turns the Range header into a byte range. A
 * satisfiable range is read into memory and the descriptor closed here, while a whole-file answer
 * hands the open descriptor on. Header text that cannot be understood falls back to the whole
 * file; a well-formed range that holds no byte is refused.
 */
#include "shell/asset_range.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string>

#include "shell/assets.hpp"

namespace zelv_shell {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::optional<std::uint64_t> number(std::string_view s) {
  // The largest 64-bit value has twenty digits. Longer text is refused even when it only has
  // leading zeros, and from_chars reports twenty-digit values that overflow.
  if (s.empty() || s.size() > 20) return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars stops at the first non-digit without an error, so the end check is what rejects
  // "12x".
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

RangeAnswer parse_range(std::optional<std::string_view> header, std::uint64_t size, std::uint64_t max_length) {
  if (!header) return WholeFile{};
  std::string_view h = trim(*header);
  if (!h.starts_with("bytes=")) return WholeFile{};
  h = trim(h.substr(6));
  if (h.find(',') != std::string_view::npos) return WholeFile{};
  auto dash = h.find('-');
  if (dash == std::string_view::npos) return WholeFile{};
  std::string_view a = trim(h.substr(0, dash)), b = trim(h.substr(dash + 1));
  ByteRange r;
  if (a.empty()) {
    // The last n bytes.
    auto n = number(b);
    if (!n) return WholeFile{};
    if (*n == 0 || size == 0) return Unsatisfiable{};
    // With size 1000, "-200" gives 800 to 999 and "-5000" gives 0 to 999.
    r.first = *n >= size ? 0 : size - *n;
    r.last = size - 1;
  } else {
    auto first = number(a);
    if (!first) return WholeFile{};
    std::optional<std::uint64_t> last;
    if (!b.empty()) {
      last = number(b);
      if (!last || *last < *first) return WholeFile{};
    }
    // This also catches an empty file, so size - 1 below cannot wrap.
    if (*first >= size) return Unsatisfiable{};
    r.first = *first;
    r.last = last && *last < size ? *last : size - 1;
  }
  // Zero means no limit. Otherwise the end is cut: 0-999 with a limit of 100 becomes 0-99.
  if (max_length > 0 && r.last - r.first + 1 > max_length) r.last = r.first + max_length - 1;
  return r;
}

AssetFileAnswer answer_asset_file(const FsScope& scope, const std::string& path,
                                  std::optional<std::string_view> range_header, std::uint64_t max_length) {
  AssetFileAnswer a;
  auto resolved = resolve_in_scope(scope, path);
  if (!resolved) {
    a.status = 403;
    a.body = "the path is outside the asset scope";
    return a;
  }
  // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer; the fstat check then
  // turns away whatever is not a regular file.
  int fd = ::open(resolved->c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (fd >= 0) ::close(fd);
    a.status = 404;
    a.body = "not found";
    return a;
  }
  a.size = static_cast<std::uint64_t>(st.st_size);
  a.headers.emplace_back("Accept-Ranges", "bytes");
  auto range = parse_range(range_header, a.size, max_length);
  if (std::holds_alternative<Unsatisfiable>(range)) {
    ::close(fd);
    a.status = 416;
    a.headers.emplace_back("Content-Range", "bytes */" + std::to_string(a.size));
    return a;
  }
  a.mime = std::string(mime_type(*resolved));
  if (auto* r = std::get_if<ByteRange>(&range)) {
    std::string bytes(r->last - r->first + 1, '\0');
    std::size_t got = 0;
    while (got < bytes.size()) {
      ssize_t n = ::pread(fd, bytes.data() + got, bytes.size() - got, static_cast<off_t>(r->first + got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    // Leaving here on zero bytes also keeps got - 1 below from wrapping. A shorter read than
    // planned is still sent, with Content-Range naming the bytes really read.
    if (got == 0) {
      a.status = 500;
      a.mime = "text/plain";
      a.body = "the file cannot be read";
      return a;
    }
    bytes.resize(got);
    a.status = 206;
    a.headers.emplace_back("Content-Range", "bytes " + std::to_string(r->first) + "-" +
                                               std::to_string(r->first + got - 1) + "/" + std::to_string(a.size));
    a.body = std::move(bytes);
    return a;
  }
  a.status = 200;
  // The descriptor stays open on this path alone; the caller must close it.
  a.fd = fd;
  return a;
}

}  // namespace zelv_shell
