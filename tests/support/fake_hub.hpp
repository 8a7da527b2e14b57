// A stand-in for the Hugging Face Hub on 127.0.0.1, speaking the resolve
// protocol the Hub client uses, and a second server on another port playing
// the LFS file host that large files are redirected to.
//
//   HEAD|GET /{repo}/resolve/{revision}/{file}
//     small file: 200, X-Repo-Commit, ETag "{git blob sha1}", the content
//     LFS file:   302 to the file host, X-Repo-Commit, X-Linked-Etag
//                 "{sha256}", X-Linked-Size
//     401 with X-Error-Code "GatedRepo" when a token is required and the
//     request lacks it; 404 with "RepoNotFound", "RevisionNotFound" or
//     "EntryNotFound".
//   GET {file host}/lfs/{sha256}: the content; a request that carries an
//     Authorization header is answered 403 and counted as a leak.
//   Range requests are answered 206 with Content-Range (an empty file: 416
//     "bytes */0").
//   GET /api/models/{repo}/revision/{revision}: the model information, with
//     the revision's files as siblings (or a body set by the test).
//   GET /api/models?{query}: the body and status the test set.
//
// Every request is recorded. Tests can cut the next body after some bytes,
// slow bodies down and change any answer's headers.
//
// The servers' code is in fake_hub.cpp (the test support library): a test
// that changes answers (`tamper`) includes <httplib.h> itself.
#pragma once

#include <openssl/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
struct Request;
struct Response;
class DataSink;
class Server;
}  // namespace httplib

namespace zelv_test {

std::string hex_digest(const EVP_MD* md, const std::string& data);
// n bytes from a seeded generator.
std::string random_bytes(std::size_t n, unsigned seed);
std::string sha256_hex(const std::string& data);
std::string git_blob_sha1(const std::string& data);

class FakeHub {
 public:
  struct Request {
    std::string server;  // "hub" or "lfs"
    std::string method;
    std::string target;  // as sent, still percent-encoded
    std::string authorization;
    std::string range;
  };
  struct File {
    std::string content;
    bool lfs = false;
    std::string etag{};  // filled in by add()
  };

  FakeHub();
  ~FakeHub();
  FakeHub(const FakeHub&) = delete;
  FakeHub& operator=(const FakeHub&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(hub_port_); }
  std::string lfs_url() const { return "http://127.0.0.1:" + std::to_string(lfs_port_); }

  // Puts a file into `repo` at `revision`; the revision's commit is made up
  // from the repository and revision names.
  void add(const std::string& repo, const std::string& revision, const std::string& file, std::string content,
           bool lfs = false);
  static std::string commit_of(const std::string& repo, const std::string& revision);
  static std::string etag_of(const File& f);
  static std::string etag_of(const std::string& content, bool lfs) { return etag_of(File{content, lfs}); }

  void require_token(std::string token);
  // The next body (either server) stops after `bytes` bytes and the
  // connection is dropped.
  void cut_next_body(std::size_t bytes);
  // Each body is sent in pieces with a pause between them.
  void slow_bodies(std::chrono::milliseconds pause);
  // Called on every Hub answer before it is sent.
  void tamper(std::function<void(const httplib::Request&, httplib::Response&)> f);

  // The answer of the model listing.
  void set_list(int status, std::string body);
  // The model information of a repository (instead of the generated one).
  void set_model_info(const std::string& repo, std::string body);
  // Every body (either server) stops at this offset of its file and the
  // connection is dropped, until cleared.
  void cut_at(std::optional<std::size_t> offset);

  std::vector<Request> requests() const;
  std::size_t count(const std::string& server, const std::string& method) const;
  int token_leaks() const { return leaks_; }

 private:
  static void start(httplib::Server& s, int& port, std::thread& t);
  void record(const std::string& server, const httplib::Request& req);
  void send_body(const httplib::Request& req, httplib::Response& res, const std::string& content);
  static void refuse(httplib::Response& res, int status, const char* code);
  void resolve(const httplib::Request& req, httplib::Response& res);
  void answer(const httplib::Request& req, httplib::Response& res);
  void model_info(const std::string& repo, const std::string& revision, httplib::Response& res);
  void lfs(const httplib::Request& req, httplib::Response& res);

  std::unique_ptr<httplib::Server> hub_;
  std::unique_ptr<httplib::Server> lfs_;
  int hub_port_ = 0;
  int lfs_port_ = 0;
  std::thread hub_thread_;
  std::thread lfs_thread_;
  mutable std::mutex mutex_;
  std::map<std::string, std::map<std::string, std::map<std::string, File>>> repos_;
  std::map<std::string, std::string> lfs_files_;
  std::string token_;
  std::optional<std::size_t> cut_;
  std::optional<std::size_t> cut_at_;
  int list_status_ = 200;
  std::string list_body_ = "[]";
  std::map<std::string, std::string> model_info_;
  std::chrono::milliseconds pause_{0};
  std::function<void(const httplib::Request&, httplib::Response&)> tamper_;
  std::vector<Request> requests_;
  std::atomic<int> leaks_{0};
};

}  // namespace zelv_test
