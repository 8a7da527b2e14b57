/*
 * Runs the page's file system calls. Each call arrives as a name and a JSON body; the name picks a
 * branch, which resolves its path arguments against the scope before it touches the disk. Small
 * helpers do the descriptor reads and writes, and the result or the error text goes back as JSON
 * in one outcome. Failures are mostly gathered in a shared error text or error code that the
 * branch checks before it reports success.
 */
#include "shell/fs_ops.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>

#include <nlohmann/json.hpp>

namespace zelv_shell {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxRead = std::size_t{256} << 20;

// Error text is dumped as a quoted JSON string, so a failure body parses as JSON just like a
// result.
FsOutcome fail(const std::string& text) { return {false, nlohmann::json(text).dump()}; }
FsOutcome done(const nlohmann::json& value) { return {true, value.dump()}; }

std::string system_error(const std::string& op, const std::string& path, int error) {
  return op + ": " + path + ": " + std::strerror(error);
}

// The arguments of one call, used within fs_call alone: the scope is held by reference and must
// outlive this object.
struct Call {
  const FsScope& scope;
  std::string op;
  nlohmann::json args;

  // The resolved path of a text argument in the scope, or the refusal.
  std::optional<std::string> path(const char* key, std::string& error) const {
    // contains must come first, because indexing a const JSON object with a missing key is
    // undefined.
    if (!args.contains(key) || !args[key].is_string()) {
      error = std::string("invalid args `") + key + "` for " + op + ": expected a text";
      return std::nullopt;
    }
    const std::string given = args[key].get<std::string>();
    auto resolved = resolve_in_scope(scope, given);
    if (!resolved) error = op + ": the path is outside the allowed scope: " + given;
    return resolved;
  }
  // A missing options object or a missing key counts as false.
  bool option(const char* key) const {
    auto o = args.find("options");
    return o != args.end() && o->is_object() && o->value(key, false);
  }
};

// Times are milliseconds since the epoch: 1 s and 500000000 ns give 1500. readonly means that no
// write bit is set for owner, group or others, so mode 0444 is read-only and 0644 is not; it does
// not tell whether this process may write.
nlohmann::json stat_json(const struct stat& st) {
  auto ms = [](const struct timespec& t) { return static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000; };
  return {{"isFile", S_ISREG(st.st_mode)},
          {"isDirectory", S_ISDIR(st.st_mode)},
          {"isSymlink", S_ISLNK(st.st_mode)},
          {"size", static_cast<unsigned long long>(st.st_size)},
          {"mtime", ms(st.st_mtim)},
          {"atime", ms(st.st_atim)},
          {"mode", st.st_mode},
          {"readonly", (st.st_mode & 0222) == 0}};
}

std::optional<std::string> read_all(const std::string& path, std::string& error, const std::string& op) {
  // O_NONBLOCK keeps a FIFO without a writer from blocking the open. The type is then checked on
  // the open descriptor, so the check and the reads concern the same file even if the name is
  // replaced in between.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    error = fd < 0 ? system_error(op, path, errno) : op + ": " + path + ": not a file";
    if (fd >= 0) ::close(fd);
    return std::nullopt;
  }
  // Refusing by the reported size avoids reading a large file only to drop it.
  if (static_cast<std::size_t>(st.st_size) > kMaxRead) {
    ::close(fd);
    error = op + ": " + path + ": the file is larger than " + std::to_string(kMaxRead) + " bytes";
    return std::nullopt;
  }
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // The message is built before close, which may overwrite errno.
      error = system_error(op, path, errno);
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > kMaxRead) break;
  }
  ::close(fd);
  return out;
}

// Writes the whole file; never follows a link at the final name.
bool write_all(const std::string& path, std::string_view data, bool append, std::string& error, const std::string& op) {
  // Old content is either dropped at the open or kept, with each write landing at the end. The
  // mode applies only to a newly created file and is narrowed by the umask.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (append ? O_APPEND : O_TRUNC), 0644);
  if (fd < 0) {
    error = system_error(op, path, errno);
    return false;
  }
  std::size_t at = 0;
  // write may take fewer bytes than offered, so the loop goes on from where it stopped. Empty data
  // skips the loop and still leaves a created or truncated file.
  while (at < data.size()) {
    ssize_t n = ::write(fd, data.data() + at, data.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = system_error(op, path, errno);
      ::close(fd);
      return false;
    }
    at += static_cast<std::size_t>(n);
  }
  // Some file systems report a failed write only at close, so success is not claimed before it.
  if (::close(fd) != 0) {
    error = system_error(op, path, errno);
    return false;
  }
  return true;
}

}  // namespace

FsOutcome fs_call(const FsScope& scope, std::string_view name, const std::string& body) {
  const std::string op = "plugin:fs|" + std::string(name);
  // An empty body stands for an empty object, so a call that needs a path fails with the message
  // about that argument and not with a parse error.
  auto args = nlohmann::json::parse(body.empty() ? std::string("{}") : body, nullptr, false);
  if (!args.is_object()) return fail("invalid args for " + op + ": not a JSON object");
  Call call{scope, op, std::move(args)};
  std::string error;
  std::error_code ec;

  if (name == "exists") {
    auto p = call.path("path", error);
    if (!p) return fail(error);
    // The status is taken without following a link, and an error while looking gives false, not a
    // failed call.
    return done(fs::exists(fs::symlink_status(*p, ec)));
  }
  if (name == "read_file" || name == "read_text_file") {
    auto p = call.path("path", error);
    if (!p) return fail(error);
    auto data = read_all(*p, error, op);
    if (!data) return fail(error);
    if (name == "read_text_file") {
      // The default dump throws on bytes that are not valid UTF-8; the replace handler puts U+FFFD
      // in their place, so such a file still yields a text.
      auto text = nlohmann::json(*data).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      return {true, text};
    }
    nlohmann::json bytes = nlohmann::json::array();
    // Unsigned char matters here: byte 0xFF becomes 255, where a signed char would give -1.
    for (unsigned char c : *data) bytes.push_back(c);
    return done(bytes);
  }
  if (name == "write_file" || name == "write_text_file") {
    auto p = call.path("path", error);
    if (!p) return fail(error);
    std::string data;
    // Missing data becomes null, which fails the type check of either branch below.
    const auto& d = call.args.contains("data") ? call.args["data"] : nlohmann::json();
    if (name == "write_text_file") {
      if (!d.is_string()) return fail("invalid args `data` for " + op + ": expected a text");
      data = d.get<std::string>();
    } else {
      if (!d.is_array()) return fail("invalid args `data` for " + op + ": expected a list of bytes");
      for (const auto& b : d) {
        // The parser stores non-negative integers as unsigned, so -1 and 1.5 fail the first test.
        // The range is checked at full width before narrowing, or 256 would be written as 0.
        if (!b.is_number_unsigned() || b.get<unsigned long long>() > 255)
          return fail("invalid args `data` for " + op + ": expected a list of bytes");
        data += static_cast<char>(b.get<unsigned>());
      }
    }
    if (!write_all(*p, data, call.option("append"), error, op)) return fail(error);
    return done(nullptr);
  }
  if (name == "read_dir") {
    auto p = call.path("path", error);
    if (!p) return fail(error);
    nlohmann::json entries = nlohmann::json::array();
    fs::directory_iterator it(*p, ec), end;
    if (ec) return fail(op + ": " + *p + ": " + ec.message());
    for (; it != end; it.increment(ec)) {
      if (ec) return fail(op + ": " + *p + ": " + ec.message());
      // Links are not followed, so a link to a folder is listed with isSymlink true and
      // isDirectory false.
      auto st = it->symlink_status(ec);
      entries.push_back({{"name", it->path().filename().string()},
                         {"isDirectory", fs::is_directory(st)},
                         {"isFile", fs::is_regular_file(st)},
                         {"isSymlink", fs::is_symlink(st)}});
    }
    return done(entries);
  }
  if (name == "mkdir") {
    auto p = call.path("path", error);
    if (!p) return fail(error);
    bool made = call.option("recursive") ? fs::create_directories(*p, ec) : fs::create_directory(*p, ec);
    if (ec) return fail(op + ": " + *p + ": " + ec.message());
    // create_directory returns false without an error when the folder is already there. That is a
    // failure for a plain mkdir but fine for a recursive one.
    if (!made && !call.option("recursive")) return fail(op + ": " + *p + ": it exists");
    return done(nullptr);
  }
  if (name == "remove") {
    auto p = call.path("path", error);
    if (!p) return fail(error);
    // The scope's own roots stay.
    for (const auto& root : scope.allowed)
      if (auto r = resolve_in_scope(scope, root); r && *r == *p) return fail(op + ": " + *p + ": a scope root stays");
    // Recursive removal accepts a path that is already gone. The plain form deletes a file or an
    // empty folder, and a false result without an error means nothing was there, reported as
    // ENOENT.
    if (call.option("recursive"))
      fs::remove_all(*p, ec);
    else if (!fs::remove(*p, ec) && !ec)
      return fail(op + ": " + *p + ": " + std::strerror(ENOENT));
    if (ec) return fail(op + ": " + *p + ": " + ec.message());
    return done(nullptr);
  }
  if (name == "rename" || name == "copy_file") {
    const char* from_key = name == "rename" ? "oldPath" : "fromPath";
    const char* to_key = name == "rename" ? "newPath" : "toPath";
    auto from = call.path(from_key, error);
    if (!from) return fail(error);
    auto to = call.path(to_key, error);
    if (!to) return fail(error);
    if (name == "rename") {
      fs::rename(*from, *to, ec);
    } else {
      // The copy passes through memory, so it takes only regular files within the read limit. The
      // source is read completely before the target is opened and truncated.
      auto data = read_all(*from, error, op);
      if (!data) return fail(error);
      if (!write_all(*to, *data, false, error, op)) return fail(error);
    }
    // Only the rename branch sets ec; a failed copy has returned already.
    if (ec) return fail(op + ": " + *from + ": " + ec.message());
    return done(nullptr);
  }
  if (name == "stat" || name == "lstat" || name == "size") {
    auto p = call.path("path", error);
    if (!p) return fail(error);
    // The resolved path has its links followed already; lstat looks at the
    // name as given when that is in scope.
    std::string target = *p;
    if (name == "lstat") {
      std::string given = call.args["path"].get<std::string>();
      fs::path parent = fs::path(given).parent_path();
      // Only the parent is resolved, then the last name is put back: for "/a/link" the folder "/a"
      // is resolved and "link" appended, so lstat sees the link itself. If the parent is out of
      // scope, the fully resolved path is used.
      if (auto rp = resolve_in_scope(scope, parent.string())) target = (fs::path(*rp) / fs::path(given).filename()).string();
    }
    struct stat st {};
    if ((name == "lstat" ? ::lstat(target.c_str(), &st) : ::stat(target.c_str(), &st)) != 0)
      return fail(system_error(op, target, errno));
    if (name == "size") {
      if (S_ISDIR(st.st_mode)) {
        std::uintmax_t total = 0;
        // A folder's size is the sum of the regular files below it. A link to a file adds its
        // target's size, but linked folders are not entered.
        for (fs::recursive_directory_iterator it(target, ec), end; !ec && it != end; it.increment(ec))
          if (it->is_regular_file(ec)) total += it->file_size(ec);
        return done(total);
      }
      return done(static_cast<unsigned long long>(st.st_size));
    }
    return done(stat_json(st));
  }
  // The branches above all return, so only an unknown name gets here.
  return fail(op + " is not available in this build");
}

}  // namespace zelv_shell
