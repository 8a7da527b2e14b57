// Client of one ComfyUI server: the HTTP side that queues a workflow and
// fetches files (libcurl), and the WebSocket side (ws or wss over Beast) on
// which the server pushes its execution events.
//
// `build` connects the WebSocket and starts one reader task; it returns the
// HTTP client and the `EventStream` that yields the reader's items. The
// reader task runs on a strand of the caller's executor and lives until the
// `EventStream` is dropped (reconnection on) or the socket ends (off).
//
// Threads: `build` and `EventStream::next` must be awaited inside the async
// runtime; one consumer per stream. The HTTP calls block the awaiting thread
// for at most the request limits (connect and stall). Every failure comes
// back as a `ClientError`; nothing here prints, retries a request or ends
// the process.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "core/result.hpp"
#include "engines/comfyui/events.hpp"
#include "engines/comfyui/http.hpp"
#include "engines/comfyui/url.hpp"

namespace zelv_engines::comfyui {

// A reply of the server with a status from 400 to 599. `body` is the reply
// parsed as JSON when it parses, else its text as received.
struct ApiError {
  std::uint16_t status = 0;
  std::variant<Json, std::string> body;
};

struct ClientError {
  enum class Kind { UrlParse, Http, WebSocket, Json, SetWsScheme, Api };
  Kind kind = Kind::Http;
  std::string cause;  // the underlying library's text (empty for SetWsScheme and Api)
  std::optional<ApiError> api;

  // The display text: the cause, "set websocket scheme failed" or "api error".
  std::string text() const;
};

template <class T>
using ClientResult = zelv::Result<T, ClientError>;

struct PromptStatus {
  std::string prompt_id;
  std::uint64_t number = 0;
  std::map<std::string, Json> node_errors;
};

// News about the socket itself.
struct ConnectionEvent {
  enum class Kind { WSReconnectSuccess, WSReconnectError, WSReceiveError };
  Kind kind = Kind::WSReconnectSuccess;
  std::string error;  // the connect or read error (empty for success)
};

using Event = std::variant<ComfyEvent, ConnectionEvent>;
using StreamItem = std::variant<Event, ClientError>;

std::string debug_text(const ConnectionEvent& e);

// Decodes one received message: nothing for a frame that is not text, a
// `Json` error for text that is not JSON, else the event (maybe Unknown).
std::optional<StreamItem> handle_message(bool is_text, std::string payload);

// Limits of the WebSocket side. The connect limit covers name resolution,
// TCP connect, TLS and the opening handshake of every connect; a message
// above `max_message` bytes is a read error.
struct ClientOptions {
  HttpLimits http;
  std::chrono::milliseconds reconnect_delay{1000};
  std::size_t max_message = 16u << 20;
  std::size_t channel_capacity = 100;
  bool reconnect = true;
};

// Items of one built client's reader task, in the order it produced them.
class EventStream {
 public:
  struct State;
  explicit EventStream(std::shared_ptr<State> state);
  EventStream(EventStream&&) noexcept = default;
  EventStream& operator=(EventStream&&) noexcept = default;
  ~EventStream();  // ends the reader task at its current wait

  // The next item; nothing at the end of the stream (the reader task has
  // ended and every item was taken). With a `wait` limit, an empty item
  // `Tick` when nothing arrived in that time.
  struct Tick {};
  boost::asio::awaitable<std::variant<StreamItem, Tick, std::monostate>> next(
      std::optional<std::chrono::milliseconds> wait = std::nullopt);

 private:
  std::shared_ptr<State> state_;
};

class ComfyUIClient {
 public:
  ComfyUIClient(Url base, std::string client_id, HttpLimits limits)
      : base_(std::move(base)), client_id_(std::move(client_id)), limits_(std::move(limits)) {}

  const Url& base() const { return base_; }
  const std::string& client_id() const { return client_id_; }

  // POST {base}/prompt {"client_id":…,"extra_data":…,"prompt":…}.
  ClientResult<PromptStatus> post_prompt(const std::string& prompt, const std::optional<std::string>& extra_data) const;
  // GET {base}/view?filename=…&subfolder=…&type=…: the file's bytes.
  ClientResult<std::string> get_view(const FileInfo& file) const;
  // GET or POST (with a JSON body) a route below the base: the reply as JSON,
  // after `error_for_status`. Used for /queue, /history/{id}, /interrupt.
  ClientResult<Json> call(const std::string& method, const std::string& route,
                          const std::optional<std::string>& json_body) const;

 private:
  ClientResult<HttpReply> send(const std::string& method, const std::string& route, const std::string& query,
                               const std::optional<std::string>& body) const;
  Url base_;
  std::string client_id_;
  HttpLimits limits_;
};

// The reply unchanged when its status is outside 400..599, else `Api`.
ClientResult<HttpReply> error_for_status(HttpReply reply);

// The WebSocket address: wss for https, ws for anything else; "ws" resolved
// against the address; the query clientId={id}.
ClientResult<Url> generate_websocket_url(Url base, const std::string& client_id);

// A random version 4 UUID, lower-case hyphenated.
std::string new_client_id();

struct BuiltClient {
  ComfyUIClient client;
  EventStream events;
};

// Parses the address (no host: `Http`), connects the WebSocket and starts the
// reader task. A failed build leaves nothing running.
boost::asio::awaitable<ClientResult<BuiltClient>> build(std::string address, ClientOptions options = {});

}  // namespace zelv_engines::comfyui
