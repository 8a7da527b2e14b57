/*
 * Turns a service response into a file on disk, and works out what to request and what to call the
 * result. The three writing functions all end in write_inner, which fills a TempFile beside the
 * target and moves it into place as its last step. The two cancellable ones go through race, which
 * runs that writer beside the cancellation awaitable; both sides share one atomic flag, so the
 * writer also sees a cancellation between its own steps. The closing order is fixed: length check,
 * sync, cancellation check, commit check, move.
 */
#include "operations/media_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "operations/access.hpp"
#include "operations/upload.hpp"
#include "service_client/operations.hpp"

namespace zelv_operations {
namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace sc = zelv_service_client;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

std::string errno_text(int e) { return std::strerror(e); }

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Refuses more than broken sequences: overlong forms, surrogates and values above 0x10FFFF fail
// too. C0 80 decodes to 0, below the 0x80 that a two-byte form must reach, and ED A0 80 decodes to
// 0xD800, so both are refused.
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t n;
    std::uint32_t cp;
    if (c < 0x80) { ++i; continue; }
    if ((c & 0xE0) == 0xC0) { n = 1; cp = c & 0x1F; }
    else if ((c & 0xF0) == 0xE0) { n = 2; cp = c & 0x0F; }
    else if ((c & 0xF8) == 0xF0) { n = 3; cp = c & 0x07; }
    else return false;
    // i + n is the index of the last continuation byte, so a sequence cut off by the end stops
    // here before s[i + k] is read.
    if (i + n >= s.size()) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      const auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += n + 1;
  }
  return true;
}

class MemoryBody : public BodySource {
 public:
  explicit MemoryBody(std::string b) : body_(std::move(b)) {}
  asio::awaitable<zelv::Result<std::optional<std::string>>> next() override {
    // The first call moves the body out, so done_ is what makes later calls report the end. An
    // empty body reports it at once.
    if (done_) co_return std::optional<std::string>();
    done_ = true;
    if (body_.empty()) co_return std::optional<std::string>();
    co_return std::optional<std::string>(std::move(body_));
  }

 private:
  std::string body_;
  bool done_ = false;
};

// The temporary file: removed when dropped before it was moved into place.
class TempFile {
 public:
  ~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  // Tries up to 100 random names. Only a name that already exists leads to another try; any other
  // error, such as a missing folder, is returned at once.
  zelv::Result<void, ApiError> create(const std::string& dir) {
    static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device rd;
    for (int attempt = 0; attempt < 100; ++attempt) {
      std::string name(kTempPrefix);
      for (int i = 0; i < 6; ++i) name += kChars[rd() % 62];
      std::string path = (fs::path(dir) / name).string();
      // O_EXCL makes creation fail on an existing name, a symbolic link included, so the file
      // opened is one this call made. O_CLOEXEC keeps the descriptor out of programs started by
      // exec.
      int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
      if (fd >= 0) {
        ::fchmod(fd, 0600);
        fd_ = fd;
        path_ = std::move(path);
        return {};
      }
      if (errno != EEXIST) return zelv::err(ApiError::from_io(errno_text(errno)));
    }
    return zelv::err(ApiError::from_io(errno_text(EEXIST)));
  }
  zelv::Result<void, ApiError> append(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return zelv::err(ApiError::from_io(errno_text(errno)));
      // Zero bytes taken from non-empty data would otherwise repeat forever.
      if (n == 0) return zelv::err(ApiError::from_io("failed to write whole buffer"));
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }
  // Runs before the move, so that the final name is not given to contents the system has yet to
  // write out.
  zelv::Result<void, ApiError> finish() {
    if (::fsync(fd_) != 0) return zelv::err(ApiError::from_io(errno_text(errno)));
    int fd = fd_;
    // Cleared before close, since the destructor must not close the same number again, even when
    // close reports an error.
    fd_ = -1;
    if (::close(fd) != 0) return zelv::err(ApiError::from_io(errno_text(errno)));
    return {};
  }
  zelv::Result<void, ApiError> move_to(const std::string& target, bool replace) {
    int rc;
    if (replace) {
      rc = ::rename(path_.c_str(), target.c_str());
    } else {
      // A plain rename would overwrite the target, so the existence check and the move have to be
      // one call; an existing target fails with EEXIST.
      rc = ::renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE);
      if (rc != 0 && (errno == EINVAL || errno == ENOSYS)) {
        // A file system without the flag: a hard link never replaces either.
        rc = ::link(path_.c_str(), target.c_str());
        if (rc == 0) ::unlink(path_.c_str());
      }
    }
    if (rc != 0) return zelv::err(ApiError::from_io(errno_text(errno)));
    // The destructor unlinks any path still held, so the temporary name has to be forgotten after
    // the move.
    path_.clear();
    return {};
  }

 private:
  int fd_ = -1;
  std::string path_;
};

asio::awaitable<zelv::Result<void, ApiError>> write_inner(MediaResponse response, std::string target,
                                                          WriteOptions options,
                                                          std::shared_ptr<std::atomic<bool>> cancelled) {
  using R = zelv::Result<void, ApiError>;
  if (response.status != 200)
    co_return zelv::err(ApiError::http(static_cast<std::uint16_t>(response.status), "Media request failed"));
  const fs::path target_path(target);
  // The target needs both a folder and a file name: "a.png", "/" and "/dir/" are all refused.
  if (target.empty() || !target_path.has_parent_path() || target_path == target_path.root_path() ||
      !target_path.has_filename())
    co_return zelv::err(ApiError::boundary("Invalid destination"));
  TempFile temp;
  if (auto made = temp.create(target_path.parent_path().string()); !made) co_return zelv::err(made.error());
  const auto expected = response.content_length;
  std::uint64_t written = 0;
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    // A new timer for each chunk: the limit bounds the wait for the next chunk, not the whole
    // download, so a slow but steady body may take longer than options.stall in total.
    asio::steady_timer timer(executor, options.stall);
    auto got = co_await (response.body->next() || timer.async_wait(asio::use_awaitable));
    if (got.index() == 1) co_return zelv::err(ApiError::boundary("Media download stalled"));
    auto& chunk = std::get<0>(got);
    if (!chunk) co_return zelv::err(ApiError::from_request(chunk.error()));
    if (!*chunk) break;
    const std::uint64_t n = (*chunk)->size();
    // Tested before the addition, which would wrap around past UINT64_MAX and leave a count that
    // means nothing to the length check.
    if (written > UINT64_MAX - n) co_return zelv::err(ApiError::boundary("Invalid media length"));
    written += n;
    if (auto ok = temp.append(**chunk); !ok) co_return zelv::err(ok.error());
    if (cancelled && cancelled->load()) co_return zelv::err(ApiError::boundary("Media download canceled"));
  }
  if (expected && *expected != written) co_return zelv::err(ApiError::boundary("Incomplete media download"));
  if (auto ok = temp.finish(); !ok) co_return zelv::err(ok.error());
  if (cancelled) {
    // Let a cancellation that is due run first.
    co_await asio::post(executor, asio::use_awaitable);
    if (cancelled->load()) co_return zelv::err(ApiError::boundary("Media download canceled"));
  }
  // Runs as late as possible: nothing suspends between this check and the move, so no other
  // coroutine on this thread can change the answer in between.
  if (options.commit)
    if (auto ok = options.commit(); !ok) co_return zelv::err(ok.error());
  if (auto ok = temp.move_to(target, options.replace); !ok) co_return zelv::err(ok.error());
  co_return R{};
}

asio::awaitable<zelv::Result<void, ApiError>> race(MediaResponse response, std::string target, Cancellation cancel,
                                                   WriteOptions options) {
  auto flag = std::make_shared<std::atomic<bool>>(false);
  auto signal = [](Cancellation c, std::shared_ptr<std::atomic<bool>> f) -> asio::awaitable<void> {
    co_await std::move(c);
    f->store(true);
  };
  auto result = co_await (signal(std::move(cancel), flag) ||
                          write_inner(std::move(response), std::move(target), std::move(options), flag));
  // Index 0 means the cancellation finished first. The operator then cancels the writer and waits
  // for it to end, so its temporary file is dealt with before this returns.
  if (result.index() == 0) co_return zelv::err(ApiError::boundary("Media download canceled"));
  co_return std::move(std::get<1>(result));
}

}  // namespace

zelv::Result<MediaFileRequest, ApiError> file_request(const sc::Configuration& c, std::string_view id) {
  if (id.empty() || id.size() > 256) return zelv::err(ApiError::boundary("Invalid output file ID"));
  auto key = api_key_header(c);
  if (!key) return zelv::err(key.error());
  MediaFileRequest r;
  r.url = trimmed_base(c.base_path) + "/network_renders_file/" + sc::form_encode(id);
  r.headers = {{"Cache-Control", "no-store"}, {"X-API-Key", *key}};
  return r;
}

// For attachment; filename*=UTF-8''caf%C3%A9.png the first piece has no '=' and is skipped. In the
// second, the two quotes enclose an empty language tag and the rest is decoded: C3 gives 12 * 16 +
// 3 = 195 and A9 gives 169, together the two bytes of "é". The first filename* decides; a
// malformed one ends the search with nullopt.
std::optional<std::string> extended_filename(std::string_view value) {
  std::size_t start = 0;
  // start may equal the size, which gives one last empty piece after a trailing ';'. Size + 1 ends
  // the loop.
  while (start <= value.size()) {
    const auto end = value.find(';', start);
    std::string_view piece = trim_unicode(value.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    start = end == std::string_view::npos ? value.size() + 1 : end + 1;
    const auto eq = piece.find('=');
    if (eq == std::string_view::npos) continue;
    if (!ascii_iequal(piece.substr(0, eq), "filename*")) continue;
    std::string_view v = trim_unicode(piece.substr(eq + 1));
    const auto a1 = v.find('\'');
    if (a1 == std::string_view::npos) return std::nullopt;
    const auto a2 = v.find('\'', a1 + 1);
    if (a2 == std::string_view::npos) return std::nullopt;
    if (!ascii_iequal(v.substr(0, a1), "utf-8")) return std::nullopt;
    std::string_view encoded = v.substr(a2 + 1);
    std::string out;
    for (std::size_t i = 0; i < encoded.size(); ++i) {
      if (encoded[i] == '%') {
        if (i + 2 >= encoded.size()) return std::nullopt;
        const int h = hex_value(encoded[i + 1]), l = hex_value(encoded[i + 2]);
        if (h < 0 || l < 0) return std::nullopt;
        out += static_cast<char>(h * 16 + l);
        i += 2;
      } else {
        out += encoded[i];
      }
    }
    if (out.empty() || !valid_utf8(out)) return std::nullopt;
    return out;
  }
  return std::nullopt;
}

// The name is free at the moment of the check but not reserved; a later move without replace still
// decides.
zelv::Result<std::string, ApiError> available_destination(const std::string& dir, const std::string& file_name) {
  const fs::path candidate = fs::path(dir) / file_name;
  auto free = [](const fs::path& p) -> zelv::Result<bool, ApiError> {
    struct stat st;
    // lstat does not follow links, so a dangling symbolic link counts as taken.
    if (::lstat(p.c_str(), &st) == 0) return false;
    if (errno == ENOENT) return true;
    return zelv::err(ApiError::from_io(errno_text(errno)));
  };
  const std::string stem_text = candidate.stem().string();
  // Only the last extension is split off, so "a.tar.gz" becomes "a.tar (1).gz".
  const std::string ext_text = candidate.extension().string();
  const std::string stem = !stem_text.empty() && valid_utf8(stem_text) ? stem_text : "output";
  const std::string ext = valid_utf8(ext_text) ? ext_text : "";
  auto first = free(candidate);
  if (!first) return zelv::err(first.error());
  if (*first) return candidate.string();
  for (int n = 1; n <= 9999; ++n) {
    fs::path p = fs::path(dir) / (stem + " (" + std::to_string(n) + ")" + ext);
    auto f = free(p);
    if (!f) return zelv::err(f.error());
    if (*f) return p.string();
  }
  return zelv::err(ApiError::boundary("Too many files with this name"));
}

std::unique_ptr<BodySource> body_in_memory(std::string body) { return std::make_unique<MemoryBody>(std::move(body)); }

asio::awaitable<zelv::Result<void, ApiError>> write(MediaResponse response, std::string target, WriteOptions options) {
  return write_inner(std::move(response), std::move(target), std::move(options), nullptr);
}

asio::awaitable<zelv::Result<void, ApiError>> save(MediaResponse response, std::string target, Cancellation cancel,
                                                   std::chrono::milliseconds stall) {
  WriteOptions o;
  o.stall = stall;
  return race(std::move(response), std::move(target), std::move(cancel), std::move(o));
}

asio::awaitable<zelv::Result<void, ApiError>> save_replacing(MediaResponse response, std::string target,
                                                             Cancellation cancel, CommitCheck commit,
                                                             std::chrono::milliseconds stall) {
  WriteOptions o;
  o.replace = true;
  o.commit = std::move(commit);
  o.stall = stall;
  return race(std::move(response), std::move(target), std::move(cancel), std::move(o));
}

// The timer is set to the far end of the clock, so in practice the wait ends by being cancelled,
// as happens in race once the writer has finished.
Cancellation never_cancelled() {
  asio::steady_timer t(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  co_await t.async_wait(asio::use_awaitable);
}

}  // namespace zelv_operations
