// A loopback HTTP server whose every answer comes from a function of the
// request, for the tests that need answers to change from call to call.
#pragma once

#include <httplib.h>

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zelv_test {

// Construction starts the server and returns once it is running; destruction stops it. One handler
// serves GET, POST, PUT and DELETE on any path.
class ScriptedServer {
 public:
  struct Seen {
    std::string method, path, query, body, key;
    // Multipart fields in arrival order: "name|filename|content".
    std::vector<std::string> parts;
    // Tells a request without the header from one with an empty header value; the key string is
    // empty in both cases.
    bool has_key = false;
  };
  using Script = std::function<void(const Seen&, std::size_t index, httplib::Response&)>;

  explicit ScriptedServer(Script script) : script_(std::move(script)) {
    // Idle connections are not kept for another request, so they do not delay stop().
    server_.set_keep_alive_timeout(0);
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
      Seen s;
      s.method = req.method;
      auto q = req.target.find('?');
      // Without a "?" the position is npos, and substr then takes the whole target.
      s.path = req.target.substr(0, q);
      s.query = q == std::string::npos ? "" : req.target.substr(q + 1);
      s.body = req.body;
      for (const auto& [name, f] : req.files) s.parts.push_back(name + "|" + f.filename + "|" + f.content);
      s.has_key = req.has_header("X-API-Key");
      s.key = req.get_header_value("X-API-Key");
      std::size_t index;
      {
        // Requests can arrive on several threads. Storing the request and taking its index under
        // one lock gives each request its own index.
        std::lock_guard lock(mutex_);
        seen_.push_back(s);
        index = seen_.size() - 1;
      }
      // The script runs outside the lock, so it may call seen(), but scripts of parallel requests
      // can overlap.
      script_(s, index, res);
    };
    server_.Get(".*", handler);
    server_.Post(".*", handler);
    server_.Put(".*", handler);
    server_.Delete(".*", handler);
    // The port is bound before the thread starts, so url() is valid as soon as the constructor
    // returns.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~ScriptedServer() {
    // stop() ends the blocking listen call; without it join() would never return.
    server_.stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<Seen> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  Script script_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<Seen> seen_;
};

}  // namespace zelv_test
