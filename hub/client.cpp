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

#include "hub/names.hpp"
#include "hub/paths.hpp"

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

std::optional<std::uint64_t> parse_size(const std::optional<std::string>& v) {
  if (!v || v->empty() || v->size() > 19) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : *v) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

class Session {
 public:
  Session(const ClientOptions& o, std::string_view repo, std::string_view file, std::string_view revision)
      : o_(o), repo_(repo), file_(file), revision_(revision) {}

  zelv::Result<http::Response> send(const std::string& method, const std::string& url,
                                    const http::Sink& sink = {}) const {
    http::Request req;
    req.method = method;
    req.url = url;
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
      if (!r) return zelv::err(r.error());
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
      if (!r) return zelv::err("the download of " + file_ + " failed: " + r.error());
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
      return zelv::err("the download of " + file_ + " is incomplete: " + std::to_string(got) + " of " +
                       std::to_string(meta.size) + " bytes");
    }
    if (is_sha256(meta.etag)) {
      unsigned char digest[32];
      unsigned int len = 0;
      EVP_DigestFinal_ex(sha.get(), digest, &len);
      static const char* hex = "0123456789abcdef";
      std::string text;
      for (unsigned i = 0; i < len; ++i) {
        text += hex[digest[i] >> 4];
        text += hex[digest[i] & 15];
      }
      if (text != meta.etag) return zelv::err("the download of " + file_ + " does not match its SHA-256");
    }
    return {};
  }

 private:
  const ClientOptions& o_;
  std::string repo_;
  std::string file_;
  std::string revision_;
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

zelv::Result<ClientOptions> ClientOptions::from_environment() {
  auto cache = hub_cache_dir();
  if (!cache) return zelv::err("no home folder for the Hugging Face cache");
  ClientOptions o;
  o.cache_dir = *cache;
  o.token = read_token();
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
  auto meta = session.head(url);
  if (!meta) return zelv::err(meta.error());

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
      if (auto s = write_blob(session, *meta, cache, blob); !s) return zelv::err(s.error());
    }
    if (auto s = link_entry(entry, file, meta->etag); !s) return zelv::err(s.error());
  }
  if (revision != meta->commit) {
    if (auto s = write_ref(repo_dir, revision, meta->commit); !s) return zelv::err(s.error());
  }
  if (!resolves_inside(entry, repo_dir)) return zelv::err("the cached " + std::string(file) + " leads outside its repository folder");
  return entry;
}

}  // namespace zelv_hub
