// One plain HTTP(S) request over libcurl, shared by the ComfyUI client and
// the housekeeping calls: a connect timeout, a stall timeout (no byte moved
// either way for that long), TLS verification always on, http and https
// only. Blocks the calling thread for at most those limits; any thread.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace zelv_engines::comfyui {

// Limits of one request: how long to wait for the connection, and how long
// a request may go without moving a byte before it is given up. `ca_file`
// adds a file of trusted certificates to the system's (tests use it for a
// certificate made at test time).
struct HttpLimits {
  std::chrono::milliseconds connect{10'000};
  std::chrono::seconds stall{30};
  std::optional<std::string> ca_file;
};

struct HttpReply {
  long status = 0;
  std::string body;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::optional<std::string> json_body;  // sent with Content-Type application/json
  bool follow_redirects = false;         // within http and https only
};

// The final reply's status and body, or the transport error's text
// ("HTTP request to {url} failed: {cause}").
zelv::Result<HttpReply> http_request(const HttpRequest& request, const HttpLimits& limits);

}  // namespace zelv_engines::comfyui
