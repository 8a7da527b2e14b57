// The HTTP client of the service client: requests on libcurl, awaited as
// Boost.Asio awaitables.
//
// Transfers run on one process-wide transfer thread (a curl multi handle), so
// an awaiting coroutine never blocks a runtime thread, and every client shares
// that thread's connection cache (keep-alive and TLS sessions are reused by
// every configuration built with the default client). Any thread may call
// `send`; a `HttpClient` is immutable after creation and may be shared.
//
// Every request gets the connect and stall limits of its client; TLS peers are
// always verified against the system roots (plus an optional extra CA file).
// Redirects, when followed, carry the origin-bound headers ("X-API-Key",
// "Authorization") only while the target has the scheme, host and port of the
// first request; a redirect from https to http is refused.
//
// Abandoning an awaiting call (cancellation through its completion token, as
// `||` of awaitable operators does) stops its transfer at once.
//
// Errors are texts: a request that cannot be built (bad URL, a header value
// with a control byte), a connection, TLS or protocol failure, a stall, an
// over-long body.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"

namespace zelv_service_client {

using Header = std::pair<std::string, std::string>;
using Headers = std::vector<Header>;

struct HttpLimits {
  std::chrono::milliseconds connect{10'000};  // to establish a connection (TCP and TLS)
  std::chrono::seconds stall{30};             // with no byte moving at all
  std::size_t max_body = std::size_t{64} << 20;
};

struct ClientOptions {
  Headers default_headers;  // sent with every request unless the request names the header itself
  bool follow_redirects = true;
  int max_redirects = 10;
  HttpLimits limits;
  std::string extra_ca_file;  // trusted beside the system roots; empty: none
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::optional<std::string> body;
};

struct HttpResponse {
  long status = 0;
  Headers headers;  // of the last response, in arrival order
  std::string body;
  // The value of the first header of this name (case-insensitive).
  std::optional<std::string> header(std::string_view name) const;
};

class HttpClient {
 public:
  // Fails when the transfer thread or the TLS layer cannot start.
  static zelv::Result<std::shared_ptr<const HttpClient>> create(ClientOptions options = {});

  boost::asio::awaitable<zelv::Result<HttpResponse>> send(HttpRequest request) const;

  const ClientOptions& options() const { return options_; }

  explicit HttpClient(ClientOptions options) : options_(std::move(options)) {}

 private:
  ClientOptions options_;
};

// Case-insensitive ASCII comparison of header names.
bool header_name_equal(std::string_view a, std::string_view b);

// The standard reason phrase of a status (RFC 9110, with the codes RFC 6585
// and RFC 7725 add), or "" when it has none.
std::string_view reason_phrase(long status);

// The body as UTF-8 text, decoded by the charset named in the Content-Type
// (UTF-8 when none); undecodable bytes become U+FFFD.
std::string decode_body_text(std::string_view body, std::string_view content_type);

}  // namespace zelv_service_client
