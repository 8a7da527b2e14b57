/*
 * Runs an HTTP or HTTPS server on its own thread that records requests and sends back answers
 * scripted by tests. The handler stores the request and copies the chosen answer under mutex_,
 * then sends it with the mutex released, so a delayed answer does not hold up others. A stalled
 * one waits on stop_cv_ until the destructor sets stopping_, which must happen before the server
 * is stopped and its thread joined.
 */
#include "tests/support/fake_service.hpp"

#include <httplib.h>

#include <algorithm>
#include <cctype>

namespace zelv_test {

bool HeaderNameLess::operator()(const std::string& a, const std::string& b) const {
  // Names that differ just in case count as equal, as neither is less. The unsigned char
  // parameters matter: tolower is undefined for most negative values.
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](unsigned char x, unsigned char y) {
    return std::tolower(x) < std::tolower(y);
  });
}

FakeService::FakeService(Scheme scheme, std::string host, int keep_alive_seconds)
    : scheme_(scheme), host_(std::move(host)) {
  if (scheme_ == Scheme::Https) {
    const auto& certs = TestCertificates::get();
    server_ = std::make_unique<httplib::SSLServer>(certs.cert_file().c_str(), certs.key_file().c_str());
    // Thrown before the thread starts, so there is nothing to join.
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
        // httplib adds these four itself; they are not headers the client sent.
        if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") continue;
        r.headers.emplace(k, v);
      }
      r.body = req.body;
      r.remote_port = req.remote_port;
      requests_.push_back(r);
      auto it = by_path_.find(r.path);
      a = it != by_path_.end() ? it->second : answer_;
      // Later matches overwrite earlier ones: the default gives way to the path's answer, that to
      // a header's, and among several matching headers the last one added wins.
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
    // set_content would add a Content-Type header, so without one the body is set directly.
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

FakeService::~FakeService() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  stop_cv_.notify_all();
  server_->stop();
  thread_.join();
}

void FakeService::answer(Answer a) {
  std::lock_guard lock(mutex_);
  answer_ = std::move(a);
}

void FakeService::answer_path(const std::string& path, Answer a) {
  std::lock_guard lock(mutex_);
  by_path_[path] = std::move(a);
}

void FakeService::answer_path_with_header(const std::string& path, const std::string& name, const std::string& value, Answer a) {
  std::lock_guard lock(mutex_);
  by_header_.push_back({path, name, value, std::move(a)});
}

std::string FakeService::url() const {
  return (scheme_ == Scheme::Https ? "https://" : "http://") + host_ + ":" + std::to_string(port_);
}

std::vector<FakeService::Request> FakeService::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

// Counts distinct client ports among the recorded requests, so a connection that sent none is
// missing and clear() starts the count again.
std::size_t FakeService::connections() const {
  std::lock_guard lock(mutex_);
  std::set<int> ports;
  for (const auto& r : requests_) ports.insert(r.remote_port);
  return ports.size();
}

void FakeService::clear() {
  std::lock_guard lock(mutex_);
  requests_.clear();
}

void FakeService::keep_alive_max_count(std::size_t n) { server_->set_keep_alive_max_count(n); }

}  // namespace zelv_test
