// A stand-in for the maker's REST service on a loopback address (127.0.0.1,
// or 127.0.0.2 to play another host), plain HTTP or HTTPS with keep-alive
// (HTTPS presents the certificate of tests/support/test_certificates.hpp;
// clients trust it through `ca_file()`). Each test
// scripts its answers (status, headers, body, delay, stall), per path or for
// every path, and reads back every request: method, path, raw query, headers
// and body bytes.
#pragma once

#include <httplib.h>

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

namespace zelv_test {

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
    std::multimap<std::string, std::string, httplib::detail::ci> headers;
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
  explicit FakeService(Scheme scheme, std::string host = "127.0.0.1", int keep_alive_seconds = 0)
      : scheme_(scheme), host_(std::move(host)) {
    if (scheme_ == Scheme::Https) {
      const auto& certs = TestCertificates::get();
      server_ = std::make_unique<httplib::SSLServer>(certs.cert_file().c_str(), certs.key_file().c_str());
      if (!server_->is_valid()) throw std::runtime_error("the HTTPS fake service cannot load its certificate");
    } else {
      server_ = std::make_unique<httplib::Server>();
    }
    httplib::Server& server = *server_;
    if (keep_alive_seconds == 0) {
      server.set_keep_alive_timeout(5);
      server.set_keep_alive_max_count(1);
    } else {
      server.set_keep_alive_timeout(keep_alive_seconds);
    }
    server.set_tcp_nodelay(true);  // answers leave at once, not after the peer's delayed ACK
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
      Answer a;
      {
        std::unique_lock lock(mutex_);
        Request r;
        r.method = req.method;
        const auto q = req.target.find('?');
        r.path = req.target.substr(0, q);
        r.query = q == std::string::npos ? std::string() : req.target.substr(q + 1);
        for (const auto& [k, v] : req.headers) {
          if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") continue;
          r.headers.emplace(k, v);
        }
        r.body = req.body;
        r.remote_port = req.remote_port;
        requests_.push_back(r);
        auto it = by_path_.find(r.path);
        a = it != by_path_.end() ? it->second : answer_;
        for (const auto& h : by_header_)
          if (h.path == r.path && r.header(h.name) == h.value) a = h.answer;
        if (a.stall) {
          stop_cv_.wait(lock, [this] { return stopping_; });
          return;
        }
      }
      if (a.delay.count() > 0) std::this_thread::sleep_for(a.delay);
      res.status = a.status;
      for (const auto& [k, v] : a.headers) res.set_header(k, v);
      if (a.content_type) res.set_content(a.body, a.content_type->c_str());
      else res.body = a.body;
    };
    server.Get(".*", handler);
    server.Post(".*", handler);
    server.Put(".*", handler);
    server.Delete(".*", handler);
    port_ = server.bind_to_any_port(host_);
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~FakeService() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    stop_cv_.notify_all();
    server_->stop();
    thread_.join();
  }
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  // The answer to every path without one of its own.
  void answer(Answer a) {
    std::lock_guard lock(mutex_);
    answer_ = std::move(a);
  }
  void answer_path(const std::string& path, Answer a) {
    std::lock_guard lock(mutex_);
    by_path_[path] = std::move(a);
  }
  // The answer to `path` for requests whose header `name` is `value`, before
  // the path's own answer (a signed-in client's key, for example).
  void answer_path_with_header(const std::string& path, const std::string& name, const std::string& value, Answer a) {
    std::lock_guard lock(mutex_);
    by_header_.push_back({path, name, value, std::move(a)});
  }
  // How many requests one connection serves before the server closes it
  // (5 unless set, 1 without keep-alive; applies to connections opened
  // afterwards).
  void keep_alive_max_count(std::size_t n) { server_->set_keep_alive_max_count(n); }
  std::string url() const {
    return (scheme_ == Scheme::Https ? "https://" : "http://") + host_ + ":" + std::to_string(port_);
  }
  // The CA file a client must trust to reach the HTTPS fake.
  static std::string ca_file() { return TestCertificates::get().ca_file(); }
  int port() const { return port_; }
  std::vector<Request> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  // How many client connections the recorded requests came over.
  std::size_t connections() const {
    std::lock_guard lock(mutex_);
    std::set<int> ports;
    for (const auto& r : requests_) ports.insert(r.remote_port);
    return ports.size();
  }
  void clear() {
    std::lock_guard lock(mutex_);
    requests_.clear();
  }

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
