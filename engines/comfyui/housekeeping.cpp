#include "engines/comfyui/housekeeping.hpp"

#include "engines/comfyui/http.hpp"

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

// One POST with a JSON body; the reply status and body, or the transport
// error of the HTTP client. The server's address comes from the settings; a
// redirect elsewhere is not followed.
zelv::Result<HttpReply> post_json(const std::string& url, std::string_view body, const HttpLimits& limits) {
  return http_request(HttpRequest{"POST", url, std::string(body), false}, limits);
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
