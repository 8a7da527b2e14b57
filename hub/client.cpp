#include "hub/client.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <mutex>
#include <set>
#include <thread>

#include "core/decimal.hpp"
#include "hub/model_info.hpp"
#include "hub/names.hpp"
#include "hub/paths.hpp"
#include "hub/progress.hpp"

namespace zelv_hub {

namespace fs = std::filesystem;

namespace {

std::string os_error(const std::string& what, int e) { return what + ": " + std::strerror(e); }

zelv::Status check_names(std::string_view repo, std::string_view file, std::string_view revision) {
  if (auto s = check_repo_id(repo); !s) return s;
  if (auto s = check_file_name(file); !s) return s;
  return check_revision(revision);
}

// True when `path` exists and, with every link followed, lies inside `dir`.
bool resolves_inside(const std::string& path, const std::string& dir) {
  char real_dir[PATH_MAX];
  char real_path[PATH_MAX];
  if (::realpath(dir.c_str(), real_dir) == nullptr || ::realpath(path.c_str(), real_path) == nullptr) return false;
  std::string_view d(real_dir);
  std::string_view p(real_path);
  return p.size() > d.size() && p.starts_with(d) && p[d.size()] == '/';
}

std::optional<std::string> read_small_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text(128, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  auto a = text.find_first_not_of(" \t\r\n");
  if (a == std::string::npos) return std::string();
  auto b = text.find_last_not_of(" \t\r\n");
  return text.substr(a, b - a + 1);
}

// The commit a revision names in this cache: the revision itself when it is a
// commit, else the content of its ref file when that is a commit.
std::optional<std::string> cached_commit(const std::string& repo_dir, std::string_view revision) {
  if (is_commit(revision)) return std::string(revision);
  auto ref = read_small_file(repo_dir + "/refs/" + std::string(revision));
  if (!ref || !is_commit(*ref)) return std::nullopt;
  return ref;
}

std::optional<std::string> snapshot_entry(const std::string& repo_dir, const std::string& commit,
                                          std::string_view file) {
  std::string entry = repo_dir + "/snapshots/" + commit + "/" + std::string(file);
  struct stat st;
  if (::stat(entry.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (!resolves_inside(entry, repo_dir)) return std::nullopt;
  return entry;
}

zelv::Status make_dirs(const std::string& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return zelv::err("cannot create the cache folder " + dir + ": " + ec.message());
  return {};
}

// What the Hub's HEAD answer says about a file.
struct FileMeta {
  std::string commit;
  std::string etag;
  std::uint64_t size = 0;
  std::string body_url;  // where the content is fetched (the redirect target for LFS files)
};

// The finished digest in lowercase hexadecimal.
std::string final_hex(EVP_MD_CTX* ctx) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, digest, &len);
  static const char* hex = "0123456789abcdef";
  std::string text;
  for (unsigned i = 0; i < len; ++i) {
    text += hex[digest[i] >> 4];
    text += hex[digest[i] & 15];
  }
  return text;
}

std::optional<std::uint64_t> parse_size(const std::optional<std::string>& v) {
  if (!v) return std::nullopt;
  return zelv::parse_decimal_u64(*v);
}

class Session {
 public:
  Session(const ClientOptions& o, std::string_view repo, std::string_view file, std::string_view revision)
      : o_(o), repo_(repo), file_(file), revision_(revision) {}

  // What the last failed step of this session ran into.
  MissingFile::Why why() const { return why_; }

  zelv::Result<http::Response> send(const std::string& method, const std::string& url,
                                    const http::Sink& sink = {}, std::vector<std::string> headers = {}) const {
    http::Request req;
    req.method = method;
    req.url = url;
    req.headers = std::move(headers);
    req.user_agent = o_.user_agent;
    req.limits = o_.limits;
    if (o_.token && !o_.token->empty()) {
      // The token goes to the Hub's own host and port only, never to a
      // redirect target elsewhere.
      auto endpoint = http::origin_of(o_.endpoint);
      auto target = http::origin_of(url);
      if (endpoint && target && *endpoint == *target) req.headers.push_back("Authorization: Bearer " + *o_.token);
    }
    return http::perform(req, sink);
  }

  std::string refusal(const http::Response& r) const {
    std::string code = r.header("x-error-code").value_or("");
    why_ = r.status == 401 || r.status == 403 || code == "GatedRepo" ? MissingFile::Why::Refused
           : r.status == 404                                         ? MissingFile::Why::NotFound
                                                                     : MissingFile::Why::Other;
    std::string what = file_ + " of " + repo_;
    if (r.status == 401 || r.status == 403 || code == "GatedRepo") {
      return "the Hub refused access to " + repo_ + " (HTTP " + std::to_string(r.status) +
             "): the repository is private or gated, or the token is missing or not allowed";
    }
    if (r.status == 404) {
      if (code == "RepoNotFound") return "repository " + repo_ + " not found on the Hub";
      if (code == "RevisionNotFound") return "revision " + revision_ + " not found in " + repo_;
      return what + " not found at revision " + revision_;
    }
    return "the Hub answered HTTP " + std::to_string(r.status) + " for " + what;
  }

  zelv::Result<FileMeta> head(const std::string& resolve_url) const {
    std::string url = resolve_url;
    for (int hop = 0; hop < 6; ++hop) {
      auto r = send("HEAD", url);
      if (!r) {
        why_ = MissingFile::Why::Unreachable;
        return zelv::err("cannot look up " + file_ + " of " + repo_ + " on the Hub: " + r.error());
      }
      FileMeta meta;
      meta.body_url = url;
      if (r->status >= 300 && r->status < 400) {
        auto loc = r->header("location");
        if (!loc) return zelv::err("the Hub's redirect for " + file_ + " names no location");
        auto next = http::follow(url, *loc);
        if (!next) return zelv::err(next.error());
        if (!r->header("x-repo-commit")) {
          // A renamed repository: the Hub points at its new address.
          url = *next;
          continue;
        }
        meta.body_url = *next;
      } else if (r->status < 200 || r->status >= 300) {
        return zelv::err(refusal(*r));
      }
      meta.commit = r->header("x-repo-commit").value_or("");
      meta.etag = strip_etag(r->header("x-linked-etag").value_or(r->header("etag").value_or("")));
      auto size = parse_size(r->header("x-linked-size") ? r->header("x-linked-size") : r->header("content-length"));
      if (!is_commit(meta.commit)) return zelv::err("the Hub's answer for " + file_ + " names no valid commit");
      if (!is_blob_name(meta.etag)) return zelv::err("the Hub's answer for " + file_ + " carries no valid ETag");
      if (!size) return zelv::err("the Hub's answer for " + file_ + " gives no valid size");
      meta.size = *size;
      return meta;
    }
    return zelv::err("too many redirects for " + file_ + " of " + repo_);
  }

  // Fetches the content into the open file `fd`, following redirects; checks
  // the size and, for an ETag that is one, the SHA-256.
  zelv::Status fetch(const FileMeta& meta, int fd) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> sha(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!sha || EVP_DigestInit_ex(sha.get(), EVP_sha256(), nullptr) != 1) return zelv::err("SHA-256 unavailable");
    std::uint64_t got = 0;
    http::Sink sink = [&](const char* data, std::size_t n, std::string& why) {
      if (n > meta.size - got) {
        why = "the download of " + file_ + " sent more bytes than announced";
        return false;
      }
      for (std::size_t done = 0; done < n;) {
        ssize_t w = ::write(fd, data + done, n - done);
        if (w < 0) {
          if (errno == EINTR) continue;
          why = os_error("cannot write the download of " + file_, errno);
          return false;
        }
        done += static_cast<std::size_t>(w);
      }
      EVP_DigestUpdate(sha.get(), data, n);
      got += n;
      return true;
    };

    std::string url = meta.body_url;
    for (int hop = 0;; ++hop) {
      if (hop == 6) return zelv::err("too many redirects for " + file_ + " of " + repo_);
      auto r = send("GET", url, sink);
      if (!r) {
        why_ = MissingFile::Why::Unreachable;
        return zelv::err("the download of " + file_ + " failed: " + r.error());
      }
      if (r->status >= 300 && r->status < 400) {
        auto loc = r->header("location");
        if (!loc) return zelv::err("a redirect for " + file_ + " names no location");
        auto next = http::follow(url, *loc);
        if (!next) return zelv::err(next.error());
        url = *next;
        continue;
      }
      if (r->status < 200 || r->status >= 300) return zelv::err("the download of " + file_ + " failed: " + refusal(*r));
      break;
    }
    if (got != meta.size) {
      why_ = MissingFile::Why::Unreachable;
      return zelv::err("the download of " + file_ + " is incomplete: " + std::to_string(got) + " of " +
                       std::to_string(meta.size) + " bytes");
    }
    if (is_sha256(meta.etag)) {
      if (final_hex(sha.get()) != meta.etag) return zelv::err("the download of " + file_ + " does not match its SHA-256");
    }
    return {};
  }

 private:
  const ClientOptions& o_;
  std::string repo_;
  std::string file_;
  std::string revision_;
  mutable MissingFile::Why why_ = MissingFile::Why::Other;
};

// huggingface_hub's lock on one blob: an flock on .locks/{repo folder}/{etag}.lock.
class BlobLock {
 public:
  static zelv::Result<std::unique_ptr<BlobLock>> take(const std::string& dir, const std::string& etag) {
    if (auto s = make_dirs(dir); !s) return zelv::err(s.error());
    std::string path = dir + "/" + etag + ".lock";
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return zelv::err(os_error("cannot open the cache lock " + path, errno));
    while (::flock(fd, LOCK_EX) != 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return zelv::err(os_error("cannot lock " + path, e));
    }
    return std::unique_ptr<BlobLock>(new BlobLock(fd));
  }
  ~BlobLock() { ::close(fd_); }  // closing releases the flock

 private:
  explicit BlobLock(int fd) : fd_(fd) {}
  int fd_;
};

// Renames a finished temporary file or link over `dest`; on failure removes it.
zelv::Status move_into_place(const std::string& tmp, const std::string& dest, const std::string& what) {
  if (::rename(tmp.c_str(), dest.c_str()) == 0) return {};
  int e = errno;
  ::unlink(tmp.c_str());
  return zelv::err(os_error(what, e));
}

std::string unique_suffix() {
  static std::atomic<unsigned> counter{0};
  return std::to_string(::getpid()) + "." + std::to_string(counter++);
}

// Creates a temporary file from `templ` (ending in "XXXXXX"), lets `fill`
// write it, syncs and closes it and renames it over `dest`; any failure
// removes the temporary file, so `dest` is either untouched or complete.
zelv::Status write_via_temp(std::string templ, const std::string& dest,
                            const std::function<zelv::Status(int fd)>& fill) {
  int fd = ::mkostemp(templ.data(), O_CLOEXEC);
  if (fd < 0) return zelv::err(os_error("cannot create " + templ, errno));
  ::fchmod(fd, 0644);
  zelv::Status filled = fill(fd);
  if (filled && ::fsync(fd) != 0) filled = zelv::err(os_error("cannot write " + templ, errno));
  if (::close(fd) != 0 && filled) filled = zelv::err(os_error("cannot write " + templ, errno));
  if (!filled) {
    ::unlink(templ.c_str());
    return filled;
  }
  return move_into_place(templ, dest, "cannot move " + templ + " to " + dest);
}

// Downloads the blob into tmp/ and renames it into place: a blob is either
// absent or complete.
zelv::Status write_blob(const Session& session, const FileMeta& meta, const std::string& cache,
                        const std::string& blob) {
  std::string tmp_dir = cache + "/tmp";
  if (auto s = make_dirs(tmp_dir); !s) return s;
  return write_via_temp(tmp_dir + "/" + meta.etag + ".XXXXXX", blob, [&](int fd) { return session.fetch(meta, fd); });
}

// Points the snapshot entry at the blob with a relative link, replaced in one
// rename.
zelv::Status link_entry(const std::string& entry, std::string_view file, const std::string& etag) {
  std::string target;
  for (char c : file)
    if (c == '/') target += "../";
  target += "../../blobs/" + etag;
  char existing[PATH_MAX];
  ssize_t n = ::readlink(entry.c_str(), existing, sizeof existing);
  if (n >= 0 && std::string_view(existing, static_cast<std::size_t>(n)) == target) return {};

  std::string dir = fs::path(entry).parent_path().string();
  if (auto s = make_dirs(dir); !s) return s;
  std::string tmp = dir + "/.link." + unique_suffix();
  if (::symlink(target.c_str(), tmp.c_str()) != 0) return zelv::err(os_error("cannot create a link in " + dir, errno));
  return move_into_place(tmp, entry, "cannot create " + entry);
}

// Records the revision's commit: a temporary file renamed over refs/{revision}.
zelv::Status write_ref(const std::string& repo_dir, std::string_view revision, const std::string& commit) {
  std::string ref = repo_dir + "/refs/" + std::string(revision);
  std::string dir = fs::path(ref).parent_path().string();
  if (auto s = make_dirs(dir); !s) return s;
  return write_via_temp(dir + "/.ref.XXXXXX", ref, [&](int fd) -> zelv::Status {
    if (::write(fd, commit.data(), commit.size()) != static_cast<ssize_t>(commit.size()))
      return zelv::err(os_error("cannot write " + ref, errno));
    return {};
  });
}

}  // namespace

namespace {

std::optional<MissingFile>& last_missing() {
  thread_local std::optional<MissingFile> m;
  return m;
}

// "{size}\t{file}" lines, one per file of the repository.
std::string sizes_path(const ClientOptions& o, std::string_view repo) { return o.sizes_dir + "/" + repo_folder(repo); }

std::vector<std::pair<std::uint64_t, std::string>> read_sizes(const std::string& path) {
  std::vector<std::pair<std::uint64_t, std::string>> rows;
  std::ifstream in(path);
  std::string line;
  while (rows.size() < 100000 && std::getline(in, line)) {
    auto tab = line.find('\t');
    if (tab == std::string::npos) continue;
    auto size = zelv::parse_decimal_u64(line.substr(0, tab));
    if (size) rows.emplace_back(*size, line.substr(tab + 1));
  }
  return rows;
}

// Best effort: the size only improves a later message.
void remember_size(const ClientOptions& o, std::string_view repo, std::string_view file, std::uint64_t size) {
  if (o.sizes_dir.empty() || o.sizes_dir.front() != '/') return;
  if (file.find('\n') != std::string_view::npos || file.find('\t') != std::string_view::npos) return;
  if (!make_dirs(o.sizes_dir)) return;
  const std::string path = sizes_path(o, repo);
  auto rows = read_sizes(path);
  bool found = false;
  for (auto& [s, f] : rows) {
    if (f == file) {
      if (s == size) return;
      s = size;
      found = true;
    }
  }
  if (!found) rows.emplace_back(size, std::string(file));
  std::string text;
  for (const auto& [s, f] : rows) text += std::to_string(s) + "\t" + f + "\n";
  const std::string tmp = path + ".tmp" + std::to_string(::getpid()) + "-" +
                          std::to_string(std::hash<std::thread::id>{}(std::this_thread::get_id()));
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out.flush()) {
      ::unlink(tmp.c_str());
      return;
    }
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) ::unlink(tmp.c_str());
}

}  // namespace

std::optional<MissingFile> take_missing_file() {
  auto m = std::move(last_missing());
  last_missing().reset();
  return m;
}

void clear_missing_file() { last_missing().reset(); }

std::optional<std::uint64_t> remembered_size(const ClientOptions& options, std::string_view repo, std::string_view file) {
  if (options.sizes_dir.empty() || !check_repo_id(repo)) return std::nullopt;
  for (const auto& [s, f] : read_sizes(sizes_path(options, repo)))
    if (f == file) return s;
  return std::nullopt;
}

zelv::Result<ClientOptions> ClientOptions::from_environment() {
  auto cache = hub_cache_dir();
  if (!cache) return zelv::err("no home folder for the Hugging Face cache");
  ClientOptions o;
  o.cache_dir = *cache;
  o.token = read_token();
  if (auto sizes = file_sizes_dir()) o.sizes_dir = *sizes;
  return o;
}

zelv::Result<std::optional<std::string>> Client::cached(std::string_view repo, std::string_view file,
                                                        std::string_view revision) const {
  if (auto s = check_names(repo, file, revision); !s) return zelv::err(s.error());
  if (options_.cache_dir.empty() || options_.cache_dir.front() != '/')
    return zelv::err("the Hub cache folder must be an absolute path");
  std::string repo_dir = options_.cache_dir + "/" + repo_folder(repo);
  auto commit = cached_commit(repo_dir, revision);
  if (!commit) return std::optional<std::string>();
  return snapshot_entry(repo_dir, *commit, file);
}

zelv::Result<std::string> Client::get(std::string_view repo, std::string_view file,
                                      std::string_view revision) const {
  auto hit = cached(repo, file, revision);
  if (!hit) return zelv::err(hit.error());
  if (*hit) return **hit;

  const std::string& cache = options_.cache_dir;
  std::string folder = repo_folder(repo);
  std::string repo_dir = cache + "/" + folder;
  std::string endpoint = options_.endpoint;
  while (!endpoint.empty() && endpoint.back() == '/') endpoint.pop_back();
  std::string url = endpoint + "/" + std::string(repo) + "/resolve/" + percent_encode(revision, false) +
                    "/" + percent_encode(file, true);
  Session session(options_, repo, file, revision);
  auto missing = [&](const std::string& text, std::optional<std::uint64_t> size) -> zelv::Result<std::string> {
    MissingFile m{std::string(repo), std::string(file), session.why(), size};
    if (!m.size) m.size = remembered_size(options_, repo, file);
    last_missing() = std::move(m);
    return zelv::err(text);
  };
  auto meta = session.head(url);
  if (!meta) return missing(meta.error(), std::nullopt);
  remember_size(options_, repo, file, meta->size);

  std::string entry = repo_dir + "/snapshots/" + meta->commit + "/" + std::string(file);
  {
    auto lock = BlobLock::take(cache + "/.locks/" + folder, meta->etag);
    if (!lock) return zelv::err(lock.error());
    if (auto s = make_dirs(repo_dir + "/blobs"); !s) return zelv::err(s.error());
    std::string blob = repo_dir + "/blobs/" + meta->etag;
    struct stat st;
    // Another process or thread may have finished it while we waited.
    bool have = ::stat(blob.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
                static_cast<std::uint64_t>(st.st_size) == meta->size;
    if (!have) {
      if (auto s = write_blob(session, *meta, cache, blob); !s) return missing(s.error(), meta->size);
    }
    if (auto s = link_entry(entry, file, meta->etag); !s) return zelv::err(s.error());
  }
  if (revision != meta->commit) {
    if (auto s = write_ref(repo_dir, revision, meta->commit); !s) return zelv::err(s.error());
  }
  if (!resolves_inside(entry, repo_dir)) return zelv::err("the cached " + std::string(file) + " leads outside its repository folder");
  return entry;
}

namespace {

std::string endpoint_base(const ClientOptions& o) {
  std::string e = o.endpoint;
  while (!e.empty() && e.back() == '/') e.pop_back();
  return e;
}

// The total of a Content-Range value ("bytes a-b/N" or "bytes */N"), and the
// range itself when there is one.
struct ContentRange {
  std::optional<std::pair<std::uint64_t, std::uint64_t>> span;
  std::uint64_t total = 0;
};
std::optional<ContentRange> parse_content_range(const std::optional<std::string>& v) {
  if (!v || !v->starts_with("bytes ")) return std::nullopt;
  std::string rest = v->substr(6);
  auto slash = rest.find('/');
  if (slash == std::string::npos) return std::nullopt;
  auto total = parse_size(rest.substr(slash + 1));
  if (!total) return std::nullopt;
  ContentRange cr;
  cr.total = *total;
  std::string range = rest.substr(0, slash);
  if (range == "*") return cr;
  auto dash = range.find('-');
  if (dash == std::string::npos) return std::nullopt;
  auto a = parse_size(range.substr(0, dash));
  auto b = parse_size(range.substr(dash + 1));
  if (!a || !b || *a > *b || *b >= *total) return std::nullopt;
  cr.span = std::make_pair(*a, *b);
  return cr;
}

// Follows the redirects of a GET; `on_answer` sees every answer (the last
// one included) before it is followed.
zelv::Result<http::Response> get_following(const Session& s, std::string& url, const http::Sink& sink,
                                           const std::vector<std::string>& headers, const std::string& what,
                                           const std::function<void(const http::Response&)>& on_answer = {}) {
  for (int hop = 0; hop < 8; ++hop) {
    auto r = s.send("GET", url, sink, headers);
    if (!r) return zelv::err(r.error());
    if (on_answer) on_answer(*r);
    if (r->status >= 300 && r->status < 400) {
      auto loc = r->header("location");
      if (!loc) return zelv::err("a redirect for " + what + " names no location");
      auto next = http::follow(url, *loc);
      if (!next) return zelv::err(next.error());
      url = *next;
      continue;
    }
    return r;
  }
  return zelv::err("too many redirects for " + what);
}

zelv::Result<nlohmann::json> api_json(const ClientOptions& o, std::string_view repo) {
  if (auto st = check_repo_id(repo); !st) return zelv::err(st.error());
  Session s(o, repo, "the model information", "main");
  std::string url = endpoint_base(o) + "/api/models/" + std::string(repo) + "/revision/" + percent_encode("main", false);
  std::string body;
  constexpr std::size_t k_limit = std::size_t{64} << 20;
  http::Sink sink = [&](const char* data, std::size_t n, std::string& why) {
    if (body.size() + n > k_limit) {
      why = "the Hub's model information for " + std::string(repo) + " is larger than 64 MiB";
      return false;
    }
    body.append(data, n);
    return true;
  };
  auto r = get_following(s, url, sink, {}, "the model information of " + std::string(repo));
  if (!r) return zelv::err(r.error());
  if (r->status < 200 || r->status >= 300) return zelv::err(s.refusal(*r));
  auto parsed = nlohmann::json::parse(body, nullptr, false);
  if (parsed.is_discarded()) return zelv::err("the Hub's model information for " + std::string(repo) + " is not JSON");
  return parsed;
}

zelv::Result<FileMetadata> metadata_of(const Session& s, std::string url, const std::string& file) {
  FileMetadata m;
  bool from_hub = false;
  std::size_t got = 0;
  http::Sink sink = [&](const char*, std::size_t n, std::string& why) {
    got += n;
    if (got > 1) {
      why = "the answer for " + file + " sent more than the byte asked for";
      return false;
    }
    return true;
  };
  auto r = get_following(s, url, sink, {"Range: bytes=0-0"}, file, [&](const http::Response& a) {
    // The commit and ETag are the Hub's; a file host's own ETag is not the blob name.
    if (from_hub || !a.header("x-repo-commit")) return;
    from_hub = true;
    m.commit = *a.header("x-repo-commit");
    m.etag = strip_etag(a.header("x-linked-etag").value_or(a.header("etag").value_or("")));
  });
  if (!r) return zelv::err(r.error());
  if (r->status != 416 && (r->status < 200 || r->status >= 300)) return zelv::err(s.refusal(*r));
  auto cr = parse_content_range(r->header("content-range"));
  if (!cr) return zelv::err("the answer for " + file + " gives no valid Content-Range");
  if (!is_commit(m.commit)) return zelv::err("the Hub's answer for " + file + " names no valid commit");
  if (m.etag.empty()) return zelv::err("the Hub's answer for " + file + " carries no ETag");
  m.size = cr->total;
  m.location = url;
  return m;
}

zelv::Status write_all_at(int fd, const char* data, std::size_t n, std::uint64_t at) {
  while (n > 0) {
    ssize_t w = ::pwrite(fd, data, n, static_cast<off_t>(at));
    if (w < 0) {
      if (errno == EINTR) continue;
      return zelv::err(std::string(std::strerror(errno)));
    }
    data += w;
    n -= static_cast<std::size_t>(w);
    at += static_cast<std::uint64_t>(w);
  }
  return {};
}

// One range [from, to] of the file into `fd` at the same offset.
zelv::Status fetch_range(const Session& s, const FileMetadata& m, const std::string& file, int fd,
                         std::uint64_t from, std::uint64_t to, ProgressBar& bar) {
  std::uint64_t len = to - from + 1;
  std::uint64_t got = 0;
  http::Sink sink = [&](const char* data, std::size_t n, std::string& why) {
    if (n > len - got) {
      why = "the download of " + file + " sent more bytes than announced";
      return false;
    }
    if (auto w = write_all_at(fd, data, n, from + got); !w) {
      why = "cannot write the download of " + file + ": " + w.error();
      return false;
    }
    got += n;
    bar.add(n);
    return true;
  };
  std::string url = m.location;
  auto r = get_following(s, url, sink, {"Range: bytes=" + std::to_string(from) + "-" + std::to_string(to)}, file);
  if (!r) return zelv::err("the download of " + file + " failed: " + r.error());
  if (r->status == 206) {
    auto cr = parse_content_range(r->header("content-range"));
    if (!cr || !cr->span || cr->span->first != from || cr->span->second != to || cr->total != m.size)
      return zelv::err("the download of " + file + " got another range than it asked for");
  } else if (r->status == 200) {
    if (from != 0 || len != m.size) return zelv::err("the server of " + file + " does not send ranges");
  } else {
    return zelv::err("the download of " + file + " failed: " + s.refusal(*r));
  }
  if (got != len) {
    return zelv::err("the download of " + file + " is incomplete: " + std::to_string(got) + " of " +
                     std::to_string(len) + " bytes of a chunk");
  }
  return {};
}

std::string sha256_of_fd(int fd, std::uint64_t size, bool& ok) {
  ok = false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> sha(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!sha || EVP_DigestInit_ex(sha.get(), EVP_sha256(), nullptr) != 1) return {};
  std::vector<char> buf(std::size_t{1} << 20);
  for (std::uint64_t at = 0; at < size;) {
    ssize_t n = ::pread(fd, buf.data(), buf.size(), static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return {};
    EVP_DigestUpdate(sha.get(), buf.data(), static_cast<std::size_t>(n));
    at += static_cast<std::uint64_t>(n);
  }
  ok = true;
  return final_hex(sha.get());
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// The chunked transfer of one blob through tmp/{etag}.part and its record of
// finished chunks tmp/{etag}.chunks ("zelv-chunks {size} {chunk}" then one
// chunk index a line). `resumed` tells whether chunks of an earlier call
// were used.
zelv::Status chunked(const Session& s, const FileMetadata& m, const std::string& file, const std::string& cache,
                     const std::string& blob, const DownloadOptions& how, bool& resumed) {
  resumed = false;
  std::string tmp_dir = cache + "/tmp";
  if (auto st = make_dirs(tmp_dir); !st) return st;
  std::string part = tmp_dir + "/" + m.etag + ".part";
  std::string record = tmp_dir + "/" + m.etag + ".chunks";
  std::uint64_t chunk = std::max<std::uint64_t>(1, how.chunk_bytes);
  std::uint64_t count = (m.size + chunk - 1) / chunk;
  std::string header = "zelv-chunks " + std::to_string(m.size) + " " + std::to_string(chunk) + "\n";

  Fd pf;
  pf.fd = ::open(part.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (pf.fd < 0) return zelv::err(os_error("cannot create " + part, errno));
  std::vector<char> done(count, 0);
  {
    std::ifstream in(record);
    std::string first;
    struct stat st;
    bool usable = in && std::getline(in, first) && first + "\n" == header && ::fstat(pf.fd, &st) == 0 &&
                  static_cast<std::uint64_t>(st.st_size) == m.size;
    if (usable) {
      std::string line;
      while (std::getline(in, line)) {
        auto i = parse_size(line);
        if (i && *i < count) {
          done[*i] = 1;
          resumed = true;
        }
      }
    } else {
      if (::ftruncate(pf.fd, 0) != 0 || ::ftruncate(pf.fd, static_cast<off_t>(m.size)) != 0)
        return zelv::err(os_error("cannot size " + part, errno));
      std::ofstream out(record, std::ios::trunc);
      out << header;
      if (!out.flush()) return zelv::err("cannot write " + record);
    }
  }
  Fd rf;
  rf.fd = ::open(record.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
  if (rf.fd < 0) return zelv::err(os_error("cannot open " + record, errno));

  std::vector<std::uint64_t> todo;
  for (std::uint64_t i = 0; i < count; ++i)
    if (!done[i]) todo.push_back(i);
  std::uint64_t have = (count - todo.size()) * chunk;
  ProgressBar bar(file, m.size, how.progress);
  bar.add(std::min(have, m.size));

  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  std::mutex mu;
  std::string first_error;
  auto work = [&] {
    while (!failed) {
      std::size_t k = next++;
      if (k >= todo.size()) return;
      std::uint64_t idx = todo[k];
      std::uint64_t from = idx * chunk;
      std::uint64_t to = std::min(m.size, from + chunk) - 1;
      zelv::Status st;
      for (int a = 0; a < std::max(1, how.attempts); ++a) {
        if (a > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100 * a));
        st = fetch_range(s, m, file, pf.fd, from, to, bar);
        if (st || failed) break;
      }
      std::lock_guard lock(mu);
      if (st && ::fdatasync(pf.fd) != 0) st = zelv::err(os_error("cannot write " + part, errno));
      if (st) {
        std::string line = std::to_string(idx) + "\n";
        if (::write(rf.fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
          st = zelv::err(os_error("cannot write " + record, errno));
      }
      if (!st) {
        if (!failed) first_error = st.error();
        failed = true;
        return;
      }
    }
  };
  unsigned par = how.parallel ? how.parallel : std::max(1u, std::thread::hardware_concurrency());
  std::size_t workers = std::min<std::size_t>(par, todo.size());
  std::vector<std::thread> threads;
  for (std::size_t i = 1; i < workers; ++i) threads.emplace_back(work);
  if (workers > 0) work();
  for (auto& t : threads) t.join();
  bar.finish();
  if (failed) return zelv::err(first_error);

  struct stat st;
  bool ok = ::fstat(pf.fd, &st) == 0 && static_cast<std::uint64_t>(st.st_size) == m.size;
  if (ok && is_sha256(m.etag)) {
    bool read_ok = false;
    ok = sha256_of_fd(pf.fd, m.size, read_ok) == m.etag && read_ok;
  }
  if (!ok) {
    // Nothing of it can be trusted: the next try starts afresh.
    ::unlink(part.c_str());
    ::unlink(record.c_str());
    return zelv::err("the download of " + file + " does not match its SHA-256");
  }
  if (::fsync(pf.fd) != 0) return zelv::err(os_error("cannot write " + part, errno));
  if (::rename(part.c_str(), blob.c_str()) != 0) return zelv::err(os_error("cannot move " + part + " to " + blob, errno));
  ::unlink(record.c_str());
  return {};
}

}  // namespace

zelv::Result<nlohmann::ordered_json> Client::model_info(std::string_view repo) const {
  auto answer = api_json(options_, repo);
  if (!answer) return zelv::err(answer.error());
  return read_model_info(*answer);
}

zelv::Result<RepoInfo> Client::repo_info(std::string_view repo) const {
  auto record = model_info(repo);
  if (!record) return zelv::err(record.error());
  RepoInfo info;
  if ((*record)["sha"].is_string()) info.sha = (*record)["sha"].get<std::string>();
  info.files = sibling_names(*record);
  return info;
}

zelv::Result<FileMetadata> Client::file_metadata(std::string_view repo, std::string_view file,
                                                 std::string_view revision) const {
  if (auto st = check_names(repo, file, revision); !st) return zelv::err(st.error());
  Session session(options_, repo, file, revision);
  std::string url = endpoint_base(options_) + "/" + std::string(repo) + "/resolve/" + percent_encode(revision, false) +
                    "/" + percent_encode(file, true);
  auto meta = metadata_of(session, url, std::string(file));
  if (meta) remember_size(options_, repo, file, meta->size);
  return meta;
}

zelv::Result<std::string> Client::download(std::string_view repo, std::string_view file,
                                           const DownloadOptions& how) const {
  if (auto st = check_names(repo, file, "main"); !st) return zelv::err(st.error());
  if (options_.cache_dir.empty() || options_.cache_dir.front() != '/')
    return zelv::err("the Hub cache folder must be an absolute path");
  auto meta = file_metadata(repo, file, "main");
  if (!meta) return zelv::err(meta.error());
  if (!is_blob_name(meta->etag)) return zelv::err("the Hub's answer for " + std::string(file) + " carries no valid ETag");

  const std::string& cache = options_.cache_dir;
  std::string folder = repo_folder(repo);
  std::string repo_dir = cache + "/" + folder;
  std::string entry = repo_dir + "/snapshots/" + meta->commit + "/" + std::string(file);
  Session session(options_, repo, file, "main");
  {
    auto lock = BlobLock::take(cache + "/.locks/" + folder, meta->etag);
    if (!lock) return zelv::err(lock.error());
    if (auto st = make_dirs(repo_dir + "/blobs"); !st) return zelv::err(st.error());
    std::string blob = repo_dir + "/blobs/" + meta->etag;
    struct stat st;
    bool have = ::lstat(blob.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
                static_cast<std::uint64_t>(st.st_size) == meta->size;
    if (!have) {
      bool resumed = false;
      auto done = chunked(session, *meta, std::string(file), cache, blob, how, resumed);
      // A partial file that did not check out is fetched again whole once.
      if (!done && resumed) done = chunked(session, *meta, std::string(file), cache, blob, how, resumed);
      if (!done) return zelv::err(done.error());
    }
    if (auto s = link_entry(entry, file, meta->etag); !s) return zelv::err(s.error());
  }
  if (auto s = write_ref(repo_dir, "main", meta->commit); !s) return zelv::err(s.error());
  if (!resolves_inside(entry, repo_dir))
    return zelv::err("the cached " + std::string(file) + " leads outside its repository folder");
  return entry;
}

}  // namespace zelv_hub
