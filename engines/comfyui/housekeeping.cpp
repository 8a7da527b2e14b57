#include "engines/comfyui/housekeeping.hpp"

#include <curl/curl.h>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <string_view>

namespace zelv_engines::comfyui {

namespace {

void print_line(const std::string& line) {
  std::string text = line + "\n";
  std::fputs(text.c_str(), stdout);
  std::fflush(stdout);
}

void ensure_curl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

size_t collect(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// Gives a request up when no byte has moved either way for the stall limit.
struct StallWatch {
  std::chrono::steady_clock::duration limit;
  curl_off_t last_total = -1;
  std::chrono::steady_clock::time_point last_change;
};

int watch_progress(void* user, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal, curl_off_t ulnow) {
  (void)dltotal;
  (void)ultotal;
  auto* w = static_cast<StallWatch*>(user);
  auto now = std::chrono::steady_clock::now();
  curl_off_t moved = dlnow + ulnow;
  if (moved != w->last_total) {
    w->last_total = moved;
    w->last_change = now;
    return 0;
  }
  return now - w->last_change > w->limit ? 1 : 0;
}

struct Reply {
  long status = 0;
  std::string body;
};

// One POST with a JSON body; the reply status and body, or the transport
// error of the HTTP client.
zelv::Result<Reply> post_json(const std::string& url, std::string_view body, const HttpLimits& limits) {
  ensure_curl();
  CURL* curl = curl_easy_init();
  if (!curl) return zelv::err("could not create an HTTP client");
  char error[CURL_ERROR_SIZE] = {0};
  Reply reply;
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect.count()));
  StallWatch watch{limits.stall, -1, std::chrono::steady_clock::now()};
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, watch_progress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &watch);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  // The server's address comes from the settings; a redirect elsewhere is
  // not followed.
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  CURLcode rc = curl_easy_perform(curl);
  if (rc == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  if (rc != CURLE_OK) {
    std::string text = rc == CURLE_ABORTED_BY_CALLBACK
                           ? "no reply data for " + std::to_string(limits.stall.count()) + " s"
                           : error[0] ? std::string(error) : std::string(curl_easy_strerror(rc));
    return zelv::err("HTTP request to " + url + " failed: " + text);
  }
  return reply;
}

}  // namespace

std::string comfy_url_from(const std::optional<std::string>& setting) {
  std::string url = setting ? *setting : std::string(kFallbackUrl);
  print_line("Comfy URL " + url);
  return url;
}

zelv::Result<std::string> get_comfy_url(const zelv_store::db_system::SystemDb* system_db) {
  if (system_db == nullptr) return comfy_url_from(std::nullopt);
  auto settings = zelv_store::db_system::get_zelv_settings(*system_db);
  if (!settings.ok()) return zelv::err(std::move(settings).error());
  return comfy_url_from(settings->comfy_url);
}

std::string status_text(long code) {
  std::string_view reason;
  switch (code) {
    case 100: reason = "Continue"; break;
    case 101: reason = "Switching Protocols"; break;
    case 200: reason = "OK"; break;
    case 201: reason = "Created"; break;
    case 202: reason = "Accepted"; break;
    case 204: reason = "No Content"; break;
    case 301: reason = "Moved Permanently"; break;
    case 302: reason = "Found"; break;
    case 303: reason = "See Other"; break;
    case 304: reason = "Not Modified"; break;
    case 307: reason = "Temporary Redirect"; break;
    case 308: reason = "Permanent Redirect"; break;
    case 400: reason = "Bad Request"; break;
    case 401: reason = "Unauthorized"; break;
    case 403: reason = "Forbidden"; break;
    case 404: reason = "Not Found"; break;
    case 405: reason = "Method Not Allowed"; break;
    case 408: reason = "Request Timeout"; break;
    case 409: reason = "Conflict"; break;
    case 413: reason = "Payload Too Large"; break;
    case 415: reason = "Unsupported Media Type"; break;
    case 422: reason = "Unprocessable Entity"; break;
    case 429: reason = "Too Many Requests"; break;
    case 500: reason = "Internal Server Error"; break;
    case 501: reason = "Not Implemented"; break;
    case 502: reason = "Bad Gateway"; break;
    case 503: reason = "Service Unavailable"; break;
    case 504: reason = "Gateway Timeout"; break;
    default: break;
  }
  std::string out = std::to_string(code);
  if (!reason.empty()) {
    out += ' ';
    out += reason;
  }
  return out;
}

zelv::Result<std::string> clear_queue(const std::string& address, const HttpLimits& limits) {
  auto reply = post_json(address + "/queue", R"({"clear":true})", limits);
  if (!reply.ok()) return zelv::err(std::move(reply).error());
  if (reply->status >= 200 && reply->status <= 299) {
    print_line("Queue cleared successfully");
    return std::move(reply->body);
  }
  return zelv::err("Failed to clear queue: HTTP " + status_text(reply->status) + " - " + reply->body);
}

zelv::Result<std::string> free_gpu_memory(const std::string& address, const HttpLimits& limits) {
  auto reply = post_json(address + "/free", R"({"free_memory":true,"unload_models":false})", limits);
  if (!reply.ok()) return zelv::err(std::move(reply).error());
  if (reply->status >= 200 && reply->status <= 299) return std::move(reply->body);
  return zelv::err("HTTP Error: " + status_text(reply->status) + " - " + reply->body);
}

}  // namespace zelv_engines::comfyui
