/*
 * Runs a scriptable local server on raw sockets, with Beast handling the protocols. An accept
 * thread starts a thread for each connection, which answers HTTP requests through answer_http or
 * becomes a WebSocket writer for the frames that send() queues on its Session. Scripted values and
 * recorded requests are shared under mutex_; each session's queue has its own mutex, taken after
 * mutex_ when both are held. Threads are joined with mutex_ released, because connection threads
 * need it to finish.
 */
#include "tests/support/fake_comfy.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <cerrno>
#include <stdexcept>

namespace zelv_test {

namespace {

// Decodes a query value: "+" becomes a space and "%41" becomes "A". A percent sign with fewer than
// two characters after it is copied, so "50%" stays "50%".
std::string form_decode(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') out += ' ';
    else if (s[i] == '%' && i + 2 < s.size() + 0 && i + 2 <= s.size() - 1) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else out += s[i];
  }
  return out;
}

// Reduces a request target to the path that routes are compared with: "//ws?clientId=a" becomes
// "/ws".
std::string route_of(std::string path) {
  auto q = path.find('?');
  if (q != std::string::npos) path.resize(q);
  while (path.size() > 1 && path[0] == '/' && path[1] == '/') path.erase(0, 1);
  return path;
}

}  // namespace

FakeComfy::FakeComfy() { start(0); }

// Connection threads add to scripts_, so stop() joins them first and the list can no longer grow.
// Scripts are joined without the lock because one that calls send() needs it. A script has to
// return by itself; nothing here interrupts it.
FakeComfy::~FakeComfy() {
  stop();
  std::vector<std::thread> scripts;
  {
    std::lock_guard lock(mutex_);
    scripts.swap(scripts_);
  }
  for (auto& t : scripts) t.join();
}

void FakeComfy::answer(int status, std::string body) {
  std::lock_guard lock(mutex_);
  status_ = status;
  body_ = std::move(body);
}

// While this is set, prompts get no id and start no script.
void FakeComfy::answer_prompt(int status, std::string body) {
  std::lock_guard lock(mutex_);
  prompt_reply_ = std::make_pair(status, std::move(body));
}

void FakeComfy::on_prompt(PromptScript script) {
  std::lock_guard lock(mutex_);
  script_ = std::move(script);
}

void FakeComfy::serve_file(const std::string& filename, std::string bytes) {
  std::lock_guard lock(mutex_);
  files_[filename] = std::move(bytes);
}

void FakeComfy::set_history(const std::string& prompt_id, nlohmann::json entry) {
  std::lock_guard lock(mutex_);
  history_[prompt_id] = std::move(entry);
}

void FakeComfy::set_running(std::optional<std::string> id) {
  std::lock_guard lock(mutex_);
  running_ = std::move(id);
}

void FakeComfy::set_pending(std::vector<std::string> ids) {
  std::lock_guard lock(mutex_);
  pending_ = std::move(ids);
}

// Queues a copy of the frame for each matching session and wakes its thread, which does the
// writing. The call can return before the client has the data.
void FakeComfy::send(const std::string& client_id, Frame frame) {
  std::lock_guard lock(mutex_);
  for (auto& s : sessions_) {
    if (!client_id.empty() && s->client_id != client_id) continue;
    std::lock_guard sl(s->mutex);
    s->out.push_back(frame);
    s->cv.notify_all();
  }
}

void FakeComfy::drop_sockets() {
  std::lock_guard lock(mutex_);
  for (auto& s : sessions_) s->drop();
}

// A second call returns at the listening_ check. Shutting the listening socket down makes the
// blocked accept4 fail, and shutting the connections down ends their blocking reads and writes.
void FakeComfy::stop() {
  {
    std::lock_guard lock(mutex_);
    if (!listening_) return;
    listening_ = false;
    ::shutdown(listen_fd_, SHUT_RDWR);
    for (auto& s : sessions_) s->drop();
    for (int fd : http_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  // With the accept thread gone, no connection thread can be added after the swap below.
  accept_thread_.join();
  ::close(listen_fd_);
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    threads.swap(conn_threads_);
  }
  for (auto& t : threads) t.join();
  std::lock_guard lock(mutex_);
  // ws_clients_ and requests_ are left alone, so they keep their entries across a restart.
  sessions_.clear();
}

std::vector<FakeComfy::Request> FakeComfy::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<FakeComfy::Request> FakeComfy::requests_to(const std::string& path_prefix) const {
  std::vector<Request> out;
  for (auto& r : requests()) {
    if (r.path.rfind(path_prefix, 0) == 0) out.push_back(r);
  }
  return out;
}

std::vector<std::string> FakeComfy::ws_clients() const {
  std::lock_guard lock(mutex_);
  return ws_clients_;
}

std::size_t FakeComfy::open_sessions() const {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (auto& s : sessions_) n += s->open ? 1 : 0;
  return n;
}

// Counts connections made since construction, closed ones included: after one drop and a
// reconnect, the count to wait for is 2. A client is counted before its handshake answer is sent;
// frames sent by then wait in its queue.
bool FakeComfy::wait_for_sessions(std::size_t count, std::chrono::milliseconds limit) const {
  auto end = std::chrono::steady_clock::now() + limit;
  while (ws_clients().size() < count) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

nlohmann::json FakeComfy::status_msg(unsigned remaining, std::optional<std::string> sid) {
  nlohmann::json m = {{"type", "status"}, {"data", {{"status", {{"exec_info", {{"queue_remaining", remaining}}}}}}}};
  if (sid) m["sid"] = *sid;
  return m;
}

nlohmann::json FakeComfy::progress(unsigned value, unsigned max, const std::string& prompt_id, const std::string& node) {
  return {{"type", "progress"}, {"data", {{"value", value}, {"max", max}, {"prompt_id", prompt_id}, {"node", node}}}};
}

// Without a node both keys are still present and hold JSON null, which is how ComfyUI reports the
// end of a prompt.
nlohmann::json FakeComfy::executing(const std::string& prompt_id, std::optional<std::string> node) {
  nlohmann::json d = {{"prompt_id", prompt_id}, {"display_node", node ? nlohmann::json(*node) : nlohmann::json()}};
  d["node"] = node ? nlohmann::json(*node) : nlohmann::json();
  return {{"type", "executing"}, {"data", d}};
}

nlohmann::json FakeComfy::execution_start(const std::string& prompt_id) {
  return {{"type", "execution_start"}, {"data", {{"prompt_id", prompt_id}, {"timestamp", 1700000000000ull}}}};
}

nlohmann::json FakeComfy::file(const std::string& name, const std::string& type, const std::string& subfolder) {
  return {{"filename", name}, {"subfolder", subfolder}, {"type", type}};
}

nlohmann::json FakeComfy::executed(const std::string& prompt_id, nlohmann::json output, const std::string& node) {
  return {{"type", "executed"}, {"data", {{"node", node}, {"display_node", node}, {"output", output}, {"prompt_id", prompt_id}}}};
}

nlohmann::json FakeComfy::execution_success(const std::string& prompt_id) {
  return {{"type", "execution_success"}, {"data", {{"prompt_id", prompt_id}, {"timestamp", 1700000000001ull}}}};
}

nlohmann::json FakeComfy::execution_error(const std::string& prompt_id, const std::string& type, const std::string& message) {
  return {{"type", "execution_error"},
          {"data",
           {{"prompt_id", prompt_id}, {"node_id", "3"}, {"node_type", "KSampler"}, {"executed", {"4"}},
            {"exception_message", message}, {"exception_type", type}, {"traceback", {"line 1"}},
            {"current_inputs", nlohmann::json::object()}, {"current_outputs", nlohmann::json::object()},
            {"timestamp", 1700000000002ull}}}};
}

// The empty list is spelled array() because empty braces would not give a JSON array.
nlohmann::json FakeComfy::execution_interrupted(const std::string& prompt_id) {
  return {{"type", "execution_interrupted"},
          {"data", {{"prompt_id", prompt_id}, {"node_id", "3"}, {"node_type", "KSampler"}, {"executed", nlohmann::json::array()}, {"timestamp", 1}}}};
}

// The open flag changes under the mutex so that the wait in serve() cannot miss it. The exchange
// makes repeated drops shut the socket once. Closing the descriptor is left to serve(), which owns
// it.
void FakeComfy::Session::drop() {
  std::lock_guard lock(mutex);
  if (open.exchange(false)) ::shutdown(fd, SHUT_RDWR);
  cv.notify_all();
}

// Port 0 lets the system choose; the number is read back into port_ and start_again() passes it in
// again. SO_REUSEADDR allows that bind while old connections are still in TIME_WAIT.
void FakeComfy::start(int port) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("bind failed");
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  ::listen(listen_fd_, 64);
  // Set before the thread starts, since accept_loop closes a new connection and ends when it finds
  // this false.
  listening_ = true;
  accept_thread_ = std::thread([this] { accept_loop(); });
}

void FakeComfy::accept_loop() {
  for (;;) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR) continue;
      return;
    }
    std::lock_guard lock(mutex_);
    // Checked under the lock that stop() holds while shutting down known connections. One accepted
    // just after that would be missed, and its thread could block the join, so it is closed here.
    if (!listening_) {
      ::close(fd);
      return;
    }
    http_fds_.push_back(fd);
    conn_threads_.emplace_back([this, fd] { serve(fd); });
  }
}

// Owns fd: the Asio socket, or the WebSocket stream it is moved into, closes it on return. The
// calls are synchronous, so the io_context is never run.
void FakeComfy::serve(int fd) {
  namespace beast = boost::beast;
  namespace http = beast::http;
  namespace websocket = beast::websocket;
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket sock(io, boost::asio::ip::tcp::v4(), fd);
  // Kept outside the loop because a read may already take in bytes of the next request.
  beast::flat_buffer buffer;
  for (;;) {
    http::request<http::string_body> req;
    beast::error_code ec;
    http::read(sock, buffer, req, ec);
    if (ec) break;
    std::string target(req.target());
    std::string route = route_of(target);
    // An upgrade does not pass through answer_http, so it shows in ws_clients() and not in
    // requests().
    if (websocket::is_upgrade(req) && route == "/ws") {
      websocket::stream<boost::asio::ip::tcp::socket> ws(std::move(sock));
      // Registered before the handshake answer goes out, so that a test can
      // send as soon as its client is connected.
      auto session = std::make_shared<Session>();
      session->fd = fd;
      // Skips the nine characters of "clientId=" and takes the rest of the target:
      // "/ws?clientId=abc" gives "abc". Without the parameter the id is empty.
      auto q = target.find("clientId=");
      session->client_id = q == std::string::npos ? "" : target.substr(q + 9);
      {
        std::lock_guard lock(mutex_);
        ws_clients_.push_back(session->client_id);
        sessions_.push_back(session);
      }
      ws.accept(req, ec);
      if (ec) {
        session->open = false;
      } else {
        for (;;) {
          Frame frame;
          {
            std::unique_lock lock(session->mutex);
            session->cv.wait(lock, [&] { return !session->out.empty() || !session->open; });
            // A drop wins over queued frames: whatever is left in the queue is discarded.
            if (!session->open) break;
            frame = std::move(session->out.front());
            session->out.pop_front();
          }
          // Written with the session unlocked, so a slow reader does not block send(), which would
          // be holding mutex_ too.
          ws.binary(frame.binary);
          ws.write(boost::asio::buffer(frame.payload), ec);
          if (ec) break;
        }
        session->open = false;
        beast::error_code ignored;
        // Ends the TCP connection without a WebSocket close frame, so the client sees a lost
        // connection.
        ws.next_layer().shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
      }
      // Must come before the socket closes on return; otherwise stop() could shut down a
      // descriptor number that has been reused.
      forget(fd);
      return;
    }
    Reply reply = answer_http({std::string(req.method_string()), target, std::string(req[http::field::content_type]), req.body()}, route);
    http::response<http::string_body> res;
    res.version(req.version());
    res.keep_alive(req.keep_alive());
    res.result(static_cast<unsigned>(reply.status));
    res.set(http::field::content_type, reply.content_type);
    res.body() = std::move(reply.body);
    res.prepare_payload();
    http::write(sock, res, ec);
    if (ec || !req.keep_alive()) break;
  }
  beast::error_code ignored;
  sock.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
  forget(fd);
}

void FakeComfy::forget(int fd) {
  std::lock_guard lock(mutex_);
  std::erase(http_fds_, fd);
}

FakeComfy::Reply FakeComfy::answer_http(Request request, const std::string& route) {
  std::unique_lock lock(mutex_);
  requests_.push_back(request);
  const std::string& method = request.method;
  const std::string& target = request.path;
  Reply res;
  if (method == "POST" && route == "/prompt") {
    if (prompt_reply_) {
      res.status = prompt_reply_->first;
      res.body = prompt_reply_->second;
      res.content_type = "text/html";
      return res;
    }
    std::string client_id;
    // A body that is not a JSON object, or a client_id that is not a string, leaves the id empty;
    // send() with an empty id reaches all sessions.
    try {
      client_id = nlohmann::json::parse(request.body).value("client_id", "");
    } catch (...) {
    }
    std::string id = "prompt-" + std::to_string(++prompt_count_);
    res.status = 200;
    res.body = nlohmann::json{{"prompt_id", id}, {"number", prompt_count_}, {"node_errors", nlohmann::json::object()}}.dump();
    if (script_) {
      // The copy keeps the script intact if on_prompt() replaces it. Its thread may run before
      // this reply is written, so its messages can reach the client ahead of the prompt id.
      auto script = script_;
      scripts_.emplace_back([this, script, id, client_id] { script(*this, id, client_id); });
    }
    return res;
  }
  if (method == "GET" && route == "/view") {
    auto q = target.find("filename=");
    // For "/view?filename=a+b.png&type=output", q is 6 and "&" is at 22, so 22 - 6 - 9 = 7
    // characters are decoded to "a b.png". Without an "&" the count is huge and substr stops at
    // the end. The other parameters play no part in the lookup.
    std::string name = q == std::string::npos ? "" : form_decode(target.substr(q + 9, target.find('&', q) - q - 9));
    auto it = files_.find(name);
    if (it == files_.end()) {
      res.status = 404;
      res.body = "404: Not Found";
      return res;
    }
    res.status = 200;
    res.content_type = "image/png";
    res.body = it->second;
    return res;
  }
  if (method == "GET" && route == "/queue") {
    nlohmann::json running = nlohmann::json::array(), pending = nlohmann::json::array();
    // Each queue item is an array of number, prompt id, two empty objects and an empty list. The
    // running item is number 0; pending ones count from 1.
    if (running_) running.push_back({0, *running_, nlohmann::json::object(), nlohmann::json::object(), nlohmann::json::array()});
    int n = 1;
    for (auto& p : pending_) pending.push_back({n++, p, nlohmann::json::object(), nlohmann::json::object(), nlohmann::json::array()});
    res.status = 200;
    res.body = nlohmann::json{{"queue_running", running}, {"queue_pending", pending}}.dump();
    return res;
  }
  if (method == "GET" && route.rfind("/history/", 0) == 0) {
    std::string id = route.substr(9);
    nlohmann::json out = nlohmann::json::object();
    // An unknown id gives an empty object with status 200, not a 404.
    if (auto it = history_.find(id); it != history_.end()) out[id] = it->second;
    res.status = 200;
    res.body = out.dump();
    return res;
  }
  if (method == "POST" && route == "/interrupt") {
    res.status = 200;
    return res;
  }
  if (method == "POST" && (route == "/queue" || route == "/free")) {
    res.status = status_;
    res.body = body_;
    res.content_type = "text/plain";
    return res;
  }
  res.status = 404;
  res.body = "404: Not Found";
  return res;
}

// The socket never listens, so connecting to the port is refused. The number has to be read before
// the close.
std::string closed_local_url() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
}

}  // namespace zelv_test
