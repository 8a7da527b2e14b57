// Every operation of the service client against the fake service: the request
// it sends (method, path, query, headers, body) and what it makes of the
// answer, from one table.
#include <gtest/gtest.h>

#include <functional>

#include "service_client/operations.hpp"
#include "tests/service_client/service_test_util.hpp"
#include "tests/support/fake_service.hpp"
#include "tests/support/raw_server.hpp"

namespace {

namespace sc = zelv_service_client;
namespace m = zelv_service_client::models;
using boost::asio::awaitable;
using sc::Configuration;
using zelv_test::FakeService;
using zelv_test::run_call;
using zelv_test::Summary;
using zelv_test::summarize;

using Invoke = std::function<awaitable<Summary>(Configuration)>;

// Turns one typed operation into an Invoke: `f(c)` is awaited and `summarize` flattens its own
// result type into a Summary, so operations with unrelated results and errors fit in one table
// column.
template <class F>
Invoke invoke(F f) {
  // This lambda is itself a coroutine and reads `f` through its closure, so the Invoke must
  // outlive the awaitable it returns. The tests meet this by calling through a Case that stays
  // alive until `run_call` returns. The configuration is a by-value parameter and so lives in the
  // coroutine frame.
  return [f](Configuration c) -> awaitable<Summary> { co_return summarize(co_await f(std::move(c))); };
}

// The answer is also the expected text after a round trip, so key order and number spelling
// matter: writing `5` for `5.0`, or swapping two keys, would break the comparison in
// EachSendsItsRequestAndReadsItsResult.
const std::string kUser =
    R"({"id":"u1","created_at":1,"updated_at":2,"status":"ACTIVE","admin":false,"display_name":"U","verified":true,"credits":{"available":5.0,"reserved":0.0}})";
const std::string kFarm =
    R"({"id":"f1","created_at":1,"updated_at":2,"status":"ACTIVE","name":"F","user_ids":[],"farm_access":[],"worker_ids":[]})";
const std::string kWorkerRecord = R"({"id":"w1","created_at":1,"updated_at":2,"status":"ACTIVE","kind":"PEER"})";
// Served by the four render operations, whose result text is not compared with the answer. This
// record therefore only has to be readable and need not match what the client would write back.
const std::string kRender =
    R"({"id":"nr1","created_at":1,"updated_at":2,"status":"QUEUED","user_id":"u1","render":{"status":"QUEUED","img2imgstrength":0.5}})";
const std::string kModels =
    R"({"schema_version":1,"pipelines":[],"models":[],"lora_groups":{},"lora_groups_by_pipeline":{}})";

// One row per operation. Method, key use and presence of a body are not here: the tests take them
// from `sc::spec_of(op)`, so the table holds only what the spec does not give them.
struct Case {
  sc::Op op;
  Invoke call;
  std::string path;   // as sent
  std::string query;  // raw
  std::string body;   // request body; empty: none
  std::string answer; // success body; empty: an operation without a result
};

// Builds a fresh table on each call. Rows must stand in the order of the `sc::Op` values, because
// TableCoversEveryOperationOnce compares each row's index with its enumerator.
std::vector<Case> cases() {
  // The id holds a space and a slash on purpose. The slash must become `%2F`, or the id would
  // split into two path segments; the space becomes `+`, since path ids get the same form encoding
  // as query values.
  const std::string id = "a b/c";
  const std::string enc = "a+b%2Fc";
  // One list query with each field set, sent to several endpoints that spell it differently:
  // `/users` has `limit=7` and no search field, `/farms` puts an underscore before each name
  // (`_limit=7`), and `/workers` uses plain names including `search_field=status`.
  sc::ListQuery all{7, 3, "name", sc::SortDirection::Desc, "x y", "status"};
  // The last field is unset, and the expected body `{"email":"e@x","password":"pw"}` has no key
  // for it: an unset optional is left out, not written as null.
  m::ApiLoginRequest login{"e@x", "pw", std::nullopt};
  m::UpdateWorker uw;
  uw.name = "n";
  // An explicit null differs from an unset field. Here the key is sent as
  // `"idle_shutdown_secs":null`, while the fields of `uw` that are not touched do not appear in
  // the expected body at all.
  uw.idle_shutdown_secs = zelv_records::json::Nullable<float>::null();
  sc::UpdateNetworkRender unr;
  // Only the step is set, so the expected body is exactly `{"step":4}`. A field that was written
  // without being set would show up as a mismatch.
  unr.step = 4;
  return {
      {sc::Op::ApiLoginPost, invoke([=](Configuration c) { return sc::api_login_post(c, login); }), "/api-login", "",
       R"({"email":"e@x","password":"pw"})", R"({"token":"t"})"},
      {sc::Op::LogoutPost, invoke([](Configuration c) { return sc::logout_post(c); }), "/logout", "", "", ""},
      {sc::Op::RegisterPost, invoke([](Configuration c) { return sc::register_post(c, {"N", "e@x", "pw", "m1"}); }),
       "/register", "", R"({"name":"N","email":"e@x","password":"pw","machine_id":"m1"})", kUser},
      {sc::Op::PasswordResetPost, invoke([](Configuration c) { return sc::password_reset_post(c, {"e@x"}); }),
       "/password-reset", "", R"({"email":"e@x"})", ""},
      {sc::Op::PasswordSetPost, invoke([](Configuration c) { return sc::password_set_post(c, {"123", "np"}); }),
       "/password-set", "", R"({"code":"123","new_password":"np"})", ""},
      {sc::Op::ApiMeGet, invoke([](Configuration c) { return sc::api_me_get(c); }), "/api-me", "", "", kUser},
      {sc::Op::ApiMeUpdatePost,
       invoke([](Configuration c) { return sc::api_me_update_post(c, {"n", "e", "v", m::UserPlexaSettings{true}}); }),
       "/api-me/update", "", R"({"name":"n","email":"e","vibe":"v","plexa":{"enabled":true}})", kUser},
      {sc::Op::UsersGet, invoke([=](Configuration c) { return sc::users_get(c, all); }), "/users",
       "limit=7&offset=3&sort_field=name&sort_direction=DESC&search=x+y", "", "[" + kUser + "]"},
      {sc::Op::UsersIdGet, invoke([=](Configuration c) { return sc::users_id_get(c, id); }), "/users/" + enc, "", "",
       kUser},
      {sc::Op::ApiTransferCreditsPost,
       invoke([](Configuration c) { return sc::api_transfer_credits_post(c, {"e@x", 10}); }), "/api-transfer-credits",
       "", R"({"email":"e@x","amount":10.0})", ""},
      {sc::Op::ApiCreateCheckoutSessionPost,
       invoke([](Configuration c) { return sc::api_create_checkout_session_post(c, {2.5}); }),
       "/api-create-checkout-session", "", R"({"amount":2.5})", R"({"client_secret":"cs"})"},
      {sc::Op::ApiCreatePaymentIntentPost,
       invoke([](Configuration c) { return sc::api_create_payment_intent_post(c, {500}); }),
       "/api-create-payment-intent", "", R"({"amount":500})", R"({"client_secret":"cs","payment_intent_id":"pi"})"},
      {sc::Op::ApiUpdatePaymentIntentPost,
       invoke([](Configuration c) { return sc::api_update_payment_intent_post(c, {"pi", 600, true}); }),
       "/api-update-payment-intent", "", R"({"payment_intent_id":"pi","amount":600,"is_credit":true})",
       R"({"final_amount":610,"surcharge":10})"},
      {sc::Op::ApiPaymentMethodsGet, invoke([](Configuration c) { return sc::api_payment_methods_get(c); }),
       "/api-payment-methods", "", "", R"([{"stripe_id":"s","brand":"visa","last_4":"4242"}])"},
      {sc::Op::FarmPost, invoke([](Configuration c) { return sc::farm_post(c, {"F", 600.0f}); }), "/farm", "",
       R"({"name":"F","idle_shutdown_secs":600.0})", kFarm},
      {sc::Op::FarmsGet, invoke([=](Configuration c) { return sc::farms_get(c, all); }), "/farms",
       "_limit=7&_offset=3&_sort_field=name&_sort_direction=DESC&_search=x+y&_search_field=status", "",
       "[" + kFarm + "]"},
      {sc::Op::FarmsIdGet, invoke([=](Configuration c) { return sc::farms_id_get(c, id); }), "/farms/" + enc, "", "",
       kFarm},
      {sc::Op::FarmsIdPut,
       invoke([=](Configuration c) { return sc::farms_id_put(c, id, {m::FarmStatus::Inactive, std::nullopt, 1.5f}); }),
       "/farms/" + enc, "", R"({"status":"INACTIVE","idle_shutdown_secs":1.5})", ""},
      {sc::Op::FarmsIdDelete, invoke([=](Configuration c) { return sc::farms_id_delete(c, id); }), "/farms/" + enc,
       "", "", ""},
      {sc::Op::FarmUserPost, invoke([](Configuration c) { return sc::farm_user_post(c, {"e@x", "f1", true}); }),
       "/farm-user", "", R"({"user_email":"e@x","farm_id":"f1","admin":true})", ""},
      {sc::Op::FarmUserUpdatePost,
       invoke([](Configuration c) { return sc::farm_user_update_post(c, {"f1", "u1", std::nullopt, false}); }),
       "/farm-user-update", "", R"({"farm_id":"f1","user_id":"u1","admin":false})", ""},
      {sc::Op::WorkerPost, invoke([](Configuration c) {
         m::CreateWorker w;
         w.machine_id = "m1";
         w.kind = m::WorkerKind::Peer;
         // The nearest float is about 12.34567928. The expected body has `12.345679`, so the
         // number must be written with float precision and not with the longer digits that
         // widening to double would bring out.
         w.idle_shutdown_secs = zelv_records::json::Nullable<float>::of(12.3456789f);
         return sc::worker_post(c, w);
       }),
       "/worker", "", R"({"machine_id":"m1","kind":"PEER","idle_shutdown_secs":12.345679})", kWorkerRecord},
      {sc::Op::WorkersGet, invoke([=](Configuration c) { return sc::workers_get(c, all); }), "/workers",
       "limit=7&offset=3&sort_field=name&sort_direction=DESC&search=x+y&search_field=status", "", "[" + kWorkerRecord + "]"},
      {sc::Op::WorkersIdGet, invoke([=](Configuration c) { return sc::workers_id_get(c, id); }), "/workers/" + enc, "",
       "", kWorkerRecord},
      {sc::Op::WorkersIdPut, invoke([=](Configuration c) { return sc::workers_id_put(c, id, uw); }),
       "/workers/" + enc, "", R"({"name":"n","idle_shutdown_secs":null})", ""},
      {sc::Op::WorkersIdDelete, invoke([=](Configuration c) { return sc::workers_id_delete(c, id); }),
       "/workers/" + enc, "", "", ""},
      {sc::Op::WorkersAvailableCloudGpusGet,
       invoke([](Configuration c) { return sc::workers_available_cloud_gpus_get(c); }), "/workers/available_cloud_gpus",
       "", "", R"({"gpus":[]})"},
      {sc::Op::NetworkRenderPost, invoke([](Configuration c) {
         // This row leaves its expected body empty, so the request text is not compared. The
         // content type check still follows the spec's `has_body`.
         sc::CreateNetworkRender b;
         b.render.img2imgstrength = 0.5;
         return sc::network_render_post(c, b);
       }),
       "/network-render", "", "", kRender},
      {sc::Op::NetworkRendersGet, invoke([](Configuration c) { return sc::network_renders_get(c, {}); }),
       "/network_renders", "", "", "[" + kRender + "]"},
      {sc::Op::NetworkRenderIdsGet, invoke([](Configuration c) {
         // Lists are sent as repeated keys, first each `searches`, then each `search_fields`, with
         // duplicates kept: two equal `status` entries give two equal pairs. The two unset
         // optionals leave no trace in the query.
         return sc::network_render_ids_get(
             c, {1, std::nullopt, std::nullopt, sc::SortDirection::Asc, {"FINISHED", "RENDERING"}, {"status", "status"}});
       }),
       "/network_render_ids",
       "limit=1&sort_direction=ASC&searches=FINISHED&searches=RENDERING&search_fields=status&search_fields=status", "",
       R"(["a","b"])"},
      {sc::Op::NetworkRendersReadyGet,
       invoke([](Configuration c) { return sc::network_renders_ready_get(c, "w 1", {2, 0, "s", std::nullopt, "q", "f"}); }),
       "/network_renders_ready", "worker_id=w+1&limit=2&offset=0&sort_field=s&_search=q&_search_field=f", "",
       "[" + kRender + "]"},
      {sc::Op::NetworkRendersIdGet, invoke([=](Configuration c) { return sc::network_renders_id_get(c, id); }),
       "/network_renders/" + enc, "", "", kRender},
      {sc::Op::NetworkRendersIdPut, invoke([=](Configuration c) { return sc::network_renders_id_put(c, id, unr); }),
       "/network_renders/" + enc, "", R"({"step":4})", ""},
      {sc::Op::NetworkRendersIdDelete, invoke([=](Configuration c) { return sc::network_renders_id_delete(c, id); }),
       "/network_renders/" + enc, "", "", ""},
      {sc::Op::ModelsGet, invoke([](Configuration c) { return sc::models_get(c); }), "/models", "", "", kModels},
  };
}

// The kinds each operation's error enumeration tries before `UnknownValue`:
// 't' a text, 'm' an `ErrorResponse`, 'n' nothing; empty: `UnknownValue` alone.
std::string error_kinds(sc::Op op) {
  using O = sc::Op;
  // The letters are looked up with `find`, so their order within a string has no effect. An
  // operation not named here falls to the default, which means that each of the three sample
  // bodies must come back as `UnknownValue`.
  switch (op) {
    case O::PasswordSetPost: case O::ApiMeGet: case O::ApiMeUpdatePost: case O::UsersIdGet:
    case O::ApiPaymentMethodsGet: case O::FarmsIdGet: case O::FarmsIdPut: case O::WorkerPost:
    case O::WorkersIdGet: case O::WorkersIdPut: case O::NetworkRendersIdGet: case O::NetworkRendersIdPut:
    case O::ModelsGet:
      return "t";
    case O::RegisterPost: return "n";
    case O::ApiCreateCheckoutSessionPost: return "nm";
    case O::ApiCreatePaymentIntentPost: case O::ApiUpdatePaymentIntentPost: return "m";
    default: return "";
  }
}

// The default client for the plain fake; for the HTTPS one, a client that
// trusts the test CA beside the system roots.
Configuration config_for(const FakeService& fake) {
  sc::ClientOptions trusting;
  trusting.extra_ca_file = FakeService::ca_file();
  // The colon matters: it tests the whole scheme, so an `http:` address takes the default client.
  // The extra CA is filled in for both schemes but reaches a client only in the HTTPS case.
  Configuration c =
      fake.url().starts_with("https:") ? Configuration::with_client(trusting) : Configuration::new_default();
  c.base_path = fake.url();
  return c;
}

// Equal size and matching positions together prove that the table has neither gaps nor duplicates.
// If two rows were swapped, both of their indexes would be reported.
TEST(ServiceOperations, TableCoversEveryOperationOnce) {
  const auto all = cases();
  ASSERT_EQ(all.size(), sc::kOperationCount);
  for (std::size_t i = 0; i < all.size(); ++i) EXPECT_EQ(static_cast<std::size_t>(all[i].op), i);
}

// The scheme is the test parameter, so each test of this suite runs the whole table once over
// plain HTTP and once over TLS.
class ServiceOperationsOver : public ::testing::TestWithParam<FakeService::Scheme> {};

// Idle connections stay open between the calls of a table (a fake that
// closes one while the next call is being sent on it ends that call with a
// broken pipe, and the client never retries).
constexpr int kKeepIdle = 1;

TEST_P(ServiceOperationsOver, EachSendsItsRequestAndReadsItsResult) {
  FakeService fake(GetParam(), "127.0.0.1", kKeepIdle);
  for (const Case& k : cases()) {
    const sc::OperationSpec& spec = sc::spec_of(k.op);
    SCOPED_TRACE(std::string(spec.name));
    // Forgets the requests of the previous row. Without this the check for exactly one recorded
    // request would fail from the second operation on.
    fake.clear();
    // An operation without a result gets an HTML page under a 200. The call must still succeed,
    // which shows that neither the body nor its content type is looked at.
    fake.answer({200, k.answer.empty() ? "<html>not read</html>" : k.answer,
                 k.answer.empty() ? "text/html" : "application/json"});
    Configuration c = config_for(fake);
    // The key is set for every row, including operations that must not send it. That gives the
    // later comparison of `has_header` with `key_step` its meaning in both directions.
    c.api_key = sc::ApiKey{std::nullopt, "K1"};
    const Summary s = run_call(k.call(c));
    // Fatal, so the first failing call ends the loop and the rows after it are not run. The trace
    // above names the operation concerned.
    ASSERT_TRUE(s.ok) << s.text;
    if (!k.answer.empty() && k.op != sc::Op::NetworkRendersGet && k.op != sc::Op::NetworkRenderPost &&
        k.op != sc::Op::NetworkRendersReadyGet && k.op != sc::Op::NetworkRendersIdGet) {
      EXPECT_EQ(s.text, k.answer);  // read and written back unchanged
    }
    const auto reqs = fake.requests();
    // Must be fatal, since `reqs[0]` is read next. It also shows that the operation reached the
    // server once, with no repeat.
    ASSERT_EQ(reqs.size(), 1u);
    const auto& r = reqs[0];
    EXPECT_EQ(r.method, spec.method);
    EXPECT_EQ(r.path, k.path);
    EXPECT_EQ(r.query, k.query);
    EXPECT_EQ(r.header("User-Agent"), sc::kUserAgent);
    EXPECT_EQ(r.has_header("X-API-Key"), spec.key_step);
    if (spec.key_step) {
      EXPECT_EQ(r.header("X-API-Key"), "K1");
    }
    // Compared as text, not as parsed JSON, so key order and number format are part of the
    // expectation. Rows with an empty body skip this.
    if (!k.body.empty()) {
      EXPECT_EQ(r.body, k.body);
    }
    if (spec.has_body) {
      EXPECT_EQ(r.header("Content-Type"), "application/json");
    } else {
      EXPECT_TRUE(r.body.empty());
      EXPECT_FALSE(r.has_header("Content-Type"));
    }
  }
}

// Each operation reads a failure body as its own error enumeration, by the
// body's shape: a text, a message object, an empty array.
TEST_P(ServiceOperationsOver, EachReadsFailureBodiesAsItsErrorKinds) {
  // Crosses each operation with each sample body. Requests are not inspected here, so there is no
  // `clear()` between the calls, and the configuration carries no key.
  FakeService fake(GetParam(), "127.0.0.1", kKeepIdle);
  struct Body {
    std::string text;
    char kind;             // the kind that takes it, when the enumeration has one
    std::string payload;   // debug form of what that kind holds ("" for nothing)
    std::string unknown;   // the debug form of `UnknownValue` otherwise
  };
  // The extra member `x` in the second body separates two outcomes: `ErrorResponse` drops it and
  // keeps only the message, while `UnknownValue` shows the whole JSON value.
  const Body bodies[] = {
      {R"("gone")", 't', R"(("gone"))", R"(UnknownValue("gone"))"},
      {R"({"message":"m","x":1})", 'm', R"((ErrorResponse { message: "m" }))", R"(UnknownValue({"message":"m","x":1}))"},
      {"[]", 'n', "", "UnknownValue([])"},
  };
  for (const Case& k : cases()) {
    const std::string kinds = error_kinds(k.op);
    for (const Body& b : bodies) {
      SCOPED_TRACE(std::string(sc::spec_of(k.op).name) + " " + b.text);
      fake.answer({404, b.text});
      const Summary s = run_call(k.call(config_for(fake)));
      ASSERT_FALSE(s.ok);
      EXPECT_EQ(s.text, "error in response: status code 404 Not Found");
      // Traced for ApiMeGet, whose kinds are "t": the body `"gone"` must give an entity that
      // starts with `Status` and ends with `("gone")`, while `[]` has kind 'n', is not found, and
      // must give `UnknownValue([])`.
      if (kinds.find(b.kind) != std::string::npos) {
        // Only the word `Status` is checked, not its number, because the variant's number depends
        // on the operation and not on the 404 served here.
        EXPECT_TRUE(s.entity.starts_with("Status")) << s.entity;
        EXPECT_TRUE(s.entity.ends_with(b.payload)) << s.entity;
        // `ends_with("")` is true for any text, so for a kind that holds nothing the absence of a
        // parenthesis is what proves that there is no payload.
        if (b.payload.empty()) {
          EXPECT_EQ(s.entity.find('('), std::string::npos) << s.entity;
        }
      } else {
        EXPECT_EQ(s.entity, b.unknown);
      }
    }
  }
}

// The returned name becomes the suffix of each test name. It must be unique per parameter and made
// of characters that gtest accepts in names.
INSTANTIATE_TEST_SUITE_P(Schemes, ServiceOperationsOver,
                         ::testing::Values(FakeService::Scheme::Http, FakeService::Scheme::Https),
                         [](const auto& info) { return info.param == FakeService::Scheme::Https ? "Https" : "Http"; });

// Covers the key forms that the table leaves out: no key means no header at all, and a prefix is
// joined to the key by one space, giving `Bearer k`.
TEST(ServiceOperations, KeyStepForms) {
  FakeService fake;
  struct K {
    std::optional<sc::ApiKey> key;
    bool present;
    std::string value;
  };
  const K keys[] = {
      {std::nullopt, false, ""},
      {sc::ApiKey{"Bearer", "k"}, true, "Bearer k"},
  };
  for (const K& k : keys) {
    fake.clear();
    fake.answer({200, "[]"});
    Configuration c = config_for(fake);
    c.api_key = k.key;
    ASSERT_TRUE(run_call(sc::farms_get(c, {})).ok());
    const auto r = fake.requests().at(0);
    EXPECT_EQ(r.query, "");  // nothing given, no query
    // Presence is checked apart from the value because the first row expects `""` from `header()`
    // although the header is absent; the value alone could not tell absent from empty.
    EXPECT_EQ(r.has_header("X-API-Key"), k.present);
    EXPECT_EQ(r.header("X-API-Key"), k.value);
  }
}

// An empty key still counts as a key. The raw request head is searched because the fake's
// `header()` would give an empty text for a missing header too.
TEST(ServiceOperations, EmptyKeyIsAnEmptyHeader) {
  zelv_test::RawServer raw("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n[]");
  Configuration c = Configuration::new_default();
  c.base_path = raw.url();
  c.api_key = sc::ApiKey{std::nullopt, ""};
  ASSERT_TRUE(run_call(sc::farms_get(c, {})).ok());
  // The leading line break ties the match to the start of a header line, and the trailing one
  // requires that nothing, not even a space, follows the colon.
  EXPECT_NE(raw.head().find("\r\nX-API-Key:\r\n"), std::string::npos) << raw.head();
}

TEST(ServiceOperations, ControlBytesInHeadersFailBeforeSending) {
  FakeService fake;
  Configuration c = config_for(fake);
  c.api_key = sc::ApiKey{std::nullopt, "bad\nkey"};
  // The typed result is kept instead of a Summary, since the error's `kind()` is checked below.
  auto r = run_call(sc::api_me_get(c));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), sc::Error<sc::OperationError<sc::Op::ApiMeGet>>::Kind::Transport);
  EXPECT_EQ(r.error().to_string().find("bad"), std::string::npos);  // the key is not in the text
  // Removes the bad key first, so the second failure can come only from the DEL byte in the user
  // agent.
  c.api_key.reset();
  c.user_agent = std::string("agent\x7f");
  EXPECT_FALSE(run_call(sc::api_me_get(c)).ok());
  // Covers both calls above: each was refused before anything reached the server.
  EXPECT_TRUE(fake.requests().empty());
}

// The worker id is an argument of its own, not part of the ListQuery. An empty list query
// therefore still leaves `worker_id=w`, where `farms_get` would send no query.
TEST(ServiceOperations, ReadyQueryAlwaysCarriesWorkerId) {
  FakeService fake;
  fake.answer({200, "[]"});
  ASSERT_TRUE(run_call(sc::network_renders_ready_get(config_for(fake), "w", {})).ok());
  EXPECT_EQ(fake.requests().at(0).query, "worker_id=w");
}

TEST(ServiceOperations, FormEncoding) {
  EXPECT_EQ(sc::form_encode("a b/c"), "a+b%2Fc");
  // Follows the form rules, not the general URL ones: `*` stays as it is and `~` is escaped.
  EXPECT_EQ(sc::form_encode("*-._~"), "*-._%7E");
  // Text is escaped byte by byte with uppercase hex digits, so the two UTF-8 bytes of one letter
  // give two escapes. `&` and `=` must be escaped, or a value could end early and start another
  // pair.
  EXPECT_EQ(sc::form_encode("\xC3\xA9&="), "%C3%A9%26%3D");
}

}  // namespace
