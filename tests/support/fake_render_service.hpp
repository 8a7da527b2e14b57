// A small stateful stand-in for the maker's service as the render network
// uses it, on 127.0.0.1 (plain HTTP): accounts by key, workers, network
// renders with their ready list, output files, previews and references. Tests
// script faults that hit the next matching requests (a status, a redirect to
// another address, an upload stored and then the connection dropped, a body
// that stops, a head that never comes, a body that stops half way and keeps
// the connection silent) and read back every request. Held answers end when
// the service stops. The server's code is in fake_render_service.cpp (the
// test support library).
#pragma once

#include <nlohmann/json.hpp>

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

namespace httplib {
struct Request;
struct Response;
class Server;
}  // namespace httplib

namespace zelv_test {

class FakeRenderService {
 public:
  struct Seen {
    std::string method, path, query, body, key;
    std::vector<std::string> parts;  // "name|filename|content"
  };
  struct Fault {
    std::string method;  // "" any
    std::string path;    // prefix of the request path
    enum class Kind { Status, Redirect, StoreThenDrop, BodyStops, LateHead, StallsMidBody } kind = Kind::Status;
    int status = 500;
    std::string location{};  // Redirect
    int times = 1;
    std::function<void()> stalled{};  // StallsMidBody: run when the body stops
  };
  struct File {
    std::string name, bytes;
    bool preview = false;
  };

  FakeRenderService();
  ~FakeRenderService();
  FakeRenderService(const FakeRenderService&) = delete;
  FakeRenderService& operator=(const FakeRenderService&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // ---- state set-up (under the lock)
  void add_account(const std::string& key, const std::string& user_id, const std::string& email = "",
                   const std::string& password = "");
  void add_worker(nlohmann::json worker);
  // A network render; `ready` puts it on the ready list of its worker.
  void add_render(nlohmann::json render);
  void add_file(const std::string& render_id, const std::string& file_id, File f);
  // Lists the render under `status` as well as under its own (a service
  // whose lists disagree for a moment).
  void also_list(const std::string& id, const std::string& status);
  void update_render(const std::string& id, const nlohmann::json& patch);
  void set_reference(const std::string& render_id, int slot, File f);
  void fault(Fault f);
  // Called for every request before the state answers (tests sign out here).
  void on_request(std::function<void(const Seen&)> hook);

  // ---- reading back
  std::vector<Seen> seen() const;
  std::vector<Seen> seen(const std::string& method, const std::string& path_prefix) const;
  nlohmann::json render(const std::string& id) const;
  nlohmann::json worker(const std::string& id) const;
  std::vector<File> files() const;

 private:
  static std::string query_value(const std::string& query, const std::string& key);
  static void json_answer(httplib::Response& res, int status, const nlohmann::json& body);
  void send_file(httplib::Response& res, const File& f);
  static std::string segment(const std::string& path, std::size_t n);

  void handle(const httplib::Request& req, httplib::Response& res);

  std::optional<std::string> user_of(const Seen& s) const;

  void answer(const httplib::Request& req, const Seen& s, httplib::Response& res);

 public:
  // Previews posted to "network_renders_image" also appear in render_files.
  void list_previews(bool on);

 private:
  std::unique_ptr<httplib::Server> server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;
  std::vector<Seen> seen_;
  std::deque<Fault> faults_;
  std::function<void(const Seen&)> hook_;
  std::map<std::string, std::string> accounts_;
  std::map<std::string, std::string> logins_;
  std::vector<nlohmann::json> workers_;
  std::vector<nlohmann::json> renders_;
  std::map<std::string, File> files_;
  std::map<std::string, File> references_;
  int file_count_ = 0;
  bool previews_listed_ = false;
  std::map<std::string, std::string> also_listed_;  // render id -> a second status it is listed under
};

}  // namespace zelv_test
