#include "engines/comfyui/client.hpp"

// GCC 12 reports a mismatched delete inside the coroutine frames of Boost.Asio
// awaitables; the frame allocator pairs them correctly.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <atomic>
#include <functional>
#include <random>
#include <set>

#include <fmt/format.h>

namespace zelv_engines::comfyui {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using asio::use_awaitable;

namespace {

ClientError make_error(ClientError::Kind kind, std::string cause) { return ClientError{kind, std::move(cause), {}}; }

// One connected WebSocket, plain or TLS; only its reading side is used.
class WsConn {
 public:
  virtual ~WsConn() = default;
  virtual asio::awaitable<std::tuple<beast::error_code, bool>> read(beast::flat_buffer& buffer) = 0;
  virtual void cancel() = 0;
};

template <class Stream>
class WsConnOf final : public WsConn {
 public:
  template <class... Args>
  explicit WsConnOf(std::unique_ptr<ssl::context> ctx, Args&&... args)
      : ctx_(std::move(ctx)), ws_(std::forward<Args>(args)...) {}
  websocket::stream<Stream>& ws() { return ws_; }
  asio::awaitable<std::tuple<beast::error_code, bool>> read(beast::flat_buffer& buffer) override {
    auto [ec, n] = co_await ws_.async_read(buffer, asio::as_tuple(use_awaitable));
    (void)n;
    co_return std::make_tuple(ec, ws_.got_text());
  }
  void cancel() override {
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().cancel(ignored);
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

 private:
  std::unique_ptr<ssl::context> ctx_;  // outlives the stream that uses it
  websocket::stream<Stream> ws_;
};

using PlainConn = WsConnOf<beast::tcp_stream>;
using TlsConn = WsConnOf<beast::ssl_stream<beast::tcp_stream>>;

// Set by an operation in progress so that the consumer's departure can stop
// it; used only on the reader's strand.
using CancelHook = std::function<void()>;

std::string strip_brackets(std::string host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

// Resolves, connects, wraps in TLS for wss, runs the opening handshake; all
// within the connect limit. The hook cancels whatever step is under way.
// A connect's outcome: the connection, or the error text when there is none.
struct Connected {
  std::unique_ptr<WsConn> conn;
  std::string error;
};

asio::awaitable<Connected> connect_ws(Url url, ClientOptions options, CancelHook* hook) {
  auto ex = co_await asio::this_coro::executor;
  const bool tls = url.scheme == "wss";
  const std::string host = strip_brackets(url.host());
  const std::string port = url.port().value_or(tls ? "443" : "80");
  const std::string target = (url.path.empty() ? "/" : url.path) + (url.query ? "?" + *url.query : "");
  const std::string host_header = url.authority ? *url.authority : host;
  if (host.empty()) co_return Connected{nullptr, "WebSocket address without a host: " + url.text()};

  tcp::resolver resolver(ex);
  asio::steady_timer limit(ex, options.http.connect);
  bool timed_out = false;
  limit.async_wait([&](beast::error_code ec) {
    if (!ec) {
      timed_out = true;
      resolver.cancel();
    }
  });
  if (hook) *hook = [&] { resolver.cancel(); };
  auto [rec, resolved] = co_await resolver.async_resolve(host, port, asio::as_tuple(use_awaitable));
  const auto endpoints = std::move(resolved);  // a plain variable: the lambda below refers to it
  limit.cancel();
  if (hook) *hook = nullptr;
  if (rec) co_return Connected{nullptr, "WebSocket connect to " + url.text() + (timed_out ? std::string(" timed out") : " failed: " + rec.message())};

  std::unique_ptr<WsConn> conn;
  auto finish = [&](auto& ws) -> asio::awaitable<beast::error_code> {
    auto& lowest = beast::get_lowest_layer(ws);
    lowest.expires_after(options.http.connect);
    if (hook) *hook = [&] { lowest.cancel(); lowest.close(); };
    auto [cec, ep] = co_await lowest.async_connect(endpoints, asio::as_tuple(use_awaitable));
    (void)ep;
    if (cec) co_return cec;
    if constexpr (std::is_same_v<std::decay_t<decltype(ws)>, websocket::stream<beast::ssl_stream<beast::tcp_stream>>>) {
      if (!SSL_set_tlsext_host_name(ws.next_layer().native_handle(), host.c_str())) {
        co_return beast::error_code(static_cast<int>(::ERR_get_error()), asio::error::get_ssl_category());
      }
      ws.next_layer().set_verify_callback(ssl::host_name_verification(host));
      auto [hec] = co_await ws.next_layer().async_handshake(ssl::stream_base::client, asio::as_tuple(use_awaitable));
      if (hec) co_return hec;
    }
    lowest.expires_never();
    websocket::stream_base::timeout t{};
    t.handshake_timeout = options.http.connect;
    t.idle_timeout = websocket::stream_base::none();
    t.keep_alive_pings = false;
    ws.set_option(t);
    ws.read_message_max(options.max_message);
    auto [wec] = co_await ws.async_handshake(host_header, target, asio::as_tuple(use_awaitable));
    co_return wec;
  };

  beast::error_code ec;
  if (tls) {
    auto ctx = std::make_unique<ssl::context>(ssl::context::tls_client);
    ctx->set_default_verify_paths();
    if (options.http.ca_file) {
      beast::error_code lec;
      ctx->load_verify_file(*options.http.ca_file, lec);
    }
    ctx->set_verify_mode(ssl::verify_peer);
    auto c = std::make_unique<TlsConn>(std::move(ctx), ex, *ctx);
    auto finishing = finish(c->ws());
    ec = co_await std::move(finishing);
    conn = std::move(c);
  } else {
    auto c = std::make_unique<PlainConn>(nullptr, ex);
    auto finishing = finish(c->ws());
    ec = co_await std::move(finishing);
    conn = std::move(c);
  }
  if (hook) *hook = nullptr;
  if (ec) {
    std::string why = ec == beast::error::timeout ? std::string("timed out") : ec.message();
    co_return Connected{nullptr, "WebSocket connect to " + url.text() + " failed: " + why};
  }
  co_return Connected{std::move(conn), ""};
}

}  // namespace

// ---------------------------------------------------------------------------
// Errors and replies

std::string ClientError::text() const {
  switch (kind) {
    case Kind::SetWsScheme: return "set websocket scheme failed";
    case Kind::Api: return "api error";
    default: return cause;
  }
}

std::string debug_text(const ConnectionEvent& e) {
  switch (e.kind) {
    case ConnectionEvent::Kind::WSReconnectSuccess: return "WSReconnectSuccess";
    case ConnectionEvent::Kind::WSReconnectError: return "WSReconnectError(WebSocket(" + e.error + "))";
    case ConnectionEvent::Kind::WSReceiveError: return "WSReceiveError(" + e.error + ")";
  }
  return "";
}

std::optional<StreamItem> handle_message(bool is_text, std::string payload) {
  if (!is_text) return std::nullopt;
  Json value;
  try {
    value = Json::parse(payload);
  } catch (const Json::exception& e) {
    return StreamItem(make_error(ClientError::Kind::Json, e.what()));
  }
  return StreamItem(Event(read_event(value)));
}

ClientResult<HttpReply> error_for_status(HttpReply reply) {
  if (reply.status < 400 || reply.status > 599) return reply;
  ApiError api;
  api.status = static_cast<std::uint16_t>(reply.status);
  try {
    api.body = Json::parse(reply.body);
  } catch (const Json::exception&) {
    api.body = std::move(reply.body);
  }
  return zelv::Err{ClientError{ClientError::Kind::Api, "", std::move(api)}};
}

ClientResult<Url> generate_websocket_url(Url base, const std::string& client_id) {
  base.scheme = base.scheme == "https" ? "wss" : "ws";
  if (!base.authority) return zelv::Err{make_error(ClientError::Kind::SetWsScheme, "")};
  auto resolved = resolve(base, "ws");
  if (!resolved.ok()) return zelv::Err{make_error(ClientError::Kind::UrlParse, resolved.error())};
  resolved->query = form_urlencode({{"clientId", client_id}});
  return std::move(resolved).value();
}

std::string new_client_id() {
  std::random_device rd;
  unsigned char b[16];
  for (int i = 0; i < 16; i += 4) {
    std::uint32_t r = rd();
    for (int k = 0; k < 4; ++k) b[i + k] = static_cast<unsigned char>(r >> (8 * k));
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  std::string out;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += fmt::format("{:02x}", b[i]);
  }
  return out;
}

// ---------------------------------------------------------------------------
// HTTP side

ClientResult<HttpReply> ComfyUIClient::send(const std::string& method, const std::string& route,
                                            const std::string& query, const std::optional<std::string>& body) const {
  auto url = resolve(base_, route);
  if (!url.ok()) return zelv::Err{make_error(ClientError::Kind::UrlParse, url.error())};
  url->query = query;
  if (query.empty()) url->query.reset();
  url->fragment.reset();
  auto reply = http_request(HttpRequest{method, url->text(), body, true}, limits_);
  if (!reply.ok()) return zelv::Err{make_error(ClientError::Kind::Http, reply.error())};
  return error_for_status(std::move(reply).value());
}

ClientResult<PromptStatus> ComfyUIClient::post_prompt(const std::string& prompt,
                                                      const std::optional<std::string>& extra_data) const {
  nlohmann::ordered_json p, extra;
  try {
    p = nlohmann::ordered_json::parse(prompt);
    if (extra_data) extra = nlohmann::ordered_json::parse(*extra_data);
  } catch (const nlohmann::ordered_json::exception& e) {
    return zelv::Err{make_error(ClientError::Kind::Json, e.what())};
  }
  std::string body = "{\"client_id\":" + Json(client_id_).dump();
  if (extra_data) body += ",\"extra_data\":" + extra.dump();
  body += ",\"prompt\":" + p.dump() + "}";
  auto reply = send("POST", "prompt", "", body);
  if (!reply.ok()) return zelv::Err{std::move(reply).error()};

  // The reply: prompt_id (text), number (unsigned), node_errors (object); a
  // key given twice at the top is refused.
  bool repeated = false;
  std::set<std::string> seen;
  Json::parser_callback_t watch = [&](int depth, Json::parse_event_t event, Json& parsed) {
    if (event == Json::parse_event_t::key && depth == 1 && !seen.insert(parsed.get<std::string>()).second) repeated = true;
    return true;
  };
  try {
    Json v = Json::parse(reply->body, watch);
    if (repeated) throw std::runtime_error("repeated key in the prompt reply");
    if (!v.is_object() || !v.contains("prompt_id") || !v["prompt_id"].is_string() || !v.contains("number") ||
        !v["number"].is_number_unsigned() || !v.contains("node_errors") || !v["node_errors"].is_object()) {
      throw std::runtime_error("the prompt reply is not a prompt status: " + reply->body.substr(0, 200));
    }
    PromptStatus s;
    s.prompt_id = v["prompt_id"].get<std::string>();
    s.number = v["number"].get<std::uint64_t>();
    for (auto it = v["node_errors"].begin(); it != v["node_errors"].end(); ++it) s.node_errors.emplace(it.key(), *it);
    return s;
  } catch (const std::exception& e) {
    return zelv::Err{make_error(ClientError::Kind::Http, std::string("error decoding response body: ") + e.what())};
  }
}

ClientResult<std::string> ComfyUIClient::get_view(const FileInfo& file) const {
  auto reply = send("GET", "view", form_urlencode({{"filename", file.filename}, {"subfolder", file.subfolder},
                                                   {"type", file_type_word(file.type)}}),
                    std::nullopt);
  if (!reply.ok()) return zelv::Err{std::move(reply).error()};
  return std::move(reply->body);
}

ClientResult<Json> ComfyUIClient::call(const std::string& method, const std::string& route,
                                       const std::optional<std::string>& json_body) const {
  auto reply = send(method, route, "", json_body);
  if (!reply.ok()) return zelv::Err{std::move(reply).error()};
  if (reply->body.empty()) return Json();
  try {
    return Json::parse(reply->body);
  } catch (const Json::exception& e) {
    return zelv::Err{make_error(ClientError::Kind::Http, std::string("error decoding response body: ") + e.what())};
  }
}

// ---------------------------------------------------------------------------
// Event stream

using Channel = asio::experimental::concurrent_channel<void(beast::error_code, std::optional<StreamItem>)>;

struct EventStream::State {
  State(asio::strand<asio::any_io_executor> s, std::size_t capacity, Url u, ClientOptions o)
      : strand(s), channel(s, capacity), url(std::move(u)), options(std::move(o)) {}
  asio::strand<asio::any_io_executor> strand;
  Channel channel;
  Url url;
  ClientOptions options;
  std::atomic<bool> gone{false};
  CancelHook hook;  // on the strand only
  bool ended = false;  // consumer side: the end marker was taken
};

namespace {

// Sends one item (or the end marker), waiting for room; false when the
// consumer has gone.
asio::awaitable<bool> send_item(const std::shared_ptr<EventStream::State>& st, std::optional<StreamItem> item) {
  if (st->gone) co_return false;
  auto [ec] = co_await st->channel.async_send(beast::error_code{}, std::move(item), asio::as_tuple(use_awaitable));
  co_return !ec && !st->gone;
}

// GCC 12 destroys temporaries of an awaited call's arguments twice: every
// awaited call below is made in a statement of its own, from named values.
asio::awaitable<void> reader(std::shared_ptr<EventStream::State> st, std::unique_ptr<WsConn> conn) {
  beast::flat_buffer buffer;
  asio::steady_timer timer(st->strand);
  auto deliver = [&st](std::optional<StreamItem>& item) -> asio::awaitable<bool> {
    auto sending = send_item(st, std::move(item));
    co_return co_await std::move(sending);
  };
  for (;;) {
    if (st->gone) break;
    if (conn) {
      st->hook = [c = conn.get()] { c->cancel(); };
      auto reading = conn->read(buffer);
      auto [ec, text] = co_await std::move(reading);
      st->hook = nullptr;
      if (st->gone) break;
      if (!ec) {
        std::string payload = beast::buffers_to_string(buffer.data());
        buffer.consume(buffer.size());
        std::optional<StreamItem> item = handle_message(text, std::move(payload));
        if (!item) continue;
        auto sent = deliver(item);
        if (!co_await std::move(sent)) break;
        continue;
      }
      buffer.consume(buffer.size());
      const bool clean_end = ec == websocket::error::closed || ec == asio::error::eof;
      conn.reset();
      if (!st->options.reconnect) {
        if (!clean_end) {
          std::optional<StreamItem> item = StreamItem(make_error(ClientError::Kind::WebSocket, ec.message()));
          auto sent = deliver(item);
          co_await std::move(sent);
        }
        break;
      }
      if (!clean_end) {
        std::optional<StreamItem> item = StreamItem(Event(ConnectionEvent{ConnectionEvent::Kind::WSReceiveError, ec.message()}));
        auto sent = deliver(item);
        if (!co_await std::move(sent)) break;
      }
      continue;
    }
    // Reconnect: wait, then one attempt.
    timer.expires_after(st->options.reconnect_delay);
    st->hook = [&timer] { timer.cancel(); };
    co_await timer.async_wait(asio::as_tuple(use_awaitable));
    st->hook = nullptr;
    if (st->gone) break;
    auto connecting = connect_ws(st->url, st->options, &st->hook);
    Connected fresh = co_await std::move(connecting);
    if (st->gone) break;
    std::optional<StreamItem> item;
    if (!fresh.conn) {
      item = StreamItem(Event(ConnectionEvent{ConnectionEvent::Kind::WSReconnectError, fresh.error}));
    } else {
      conn = std::move(fresh.conn);
      item = StreamItem(Event(ConnectionEvent{ConnectionEvent::Kind::WSReconnectSuccess, ""}));
    }
    auto sent = deliver(item);
    if (!co_await std::move(sent)) break;
  }
  conn.reset();
  if (!st->gone) {
    std::optional<StreamItem> end;
    auto sent = deliver(end);
    co_await std::move(sent);
  }
}

}  // namespace

EventStream::EventStream(std::shared_ptr<State> state) : state_(std::move(state)) {}

EventStream::~EventStream() {
  if (!state_) return;
  state_->gone = true;
  // Closing refuses further sends; cancelling wakes a send that waits for
  // room in a full channel.
  state_->channel.close();
  state_->channel.cancel();
  asio::post(state_->strand, [st = state_] {
    if (st->hook) st->hook();
  });
}

asio::awaitable<std::variant<StreamItem, EventStream::Tick, std::monostate>> EventStream::next(
    std::optional<std::chrono::milliseconds> wait) {
  using Out = std::variant<StreamItem, Tick, std::monostate>;
  if (!state_ || state_->ended) co_return Out(std::monostate{});
  std::optional<StreamItem> item;
  beast::error_code ec;
  if (!wait) {
    std::tie(ec, item) = co_await state_->channel.async_receive(asio::as_tuple(use_awaitable));
  } else {
    asio::steady_timer timer(co_await asio::this_coro::executor, *wait);
    auto group = asio::experimental::make_parallel_group(state_->channel.async_receive(asio::deferred),
                                                         timer.async_wait(asio::deferred));
    auto racing = group.async_wait(asio::experimental::wait_for_one(), use_awaitable);
    auto [order, rec, got, tec] = co_await std::move(racing);
    (void)tec;
    // A value that arrived as the timer fired is kept, never dropped; a
    // receive cancelled because the timer fired first is only a tick.
    if (rec && order[0] == 1) co_return Out(Tick{});
    ec = rec;
    item = std::move(got);
  }
  if (ec || !item) {
    state_->ended = true;
    co_return Out(std::monostate{});
  }
  co_return Out(std::move(*item));
}

// ---------------------------------------------------------------------------
// Building

asio::awaitable<ClientResult<BuiltClient>> build(std::string address, ClientOptions options) {
  auto parsed = parse_reference(address);
  if (!parsed.ok()) co_return zelv::Err{make_error(ClientError::Kind::Http, "builder error: " + parsed.error())};
  if (parsed->scheme.empty() || !parsed->authority || parsed->host().empty()) {
    co_return zelv::Err{make_error(ClientError::Kind::Http, "builder error: the address " + address + " has no host")};
  }
  Url base = *parsed;
  std::string id = new_client_id();
  auto ws_url = generate_websocket_url(base, id);
  if (!ws_url.ok()) co_return zelv::Err{std::move(ws_url).error()};
  if (options.channel_capacity == 0) options.channel_capacity = 1;

  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto connecting = asio::co_spawn(strand, connect_ws(*ws_url, options, nullptr), use_awaitable);
  auto conn = co_await std::move(connecting);
  if (!conn.conn) co_return zelv::Err{make_error(ClientError::Kind::WebSocket, conn.error)};

  auto state = std::make_shared<EventStream::State>(strand, options.channel_capacity, *ws_url, options);
  asio::co_spawn(strand, reader(state, std::move(conn.conn)), asio::detached);
  co_return BuiltClient{ComfyUIClient(std::move(base), std::move(id), options.http), EventStream(std::move(state))};
}

}  // namespace zelv_engines::comfyui
