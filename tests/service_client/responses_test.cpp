// What the service client makes of answers (content types, statuses, error
// bodies, charsets) and of the transport (refused connections, stalls,
// redirects, abandoned calls, many threads), against real servers.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "service_client/operations.hpp"
#include "tests/service_client/service_test_util.hpp"
#include "tests/support/fake_service.hpp"
#include "tests/support/raw_server.hpp"

namespace {

namespace sc = zelv_service_client;
using sc::Configuration;
using zelv_test::FakeService;
using zelv_test::RawServer;
using zelv_test::run_call;
using zelv_test::Summary;
using zelv_test::summarize;

// Takes the options by value and defaults them, so most tests pass only an address. Building a
// configuration for each call does not mean a new connection each time, as
// ConfigurationsBuiltPerCallShareOneConnection shows.
Configuration config_for(const std::string& url, sc::ClientOptions options = {}) {
  Configuration c = Configuration::with_client(options);
  c.base_path = url;
  return c;
}

// Matching is case-sensitive and allows parameters after the type: `application/json;
// charset=utf-8` is JSON, but `Application/json` is unsupported. A `+json` suffix counts as JSON
// too.
TEST(ServiceResponses, ContentTypeClassification) {
  using K = sc::ContentType::Kind;
  const std::pair<const char*, K> cases[] = {
      {"application/json", K::Json},
      {"application/json; charset=utf-8", K::Json},
      {"application/vnd.api+json", K::Json},
      {"application/problem+json", K::Json},
      {"Application/json", K::Unsupported},
      {"application", K::Unsupported},
      {"text/plain", K::Text},
      {"text/plain; charset=utf-8", K::Text},
      {"text/html", K::Unsupported},
      {"", K::Unsupported},
  };
  for (const auto& [text, kind] : cases) {
    SCOPED_TRACE(text);
    const auto ct = sc::ContentType::from(text);
    EXPECT_EQ(ct.kind, kind);
    // An unsupported type keeps its original text, which the client needs in order to quote it in
    // the message about a type it cannot convert.
    if (kind == K::Unsupported) {
      EXPECT_EQ(ct.text, text);
    }
  }
}

TEST(ServiceResponses, SuccessBodiesByContentType) {
  FakeService fake;
  const std::string worker = R"({"id":"w1","created_at":1,"updated_at":2,"status":"ACTIVE","kind":"PEER"})";
  // An empty `error` on a failing row means that only the prefix `error in json: ` is required,
  // since the rest is the parser's own wording.
  struct Case {
    std::optional<std::string> content_type;
    std::string body;
    bool ok;
    std::string error;
  };
  // The same valid record fails under `text/plain` and `text/html`, so the content type decides
  // before the body is parsed. The later rows are broken JSON: cut short, followed by junk, nested
  // 5000 deep (which must end as an error and not exhaust the stack), and holding a byte that is
  // not valid UTF-8.
  const Case cases[] = {
      {"application/json; charset=utf-8", worker, true, ""},
      {"text/plain", worker, false,
       "error in json: Received `text/plain` content type response that cannot be converted to `models::Worker`"},
      {"text/html", worker, false,
       "error in json: Received `text/html` content type response that cannot be converted to `models::Worker`"},
      {"application/json", "{\"id\":", false, ""},
      {"application/json", worker + " junk", false, ""},
      {"application/json", std::string(5000, '[') + std::string(5000, ']'), false, ""},
      {"application/json", "\"\xff\"", false, ""},
  };
  for (const Case& k : cases) {
    // Shortened because the nested row is 10000 characters long.
    SCOPED_TRACE(k.body.substr(0, 40));
    fake.answer({200, k.body, k.content_type});
    const Summary s = summarize(run_call(sc::workers_id_get(config_for(fake.url()), "w1")));
    EXPECT_EQ(s.ok, k.ok) << s.text;
    if (!k.ok) {
      EXPECT_TRUE(s.text.starts_with("error in json: ")) << s.text;
      if (!k.error.empty()) {
        EXPECT_EQ(s.text, k.error);
      }
    }
  }
  // For list results the message names the element type inside `Vec`, with the angle brackets
  // written as HTML entities. That spelling is part of the expected text and must not be tidied
  // up.
  fake.answer({200, "[]", "text/plain"});
  EXPECT_EQ(summarize(run_call(sc::workers_get(config_for(fake.url()), {}))).text,
            "error in json: Received `text/plain` content type response that cannot be converted to "
            "`Vec&lt;models::Worker&gt;`");
  // A list of plain strings is named without the `models::` prefix that record types carry.
  fake.answer({200, "[]", "text/plain"});
  EXPECT_EQ(summarize(run_call(sc::network_render_ids_get(config_for(fake.url()), {}))).text,
            "error in json: Received `text/plain` content type response that cannot be converted to `Vec&lt;String&gt;`");
}

// Failure starts at 400: 399 still succeeds and 400 does not. The upper end is checked here up to
// 599; InformationalHeadsAndStatus600 covers what lies beyond it.
TEST(ServiceResponses, StatusBoundaries) {
  FakeService fake;
  struct Case {
    int status;
    bool ok;
  };
  for (const Case k : {Case{200, true}, Case{201, true}, Case{399, true}, Case{400, false}, Case{404, false},
                       Case{599, false}}) {
    SCOPED_TRACE(k.status);
    fake.answer({k.status, "<html>page</html>", "text/html"});  // a result-less call never reads it
    const Summary s = summarize(run_call(sc::workers_id_delete(config_for(fake.url()), "w")));
    EXPECT_EQ(s.ok, k.ok) << s.text;
  }
}

TEST(ServiceResponses, ContentTypeWithInvisibleByteOrTwice) {
  {
    // A control byte makes the header value unusable, and the client then acts as if no type had
    // been sent, falling back to `application/octet-stream`. The body is valid JSON, so only the
    // header can cause the error.
    RawServer raw(
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\x01\r\nContent-Length: 2\r\nConnection: close\r\n\r\n[]");
    EXPECT_EQ(summarize(run_call(sc::farms_get(config_for(raw.url()), {}))).text,
              "error in json: Received `application/octet-stream` content type response that cannot be converted to "
              "`Vec&lt;models::Farm&gt;`");
  }
  {
    // With no Content-Type at all the message is the same as for the unusable one above.
    RawServer raw("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n[]");
    EXPECT_EQ(summarize(run_call(sc::farms_get(config_for(raw.url()), {}))).text,
              "error in json: Received `application/octet-stream` content type response that cannot be converted to "
              "`Vec&lt;models::Farm&gt;`");
  }
  {
    // With two Content-Type headers the first one counts. Were the last one used,
    // `application/json` would win and the call would succeed.
    RawServer raw(
        "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Type: application/json\r\nContent-Length: 2\r\n"
        "Connection: close\r\n\r\n[]");
    EXPECT_EQ(summarize(run_call(sc::farms_get(config_for(raw.url()), {}))).text,
              "error in json: Received `text/html` content type response that cannot be converted to "
              "`Vec&lt;models::Farm&gt;`");
  }
}

// Looks at the exact variant chosen for a failure body. The three callables stand for three error
// enumerations: `put` takes a text, `reg` an empty array, and `checkout` an empty array or a
// message object.
TEST(ServiceResponses, ErrorEntitiesFollowTheBodyShape) {
  FakeService fake;
  const std::string url = fake.url();
  struct Case {
    std::function<boost::asio::awaitable<Summary>()> call;
    int status;
    std::string body;
    std::string entity;
  };
  // The address is captured by value, so each copy of the callable in the table owns its text. The
  // Case must stay alive while its coroutine runs, because the captures live in the closure and
  // not in the coroutine frame.
  auto put = [url]() -> boost::asio::awaitable<Summary> {
    // Built before the co_await: GCC 12 mishandles temporaries inside it.
    Configuration c = config_for(url);
    co_return summarize(co_await sc::network_renders_id_put(c, "r", sc::UpdateNetworkRender{}));
  };
  auto reg = [url]() -> boost::asio::awaitable<Summary> {
    Configuration c = config_for(url);
    zelv_service_client::models::RegisterUser body{std::nullopt, "e", "p", std::nullopt};
    co_return summarize(co_await sc::register_post(c, body));
  };
  auto checkout = [url]() -> boost::asio::awaitable<Summary> {
    Configuration c = config_for(url);
    co_return summarize(co_await sc::api_create_checkout_session_post(c, zelv_service_client::models::UserCheckoutInput{1.0}));
  };
  // `None` means the body as a whole was not JSON, as with HTML or trailing junk; whitespace
  // around a value is allowed. `UnknownValue` means it was JSON of a shape the operation does not
  // know: `{"code":7}` lacks `message`, while `{"message":"m","code":7}` fits and loses `code`.
  const Case cases[] = {
      {put, 404, R"("gone")", R"(Status404("gone"))"},
      {put, 500, R"("gone")", R"(Status404("gone"))"},  // the shape, not the number
      {put, 404, R"({"message":"m"})", R"(UnknownValue({"message":"m"}))"},
      {put, 404, "<html>x</html>", "None"},
      {put, 404, R"("gone" junk)", "None"},
      {put, 404, "  \"gone\"\n ", R"(Status404("gone"))"},
      {reg, 404, "[]", "Status404"},
      {reg, 400, R"("t")", R"(UnknownValue("t"))"},
      {checkout, 403, "[]", "Status403"},
      {checkout, 400, R"({"message":"m","code":7})", R"(Status400(ErrorResponse { message: "m" }))"},
      {checkout, 400, R"({"code":7})", R"(UnknownValue({"code":7}))"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.body);
    fake.answer({k.status, k.body, "application/json"});
    const Summary s = run_call(k.call());
    ASSERT_FALSE(s.ok);
    EXPECT_EQ(s.entity, k.entity);
    // The real status stays available beside the entity. For the row with status 500 the entity
    // reads `Status404("gone")`, yet the debug text must still say `status: 500`.
    EXPECT_NE(s.debug.find("ResponseError(ResponseContent { status: " + std::to_string(k.status)), std::string::npos)
        << s.debug;
  }
}

TEST(ServiceResponses, FailureTextAndCharset) {
  FakeService fake;
  // The body is decoded by the charset of its content type: the single byte E9 in ISO-8859-1
  // becomes the two UTF-8 bytes C3 A9 in `content`.
  fake.answer({404, std::string("caf\xE9"), "text/plain; charset=iso-8859-1"});
  auto r = run_call(sc::workers_id_get(config_for(fake.url()), "w"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "error in response: status code 404 Not Found");
  // Fatal, since `response()` gives a pointer that is dereferenced right below.
  ASSERT_NE(r.error().response(), nullptr);
  EXPECT_EQ(r.error().response()->status, 404);
  EXPECT_EQ(r.error().response()->content, "caf\xC3\xA9");
  // No charset is given, so the body is read as UTF-8 and the invalid byte FF becomes U+FFFD, the
  // bytes EF BF BD. The literal is split because `\xFFb` would be read as one longer hex escape.
  fake.answer({500, std::string("a\xFF" "b"), "text/plain"});
  auto bad = run_call(sc::workers_id_get(config_for(fake.url()), "w"));
  EXPECT_EQ(bad.error().response()->content, "a\xEF\xBF\xBD" "b");
}

// A refused connection and an address that cannot be used both come back as transport errors in
// the result, not as exceptions. The refused case relies on nothing listening on port 1 of the
// loopback address.
TEST(ServiceTransport, RefusedConnectionAndBadBasePath) {
  auto refused = run_call(sc::api_me_get(config_for("http://127.0.0.1:1")));
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().to_string().starts_with("error in transport: ")) << refused.error().to_string();
  auto bad = run_call(sc::api_me_get(config_for("not a url")));
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().to_string().starts_with("error in transport: "));
  // Only failure is required here: a base path with a scheme other than HTTP or HTTPS must not
  // work.
  auto ftp = run_call(sc::api_me_get(config_for("ftp://127.0.0.1")));
  EXPECT_FALSE(ftp.ok());
}

TEST(ServiceTransport, StalledServerEndsAtTheLimit) {
  FakeService fake;
  fake.answer({.stall = true});
  sc::ClientOptions o;
  // Lowered to keep the test short. The limit is quoted in the message, so changing this value
  // also changes the expected `1 s`.
  o.limits.stall = std::chrono::seconds(1);
  auto r = run_call(sc::api_me_get(config_for(fake.url(), o)));
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().to_string().find("no data moved for 1 s"), std::string::npos) << r.error().to_string();
}

TEST(ServiceTransport, OversizedBodyIsATransportError) {
  FakeService fake;
  // The body is 2002 bytes of valid JSON, an empty array padded with spaces. Without the limit of
  // 1000 it would parse, so the size alone makes the call fail.
  fake.answer({200, "[" + std::string(2000, ' ') + "]"});
  sc::ClientOptions o;
  o.limits.max_body = 1000;
  auto r = run_call(sc::farms_get(config_for(fake.url(), o), {}));
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().to_string().find("exceeds 1000 bytes"), std::string::npos) << r.error().to_string();
}

TEST(ServiceTransport, RedirectsKeepTheKeyOnlyAtItsOrigin) {
  FakeService home("127.0.0.1", 1);  // kept open across the hops
  // The second loopback address makes this a different host, and so a different origin, without
  // leaving the machine.
  FakeService other("127.0.0.2");
  // The chain is `/farms` to `/farms2` on the same server through a relative Location, then to the
  // other server through an absolute one. It thus has one hop that must keep the key and one that
  // must drop it.
  home.answer_path("/farms", {302, "", std::nullopt, {{"Location", "/farms2"}}});
  home.answer_path("/farms2", {302, "", std::nullopt, {{"Location", other.url() + "/elsewhere"}}});
  other.answer({200, "[]"});
  sc::ClientOptions o;
  // The default headers hold a key as well. It must neither appear beside the request's own key
  // nor take its place once that one is dropped at the other origin.
  o.default_headers = {{"X-API-Key", "D"}, {"Cache-Control", "no-store"}};
  Configuration c = config_for(home.url(), o);
  c.api_key = sc::ApiKey{std::nullopt, "K"};
  ASSERT_TRUE(run_call(sc::farms_get(c, {})).ok());
  const auto at_home = home.requests();
  ASSERT_EQ(at_home.size(), 2u);
  for (const auto& r : at_home) {
    EXPECT_EQ(r.header("X-API-Key"), "K");  // the request's own header replaces the default
    EXPECT_EQ(r.headers.count("X-API-Key"), 1u);
  }
  EXPECT_EQ(at_home[1].path, "/farms2");
  const auto away = other.requests();
  ASSERT_EQ(away.size(), 1u);
  // Rules out both values, `K` from the configuration and `D` from the defaults, while the
  // harmless Cache-Control header still travels along.
  EXPECT_FALSE(away[0].has_header("X-API-Key"));
  EXPECT_EQ(away[0].header("Cache-Control"), "no-store");
}

TEST(ServiceTransport, HttpsRedirectsNeverDowngradeNorCarryTheKeyAway) {
  using Scheme = FakeService::Scheme;
  FakeService home(Scheme::Https, "127.0.0.1", 1);  // kept open across the hops
  FakeService plain(Scheme::Http);
  FakeService other(Scheme::Https, "127.0.0.2");
  // Two scenarios share the home server: `/farms` points to plain HTTP, and `/workers` goes first
  // to `/workers2` on the same origin and then to another HTTPS host.
  home.answer_path("/farms", {302, "", std::nullopt, {{"Location", plain.url() + "/farms"}}});
  home.answer_path("/workers", {307, "", std::nullopt, {{"Location", "/workers2"}}});
  home.answer_path("/workers2", {301, "", std::nullopt, {{"Location", other.url() + "/workers3"}}});
  plain.answer({200, "[]"});
  other.answer({200, "[]"});
  sc::ClientOptions o;
  o.extra_ca_file = FakeService::ca_file();
  Configuration c = config_for(home.url(), o);
  c.api_key = sc::ApiKey{std::nullopt, "K"};

  auto down = run_call(sc::farms_get(c, {}));
  ASSERT_FALSE(down.ok());
  EXPECT_EQ(down.error().to_string(), "error in transport: redirect from https to http refused");
  // The redirect is refused before the plain server is contacted, so nothing went out unencrypted.
  EXPECT_TRUE(plain.requests().empty());

  ASSERT_TRUE(run_call(sc::workers_get(c, {})).ok());
  const auto at_home = home.requests();
  // The log runs over both calls: entry 0 is the refused `/farms` request, which is why the
  // `/workers` chain starts at index 1.
  ASSERT_EQ(at_home.size(), 3u);
  EXPECT_EQ(at_home[1].path, "/workers");
  EXPECT_EQ(at_home[2].path, "/workers2");
  EXPECT_EQ(at_home[2].header("X-API-Key"), "K");  // same scheme, host and port
  const auto away = other.requests();
  ASSERT_EQ(away.size(), 1u);
  EXPECT_EQ(away[0].path, "/workers3");
  EXPECT_FALSE(away[0].has_header("X-API-Key"));
}

TEST(ServiceTransport, ConfigurationsBuiltPerCallShareOneConnection) {
  FakeService fake(FakeService::Scheme::Https, "127.0.0.1", 1);
  // Raised above the ten calls below, so that the server does not end the connection by its own
  // request limit and spoil the count.
  fake.keep_alive_max_count(100);
  fake.answer({200, "[]"});
  sc::ClientOptions o;
  o.extra_ca_file = FakeService::ca_file();
  // Each round builds its own configuration from equal options. A single connection at the end
  // therefore means that the client behind them is shared and not created per configuration.
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(run_call(sc::farms_get(config_for(fake.url(), o), {})).ok());
  EXPECT_EQ(fake.requests().size(), 10u);
  EXPECT_EQ(fake.connections(), 1u);  // one TLS handshake for all ten
}

// With redirects off, the 302 itself is the answer. As it is below 400 the call succeeds, and the
// one recorded request shows that `/x` was not fetched.
TEST(ServiceTransport, RedirectsOffReturnTheRedirect) {
  FakeService home;
  home.answer({302, "", std::nullopt, {{"Location", "/x"}}});
  sc::ClientOptions o;
  o.follow_redirects = false;
  const Summary s = summarize(run_call(sc::workers_id_delete(config_for(home.url(), o), "w")));
  EXPECT_TRUE(s.ok) << s.text;  // 3xx is success
  EXPECT_EQ(home.requests().size(), 1u);
}

TEST(ServiceTransport, AbandonedCallStopsItsTransfer) {
  using namespace boost::asio::experimental::awaitable_operators;
  FakeService fake;
  fake.answer({.stall = true});
  const std::string url = fake.url();
  const auto start = std::chrono::steady_clock::now();
  auto race = [url]() -> boost::asio::awaitable<int> {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(100));
    Configuration c = config_for(url);
    // The `||` operator cancels the loser and waits until it has really ended before it resumes
    // here. A transfer that ignored cancellation would therefore hold up this line, which is what
    // the time check below detects. Index 1 is the timer.
    auto which = co_await (sc::api_me_get(c) || timer.async_wait(boost::asio::use_awaitable));
    co_return static_cast<int>(which.index());
  };
  EXPECT_EQ(run_call(race()), 1);
  // The default stall limit is 30 s: ending well before it shows the
  // transfer was dropped, not waited for.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST(ServiceTransport, EightThreadsShareOneClient) {
  FakeService fake("127.0.0.1", 1);
  fake.answer({200, "[]"});
  // One const configuration is used by all the coroutines through a reference, so they also share
  // its client.
  const Configuration c = config_for(fake.url());
  boost::asio::thread_pool pool(8);
  // Atomic because the coroutines finish on different pool threads. They are spawned detached,
  // which discards their outcome, so this counter is the only sign of how many succeeded.
  std::atomic<int> ok{0};
  for (int i = 0; i < 64; ++i) {
    boost::asio::co_spawn(
        pool,
        [&]() -> boost::asio::awaitable<void> {
          auto r = co_await sc::farms_get(c, sc::ListQuery{});
          if (r.ok()) ++ok;
        },
        boost::asio::detached);
  }
  // Waits for all spawned work. It must come before the counts are read, and before `c` and `ok`,
  // which the coroutines hold by reference, go out of scope.
  pool.join();
  EXPECT_EQ(ok.load(), 64);
  EXPECT_EQ(fake.requests().size(), 64u);
}

// Each of the three credentials contains the word `secret`, so one search covers them all; a new
// credential added here should contain it too. The prefix is not masked and stays readable.
TEST(ServiceConfiguration, DebugTextMasksSecrets) {
  Configuration c = Configuration::new_default();
  c.api_key = sc::ApiKey{"Bearer", "topsecret"};
  c.bearer_access_token = "tok-secret";
  c.basic_auth = sc::BasicAuth{"me", "pw-secret"};
  const std::string d = sc::debug_text(c);
  EXPECT_EQ(d.find("secret"), std::string::npos) << d;
  EXPECT_NE(d.find("prefix: Some(\"Bearer\")"), std::string::npos) << d;
  Configuration copy = c;
  EXPECT_EQ(copy.client, c.client);  // copies share the client
  // Default configurations created separately also share one client, not only copies of the same
  // one.
  EXPECT_EQ(Configuration::new_default().client, c.client);
}

}  // namespace

namespace {

TEST(ServiceResponses, InformationalHeadsAndStatus600) {
  // An interim 1xx head is not the answer: its headers are dropped and the
  // final head's own Content-Type decides.
  {
    // If the interim head's `text/html` were kept, the call would fail with a content type error,
    // so success proves that it was dropped.
    RawServer raw(
        "HTTP/1.1 103 Early Hints\r\nContent-Type: text/html\r\nLink: </a.css>\r\n\r\n"
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\nConnection: close\r\n\r\n[]");
    const Summary s = summarize(run_call(sc::farms_get(config_for(raw.url()), {})));
    EXPECT_TRUE(s.ok) << s.text;
  }
  {
    // The same rule for the status: the 100 is passed over and the 404 that follows decides the
    // result.
    RawServer raw(
        "HTTP/1.1 100 Continue\r\n\r\n"
        "HTTP/1.1 404 Not Found\r\nContent-Type: application/json\r\nContent-Length: 2\r\nConnection: close\r\n\r\n[]");
    EXPECT_EQ(summarize(run_call(sc::farms_get(config_for(raw.url()), {}))).text,
              "error in response: status code 404 Not Found");
  }
  {
    // Failure covers 400 to 599 only. A 600 lies past that range, so its body is read as a normal
    // result, here an empty list of farms.
    RawServer raw("HTTP/1.1 600 Beyond\r\nContent-Type: application/json\r\nContent-Length: 2\r\nConnection: close\r\n\r\n[]");
    const Summary s = summarize(run_call(sc::farms_get(config_for(raw.url()), {})));
    EXPECT_TRUE(s.ok) << s.text;
  }
}

}  // namespace
