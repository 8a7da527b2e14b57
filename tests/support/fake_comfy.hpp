// A stand-in for a ComfyUI server on 127.0.0.1: HTTP and the WebSocket on one
// port, with ComfyUI's routes (POST /prompt, GET /view, GET and POST /queue,
// POST /free, POST /interrupt, GET /history/{id}, GET /ws?clientId=) and its
// message shapes. Tests script it: what happens after a prompt arrives
// (`on_prompt`, run on a thread of its own), the files /view serves, the
// history and queue it reports, dropped sockets, a stop and a restart on the
// same port. Every HTTP request is recorded.
//
// Blocking sockets, one thread per connection; a WebSocket session only
// writes (what the test sends) and is dropped by shutting its socket down.
// The server's code is in fake_comfy.cpp (the test support library), so
// that the test units which script it do not compile Beast's HTTP and
// WebSocket code each.
#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace zelv_test {

class FakeComfy {
 public:
  struct Request {
    std::string method;
    std::string path;  // as sent, query included for /view
    std::string content_type;
    std::string body;
  };
  // One frame to send: text, or binary when `binary`.
  struct Frame {
    std::string payload;
    bool binary = false;
  };
  using PromptScript = std::function<void(FakeComfy& server, const std::string& prompt_id, const std::string& client_id)>;

  FakeComfy();
  ~FakeComfy();
  FakeComfy(const FakeComfy&) = delete;
  FakeComfy& operator=(const FakeComfy&) = delete;

  // --- scripting -----------------------------------------------------------
  // Status and body of /queue (POST) and /free.
  void answer(int status, std::string body);
  // Replaces the normal prompt reply with this status and body.
  void answer_prompt(int status, std::string body);
  void on_prompt(PromptScript script);
  void serve_file(const std::string& filename, std::string bytes);
  void set_history(const std::string& prompt_id, nlohmann::json entry);
  void set_running(std::optional<std::string> id);
  void set_pending(std::vector<std::string> ids);

  // Sends to every WebSocket session of that client id (all when empty).
  void send(const std::string& client_id, Frame frame);
  void send_json(const std::string& client_id, const nlohmann::json& message) { send(client_id, {message.dump()}); }
  // Shuts every open WebSocket down; the listener stays.
  void drop_sockets();
  // Stops listening and drops every connection; `start_again` listens on the
  // same port.
  void stop();
  void start_again() { start(port_); }

  // --- observing -----------------------------------------------------------
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }
  std::vector<Request> requests() const;
  std::vector<Request> requests_to(const std::string& path_prefix) const;
  // Client ids of the WebSocket connections made so far, in order.
  std::vector<std::string> ws_clients() const;
  std::size_t open_sessions() const;
  bool wait_for_sessions(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(5)) const;

  // --- ComfyUI's message shapes -------------------------------------------
  static nlohmann::json status_msg(unsigned remaining, std::optional<std::string> sid = std::nullopt);
  static nlohmann::json progress(unsigned value, unsigned max, const std::string& prompt_id, const std::string& node = "3");
  static nlohmann::json executing(const std::string& prompt_id, std::optional<std::string> node);
  static nlohmann::json execution_start(const std::string& prompt_id);
  static nlohmann::json file(const std::string& name, const std::string& type = "output", const std::string& subfolder = "");
  static nlohmann::json executed(const std::string& prompt_id, nlohmann::json output, const std::string& node = "9");
  static nlohmann::json execution_success(const std::string& prompt_id);
  static nlohmann::json execution_error(const std::string& prompt_id, const std::string& type, const std::string& message);
  static nlohmann::json execution_interrupted(const std::string& prompt_id);

 private:
  struct Session {
    std::string client_id;
    int fd = -1;
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<Frame> out;
    std::atomic<bool> open{true};
    void drop();
  };
  // What a request is answered with.
  struct Reply {
    int status = 200;
    std::string content_type = "application/json";
    std::string body;
  };

  void start(int port);
  void accept_loop();
  void serve(int fd);
  void forget(int fd);
  // Records the request and answers it from the script.
  Reply answer_http(Request request, const std::string& route);

  int listen_fd_ = -1;
  int port_ = 0;
  bool listening_ = false;
  std::thread accept_thread_;
  mutable std::mutex mutex_;
  std::vector<std::thread> conn_threads_;
  std::vector<int> http_fds_;
  std::vector<std::shared_ptr<Session>> sessions_;
  std::vector<std::string> ws_clients_;
  std::vector<std::thread> scripts_;
  PromptScript script_;
  int status_ = 200;
  std::string body_;
  std::optional<std::pair<int, std::string>> prompt_reply_;
  std::map<std::string, std::string> files_;
  std::map<std::string, nlohmann::json> history_;
  std::optional<std::string> running_;
  std::vector<std::string> pending_;
  unsigned prompt_count_ = 0;
  std::vector<Request> requests_;
};

// A port on 127.0.0.1 where nothing listens: bound and closed again.
std::string closed_local_url();

}  // namespace zelv_test
