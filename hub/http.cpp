/*
 * Runs one GET or HEAD through libcurl and resolves URLs for callers that walk redirects
 * themselves. perform() points two callbacks at one Transfer on its stack: on_header stores the
 * status and headers, and on_body then uses that status to send bytes either to the caller's sink
 * or into a short error body. Redirects are not followed, so a 3xx comes back as an ordinary
 * Response; follow() turns its Location into the next URL, and origin_of() gives a form in which
 * two URLs can be compared.
 */
#include "hub/http.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>

namespace zelv_hub::http {

namespace {

// Global setup has to finish before the first handle is made; call_once makes threads that arrive
// together wait for the one running it.
void ensure_curl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string lower(std::string s) {
  // tolower is undefined for negative values, which a plain char can hold, hence the cast to
  // unsigned char.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string trim(std::string_view s) {
  const char* space = " \t\r\n";
  auto a = s.find_first_not_of(space);
  if (a == std::string_view::npos) return {};
  auto b = s.find_last_not_of(space);
  return std::string(s.substr(a, b - a + 1));
}

struct Transfer {
  Response response;
  const Sink* sink = nullptr;
  std::string why;  // the sink's reason for stopping
};

std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  // libcurl passes one header line without a terminating zero, so its length comes from size * n.
  // Returning any other count would abort the transfer.
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    // A new answer (after an interim 1xx): start over.
    t->response.headers.clear();
    auto sp = line.find(' ');
    // Takes three characters after the first space: "HTTP/1.1 206 Partial Content" gives 206. It
    // is set here because on_body needs it before perform() can ask libcurl for the code.
    t->response.status = sp == std::string_view::npos ? 0 : std::atol(std::string(line.substr(sp + 1, 3)).c_str());
    return size * n;
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    t->response.headers.emplace_back(lower(std::string(line.substr(0, colon))), trim(line.substr(colon + 1)));
  }
  return size * n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t len = size * n;
  if (t->response.status >= 200 && t->response.status < 300) {
    // Without a sink, a 2xx body is reported as taken and thrown away.
    if (t->sink == nullptr || !*t->sink) return len;
    // Returning 0 for a non-empty piece makes libcurl stop with CURLE_WRITE_ERROR, which perform()
    // turns into the text in `why`.
    return (*t->sink)(data, len, t->why) ? len : 0;
  }
  // With 4000 bytes stored, room is 96, so a piece of 500 adds 96. The full len is still returned,
  // so the transfer runs on and the rest is discarded.
  std::size_t room = 4096 - std::min<std::size_t>(4096, t->response.body.size());
  t->response.body.append(data, std::min(room, len));
  return len;
}

struct CurlUrl {
  CURLU* h = curl_url();
  ~CurlUrl() { curl_url_cleanup(h); }
  std::optional<std::string> part(CURLUPart which, unsigned flags = 0) const {
    char* out = nullptr;
    // curl_url_get allocates the text, so it is copied and released with curl_free; a part the URL
    // lacks becomes nullopt.
    if (curl_url_get(h, which, &out, flags) != CURLUE_OK || out == nullptr) return std::nullopt;
    std::string s(out);
    curl_free(out);
    return s;
  }
};

}  // namespace

std::optional<std::string> Response::header(std::string_view name) const {
  // Searching from the back finds the last value first. The comparison is exact and stored names
  // are lowercase, so asking for "ETag" finds nothing.
  for (auto it = headers.rbegin(); it != headers.rend(); ++it)
    if (it->first == name) return it->second;
  return std::nullopt;
}

zelv::Result<Origin> origin_of(const std::string& url) {
  CurlUrl u;
  if (u.h == nullptr || curl_url_set(u.h, CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
    return zelv::err("not a valid URL");
  }
  auto scheme = u.part(CURLUPART_SCHEME);
  auto host = u.part(CURLUPART_HOST);
  auto port = u.part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !host || !port) return zelv::err("not a valid URL");
  return Origin{lower(*scheme), lower(*host), *port};
}

zelv::Result<std::string> follow(const std::string& base, const std::string& location) {
  CurlUrl u;
  if (u.h == nullptr || curl_url_set(u.h, CURLUPART_URL, base.c_str(), 0) != CURLUE_OK ||
      curl_url_set(u.h, CURLUPART_URL, location.c_str(), 0) != CURLUE_OK) {
    return zelv::err("the redirect names no valid URL");
  }
  auto url = u.part(CURLUPART_URL);
  auto scheme = u.part(CURLUPART_SCHEME);
  auto from = origin_of(base);
  if (!url || !scheme || !from) return zelv::err("the redirect names no valid URL");
  std::string s = lower(*scheme);
  if (s != "http" && s != "https") return zelv::err("the redirect leads to a scheme other than http(s)");
  if (from->scheme == "https" && s != "https") return zelv::err("the redirect leads from https to plain http");
  return *url;
}

zelv::Result<Response> perform(const Request& request, const Sink& sink) {
  ensure_curl();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return zelv::err("could not create an HTTP client");
  auto host = origin_of(request.url);
  if (!host) return zelv::err(host.error());

  Transfer t;
  t.sink = &sink;
  char error[CURL_ERROR_SIZE] = {0};
  curl_slist* list = nullptr;
  for (const auto& h : request.headers) list = curl_slist_append(list, h.c_str());
  // libcurl keeps a pointer to this list without copying it, so it has to live until
  // curl_easy_perform returns.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(list, curl_slist_free_all);

  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  if (request.method == "HEAD") curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  else curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  if (!request.user_agent.empty()) curl_easy_setopt(c, CURLOPT_USERAGENT, request.user_agent.c_str());
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  // Keeps libcurl from using signals for timeouts, which do not suit calls from several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  if (request.limits.connect.count() > 0)
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.limits.connect.count()));
  if (request.limits.stall.count() > 0) {
    // libcurl takes whole seconds here, so milliseconds round up: 1500 becomes 2. With a floor of
    // 1 byte per second this catches stalls and leaves a long, moving download alone.
    long stall_s = std::max<long>(1, static_cast<long>((request.limits.stall.count() + 999) / 1000));
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, stall_s);
  }
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);

  CURLcode rc = curl_easy_perform(c);
  // A 404 is still CURLE_OK and returns as a Response; this branch is for failed transfers and for
  // a sink that stopped.
  if (rc != CURLE_OK) {
    if (rc == CURLE_WRITE_ERROR && !t.why.empty()) return zelv::err(t.why);
    std::string what = error[0] != '\0' ? std::string(error) : std::string(curl_easy_strerror(rc));
    return zelv::err("request to " + host->host + " failed: " + what);
  }
  long code = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
  t.response.status = code;
  return std::move(t.response);
}

}  // namespace zelv_hub::http
