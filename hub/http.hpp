// One HTTP request over libcurl as the Hub client makes it: never follows a
// redirect by itself (the client decides where each hop goes and which hop
// carries the token), TLS verified, only http and https, a connect limit and
// a stall limit on every request.
//
// Any thread; each call uses its own handle. Errors are texts that name the
// host, never a header value.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.hpp"

namespace zelv_hub::http {

struct Limits {
  // Zero: the library's own default.
  std::chrono::milliseconds connect{30000};
  // A transfer that moves no byte for this long fails; zero: no limit.
  std::chrono::milliseconds stall{120000};
};

struct Request {
  std::string method = "GET";  // "GET" or "HEAD"
  std::string url;
  std::vector<std::string> headers;  // "Name: value" lines
  std::string user_agent;
  Limits limits;
};

struct Response {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names lowercased
  std::string body;  // the body of a non-2xx answer, at most 4 KiB

  // The last value of a header, by lowercase name.
  std::optional<std::string> header(std::string_view name) const;
};

// Receives the body of a 2xx answer piece by piece; false ends the transfer
// with the error text the sink left in `why`.
using Sink = std::function<bool(const char* data, std::size_t size, std::string& why)>;

zelv::Result<Response> perform(const Request& request, const Sink& sink = {});

// A URL's scheme, lowercase host and port (the default one when none is
// written).
struct Origin {
  std::string scheme;
  std::string host;
  std::string port;
  bool operator==(const Origin&) const = default;
};
zelv::Result<Origin> origin_of(const std::string& url);

// The absolute URL of a Location header read relative to `base`; an error
// when it is not http(s), or when it would leave https for http.
zelv::Result<std::string> follow(const std::string& base, const std::string& location);

}  // namespace zelv_hub::http
