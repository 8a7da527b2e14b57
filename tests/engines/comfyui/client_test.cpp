// The ComfyUI client against the fake server: address resolution (checked
// against Python's urljoin), the prompt and view requests and their errors,
// message decoding, and the event stream's reconnects and ending.
#include "engines/comfyui/client.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <sys/socket.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>

#include "tests/support/fake_comfy.hpp"

namespace asio = boost::asio;
namespace c = zelv_engines::comfyui;
using zelv_test::FakeComfy;

namespace {

// Runs a coroutine on a fresh io_context until it and everything it started
// have ended; fails the test when that takes more than `limit`.
template <class T>
T run_async(asio::awaitable<T> a, std::chrono::seconds limit = std::chrono::seconds(20)) {
  asio::io_context io;
  std::optional<T> out;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(a)); },
                 [](std::exception_ptr e) {
                   if (e) std::rethrow_exception(e);
                 });
  auto done = std::async(std::launch::async, [&] { io.run(); });
  if (done.wait_for(limit) != std::future_status::ready) {
    ADD_FAILURE() << "the io_context did not run out (a task is still alive)";
    io.stop();
  }
  done.get();
  return std::move(*out);
}

c::ClientOptions quick() {
  c::ClientOptions o;
  o.reconnect_delay = std::chrono::milliseconds(100);
  o.http.connect = std::chrono::milliseconds(2000);
  o.http.stall = std::chrono::seconds(5);
  return o;
}

// An io_context served by one thread for the whole test, for clients that
// stay built while the test makes requests. It must run out once they are
// gone.
struct Loop {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  std::future<void> thread = std::async(std::launch::async, [this] { io.run(); });
  ~Loop() {
    guard.reset();
    if (thread.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      ADD_FAILURE() << "a task outlived its client";
      io.stop();
    }
  }
  c::ClientResult<c::BuiltClient> build(const std::string& url, c::ClientOptions o = quick()) {
    std::promise<c::ClientResult<c::BuiltClient>> done;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      auto building = c::build(url, o);
      done.set_value(co_await std::move(building));
    }, asio::detached);
    return done.get_future().get();
  }
};

}  // namespace

TEST(ComfyUrl, ResolutionMatchesPythonUrljoin) {
  std::ifstream in(std::string(ZELV_SOURCE_DIR) + "/tests/fixtures/engines/comfy_urljoin.json");
  ASSERT_TRUE(in) << "fixture missing";
  auto rows = nlohmann::json::parse(in);
  ASSERT_GT(rows.size(), 100u);
  for (const auto& row : rows) {
    std::string base = row[0], ref = row[1], want = row[2];
    auto b = c::parse_reference(base);
    ASSERT_TRUE(b.ok()) << base;
    auto r = c::resolve(*b, ref);
    ASSERT_TRUE(r.ok()) << base << " + " << ref;
    EXPECT_EQ(r->text(), want) << base << " + " << ref;
  }
}

TEST(ComfyUrl, WebSocketAddresses) {
  struct Case {
    const char* base;
    const char* want;
  } cases[] = {
      {"http://127.0.0.1:8188", "ws://127.0.0.1:8188/ws?clientId=ID"},
      {"https://localhost:8188", "wss://localhost:8188/ws?clientId=ID"},
      {"http://h/comfy", "ws://h/ws?clientId=ID"},
      {"http://h/comfy/", "ws://h/comfy/ws?clientId=ID"},
      {"https://h/comfy/?a=b#c", "wss://h/comfy/ws?clientId=ID"},
      {"ftp://h:21/x/", "ws://h:21/x/ws?clientId=ID"},
  };
  for (const auto& k : cases) {
    auto b = c::parse_reference(k.base);
    ASSERT_TRUE(b.ok());
    auto ws = c::generate_websocket_url(*b, "ID");
    ASSERT_TRUE(ws.ok()) << k.base;
    EXPECT_EQ(ws->text(), k.want);
  }
  auto id1 = c::new_client_id(), id2 = c::new_client_id();
  EXPECT_NE(id1, id2);
  ASSERT_EQ(id1.size(), 36u);
  EXPECT_EQ(id1[14], '4');
  EXPECT_EQ(c::form_urlencode({{"filename", "a b&c.png"}, {"subfolder", ""}, {"type", "output"}}),
            "filename=a+b%26c.png&subfolder=&type=output");
}

TEST(ComfyClient, AddressWithoutHostFailsBeforeAnyConnection) {
  FakeComfy server;
  Loop loop;
  for (std::string address : {"127.0.0.1:" + std::to_string(server.port()), "localhost:" + std::to_string(server.port()),
                              std::string("not a url"), std::string("")}) {
    auto built = loop.build(address);
    ASSERT_FALSE(built.ok()) << address;
    EXPECT_EQ(built.error().kind, c::ClientError::Kind::Http) << address;
  }
  EXPECT_TRUE(server.ws_clients().empty());
  EXPECT_TRUE(server.requests().empty());
}

TEST(ComfyClient, NoServerGivesWebSocketError) {
  Loop loop;
  auto built = loop.build(zelv_test::closed_local_url());
  ASSERT_FALSE(built.ok());
  EXPECT_EQ(built.error().kind, c::ClientError::Kind::WebSocket);
  EXPECT_NE(built.error().text().find("WebSocket connect to ws://127.0.0.1:"), std::string::npos) << built.error().text();
}

TEST(ComfyClient, PromptAndViewRequests) {
  FakeComfy server;
  server.serve_file("a b.png", "PNGBYTES");
  Loop loop;
  auto built = loop.build(server.url() + "/");
  ASSERT_TRUE(built.ok()) << built.error().text();
  ASSERT_EQ(server.ws_clients(), std::vector<std::string>{built->client.client_id()});

  auto p = built->client.post_prompt(R"({"3":{"class_type":"KSampler","inputs":{"seed":1}},"1":{}})", R"({"x":1})");
  ASSERT_TRUE(p.ok()) << p.error().text();
  EXPECT_EQ(p->prompt_id, "prompt-1");
  EXPECT_EQ(p->number, 1u);
  auto reqs = server.requests_to("/prompt");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].content_type, "application/json");
  // client_id, extra_data, prompt; the workflow keeps its own key order.
  EXPECT_EQ(reqs[0].body, R"({"client_id":")" + built->client.client_id() +
                              R"(","extra_data":{"x":1},"prompt":{"3":{"class_type":"KSampler","inputs":{"seed":1}},"1":{}}})");

  auto bytes = built->client.get_view({"a b.png", "", c::FileType::Output});
  ASSERT_TRUE(bytes.ok()) << bytes.error().text();
  EXPECT_EQ(*bytes, "PNGBYTES");
  EXPECT_EQ(server.requests_to("/view").at(0).path, "/view?filename=a+b.png&subfolder=&type=output");

  auto missing = built->client.get_view({"none.png", "sub", c::FileType::Temp});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind, c::ClientError::Kind::Api);
  EXPECT_EQ(missing.error().api->status, 404);
}

TEST(ComfyClient, PromptErrors) {
  FakeComfy server;
  Loop loop;
  auto built = loop.build(server.url());
  ASSERT_TRUE(built.ok()) << built.error().text();
  const auto& client = built->client;

  auto bad = client.post_prompt("{not json", std::nullopt);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind, c::ClientError::Kind::Json);
  EXPECT_TRUE(server.requests().empty());

  struct Case {
    int status;
    std::string body;
    c::ClientError::Kind kind;
    bool json_body;
  } cases[] = {
      {400, R"({"error":{"type":"prompt_outputs_failed_validation"},"node_errors":{}})", c::ClientError::Kind::Api, true},
      {500, "<html><body>500 Internal Server Error</body></html>", c::ClientError::Kind::Api, false},
      {302, "moved", c::ClientError::Kind::Http, false},
      {200, R"({"prompt_id":"p","number":3})", c::ClientError::Kind::Http, false},
      {200, R"({"prompt_id":"p","number":-1,"node_errors":{}})", c::ClientError::Kind::Http, false},
      {200, R"({"prompt_id":"p","number":2.5,"node_errors":{}})", c::ClientError::Kind::Http, false},
      {200, R"({"prompt_id":"p","prompt_id":"q","number":3,"node_errors":{}})", c::ClientError::Kind::Http, false},
  };
  for (const auto& k : cases) {
    server.answer_prompt(k.status, k.body);
    auto r = client.post_prompt("{}", std::nullopt);
    ASSERT_FALSE(r.ok()) << k.body;
    EXPECT_EQ(r.error().kind, k.kind) << k.body;
    if (k.kind == c::ClientError::Kind::Api) {
      EXPECT_EQ(r.error().text(), "api error");
      EXPECT_EQ(r.error().api->status, k.status);
      EXPECT_EQ(std::holds_alternative<nlohmann::json>(r.error().api->body), k.json_body);
    }
  }
  server.answer_prompt(200, R"({"prompt_id":"p","number":3,"node_errors":{},"extra":true})");
  auto ok = client.post_prompt("{}", std::nullopt);
  ASSERT_TRUE(ok.ok()) << ok.error().text();
  EXPECT_EQ(ok->number, 3u);
}

TEST(ComfyEvents, DecodingTable) {
  using K = std::size_t;
  auto kind = [](const std::optional<c::StreamItem>& item) -> std::string {
    if (!item) return "none";
    if (std::holds_alternative<c::ClientError>(*item)) return "json-error";
    const auto& e = std::get<c::ComfyEvent>(std::get<c::Event>(*item));
    static const char* names[] = {"Status", "Progress", "ProgressState", "Executed", "Executing", "ExecutionStart",
                                  "ExecutionError", "ExecutionCached", "ExecutionInterrupted", "ExecutionSuccess",
                                  "Unknown"};
    return names[static_cast<K>(e.index())];
  };
  struct Case {
    bool text;
    std::string payload;
    std::string want;
  } cases[] = {
      {false, "\x89PNG", "none"},
      {true, "not json", "json-error"},
      {true, R"({"type":"weird","data":{}})", "Unknown"},
      {true, R"("just a string")", "Unknown"},
      {true, "42", "Unknown"},
      {true, R"({"type":"progress","data":{"value":3,"max":20}})", "Progress"},
      {true, R"({"type":"progress","data":{"value":2.5,"max":20}})", "Unknown"},
      {true, R"({"type":"progress","data":{"value":-1,"max":20}})", "Unknown"},
      {true, R"({"type":"progress","data":{"value":1e3,"max":20}})", "Unknown"},
      {true, R"({"type":"progress","data":{"value":"3","max":20}})", "Unknown"},
      {true, R"({"type":"executing","data":{"node":null,"prompt_id":"p"}})", "Executing"},
      {true, R"({"type":"executing","data":{"node":"3"}})", "Unknown"},
      {true, R"({"type":"status","data":{"status":{"exec_info":{"queue_remaining":0}},"sid":"x"}})", "Status"},
      {true, R"({"type":"executed","data":{"node":"9","prompt_id":"p"}})", "Executed"},
      {true, R"({"type":"executed","data":{"node":"9","prompt_id":"p","output":{"images":[{"filename":"a","subfolder":"","type":"bad"}]}}})", "Unknown"},
      {true, R"({"type":"execution_error","data":{"prompt_id":"p","node_id":"1","node_type":"K","executed":[],"exception_message":"m","exception_type":"t","current_inputs":{},"current_outputs":{}}})", "Unknown"},
      {true, R"({"type":"weird","type":"execution_success","data":{"prompt_id":"p"}})", "ExecutionSuccess"},
      {true, R"({"type":"crystools.monitor","data":{"cpu_utilization":3}})", "Unknown"},
  };
  for (const auto& k : cases) EXPECT_EQ(kind(c::handle_message(k.text, k.payload)), k.want) << k.payload;

  auto status = [](const std::string& text) {
    return std::get<c::StatusEventData>(std::get<c::ComfyEvent>(std::get<c::Event>(*c::handle_message(true, text))));
  };
  EXPECT_FALSE(status(R"({"type":"status","data":{"status":{"exec_info":{"queue_remaining":0}},"sid":"x"}})").sid);
  EXPECT_EQ(status(R"({"type":"status","sid":"y","data":{"status":{"exec_info":{"queue_remaining":2}}}})").sid, "y");

  auto item = c::handle_message(true, R"({"type":"executed","data":{"node":"9","prompt_id":"p","output":{"images":[{"name":"n.png","subfolder":"s","type":"temp"},{"filename":"f.png","name":"ignored","subfolder":"","type":"output"}],"gifs":[1]}}})");
  const auto& ex = std::get<c::ExecutedEventData>(std::get<c::ComfyEvent>(std::get<c::Event>(*item)));
  ASSERT_TRUE(ex.output && ex.output->images);
  ASSERT_EQ(ex.output->images->size(), 2u);
  EXPECT_EQ((*ex.output->images)[0], (c::FileInfo{"n.png", "s", c::FileType::Temp}));
  EXPECT_EQ((*ex.output->images)[1].filename, "f.png");
  ASSERT_EQ(ex.output->others.size(), 1u);
  EXPECT_EQ(ex.output->others.begin()->first, "gifs");

  auto unknown = c::handle_message(true, R"({"type":"progress","data":{"value":-1,"max":2},"extra":1})");
  const auto& u = std::get<c::UnknownEvent>(std::get<c::ComfyEvent>(std::get<c::Event>(*unknown)));
  EXPECT_EQ(u.value["extra"], 1);
  EXPECT_EQ(c::debug_text(c::ComfyEvent(c::ProgressEventData{3, 20, std::nullopt})), "ProgressEventData { value: 3, max: 20 }");
}

namespace {

// Collects stream items until `stop` says so or the stream ends.
asio::awaitable<std::vector<std::string>> collect(c::EventStream& events,
                                                  std::function<bool(const std::vector<std::string>&)> stop) {
  std::vector<std::string> seen;
  while (!stop(seen)) {
    auto next = events.next();
    auto got = co_await std::move(next);
    if (std::holds_alternative<std::monostate>(got)) {
      seen.push_back("end");
      break;
    }
    const auto& item = std::get<c::StreamItem>(got);
    if (auto* e = std::get_if<c::ClientError>(&item)) {
      seen.push_back("error:" + std::to_string(static_cast<int>(e->kind)));
      continue;
    }
    const auto& ev = std::get<c::Event>(item);
    if (auto* ce = std::get_if<c::ConnectionEvent>(&ev)) seen.push_back(c::debug_text(*ce).substr(0, 18));
    else seen.push_back(c::debug_text(std::get<c::ComfyEvent>(ev)).substr(0, 17));
  }
  co_return seen;
}

}  // namespace

TEST(ComfyStream, OneReconnectSuccessAfterADropUnderTheSameClientId) {
  FakeComfy server;
  auto seen = run_async([&]() -> asio::awaitable<std::vector<std::string>> {
    auto building = c::build(server.url(), quick());
    auto built = co_await std::move(building);
    if (!built.ok()) co_return std::vector<std::string>{"build failed: " + built.error().text()};
    const std::string id = built->client.client_id();
    server.send(id, {"\x01\x02", true});  // binary: no item
    server.send(id, {"garbage"});
    server.send_json(id, FakeComfy::progress(1, 2, "p"));
    auto first = collect(built->events, [](auto& s) { return s.size() >= 2; });
    auto out = co_await std::move(first);
    server.drop_sockets();
    auto second = collect(built->events, [](auto& s) { return !s.empty(); });
    auto more = co_await std::move(second);
    out.insert(out.end(), more.begin(), more.end());
    server.send_json(id, FakeComfy::execution_success("p"));
    auto third = collect(built->events, [](auto& s) { return !s.empty(); });
    more = co_await std::move(third);
    out.insert(out.end(), more.begin(), more.end());
    co_return out;
  }());
  EXPECT_EQ(seen, (std::vector<std::string>{"error:3", "ProgressEventData", "WSReconnectSuccess", "ExecutionSuccessE"}));
  auto clients = server.ws_clients();
  ASSERT_EQ(clients.size(), 2u);
  EXPECT_EQ(clients[0], clients[1]);
}

// A server that is down gives one reconnect error per attempt until it is
// back; the stream then reconnects, and once dropped its task ends within its
// wait (the io_context runs out).
TEST(ComfyStream, ServerDownGivesReconnectErrorsUntilItIsBack) {
  FakeComfy server;
  auto seen = run_async([&]() -> asio::awaitable<std::vector<std::string>> {
    auto building = c::build(server.url(), quick());
    auto built = co_await std::move(building);
    if (!built.ok()) co_return std::vector<std::string>{"build failed"};
    server.stop();
    auto errors = collect(built->events, [](auto& s) { return s.size() >= 3; });
    auto out = co_await std::move(errors);
    server.start_again();
    auto back = collect(built->events, [](auto& s) { return !s.empty() && s.back() == "WSReconnectSuccess"; });
    auto more = co_await std::move(back);
    out.push_back(more.back());
    co_return out;
  }());
  EXPECT_EQ(seen, (std::vector<std::string>{"WSReconnectError(W", "WSReconnectError(W", "WSReconnectError(W",
                                            "WSReconnectSuccess"}));
}

TEST(ComfyStream, DepartedConsumerEndsATaskBlockedOnAFullChannel) {
  FakeComfy server;
  auto opts = quick();
  opts.channel_capacity = 2;
  auto n = run_async([&]() -> asio::awaitable<int> {
    auto building = c::build(server.url(), opts);
    auto built = co_await std::move(building);
    if (!built.ok()) co_return -1;
    for (int i = 0; i < 20; ++i) server.send_json(built->client.client_id(), FakeComfy::progress(i, 20, "p"));
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(200));
    co_await t.async_wait(asio::use_awaitable);
    co_return 1;  // the stream goes with `built`, never read
  }());
  EXPECT_EQ(n, 1);
}

TEST(ComfyStream, ReconnectOffEndsTheStream) {
  FakeComfy server;
  auto opts = quick();
  opts.reconnect = false;
  auto seen = run_async([&]() -> asio::awaitable<std::vector<std::string>> {
    auto building = c::build(server.url(), opts);
    auto built = co_await std::move(building);
    if (!built.ok()) co_return std::vector<std::string>{"build failed"};
    server.send_json(built->client.client_id(), FakeComfy::status_msg(0));
    auto first = collect(built->events, [](auto& s) { return s.size() >= 1; });
    auto out = co_await std::move(first);
    server.drop_sockets();
    auto rest = collect(built->events, [](auto&) { return false; });
    auto more = co_await std::move(rest);
    out.insert(out.end(), more.begin(), more.end());
    co_return out;
  }());
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen.front(), "StatusEventData {");
  EXPECT_EQ(seen.back(), "end");
}

namespace {

// A one-port TLS WebSocket server with a certificate made for this test: it
// accepts connections until stopped and greets each with a status message.
struct TlsWsServer {
  TlsWsServer() {
    dir = std::filesystem::temp_directory_path() / ("zelv-tls-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    cert = (dir / "cert.pem").string();
    key = (dir / "key.pem").string();
    std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -keyout " + key + " -out " + cert +
                      " -days 1 -subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1 2>/dev/null";
    made = std::system(cmd.c_str()) == 0;
    acceptor.open(asio::ip::tcp::v4());
    acceptor.bind({asio::ip::make_address("127.0.0.1"), 0});
    acceptor.listen();
    port = acceptor.local_endpoint().port();
    thread = std::thread([this] {
      namespace ssl = asio::ssl;
      namespace ws = boost::beast::websocket;
      ssl::context ctx(ssl::context::tls_server);
      ctx.use_certificate_chain_file(cert);
      ctx.use_private_key_file(key, ssl::context::pem);
      for (;;) {
        boost::system::error_code ec;
        asio::ip::tcp::socket sock(io);
        acceptor.accept(sock, ec);
        if (ec) return;
        ws::stream<ssl::stream<asio::ip::tcp::socket>> s(std::move(sock), ctx);
        s.next_layer().handshake(ssl::stream_base::server, ec);
        if (ec) continue;
        s.accept(ec);
        if (ec) continue;
        s.write(asio::buffer(FakeComfy::status_msg(0).dump()), ec);
        boost::beast::flat_buffer buf;
        s.read(buf, ec);  // until the client goes
      }
    });
  }
  ~TlsWsServer() {
    ::shutdown(acceptor.native_handle(), SHUT_RDWR);
    thread.join();
    std::filesystem::remove_all(dir);
  }
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor{io};
  std::filesystem::path dir;
  std::string cert, key;
  bool made = false;
  unsigned short port = 0;
  std::thread thread;
};

}  // namespace

TEST(ComfyClient, SecureWebSocketIsVerified) {
  TlsWsServer server;
  ASSERT_TRUE(server.made) << "openssl could not make a test certificate";
  auto trusted = quick();
  trusted.http.ca_file = server.cert;
  auto first = run_async([&]() -> asio::awaitable<std::string> {
    auto building = c::build("https://localhost:" + std::to_string(server.port), trusted);
    auto built = co_await std::move(building);
    if (!built.ok()) co_return "build failed: " + built.error().text();
    auto one = collect(built->events, [](auto& s) { return !s.empty(); });
    auto seen = co_await std::move(one);
    co_return seen.at(0);
  }());
  EXPECT_EQ(first, "StatusEventData {");

  // Without the test certificate the server is not trusted.
  Loop loop;
  auto untrusted = loop.build("https://localhost:" + std::to_string(server.port));
  ASSERT_FALSE(untrusted.ok());
  EXPECT_EQ(untrusted.error().kind, c::ClientError::Kind::WebSocket);
}
