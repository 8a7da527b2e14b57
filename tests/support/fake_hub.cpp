/*
 * Runs two local HTTP servers that act out a model hub and the file host it redirects large files
 * to. Files stored by add() are looked up by repository, revision and name; small ones are sent
 * directly, while LFS ones are answered with a redirect whose target serves the content by its
 * SHA-256. Both servers send file content through send_body, where cuts and pauses are applied.
 * Handlers run on the servers' threads and share the stored files, settings and request log under
 * mutex_.
 */
#include "tests/support/fake_hub.hpp"

#include <httplib.h>
#include <openssl/evp.h>

#include <algorithm>
#include <random>

namespace zelv_test {

// Writes the high half of each byte first, so 0xaf becomes "af". The digest sets len: SHA-1 gives
// 40 characters and SHA-256 gives 64, the length that the /lfs/ route expects.
std::string hex_digest(const EVP_MD* md, const std::string& data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out, &len, md, nullptr);
  static const char* hex = "0123456789abcdef";
  std::string s;
  for (unsigned i = 0; i < len; ++i) {
    s += hex[out[i] >> 4];
    s += hex[out[i] & 15];
  }
  return s;
}
// n bytes from a seeded generator.
std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

std::string sha256_hex(const std::string& data) { return hex_digest(EVP_sha256(), data); }
std::string git_blob_sha1(const std::string& data) {
  // Git hashes a header, "blob", the size and a zero byte, before the content. The zero byte is
  // built as a one-character string because a plain "\0" literal would append nothing.
  return hex_digest(EVP_sha1(), "blob " + std::to_string(data.size()) + std::string(1, '\0') + data);
}

FakeHub::FakeHub() : hub_(std::make_unique<httplib::Server>()), lfs_(std::make_unique<httplib::Server>()) {
  hub_->Get(R"(/api/models)", [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex_);
    record("hub", req);
    res.status = list_status_;
    res.set_content(list_body_, "application/json");
  });
  hub_->Get(R"(/api/models/(.+)/revision/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex_);
    record("hub", req);
    model_info(req.matches[1], req.matches[2], res);
    if (tamper_) tamper_(req, res);
  });
  // The catch-all is registered last because httplib takes the first pattern that matches. Its Get
  // handlers also serve HEAD requests.
  hub_->Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) { resolve(req, res); });
  lfs_->Get(R"(/lfs/([0-9a-f]{64}))", [this](const httplib::Request& req, httplib::Response& res) { lfs(req, res); });
  start(*hub_, hub_port_, hub_thread_);
  start(*lfs_, lfs_port_, lfs_thread_);
}

// stop() makes listen_after_bind return, so the threads can be joined before the servers they use
// are destroyed.
FakeHub::~FakeHub() {
  hub_->stop();
  lfs_->stop();
  hub_thread_.join();
  lfs_thread_.join();
}

void FakeHub::add(const std::string& repo, const std::string& revision, const std::string& file, std::string content,
                  bool lfs) {
  std::lock_guard lock(mutex_);
  File f{std::move(content), lfs, {}};
  f.etag = etag_of(f);
  repos_[repo][revision][file] = std::move(f);
}

// Depends on the names alone, so the commit stays the same when files are added to the revision.
std::string FakeHub::commit_of(const std::string& repo, const std::string& revision) {
  return git_blob_sha1(repo + "@" + revision);
}

std::string FakeHub::etag_of(const File& f) { return f.lfs ? sha256_hex(f.content) : git_blob_sha1(f.content); }

void FakeHub::require_token(std::string token) {
  std::lock_guard lock(mutex_);
  token_ = std::move(token);
}

void FakeHub::cut_next_body(std::size_t bytes) {
  std::lock_guard lock(mutex_);
  cut_ = bytes;
}

void FakeHub::slow_bodies(std::chrono::milliseconds pause) {
  std::lock_guard lock(mutex_);
  pause_ = pause;
}

// The callback runs with mutex_ held, so it must not call methods that lock it, such as requests()
// or count().
void FakeHub::tamper(std::function<void(const httplib::Request&, httplib::Response&)> f) {
  std::lock_guard lock(mutex_);
  tamper_ = std::move(f);
}

void FakeHub::set_list(int status, std::string body) {
  std::lock_guard lock(mutex_);
  list_status_ = status;
  list_body_ = std::move(body);
}

void FakeHub::set_model_info(const std::string& repo, std::string body) {
  std::lock_guard lock(mutex_);
  model_info_[repo] = std::move(body);
}

void FakeHub::cut_at(std::optional<std::size_t> offset) {
  std::lock_guard lock(mutex_);
  cut_at_ = offset;
}

std::vector<FakeHub::Request> FakeHub::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::size_t FakeHub::count(const std::string& server, const std::string& method) const {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (const auto& r : requests_) n += r.server == server && r.method == method;
  return n;
}

void FakeHub::start(httplib::Server& s, int& port, std::thread& t) {
  port = s.bind_to_any_port("127.0.0.1");
  // The wait below keeps the constructor from returning before the server runs, so an early
  // request or stop() finds it ready.
  t = std::thread([&s] { s.listen_after_bind(); });
  while (!s.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// The caller must hold mutex_. A missing header is recorded as an empty string.
void FakeHub::record(const std::string& server, const httplib::Request& req) {
  requests_.push_back(
      {server, req.method, req.target, req.get_header_value("Authorization"), req.get_header_value("Range")});
}

void FakeHub::send_body(const httplib::Request& req, httplib::Response& res, const std::string& content) {
  if (content.empty() && req.has_header("Range")) {
    res.status = 416;
    res.set_header("Content-Range", "bytes */0");
    return;
  }
  // HEAD takes this path even when a cut is set, so cut_next_body() waits for a request that has a
  // body to send. Plain bodies under 1 MiB are simply copied.
  if (req.method == "HEAD" || (!cut_ && !cut_at_ && pause_.count() == 0 && content.size() < (1u << 20))) {
    res.set_content(content, "application/octet-stream");
    return;
  }
  // The single cut takes priority over the standing one and is used up here. The limit is a
  // position in the file, not a count of bytes sent.
  std::size_t limit = cut_.value_or(cut_at_.value_or(content.size()));
  cut_.reset();
  auto pause = pause_;
  // Served from the stored file without a copy (files are never replaced
  // while the server runs a transfer); paused bodies go in small pieces.
  const std::string* data = &content;
  std::size_t piece = pause.count() > 0 || cut_at_ ? 4096 : std::size_t{1} << 20;
  // The provider runs after the handler has released mutex_, so it captures its settings by value.
  // With 10000 bytes and cut_at(5000), it sends 4096 bytes, then min(4096, 5904, 904, 5904) = 904,
  // and at offset 5000 returns false. A range that starts at or past the limit gets no bytes.
  res.set_content_provider(content.size(), "application/octet-stream",
                           [data, limit, pause, piece](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                             if (offset >= limit) return false;  // drops the connection
                             std::size_t n = std::min<std::size_t>({piece, length, limit - offset, data->size() - offset});
                             if (pause.count() > 0) std::this_thread::sleep_for(pause);
                             sink.write(data->data() + offset, n);
                             return true;
                           });
}

void FakeHub::refuse(httplib::Response& res, int status, const char* code) {
  res.status = status;
  res.set_header("X-Error-Code", code);
  res.set_content(std::string("{\"error\":\"") + code + "\"}", "application/json");
}

// The work is in answer(), which returns from many places; this wrapper lets the tamper callback
// see refusals as well.
void FakeHub::resolve(const httplib::Request& req, httplib::Response& res) {
  std::lock_guard lock(mutex_);
  record("hub", req);
  answer(req, res);
  if (tamper_) tamper_(req, res);
}

void FakeHub::answer(const httplib::Request& req, httplib::Response& res) {
  // {owner}/{name}/resolve/{revision}/{file}; the revision may hold "/"
  // ("refs/pr/2") and arrives decoded, so known revisions are matched whole.
  const std::string& path = req.path;
  auto at = path.find("/resolve/");
  if (at == std::string::npos) return refuse(res, 404, "RepoNotFound");
  // For "/own/name/resolve/main/a.bin", at is 9, so repo is "own/name" and rest is "main/a.bin".
  std::string repo = path.substr(1, at - 1);
  std::string rest = path.substr(at + 9);
  // Checked before the repository lookup, so without the token an unknown repository also gives
  // 401.
  if (!token_.empty() && req.get_header_value("Authorization") != "Bearer " + token_) {
    return refuse(res, 401, "GatedRepo");
  }
  auto r = repos_.find(repo);
  if (r == repos_.end()) return refuse(res, 404, "RepoNotFound");
  for (const auto& [revision, files] : r->second) {
    // The added slash keeps "main" from matching "main2/a.bin". With "refs/pr/2/a.bin", revision
    // "refs/pr/2" leaves "a.bin" as the name.
    if (!rest.starts_with(revision + "/")) continue;
    std::string name = rest.substr(revision.size() + 1);
    auto f = files.find(name);
    if (f == files.end()) return refuse(res, 404, "EntryNotFound");
    res.set_header("X-Repo-Commit", commit_of(repo, revision));
    if (f->second.lfs) {
      res.status = 302;
      res.set_header("Location", lfs_url() + "/lfs/" + f->second.etag);
      res.set_header("X-Linked-Etag", "\"" + f->second.etag + "\"");
      res.set_header("X-Linked-Size", std::to_string(f->second.content.size()));
      // Differs from the linked ETag above, which is the one that identifies the content.
      res.set_header("ETag", "\"" + git_blob_sha1("pointer " + name) + "\"");
      res.set_content("", "text/plain");
      // The file host knows a file once its redirect has been answered, by HEAD or GET. Files with
      // equal content share one entry.
      lfs_files_.try_emplace(f->second.etag, f->second.content);
    } else {
      res.set_header("ETag", "\"" + f->second.etag + "\"");
      send_body(req, res, f->second.content);
    }
    return;
  }
  refuse(res, 404, "RevisionNotFound");
}

void FakeHub::model_info(const std::string& repo, const std::string& revision, httplib::Response& res) {
  // A body set by the test wins before the lookup, so it also works for a repository that was
  // never added, and for any revision.
  if (auto it = model_info_.find(repo); it != model_info_.end()) {
    res.set_content(it->second, "application/json");
    return;
  }
  auto r = repos_.find(repo);
  if (r == repos_.end()) return refuse(res, 404, "RepoNotFound");
  auto rev = r->second.find(revision);
  if (rev == r->second.end()) return refuse(res, 404, "RevisionNotFound");
  // Names are inserted without JSON escaping, so they must not contain quotes or backslashes.
  std::string body = "{\"_id\":\"0001\",\"id\":\"" + repo + "\",\"modelId\":\"" + repo + "\",\"sha\":\"" +
                     commit_of(repo, revision) +
                     "\",\"lastModified\":\"2024-01-02T03:04:05.000Z\",\"private\":false,\"gated\":false,"
                     "\"downloads\":7,\"likes\":3,\"tags\":[\"diffusers\"],\"cardData\":{\"license\":\"mit\"},"
                     "\"model-index\":null,\"siblings\":[";
  bool first = true;
  for (const auto& [name, f] : rev->second) {
    body += std::string(first ? "" : ",") + "{\"rfilename\":\"" + name + "\"}";
    first = false;
  }
  body += "]}";
  res.set_content(body, "application/json");
}

void FakeHub::lfs(const httplib::Request& req, httplib::Response& res) {
  std::lock_guard lock(mutex_);
  record("lfs", req);
  // Refused before the lookup, so a forwarded token is counted even when the file is unknown.
  if (req.has_header("Authorization")) {
    ++leaks_;
    res.status = 403;
    res.set_content("Authorization sent to the file host", "text/plain");
    return;
  }
  auto f = lfs_files_.find(req.matches[1]);
  if (f == lfs_files_.end()) {
    res.status = 404;
    return;
  }
  // Unlike the hub's ETags this is no content hash, so it cannot be used to verify the download.
  res.set_header("ETag", "\"lfs-host-" + f->first.substr(0, 8) + "\"");
  send_body(req, res, f->second);
}

}  // namespace zelv_test
