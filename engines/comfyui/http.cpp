#include "engines/comfyui/http.hpp"

#include <curl/curl.h>

#include <mutex>

namespace zelv_engines::comfyui {

namespace {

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

}  // namespace

zelv::Result<HttpReply> http_request(const HttpRequest& request, const HttpLimits& limits) {
  ensure_curl();
  CURL* curl = curl_easy_init();
  if (!curl) return zelv::err("could not create an HTTP client");
  char error[CURL_ERROR_SIZE] = {0};
  HttpReply reply;
  curl_slist* headers = nullptr;
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  if (request.json_body) {
    headers = curl_slist_append(headers, "Content-Type: application/json");
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.json_body->data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(request.json_body->size()));
  }
  if (request.method == "POST" && !request.json_body) curl_easy_setopt(curl, CURLOPT_POSTFIELDS, "");
  if (request.method != "GET" && request.method != "POST") {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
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
  if (limits.ca_file) curl_easy_setopt(curl, CURLOPT_CAINFO, limits.ca_file->c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  CURLcode rc = curl_easy_perform(curl);
  if (rc == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  if (rc != CURLE_OK) {
    std::string text = rc == CURLE_ABORTED_BY_CALLBACK
                           ? "no reply data for " + std::to_string(limits.stall.count()) + " s"
                           : error[0] ? std::string(error) : std::string(curl_easy_strerror(rc));
    return zelv::err("HTTP request to " + request.url + " failed: " + text);
  }
  return reply;
}

}  // namespace zelv_engines::comfyui
