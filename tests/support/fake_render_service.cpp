/*
 * Runs an HTTP server on its own thread and answers from maps and lists that tests fill and read
 * on other threads, all guarded by mutex_. A request is recorded, shown to the hook, matched
 * against the scripted faults and, if no fault ends it first, answered from the state by method
 * and path. Faults that hold a response wait on stop_cv_, which the destructor signals before it
 * stops the server and joins the thread.
 */
#include "tests/support/fake_render_service.hpp"

#include <httplib.h>

#include <algorithm>

namespace zelv_test {

FakeRenderService::FakeRenderService() : server_(std::make_unique<httplib::Server>()) {
  // One request per connection, which may take up to 5 s to arrive. (A
  // timeout of 0 dropped a connection whose request had not arrived within
  // 10 ms of the accept: on a busy machine, an empty reply to a fresh
  // connection. With one request each, no idle connection holds up stop.)
  server_->set_keep_alive_timeout(5);
  server_->set_keep_alive_max_count(1);
  auto handler = [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); };
  server_->Get(".*", handler);
  server_->Post(".*", handler);
  server_->Put(".*", handler);
  server_->Delete(".*", handler);
  // Bound before the thread starts, so url() has its port once the constructor returns. The loop
  // below waits until the server runs, because an earlier stop() would have nothing to stop.
  port_ = server_->bind_to_any_port("127.0.0.1");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Held responses are released first, since the join waits for handlers still at work. Setting
// stopping_ under the mutex keeps a handler from checking the flag and then missing the
// notification.
FakeRenderService::~FakeRenderService() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  stop_cv_.notify_all();
  server_->stop();
  thread_.join();
}

void FakeRenderService::add_account(const std::string& key, const std::string& user_id, const std::string& email,
                                    const std::string& password) {
  std::lock_guard lock(mutex_);
  accounts_[key] = user_id;
  // The newline keeps the two parts apart, so "ab" with "c" and "a" with "bc" give different
  // entries. The value is the account's key, which /api-login hands out as the token.
  if (!email.empty()) logins_[email + "\n" + password] = key;
}

void FakeRenderService::add_worker(nlohmann::json worker) {
  std::lock_guard lock(mutex_);
  workers_.push_back(std::move(worker));
}

void FakeRenderService::add_render(nlohmann::json render) {
  std::lock_guard lock(mutex_);
  renders_.push_back(std::move(render));
}

// The file is stored even if no render has this id; it can then be fetched but is listed nowhere.
void FakeRenderService::add_file(const std::string& render_id, const std::string& file_id, File f) {
  std::lock_guard lock(mutex_);
  files_[file_id] = std::move(f);
  for (auto& r : renders_)
    if (r["id"] == render_id) {
      if (!r.contains("render_files") || r["render_files"].is_null()) r["render_files"] = nlohmann::json::array();
      r["render_files"].push_back(file_id);
    }
}

void FakeRenderService::also_list(const std::string& id, const std::string& status) {
  std::lock_guard lock(mutex_);
  also_listed_[id] = status;
}

// Replaces top-level fields whole, nested objects included; a null value is stored as null. An
// unknown id changes nothing.
void FakeRenderService::update_render(const std::string& id, const nlohmann::json& patch) {
  std::lock_guard lock(mutex_);
  for (auto& r : renders_)
    if (r["id"] == id)
      for (auto& [k, v] : patch.items()) r[k] = v;
}

void FakeRenderService::set_reference(const std::string& render_id, int slot, File f) {
  std::lock_guard lock(mutex_);
  // The key is render id and slot, as in "nr1/2"; the upload and download routes build the same
  // key.
  references_[render_id + "/" + std::to_string(slot)] = std::move(f);
}

void FakeRenderService::fault(Fault f) {
  std::lock_guard lock(mutex_);
  faults_.push_back(std::move(f));
}

void FakeRenderService::on_request(std::function<void(const Seen&)> hook) {
  std::lock_guard lock(mutex_);
  hook_ = std::move(hook);
}

std::vector<FakeRenderService::Seen> FakeRenderService::seen() const {
  std::lock_guard lock(mutex_);
  return seen_;
}

std::vector<FakeRenderService::Seen> FakeRenderService::seen(const std::string& method, const std::string& path_prefix) const {
  std::lock_guard lock(mutex_);
  std::vector<Seen> out;
  for (const auto& s : seen_)
    if (s.method == method && s.path.rfind(path_prefix, 0) == 0) out.push_back(s);
  return out;
}

nlohmann::json FakeRenderService::render(const std::string& id) const {
  std::lock_guard lock(mutex_);
  for (const auto& r : renders_)
    if (r["id"] == id) return r;
  return nullptr;
}

nlohmann::json FakeRenderService::worker(const std::string& id) const {
  std::lock_guard lock(mutex_);
  for (const auto& w : workers_)
    if (w["id"] == id) return w;
  return nullptr;
}

std::vector<FakeRenderService::File> FakeRenderService::files() const {
  std::lock_guard lock(mutex_);
  std::vector<File> out;
  // The map sorts ids as text, so "f10" comes before "f2".
  for (const auto& [id, f] : files_) out.push_back(f);
  return out;
}

// Returns the first matching pair, decoded, with "+" read as a space. For "search=m%201&limit=5"
// and key "limit", the first pair ends at 12 and the next, from 13, yields "5". A missing key and
// an empty value both give an empty string.
std::string FakeRenderService::query_value(const std::string& query, const std::string& key) {
  std::size_t start = 0;
  while (start <= query.size()) {
    auto amp = query.find('&', start);
    std::string pair = query.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
    auto eq = pair.find('=');
    if (eq != std::string::npos && pair.substr(0, eq) == key) return httplib::detail::decode_url(pair.substr(eq + 1), true);
    if (amp == std::string::npos) break;
    start = amp + 1;
  }
  return "";
}

void FakeRenderService::json_answer(httplib::Response& res, int status, const nlohmann::json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

void FakeRenderService::send_file(httplib::Response& res, const File& f) {
  res.status = 200;
  res.set_header("Content-Disposition", "attachment; filename=\"" + f.name + "\"");
  res.set_content(f.bytes, "application/octet-stream");
}

// For "/workers/w%201" and n = 1 the next slash is at 8, so the text from 9 is decoded to "w 1";
// "+" stays as it is. The path must hold n further slashes, which callers ensure by matching a
// prefix such as "/workers/" first.
std::string FakeRenderService::segment(const std::string& path, std::size_t n) {
  std::size_t start = 1;
  for (std::size_t i = 0; i < n; ++i) start = path.find('/', start) + 1;
  auto end = path.find('/', start);
  return httplib::detail::decode_url(path.substr(start, end == std::string::npos ? std::string::npos : end - start), false);
}

void FakeRenderService::handle(const httplib::Request& req, httplib::Response& res) {
  Seen s;
  s.method = req.method;
  // Split from the raw target, so both halves stay percent-encoded until segment() or
  // query_value() decodes a piece: an encoded slash in an id does not split it.
  auto q = req.target.find('?');
  s.path = req.target.substr(0, q);
  s.query = q == std::string::npos ? "" : req.target.substr(q + 1);
  s.body = req.body;
  s.key = req.get_header_value("X-API-Key");
  for (const auto& [name, f] : req.files) s.parts.push_back(name + "|" + f.filename + "|" + f.content);
  std::function<void(const Seen&)> hook;
  {
    std::lock_guard lock(mutex_);
    seen_.push_back(s);
    hook = hook_;
  }
  // Called without the mutex, so the hook may call this class's methods; what it changes there
  // already counts for this request.
  if (hook) hook(s);
  std::unique_lock lock(mutex_);
  std::optional<Fault> hit;
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    if ((it->method.empty() || it->method == s.method) && s.path.rfind(it->path, 0) == 0) {
      hit = *it;
      // With times = 2 the first hit leaves 1 and the second reaches 0, which removes the fault.
      // The loop ends at once, as an erased iterator must not be advanced.
      if (--it->times <= 0) faults_.erase(it);
      break;
    }
  }
  // This kind and the next three return before answer() runs, so the request leaves workers,
  // renders and files unchanged.
  if (hit && hit->kind == Fault::Kind::Status) {
    res.status = hit->status;
    res.set_content("fault " + std::to_string(hit->status), "text/plain");
    return;
  }
  if (hit && hit->kind == Fault::Kind::Redirect) {
    res.status = 302;
    res.set_header("Location", hit->location);
    return;
  }
  if (hit && hit->kind == Fault::Kind::LateHead) {
    // The wait gives up the mutex, so other requests go on while this one is held.
    stop_cv_.wait(lock, [this] { return stopping_; });
    res.status = 503;
    return;
  }
  if (hit && hit->kind == Fault::Kind::BodyStops) {
    // The head promises 1000 bytes, but the provider fails at its first call, so the client is
    // left with a short body.
    res.set_content_provider(1000, "application/octet-stream",
                             [](std::size_t, std::size_t, httplib::DataSink&) { return false; });
    return;
  }
  // Runs with the mutex held, so nothing it calls may lock it again. The two faults below act on a
  // request that has already taken effect: a client that repeats a file upload after StoreThenDrop
  // stores a second file.
  answer(req, s, res);
  if (hit && hit->kind == Fault::Kind::StallsMidBody) {
    // Half the body, then silence on an open connection.
    auto body = std::make_shared<std::string>(res.body);
    std::string type = res.get_header_value("Content-Type");
    res.body.clear();
    res.set_content_provider(body->size(), type.empty() ? "application/octet-stream" : type.c_str(),
                             [this, body, then = hit->stalled](std::size_t offset, std::size_t,
                                                               httplib::DataSink& sink) {
                               // The head gives the full length. For 10 bytes the first call sends
                               // 5, and the next comes with offset 5 and stalls.
                               if (offset == 0) {
                                 sink.write(body->data(), body->size() / 2);
                                 return true;
                               }
                               // Run before the mutex is taken, so the callback may call methods
                               // of this service.
                               if (then) then();
                               std::unique_lock held(mutex_);
                               stop_cv_.wait(held, [this] { return stopping_; });
                               return false;
                             });
  }
  if (hit && hit->kind == Fault::Kind::StoreThenDrop) {
    // Stored; the answer never arrives whole.
    res.set_content_provider(1000, "application/json", [](std::size_t, std::size_t, httplib::DataSink&) { return false; });
  }
}

std::optional<std::string> FakeRenderService::user_of(const Seen& s) const {
  auto it = accounts_.find(s.key);
  if (it == accounts_.end()) return std::nullopt;
  return it->second;
}

// Tries the routes from top to bottom; the first that fits answers and returns. The caller holds
// the mutex. Login comes before the account check because a client has no key yet at that point.
void FakeRenderService::answer(const httplib::Request& req, const Seen& s, httplib::Response& res) {
  const auto& p = s.path;
  if (s.method == "POST" && p == "/api-login") {
    auto body = nlohmann::json::parse(s.body, nullptr, false);
    auto it = logins_.find(body.value("email", "") + "\n" + body.value("password", ""));
    if (it == logins_.end()) return json_answer(res, 401, {{"message", "bad login"}});
    return json_answer(res, 200, {{"token", it->second}});
  }
  auto user = user_of(s);
  if (!user) {
    res.status = 401;
    res.set_content("unauthorised", "text/plain");
    return;
  }
  if (s.method == "GET" && p == "/workers") {
    auto machine = query_value(s.query, "search");
    nlohmann::json out = nlohmann::json::array();
    // A worker without user_id takes the caller's id as its default and so shows up for every
    // account.
    for (const auto& w : workers_)
      if (w.value("machine_id", "") == machine && w.value("user_id", *user) == *user) out.push_back(w);
    // Newest first, so the limit below keeps the most recently updated: with limit=1 just the
    // newest remains.
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a["updated_at"] > b["updated_at"]; });
    auto limit = query_value(s.query, "limit");
    if (!limit.empty() && out.size() > std::stoul(limit)) out.erase(out.begin() + std::stol(limit), out.end());
    return json_answer(res, 200, out);
  }
  if (s.method == "POST" && p == "/worker") {
    auto body = nlohmann::json::parse(s.body, nullptr, false);
    nlohmann::json w = {{"id", "w" + std::to_string(workers_.size() + 1)}, {"created_at", 1}, {"updated_at", 2},
                        {"status", "ACTIVE"}, {"kind", body.value("kind", "PEER")}, {"user_id", *user},
                        {"machine_id", body.value("machine_id", "")}, {"name", body.value("name", "")}};
    workers_.push_back(w);
    return json_answer(res, 200, w);
  }
  if (s.method == "PUT" && p.rfind("/workers/", 0) == 0) {
    auto id = segment(p, 1);
    auto body = nlohmann::json::parse(s.body, nullptr, false);
    for (auto& w : workers_)
      if (w["id"] == id) {
        for (auto& [k, v] : body.items()) w[k] = v;
        res.status = 200;
        return;
      }
    res.status = 404;
    res.set_content("no worker", "text/plain");
    return;
  }
  if (s.method == "GET" && p == "/network_renders_ready") {
    auto worker_id = query_value(s.query, "worker_id");
    nlohmann::json out = nlohmann::json::array();
    // The `ready` flag is internal to this fake: it decides the listing and is removed from the
    // copy sent out. The match is by worker, not by account.
    for (const auto& r : renders_)
      if (r.value("ready", false) && r.value("worker_id", "") == worker_id) {
        auto copy = r;
        copy.erase("ready");
        out.push_back(copy);
      }
    return json_answer(res, 200, out);
  }
  if (s.method == "GET" && p == "/network_renders") {
    auto status = query_value(s.query, "search");
    nlohmann::json out = nlohmann::json::array();
    // Without a search term every status fits; otherwise the render's own status or the one set by
    // also_list() must match.
    for (const auto& r : renders_)
      if (r.value("user_id", "") == *user &&
          (status.empty() || r.value("status", "") == status || also_listed_[r.value("id", "")] == status)) {
        auto copy = r;
        copy.erase("ready");
        out.push_back(copy);
      }
    return json_answer(res, 200, out);
  }
  if (s.method == "POST" && p == "/network-render") {
    auto body = nlohmann::json::parse(s.body, nullptr, false);
    nlohmann::json r = {{"id", "nr" + std::to_string(renders_.size() + 1)}, {"created_at", 1}, {"updated_at", 1},
                        {"status", "QUEUED"}, {"user_id", *user}, {"render", body["render"]}};
    renders_.push_back(r);
    return json_answer(res, 201, r);
  }
  // The closing slash keeps paths such as "/network_renders_file" out of this route. Methods other
  // than GET and DELETE patch the render.
  if (p.rfind("/network_renders/", 0) == 0) {
    auto id = segment(p, 1);
    for (auto it = renders_.begin(); it != renders_.end(); ++it) {
      auto& r = *it;
      if (r["id"] != id) continue;
      if (s.method == "GET") {
        auto copy = r;
        copy.erase("ready");
        return json_answer(res, 200, copy);
      }
      if (s.method == "DELETE") {
        // Erasing invalidates both `it` and `r`, so the function must return without touching
        // them. The render's files stay stored.
        renders_.erase(it);
        res.status = 200;
        return;
      }
      auto body = nlohmann::json::parse(s.body, nullptr, false);
      for (auto& [k, v] : body.items()) r[k] = v;
      // Any status but QUEUED takes the render off its worker's ready list; going back to QUEUED
      // does not put it back.
      if (body.contains("status") && body["status"] != "QUEUED") r["ready"] = false;
      res.status = 200;
      return;
    }
    res.status = 404;
    res.set_content("no render", "text/plain");
    return;
  }
  if (s.method == "POST" && (p == "/network_renders_file" || p == "/network_renders_image" ||
                             p == "/network_renders_img2img" || p == "/network_renders_img2img2")) {
    auto id = req.has_file("network_render_id") ? req.get_file_value("network_render_id").content : "";
    auto name = req.has_file("name") ? req.get_file_value("name").content : "";
    auto bytes = req.has_file("file") ? req.get_file_value("file").content : "";
    if (p == "/network_renders_img2img" || p == "/network_renders_img2img2") {
      references_[id + "/" + (p == "/network_renders_img2img" ? "1" : "2")] = File{name, bytes, false};
      res.status = 200;
      return;
    }
    std::string file_id = "f" + std::to_string(++file_count_);
    files_[file_id] = File{name, bytes, p == "/network_renders_image"};
    // A preview is stored either way, and files() returns it; it joins the render's list if
    // list_previews(true) was called before the upload.
    if (p == "/network_renders_file" || previews_listed_)
      for (auto& r : renders_)
        if (r["id"] == id) {
          if (!r.contains("render_files") || r["render_files"].is_null()) r["render_files"] = nlohmann::json::array();
          r["render_files"].push_back(file_id);
        }
    res.status = 200;
    return;
  }
  if (s.method == "GET" && p.rfind("/network_renders_file/", 0) == 0) {
    auto it = files_.find(segment(p, 1));
    if (it == files_.end()) {
      res.status = 404;
      res.set_content("no file", "text/plain");
      return;
    }
    return send_file(res, it->second);
  }
  if (s.method == "GET" && (p.rfind("/network_renders_img2img/", 0) == 0 || p.rfind("/network_renders_img2img2/", 0) == 0)) {
    // The closing slash tells the two paths apart: "/network_renders_img2img/" is no prefix of
    // "/network_renders_img2img2/x".
    std::string slot = p.rfind("/network_renders_img2img2/", 0) == 0 ? "2" : "1";
    auto it = references_.find(segment(p, 1) + "/" + slot);
    if (it == references_.end()) {
      res.status = 404;
      res.set_content("no reference", "text/plain");
      return;
    }
    return send_file(res, it->second);
  }
  // Also reached by a known path with a method it has no route for, such as POST to /workers.
  res.status = 404;
  res.set_content("unknown path", "text/plain");
}

void FakeRenderService::list_previews(bool on) {
  std::lock_guard lock(mutex_);
  previews_listed_ = on;
}

}  // namespace zelv_test
