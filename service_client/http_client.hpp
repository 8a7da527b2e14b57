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
// `send` holds the whole response body in memory (within `max_body`). `open`
// completes as soon as the response head is in and hands the body out chunk
// by chunk as it arrives (`ResponseStream`); at most a window of about 1 MiB
// waits unread, the transfer pauses until the reader catches up. A request
// body is either bytes in memory or a `RequestBody` read piece by piece on
// the transfer thread (a file streamed from disk), of a length known up front.
//
// Errors are texts: a request that cannot be built (bad URL, a header value
// with a control byte), a connection, TLS or protocol failure, a stall, no
// response head in time, a transfer over its total time, an over-long body,
// a request body that cannot be read.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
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
  std::size_t max_body = std::size_t{64} << 20;  // of a body held in memory (`send`)
  std::chrono::milliseconds head{0};          // from the start to the response head; 0: no limit
  std::chrono::milliseconds total{0};         // from the start to the last byte; 0: no limit
};

// A request body of a length known before it is sent, read piece by piece
// on the transfer thread (so `read` must not wait for anything but the disk).
class RequestBody {
 public:
  virtual ~RequestBody() = default;
  virtual std::uint64_t size() const = 0;
  // Copies the next bytes into `out` (at most `cap`); 0 only after `size()`
  // bytes. An error text stops the transfer with it.
  virtual zelv::Result<std::size_t> read(char* out, std::size_t cap) = 0;
  // Starts over from the first byte (a redirect that keeps the body).
  virtual void rewind() = 0;
};

// An open file descriptor, closed with its last copy.
class SharedFile {
 public:
  SharedFile() = default;
  static SharedFile adopt(int fd);
  int fd() const { return fd_ ? *fd_ : -1; }
  explicit operator bool() const { return fd() >= 0; }

 private:
  std::shared_ptr<int> fd_;
};

// Bytes in memory and regions of open files, sent one after the other. A
// file region is read with positioned reads, never past its length (a file
// that grows is cut at the length given; one that shrank fails the request).
class PiecesBody : public RequestBody {
 public:
  void add_bytes(std::string bytes);
  // `length` bytes from the start of `file`.
  void add_file(SharedFile file, std::uint64_t length);

  std::uint64_t size() const override { return size_; }
  zelv::Result<std::size_t> read(char* out, std::size_t cap) override;
  void rewind() override { piece_ = 0, offset_ = 0; }

 private:
  struct Piece {
    std::string bytes;
    SharedFile file;  // none: `bytes`
    std::uint64_t length = 0;
  };
  std::vector<Piece> pieces_;
  std::uint64_t size_ = 0;
  std::size_t piece_ = 0;
  std::uint64_t offset_ = 0;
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
  std::shared_ptr<RequestBody> stream_body;  // used when `body` is empty
};

struct HttpResponse {
  long status = 0;
  Headers headers;  // of the last response, in arrival order
  std::string body;
  // The value of the first header of this name (case-insensitive).
  std::optional<std::string> header(std::string_view name) const;
};

// The body of an opened response, chunk by chunk. Dropping it stops the
// transfer. One `next` at a time; abandoning one (cancellation) loses no byte.
class ResponseStream {
 public:
  virtual ~ResponseStream() = default;
  // Every byte that arrived since the last call (never empty), nothing at the
  // end of the body, or the transport error's text.
  virtual boost::asio::awaitable<zelv::Result<std::optional<std::string>>> next() = 0;
};

struct StreamedResponse {
  long status = 0;
  Headers headers;  // of the final response head, in arrival order
  std::unique_ptr<ResponseStream> body;
  std::optional<std::string> header(std::string_view name) const;
  // The Content-Length of the head, when it holds a plain decimal number.
  std::optional<std::uint64_t> content_length() const;
};

// Reads the rest of a streamed body into memory, failing beyond `max` bytes.
boost::asio::awaitable<zelv::Result<std::string>> read_all(ResponseStream& body, std::size_t max);

class HttpClient {
 public:
  // Fails when the transfer thread or the TLS layer cannot start.
  static zelv::Result<std::shared_ptr<const HttpClient>> create(ClientOptions options = {});

  boost::asio::awaitable<zelv::Result<HttpResponse>> send(HttpRequest request) const;
  // Completes with the head; redirects are followed as by `send`.
  boost::asio::awaitable<zelv::Result<StreamedResponse>> open(HttpRequest request) const;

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
