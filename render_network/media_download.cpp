#include "render_network/media_download.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "operations/api_error.hpp"
#include "operations/media_file.hpp"
#include "render_network/guard.hpp"
#include "render_network/saving.hpp"
#include "records/json/text.hpp"
#include "service_client/api_config.hpp"
#include "service_client/http_client.hpp"

namespace zelv_render_network::media_download {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace ops = zelv_operations;
namespace sc = zelv_service_client;
using Steady = std::chrono::steady_clock;

namespace {

struct Signal {
  std::atomic<bool> fired{false};
};

// Owns a preview folder: deleting it goes with the entry.
struct Entry {
  std::shared_ptr<Signal> cancel = std::make_shared<Signal>();
  std::optional<std::string> preview_dir;
  Entry() = default;
  Entry(Entry&& o) noexcept : cancel(std::move(o.cancel)), preview_dir(std::exchange(o.preview_dir, std::nullopt)) {}
  Entry& operator=(Entry&&) = delete;
  ~Entry() {
    if (cancel) cancel->fired = true;
    if (preview_dir) {
      std::error_code ec;
      fs::remove_all(*preview_dir, ec);
    }
  }
};

std::mutex requests_mutex;
std::map<std::string, Entry> requests;
std::mutex released_mutex;
std::map<std::string, Steady::time_point> released;

bool valid_request_id(std::string_view id) {
  if (id.size() != 36) return false;
  for (char c : id)
    if (!(std::isxdigit(static_cast<unsigned char>(c)) || c == '-')) return false;
  return true;
}

std::string random_suffix() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  const char* chars = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string s;
  for (int i = 0; i < 6; ++i) s += chars[rng() % 62];
  return s;
}

asio::awaitable<void> until_fired(std::shared_ptr<Signal> signal, Millis poll) {
  Clock clock = real_clock();
  while (!signal->fired) co_await clock.sleep(poll);
}

asio::awaitable<void> watcher(zelv_store::db_system::SystemDb sys, sc::Configuration start, std::shared_ptr<Signal> signal,
                              std::string request_id, Timings timings) {
  Clock clock = real_clock();
  for (;;) {
    if (signal->fired) co_return;
    if (!guard::same_account(sys, start)) {
      release(request_id, timings);
      co_return;
    }
    co_await clock.sleep(timings.guard_poll);
  }
}

using Out = zelv::Result<SavedMedia, std::string>;

asio::awaitable<Out> download(zelv_store::db_system::SystemDb sys, sc::Configuration start, std::string file_id,
                              std::string request_id, bool preview, Context ctx) {
  auto request = ops::file_request(start, file_id);
  if (!request) co_return Out(zelv::err(ops::to_wire(request.error())));
  sc::ClientOptions options;
  options.follow_redirects = false;
  options.limits = http_limits(ctx.timings, options.limits);
  if (start.client) options.extra_ca_file = start.client->options().extra_ca_file;
  auto client = sc::HttpClient::create(options);
  if (!client) co_return Out(zelv::err(ops::to_wire(ops::ApiError::from_request(client.error()))));
  sc::HttpRequest get;
  get.url = request->url;
  for (const auto& [k, v] : request->headers) get.headers.emplace_back(k, v);
  auto response = co_await (*client)->open(std::move(get));
  if (!response) {
    if (response.error().find("no response head") != std::string::npos ||
        response.error().find("no data moved") != std::string::npos)
      co_return Out(zelv::err(ops::to_wire(ops::ApiError::boundary("Media server did not respond"))));
    co_return Out(zelv::err(ops::to_wire(ops::ApiError::from_request(response.error()))));
  }
  if (response->status != 200)
    co_return Out(zelv::err(ops::to_wire(ops::ApiError::http(static_cast<std::uint16_t>(response->status), "Media request failed"))));
  std::string cd = response->header("Content-Disposition").value_or("");
  if (!visible_ascii(cd)) cd.clear();
  auto name = disposition_name(ctx.names, cd);
  if (!name || name->empty()) name = "output-" + file_id + ".bin";
  std::string clean = ctx.names.sanitize_filename ? ctx.names.sanitize_filename(*name) : *name;
  std::string mime = response->header("Content-Type").value_or("");
  if (mime.empty() || !visible_ascii(mime)) mime = "application/octet-stream";

  std::string folder;
  if (!preview) {
    folder = (fs::path(ctx.app_dir) / "renders").string();
  } else {
    folder = (fs::path(ctx.temp_dir) / (std::string(kPreviewPrefix) + random_suffix())).string();
    std::error_code ec;
    if (!fs::create_directory(folder, ec) || ec) co_return Out(zelv::err(ec ? ec.message() : "preview folder exists"));
    std::lock_guard lock(requests_mutex);
    auto it = requests.find(request_id);
    if (it == requests.end()) {
      fs::remove_all(folder, ec);
      co_return Out(zelv::err(std::string("Media canceled")));
    }
    if (it->second.preview_dir) fs::remove_all(*it->second.preview_dir, ec);
    it->second.preview_dir = folder;
  }
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) co_return Out(zelv::err(ec.message()));
  auto target = ops::available_destination(folder, clean);
  if (!target) co_return Out(zelv::err(ops::to_wire(target.error())));
  auto saved = co_await saving::save_response(std::move(*response), *target, sys, start, ctx.timings);
  if (!saved) co_return Out(zelv::err(saved.error()));
  co_return Out(SavedMedia{*target, fs::path(*target).filename().string(), mime, !preview});
}

}  // namespace

std::string to_json(const SavedMedia& m) {
  std::string out = "{\"path\":";
  zelv_records::json::append_json_string(out, m.path);
  out += ",\"filename\":";
  zelv_records::json::append_json_string(out, m.filename);
  out += ",\"mime\":";
  zelv_records::json::append_json_string(out, m.mime);
  out += std::string(",\"saved\":") + (m.saved ? "true" : "false") + "}";
  return out;
}

asio::awaitable<Out> open(zelv_store::db_system::SystemDb sys, std::string file_id, std::string request_id,
                          std::string purpose, Context ctx) {
  using namespace asio::experimental::awaitable_operators;
  if (!valid_request_id(request_id) || (purpose != "download" && purpose != "preview"))
    co_return Out(zelv::err(std::string("Invalid media request")));
  auto start = sc::api_config(sys);
  if (!start) co_return Out(zelv::err(start.error()));
  std::shared_ptr<Signal> signal;
  {
    std::lock_guard lock(requests_mutex);
    if (requests.size() >= kMaxRequests || requests.count(request_id))
      co_return Out(zelv::err(std::string("Media request canceled or limit reached")));
    std::lock_guard lock2(released_mutex);
    if (released.count(request_id)) co_return Out(zelv::err(std::string("Media request canceled or limit reached")));
    Entry e;
    signal = e.cancel;
    requests.emplace(request_id, std::move(e));
  }
  const bool preview = purpose == "preview";
  auto raced = co_await (until_fired(signal, ctx.timings.guard_poll) ||
                         guard::account_changed(sys, *start, ctx.timings.guard_poll) ||
                         download(sys, *start, file_id, request_id, preview, ctx));
  if (raced.index() == 0) {
    release(request_id, ctx.timings);
    co_return Out(zelv::err(std::string("Media request canceled")));
  }
  if (raced.index() == 1) {
    release(request_id, ctx.timings);
    co_return Out(zelv::err(std::string(guard::kChangedDuringDownload)));
  }
  auto result = std::get<2>(std::move(raced));
  if (!result || !preview) {
    release(request_id, ctx.timings);
    co_return result;
  }
  asio::co_spawn(co_await asio::this_coro::executor, watcher(sys, *start, signal, request_id, ctx.timings),
                 asio::detached);
  co_return result;
}

void release(const std::string& request_id, const Timings& timings) {
  {
    std::optional<Entry> gone;
    {
      std::lock_guard lock(requests_mutex);
      auto it = requests.find(request_id);
      if (it != requests.end()) {
        gone.emplace(std::move(it->second));
        requests.erase(it);
      }
    }
    // The entry's folder goes outside the lock.
  }
  std::lock_guard lock(released_mutex);
  const auto now = Steady::now();
  for (auto it = released.begin(); it != released.end();)
    it = now - it->second >= timings.release_purge ? released.erase(it) : std::next(it);
  released.erase(request_id);
  if (released.size() >= kMaxReleased) {
    // Full: the oldest release makes room.
    auto oldest = released.begin();
    for (auto it = released.begin(); it != released.end(); ++it)
      if (it->second < oldest->second) oldest = it;
    released.erase(oldest);
  }
  released[request_id] = now;
}

std::size_t open_count() {
  std::lock_guard lock(requests_mutex);
  return requests.size();
}
std::size_t released_count() {
  std::lock_guard lock(released_mutex);
  return released.size();
}

void remove_stale_previews(const std::string& temp_dir) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(temp_dir, ec)) {
    const std::string name = e.path().filename().string();
    if (name.rfind(kPreviewPrefix, 0) != 0 || name.size() != kPreviewPrefix.size() + 6) continue;
    struct stat st{};
    if (::lstat(e.path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) continue;
    std::error_code rm;
    fs::remove_all(e.path(), rm);
  }
}

}  // namespace zelv_render_network::media_download
