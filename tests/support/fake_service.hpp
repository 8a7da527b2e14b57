// A stand-in for the maker's REST service on a loopback address (127.0.0.1,
// or 127.0.0.2 to play another host), plain HTTP or HTTPS with keep-alive
// (HTTPS presents the certificate of tests/support/test_certificates.hpp;
// clients trust it through `ca_file()`). Each test
// scripts its answers (status, headers, body, delay, stall), per path or for
// every path, and reads back every request: method, path, raw query, headers
// and body bytes. The server's code is in fake_service.cpp (the test support
// library).
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/test_certificates.hpp"

namespace httplib {
class Server;
}  // namespace httplib

namespace zelv_test {

// Orders header names without regard to case.
struct HeaderNameLess {
  bool operator()(const std::string& a, const std::string& b) const;
};

class FakeService {
 public:
  enum class Scheme { Http, Https };
  struct Answer {
    int status = 200;
    std::string body = "{}";
    std::optional<std::string> content_type = "application/json";  // nullopt: no Content-Type header
    std::vector<std::pair<std::string, std::string>> headers{};
    std::chrono::milliseconds delay{0};  // before the answer
    bool stall = false;                  // never answer (until the server stops)
  };
  struct Request {
    std::string method;
    std::string path;   // as sent, still encoded
    std::string query;  // raw, without "?"
    std::multimap<std::string, std::string, HeaderNameLess> headers;  // names without case
    std::string body;
    int remote_port = 0;  // tells the client's connections apart
    bool has_header(const std::string& name) const { return headers.count(name) > 0; }
    std::string header(const std::string& name) const {
      auto it = headers.find(name);
      return it == headers.end() ? std::string() : it->second;
    }
  };

  // An idle kept-alive connection is closed after `keep_alive_seconds` (the
  // server cannot stop before that). 0 means no keep-alive: every answer
  // carries "Connection: close", so a client never sends on a connection the
  // server is about to drop, and the server stops at once; a new connection
  // still has 5 s to send its request.
  explicit FakeService(std::string host = "127.0.0.1", int keep_alive_seconds = 0)
      : FakeService(Scheme::Http, std::move(host), keep_alive_seconds) {}
  explicit FakeService(Scheme scheme, std::string host = "127.0.0.1", int keep_alive_seconds = 0);
  ~FakeService();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  // The answer to every path without one of its own.
  void answer(Answer a);
  void answer_path(const std::string& path, Answer a);
  // The answer to `path` for requests whose header `name` is `value`, before
  // the path's own answer (a signed-in client's key, for example).
  void answer_path_with_header(const std::string& path, const std::string& name, const std::string& value, Answer a);
  // How many requests one connection serves before the server closes it
  // (5 unless set, 1 without keep-alive; applies to connections opened
  // afterwards).
  void keep_alive_max_count(std::size_t n);
  std::string url() const;
  // The CA file a client must trust to reach the HTTPS fake.
  static std::string ca_file() { return TestCertificates::get().ca_file(); }
  int port() const { return port_; }
  std::vector<Request> requests() const;
  // How many client connections the recorded requests came over.
  std::size_t connections() const;
  void clear();

 private:
  Scheme scheme_;
  std::string host_;
  std::unique_ptr<httplib::Server> server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;
  Answer answer_;
  std::map<std::string, Answer> by_path_;
  struct HeaderAnswer {
    std::string path, name, value;
    Answer answer;
  };
  std::vector<HeaderAnswer> by_header_;
  std::vector<Request> requests_;
};

}  // namespace zelv_test
