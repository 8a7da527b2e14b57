// The service-backed commands through the dispatcher against the fake
// service, on a real system database under a temporary HOME: the raw
// request of each command, its reply on success, and its error form for a
// refused request, a closed port, non-JSON success answers and unreadable
// settings; argument refusals; sign-in and sign-out; worker registration.
// Both output streams are captured throughout: no secret may appear.
#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>

#include <future>

#include <nlohmann/json.hpp>

#include "app/dispatcher.hpp"
#include "app/handlers/service.hpp"
#include "app/store.hpp"
#include "records/entities/settings.hpp"
#include "service_client/api_config.hpp"
#include "store/db_system.hpp"
#include "tests/support/fake_service.hpp"
#include "tests/support/sqlite_peek.hpp"
#include "tests/support/temp_home.hpp"

namespace d = zelv_app::dispatcher;
namespace db_system = zelv_store::db_system;
using zelv_records::entities::settings::ZelvSettings;
using Answer = zelv_test::FakeService::Answer;

namespace {

// Drives the dispatcher end to end: a test prepares an answer on the fake service, passes a
// command name and raw JSON arguments to `call`, waits for the reply, then checks what the service
// recorded and what the settings table holds. The fixture gives each test its own database, base
// path variable, thread pool and replaceable GPU reading. Two tables feed the broad tests, one
// with exact requests and replies, the other with error forms. The remaining tests run sequences
// where the order of storing and sending matters. Answers must be set before the call that
// consumes them.
const std::string kUser =
    R"({"id":"u1","created_at":1,"updated_at":2,"status":"ACTIVE","admin":false,"display_name":"U","verified":true,"credits":{"available":5.0,"reserved":0.0}})";
// Replies are compared with these record texts character by character, so field order and number
// spelling count: 5.0 in the user record could not be written as 5.
const std::string kFarm =
    R"({"id":"f1","created_at":1,"updated_at":2,"status":"ACTIVE","name":"F","user_ids":[],"farm_access":[],"worker_ids":[]})";
const std::string kWorker = R"({"id":"w1","created_at":1,"updated_at":2,"status":"ACTIVE","kind":"PEER"})";
// `UnsafeNumbersAreRefusedOnlyWhereChecked` searches this text for `"memory":24` and replaces it,
// so that spelling has to stay in step with the test.
const std::string kGpus =
    R"({"gpus":[{"id":"g","name":"G","pool":null,"manufacturer":"NVIDIA","memory":24,"secure":true,"community":false,)"
    R"("price":{"secure":1.5,"community":1.0},"plexaPrice":{"secure":2.0,"community":1.0},"maxCount":{"secure":1,"community":2}}]})";

// Secrets used below; none may reach either output stream.
const std::vector<std::string> kSecrets = {"pw-secret", "tok-secret", "key-123", "c0de-secret", "np-secret",
                                           "cs_secret"};

// Expected state of the X-API-Key header. Absent marks commands that send no key even though one
// is stored; Empty marks a command that does use the key, called while the stored key is empty.
enum class Key { Absent, Empty, Set };
// Wire is a JSON object with kind, status and message, carried as text; Display is one plain
// sentence such as "error in transport: ...".
enum class Form { Wire, Display, Text };

class ServiceCommands : public ::testing::Test {
 protected:
  // The output capture starts last, after the database and the dispatcher are ready. The base path
  // has to point at the fake service before a command runs.
  void SetUp() override {
    ::setenv(zelv_service_client::kTestBasePathVariable, fake_.url().c_str(), 1);
    auto sys = zelv_app::store::load_system();
    ASSERT_TRUE(sys) << sys.error().message;
    sys_ = *sys;
    auto q = zelv_app::store::load_queue();
    ASSERT_TRUE(q) << q.error().message;
    machine_ = std::make_shared<zelv_operations::worker::Machine>();
    machine_->machine_id = [] { return std::string("m-1"); };
    // Reads `gpu_` at the time of the call, so a test can assign a new reading after the
    // dispatcher has been built.
    machine_->read_gpu = [this] { return gpu_; };
    dispatcher_.emplace(d::Managed{sys_, *q}, pool_.get_executor(), d::all_handlers(),
                        zelv_app::handlers::service::handlers(machine_));
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
  }
  // Ends the capture before checking anything, so that failure messages reach the real streams.
  // The captured text is echoed only when the test has failed.
  void TearDown() override {
    const std::string out = ::testing::internal::GetCapturedStdout() + ::testing::internal::GetCapturedStderr();
    for (const auto& s : kSecrets) EXPECT_EQ(out.find(s), std::string::npos) << s << " printed:\n" << out;
    if (HasFailure()) std::fputs(out.c_str(), stderr);
    // Joining waits for handlers still running on the pool; only then is the dispatcher destroyed,
    // so no handler can outlive it.
    pool_.join();
    dispatcher_.reset();
    ::unsetenv(zelv_service_client::kTestBasePathVariable);
  }

  // ok, and the JSON reply or the decoded error text.
  std::pair<bool, std::string> call(const std::string& name, const std::string& args) {
    std::promise<std::pair<bool, std::string>> got;
    auto fut = got.get_future();
    // The reply callback shares ownership of the promise. If an answer comes after the wait below
    // has given up, the promise still exists although this function has returned. A second reply
    // would make `set_value` throw.
    auto once = std::make_shared<std::promise<std::pair<bool, std::string>>>(std::move(got));
    // The return value only tells whether the command was taken; the outcome comes later through
    // the Reply, from another thread.
    bool taken = dispatcher_->dispatch(
        d::Call{name, d::Payload::json(args), d::Reply([once](bool ok, std::string json) { once->set_value({ok, std::move(json)}); })});
    EXPECT_TRUE(taken) << name;
    // A missing reply becomes an ordinary failed result instead of a hang. It returns before the
    // decoding below, because "no reply" is not JSON.
    if (fut.wait_for(std::chrono::seconds(20)) != std::future_status::ready) return {false, "no reply"};
    auto [ok, json] = fut.get();
    // Errors arrive as a JSON string, so one decoding yields the text the tests compare; a wire
    // error is then itself JSON text. Success replies stay undecoded, so that their exact spelling
    // can be checked.
    if (!ok) json = nlohmann::json::parse(json).get<std::string>();
    return {ok, json};
  }
  // Writes the key straight into the settings, with no request to the service, so recorded
  // requests stay those of the command under test. An empty key means signed out.
  void sign_in(const std::string& key) {
    ASSERT_TRUE(db_system::modify_settings(sys_, [&](ZelvSettings& s) { s.divadur_settings.api_key = key; }));
  }
  // On a read error the failure is recorded and blank settings are returned, so the caller's
  // comparisons can go on without dereferencing an error.
  ZelvSettings stored() {
    auto s = db_system::get_zelv_settings(sys_);
    EXPECT_TRUE(s) << s.error();
    return s ? *s : ZelvSettings{};
  }
  std::string db_file() const { return home_.config_dir() + "/" + db_system::kSystemDbFile; }
  // Replaces the stored settings with three bytes that are not JSON, going past the store's own
  // functions, so that later reads of the settings fail.
  void corrupt_settings() {
    EXPECT_EQ(zelv_test::sql_text(db_file(), "UPDATE zelv_settings SET value = x'ff00ff' WHERE key = 'zelv'"), "");
  }

  // Members are destroyed in reverse order, so the temporary home, declared first, outlives the
  // database handle, the pool and the dispatcher.
  zelv_test::TempHome home_;
  zelv_test::FakeService fake_;
  zelv_app::store::SystemDb sys_;
  // The default reading has a name and nonzero memory, which lets a desktop registration pass. The
  // third value holds the reason when there is no GPU, as `WorkerCreate` sets it.
  zelv_operations::worker::GpuReading gpu_{std::string("RTX"), 25769803776ull, std::nullopt};
  std::shared_ptr<zelv_operations::worker::Machine> machine_;
  // `call` blocks the thread it runs on, so the handlers need threads of their own.
  boost::asio::thread_pool pool_{4};
  std::optional<d::Dispatcher> dispatcher_;
};

// One row of the request table. `signed_in` decides which key is stored before the call, while
// `key` says what the request must then carry; the two differ for commands that never send the
// key.
struct Success {
  std::string command, args;
  bool signed_in;
  Answer answer;
  std::string method, path, query;
  Key key;
  std::string body;
  std::string reply;
};

// Expects exactly one recorded request, so the log must be cleared before the command runs. The
// size is asserted first because the first element is read right after. Query and path are
// compared in encoded form.
void expect_request(const zelv_test::FakeService& fake, const Success& c) {
  auto reqs = fake.requests();
  ASSERT_EQ(reqs.size(), 1u) << c.command;
  const auto& r = reqs[0];
  EXPECT_EQ(r.method, c.method) << c.command;
  EXPECT_EQ(r.path, c.path) << c.command;
  EXPECT_EQ(r.query, c.query) << c.command;
  EXPECT_EQ(r.body, c.body) << c.command;
  EXPECT_EQ(r.header("User-Agent"), zelv_service_client::kUserAgent) << c.command;
  EXPECT_FALSE(r.has_header("Cache-Control")) << c.command;
  switch (c.key) {
    case Key::Absent: EXPECT_FALSE(r.has_header("X-API-Key")) << c.command; break;
    case Key::Empty: EXPECT_EQ(r.header("X-API-Key"), "") << c.command; break;
    case Key::Set: EXPECT_EQ(r.header("X-API-Key"), "key-123") << c.command; break;
  }
}

TEST_F(ServiceCommands, RequestsAndSuccessReplies) {
  // A success without body or content type; commands answered this way reply with "null".
  const Answer none{204, "", std::nullopt};
  // Rows worth knowing before editing. The id "a b/c" becomes "a+b%2Fc", so its slash adds no path
  // segment. A credit amount of 5 is sent as 5.0, but a payment amount of 1999 stays an integer.
  // An idle time of 1e39 is beyond a 32-bit float and goes out as null. `my_farms` prefixes its
  // query names with an underscore, unlike the user and worker lists. Zero, negative and empty
  // values are sent; omitted ones are left out. The payment intent reply has its fields in another
  // order than the service's answer, so the body is not simply passed through.
  const std::vector<Success> cases = {
      // account
      {"api_register", R"({"input":{"email":"a@b.c","password":"pw-secret","name":"N"}})", true, {200, kUser},
       "POST", "/register", "", Key::Absent, R"({"name":"N","email":"a@b.c","password":"pw-secret"})", kUser},
      {"api_get_me", "{}", true, {200, kUser}, "GET", "/api-me", "", Key::Set, "", kUser},
      {"api_get_me", "{}", false, {200, kUser}, "GET", "/api-me", "", Key::Empty, "", kUser},
      {"api_update_me", R"({"input":{}})", true, {200, kUser}, "POST", "/api-me/update", "", Key::Set, "{}", kUser},
      {"request_reset_password", R"({"input":{"email":"a@b.c"}})", true, none, "POST", "/password-reset", "",
       Key::Absent, R"({"email":"a@b.c"})", "null"},
      {"set_password", R"({"input":{"code":"c0de-secret","new_password":"np-secret"}})", true, none, "POST",
       "/password-set", "", Key::Absent, R"({"code":"c0de-secret","new_password":"np-secret"})", "null"},
      // credits
      {"api_transfer_credit", R"({"input":{"email":"a@b.c","amount":5}})", true, none, "POST", "/api-transfer-credits",
       "", Key::Set, R"({"email":"a@b.c","amount":5.0})", "null"},
      {"api_create_checkout_session", R"({"input":{"amount":12.5}})", true, {200, R"({"client_secret":"cs_secret"})"},
       "POST", "/api-create-checkout-session", "", Key::Set, R"({"amount":12.5})", R"({"client_secret":"cs_secret"})"},
      {"api_create_payment_intent", R"({"input":{"amount":1999}})", true,
       {200, R"({"payment_intent_id":"pi_1","client_secret":"cs_secret"})"}, "POST", "/api-create-payment-intent", "",
       Key::Set, R"({"amount":1999})", R"({"client_secret":"cs_secret","payment_intent_id":"pi_1"})"},
      {"api_update_payment_intent", R"({"input":{"payment_intent_id":"pi_1","amount":100,"is_credit":true}})", true,
       {200, R"({"final_amount":103,"surcharge":3})"}, "POST", "/api-update-payment-intent", "", Key::Set,
       R"({"payment_intent_id":"pi_1","amount":100,"is_credit":true})", R"({"final_amount":103,"surcharge":3})"},
      {"api_payment_methods", "{}", true, {200, "[]"}, "GET", "/api-payment-methods", "", Key::Set, "", "[]"},
      // users
      {"api_get_user_by_id", R"({"id":"a b/c"})", true, {200, kUser}, "GET", "/users/a+b%2Fc", "", Key::Absent, "",
       kUser},
      {"get_all_users", R"({"limit":25,"offset":0,"sortDirection":"DESC","search":"a&b c"})", true,
       {200, "[" + kUser + "]"}, "GET", "/users", "limit=25&offset=0&sort_direction=DESC&search=a%26b+c", Key::Set, "",
       "[" + kUser + "]"},
      // farms
      {"farm_create", R"({"name":"F","idleShutdownSecs":1e39})", true, {200, kFarm}, "POST", "/farm", "", Key::Set,
       R"({"name":"F","idle_shutdown_secs":null})", kFarm},
      {"my_farms", "{}", false, {200, "[" + kFarm + "]"}, "GET", "/farms", "", Key::Empty, "", "[" + kFarm + "]"},
      {"my_farms", R"({"limit":0,"offset":-1,"sortField":"name","sortDirection":"ASC","search":"","searchField":"x"})",
       true, {200, "[]"}, "GET", "/farms", "_limit=0&_offset=-1&_sort_field=name&_sort_direction=ASC&_search=&_search_field=x",
       Key::Set, "", "[]"},
      {"farm_get_by_id", R"({"id":"a b/c"})", true, {200, kFarm}, "GET", "/farms/a+b%2Fc", "", Key::Absent, "", kFarm},
      {"farm_update", R"({"id":"f1","update":{}})", true, none, "PUT", "/farms/f1", "", Key::Set, "{}", "null"},
      {"farm_add_user", R"({"input":{"user_email":"a@b.c","farm_id":"f1","admin":false}})", true, none, "POST",
       "/farm-user", "", Key::Set, R"({"user_email":"a@b.c","farm_id":"f1","admin":false})", "null"},
      {"farm_update_user_access", R"({"update":{"farm_id":"f1","user_id":"u1","admin":true}})", true, none, "POST",
       "/farm-user-update", "", Key::Set, R"({"farm_id":"f1","user_id":"u1","admin":true})", "null"},
      {"farm_delete", R"({"id":"f1"})", true, none, "DELETE", "/farms/f1", "", Key::Set, "", "null"},
      // workers
      {"worker_get_by_id", R"({"id":"w1"})", true, {200, kWorker}, "GET", "/workers/w1", "", Key::Absent, "", kWorker},
      {"worker_update", R"({"id":"w1","newWorker":{"idle_shutdown_secs":null}})", true, none, "PUT", "/workers/w1", "",
       Key::Set, R"({"idle_shutdown_secs":null})", "null"},
      {"worker_delete", R"({"id":"w1"})", true, none, "DELETE", "/workers/w1", "", Key::Set, "", "null"},
      {"my_workers", R"({"limit":20})", true, {200, "[]"}, "GET", "/workers", "limit=20", Key::Set, "", "[]"},
      {"worker_available_cloud_gpus", "{}", true, {200, kGpus}, "GET", "/workers/available_cloud_gpus", "", Key::Set,
       "", kGpus},
  };
  for (const auto& c : cases) {
    // Clearing per row keeps the earlier rows' requests out of the one-request check.
    fake_.clear();
    fake_.answer(c.answer);
    sign_in(c.signed_in ? "key-123" : "");
    auto [ok, reply] = call(c.command, c.args);
    EXPECT_TRUE(ok) << c.command << ": " << reply;
    EXPECT_EQ(reply, c.reply) << c.command;
    expect_request(fake_, c);
  }
}

// One row of the error table. The arguments have to be acceptable, or the command would be refused
// before reaching the service and the row would test the wrong error.
struct FailureCase {
  std::string command, args;
  Form form;
  std::string result;  // the record name of the success body; empty: none is read
};

// Built once on first use and shared by the tests that walk through all rows; the returned
// reference stays valid until the program ends.
const std::vector<FailureCase>& failure_cases() {
  static const std::vector<FailureCase> cases = {
      {"api_get_me", "{}", Form::Wire, "models::User"},
      {"api_update_me", R"({"input":{}})", Form::Display, "models::User"},
      {"request_reset_password", R"({"input":{"email":"a@b.c"}})", Form::Display, ""},
      {"set_password", R"({"input":{"code":"c0de-secret","new_password":"np-secret"}})", Form::Display, ""},
      {"api_transfer_credit", R"({"input":{"email":"a@b.c","amount":5}})", Form::Display, ""},
      {"api_create_checkout_session", R"({"input":{"amount":1.0}})", Form::Display, "models::CheckoutSessionResponse"},
      {"api_create_payment_intent", R"({"input":{"amount":1}})", Form::Display, "models::PaymentIntentResponse"},
      {"api_update_payment_intent", R"({"input":{"payment_intent_id":"p","amount":1,"is_credit":false}})",
       Form::Display, "models::UpdatedAmountResponse"},
      {"api_payment_methods", "{}", Form::Display, "Vec<models::UserPaymentMethod>"},
      {"api_get_user_by_id", R"({"id":"u1"})", Form::Display, "models::User"},
      {"get_all_users", "{}", Form::Display, "Vec<models::User>"},
      {"farm_create", R"({"name":"F"})", Form::Display, "models::Farm"},
      {"my_farms", "{}", Form::Display, "Vec<models::Farm>"},
      {"farm_get_by_id", R"({"id":"f1"})", Form::Display, "models::Farm"},
      {"farm_update", R"({"id":"f1","update":{}})", Form::Display, ""},
      {"farm_add_user", R"({"input":{"user_email":"a@b.c","farm_id":"f1","admin":true}})", Form::Display, ""},
      {"farm_update_user_access", R"({"update":{"farm_id":"f1","user_id":"u1"}})", Form::Display, ""},
      {"farm_delete", R"({"id":"f1"})", Form::Display, ""},
      {"worker_get_by_id", R"({"id":"w1"})", Form::Display, "models::Worker"},
      {"worker_update", R"({"id":"w1","newWorker":{}})", Form::Display, ""},
      {"worker_delete", R"({"id":"w1"})", Form::Display, ""},
      {"my_workers", "{}", Form::Display, "Vec<models::Worker>"},
      {"worker_available_cloud_gpus", "{}", Form::Wire, "models::AvailableCloudGpus"},
  };
  return cases;
}

// Gives the record name as it appears in the error text: "Vec<models::User>" turns into
// "Vec&lt;models::User&gt;". Only angle brackets are replaced.
std::string html_escaped(std::string name) {
  for (auto [from, to] : {std::pair<std::string, std::string>{"<", "&lt;"}, {">", "&gt;"}}) {
    // The search resumes behind the inserted text, so a replacement is not scanned again.
    for (std::size_t at = name.find(from); at != std::string::npos; at = name.find(from, at + to.size()))
      name.replace(at, from.size(), to);
  }
  return name;
}

// Takes every row through three failures: a refusal by the service, a success answer of the wrong
// content type, and a connection that cannot be made. The closed port comes last because it
// redirects the base path for the rest of the test.
TEST_F(ServiceCommands, ErrorFormsPerCommand) {
  sign_in("key-123");
  for (const auto& c : failure_cases()) {
    // Refused with a JSON body: the wire text carries the body, the display text only the status.
    fake_.clear();
    fake_.answer({404, R"({"message":"nope"})"});
    auto [ok, text] = call(c.command, c.args);
    EXPECT_FALSE(ok) << c.command;
    if (c.form == Form::Wire)
      EXPECT_EQ(text, R"({"kind":"http","status":404,"message":"{\"message\":\"nope\"}"})") << c.command;
    else
      EXPECT_EQ(text, "error in response: status code 404 Not Found") << c.command;

    // A success answer that is not JSON.
    for (const std::string type : {"text/plain", "text/html"}) {
      // Commands with no record name read no body, so there is nothing to convert and both content
      // types are skipped.
      if (c.result.empty()) break;
      fake_.answer({200, "hello", type});
      auto [ok2, text2] = call(c.command, c.args);
      EXPECT_FALSE(ok2) << c.command;
      // For `my_farms` and text/plain this yields: Received `text/plain` content type response
      // that cannot be converted to `Vec&lt;models::Farm&gt;`.
      const std::string detail = "Received `" + type + "` content type response that cannot be converted to `" +
                                 html_escaped(c.result) + "`";
      if (c.form == Form::Wire)
        EXPECT_EQ(text2, R"({"kind":"json","status":null,"message":")" + detail + "\"}") << c.command;
      else
        EXPECT_EQ(text2, "error in json: " + detail) << c.command;
    }
  }

  // A closed port.
  ::setenv(zelv_service_client::kTestBasePathVariable, "http://127.0.0.1:1", 1);
  // The dispatcher already exists when the variable changes, so this relies on the base path being
  // read for each command. Only the start of the text is compared; the rest is the transport's own
  // wording.
  for (const auto& c : failure_cases()) {
    auto [ok, text] = call(c.command, c.args);
    EXPECT_FALSE(ok) << c.command;
    if (c.form == Form::Wire)
      EXPECT_TRUE(text.starts_with(R"({"kind":"network","status":null,"message":")")) << c.command << ": " << text;
    else
      EXPECT_TRUE(text.starts_with("error in transport: ")) << c.command << ": " << text;
  }
}

// Shows that commands needing the key stop before sending when the settings cannot be read, while
// registration still works.
TEST_F(ServiceCommands, UnreadableSettingsSendNothing) {
  corrupt_settings();
  // The expected text is taken from the same function that loads the configuration, so the test
  // does not depend on its wording.
  auto expected = zelv_service_client::api_config(sys_);
  ASSERT_FALSE(expected);
  fake_.answer({200, kUser});
  for (const auto& c : failure_cases()) {
    auto [ok, text] = call(c.command, c.args);
    EXPECT_FALSE(ok) << c.command;
    // The error form of the table does not apply here: `api_get_me` has the wire form for service
    // errors but reports this one as plain text. The GPU list alone wraps it, with a message of
    // its own.
    if (c.command == "worker_available_cloud_gpus")
      EXPECT_EQ(text, R"({"kind":"configuration","status":null,"message":"Could not load API settings"})");
    else
      EXPECT_EQ(text, expected.error()) << c.command;
  }
  // farm_update reports the settings before its own check.
  EXPECT_EQ(call("farm_update", R"({"id":"f","update":{"idle_shutdown_secs":0}})").second, expected.error());
  EXPECT_EQ(call("api_logout", "{}").second, expected.error());
  // Registration reads no settings.
  EXPECT_TRUE(call("api_register", R"({"input":{"email":"a@b.c","password":"pw-secret"}})").first);
  // The single request is the registration, which proves that the whole table, the extra
  // `farm_update` and the sign-out sent nothing.
  EXPECT_EQ(fake_.requests().size(), 1u);
  // A sign-in the service accepted cannot store its token.
  fake_.answer({200, R"({"token":"tok-secret"})"});
  // Sign-in needs no settings to send its request; it fails afterwards, when the token is to be
  // stored.
  EXPECT_EQ(call("api_login", R"({"input":{"email":"a@b.c","password":"pw-secret"}})").second,
            "Could not read account settings");
}

TEST_F(ServiceCommands, ArgumentRefusalsSendNothing) {
  sign_in("key-123");
  // The limit 2147483648 is one above the largest signed 32-bit integer. 20.0 and 1e3 are whole
  // numbers but are refused for being written as floating point. A repeated "email" key is refused
  // too. Among idle times, 1e-50 becomes zero as a 32-bit float and 1e39 becomes infinite, so
  // neither counts as a positive number.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"my_farms", R"({"limit":20.0})"},
      {"my_farms", R"({"limit":2147483648})"},
      {"my_workers", R"({"sortDirection":"desc"})"},
      {"get_all_users", R"({"offset":"3"})"},
      {"api_create_payment_intent", R"({"input":{"amount":19.99}})"},
      {"api_create_payment_intent", R"({"input":{"amount":1e3}})"},
      {"api_transfer_credit", R"({"input":{"email":"a@b.c","amount":"5"}})"},
      {"farm_get_by_id", R"({"id":5})"},
      {"api_get_profile_image", R"({"id":5})"},
      {"request_reset_password", R"({"input":{}})"},
      {"api_login", R"({"input":{"email":"a@b.c","email":"x@y.z","password":"pw-secret"}})"},
      {"farm_update", R"({"id":"f1","update":{"idle_shutdown_secs":0}})"},
      {"farm_update", R"({"id":"f1","update":{"idle_shutdown_secs":1e-50}})"},
      {"worker_update", R"({"id":"w1","newWorker":{"idle_shutdown_secs":-5}})"},
      {"worker_update", R"({"id":"w1","newWorker":{"idle_shutdown_secs":1e39}})"},
  };
  for (const auto& [command, args] : refused) {
    auto [ok, text] = call(command, args);
    EXPECT_FALSE(ok) << command << " " << args;
    // Idle times parse as numbers and are refused by a separate check with its own sentence; the
    // other rows fail while the arguments are being read.
    if (args.find("idle_shutdown_secs") != std::string::npos)
      EXPECT_EQ(text, "Idle timeout must be a positive number of seconds") << args;
    else
      EXPECT_TRUE(text.starts_with("invalid args `")) << command << ": " << text;
  }
  // Checked once after the loop, so it covers all refused rows together.
  EXPECT_TRUE(fake_.requests().empty());
  fake_.answer({204, "", std::nullopt});
  // The counterpart to 1e-50 above: 1e-40 is tiny but still nonzero as a 32-bit float, so it
  // passes the check and is sent.
  EXPECT_TRUE(call("farm_update", R"({"id":"f1","update":{"idle_shutdown_secs":1e-40}})").first);
}

TEST_F(ServiceCommands, SignInChangesOnlyTheKey) {
  // Sets several fields first, so that a sign-in which rewrote the settings from defaults would
  // show up in the comparison below.
  ASSERT_TRUE(db_system::modify_settings(sys_, [](ZelvSettings& s) {
    s.serve_render_worker = true;
    s.num_previews = 7;
    s.auto_download_images = false;
    s.status = "RUNNING";
    s.comfy_url = "http://127.0.0.1:9999";
    s.divadur_settings.username = "me";
  }));
  ZelvSettings before = stored();
  fake_.answer({200, R"({"token":"tok-secret"})"});
  auto [ok, reply] = call("api_login", R"({"input":{"email":"a@b.c","password":"pw-secret"}})");
  ASSERT_TRUE(ok) << reply;
  EXPECT_EQ(reply, "null");
  auto reqs = fake_.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/api-login");
  EXPECT_FALSE(reqs[0].has_header("X-API-Key"));
  EXPECT_EQ(reqs[0].body, R"({"email":"a@b.c","password":"pw-secret"})");
  ZelvSettings after = stored();
  EXPECT_EQ(after.divadur_settings.api_key, "tok-secret");
  // With the old key put back, the two records must serialise identically; a change to any other
  // serialised field fails the next line.
  after.divadur_settings.api_key = before.divadur_settings.api_key;
  EXPECT_EQ(zelv_records::entities::settings::to_json(after), zelv_records::entities::settings::to_json(before));

  // Refused: the wire text with the body; the key stays.
  fake_.answer({401, "bad credentials", "text/plain"});
  // A body that is not JSON is carried unchanged as the message. This call also gives the optional
  // code, which the first one left out, and the code appears in the request body only here.
  EXPECT_EQ(call("api_login", R"({"input":{"email":"a@b.c","password":"pw-secret","code":"1"}})").second,
            R"({"kind":"http","status":401,"message":"bad credentials"})");
  EXPECT_EQ(fake_.requests().back().body, R"({"email":"a@b.c","password":"pw-secret","code":"1"})");
  EXPECT_EQ(stored().divadur_settings.api_key, "tok-secret");
}

// Guards against a lost update. If sign-in loaded the settings before its request and saved that
// copy afterwards, a flag written in between would be overwritten.
TEST_F(ServiceCommands, AFlagWrittenDuringSignInSurvives) {
  // The answer is held back for 300 ms, so the write made after 100 ms falls while sign-in is
  // waiting for the service.
  fake_.answer({200, R"({"token":"tok-secret"})", "application/json", {}, std::chrono::milliseconds(300)});
  // Runs on another thread because `call` blocks until the reply. A future from `std::async` waits
  // in its destructor, so the captured references stay valid even if an assertion leaves the test
  // early.
  auto login = std::async(std::launch::async,
                          [&] { return call("api_login", R"({"input":{"email":"a@b.c","password":"pw-secret"}})"); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(db_system::modify_settings(sys_, [](ZelvSettings& s) { s.serve_nr_comfy = true; }));
  EXPECT_TRUE(login.get().first);
  EXPECT_TRUE(stored().serve_nr_comfy);
  EXPECT_EQ(stored().divadur_settings.api_key, "tok-secret");
}

// Sign-out resets the whole settings record to its defaults, not just the key, and does so whether
// or not the service can be reached.
TEST_F(ServiceCommands, SignOut) {
  sign_in("key-123");
  fake_.answer({204, "", std::nullopt});
  EXPECT_EQ(call("api_logout", "{}"), (std::pair<bool, std::string>{true, "null"}));
  auto reqs = fake_.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/logout");
  EXPECT_FALSE(reqs[0].has_header("X-API-Key"));
  EXPECT_EQ(reqs[0].body, "");
  const std::string defaults =
      zelv_records::entities::settings::to_json(zelv_records::entities::settings::default_settings());
  EXPECT_EQ(zelv_records::entities::settings::to_json(stored()), defaults);

  sign_in("key-123");
  ::setenv(zelv_service_client::kTestBasePathVariable, "http://127.0.0.1:1", 1);
  auto [ok, text] = call("api_logout", "{}");
  EXPECT_FALSE(ok);
  EXPECT_TRUE(text.starts_with(R"({"kind":"network","status":null,"message":")")) << text;
  // The command reports the network error, yet the local reset has taken place: the user is signed
  // out here even when the service was not told.
  EXPECT_EQ(zelv_records::entities::settings::to_json(stored()), defaults);
}

TEST_F(ServiceCommands, ProfileImageIsSavedWholeUnderItsAnnouncedName) {
  std::filesystem::create_directories(home_.app_dir() + "renders");
  static const char kPng[] = "\x89PNG\r\n\x1a\n\0\0image";
  // The length is given explicitly because the data contains zero bytes, at which a plain C string
  // would end; subtracting one drops the literal's terminator.
  const std::string png(kPng, sizeof kPng - 1);
  // The cookie carries one of the listed secrets, so the check at teardown would also notice
  // response headers being printed.
  fake_.answer({200, png, "image/png",
                {{"Content-Disposition", "attachment; filename=\"me.png\""}, {"Set-Cookie", "session=key-123"}}});
  auto [ok, reply] = call("api_get_profile_image", R"({"id":"a b/c"})");
  ASSERT_TRUE(ok) << reply;
  const std::string target = home_.app_dir() + "renders/me.png";
  // The reply is the path of the saved file as a JSON string.
  EXPECT_EQ(reply, d::json_string(target));
  std::ifstream in(target, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), png);
  EXPECT_EQ(fake_.requests().back().path, "/profile_image/a+b%2Fc");
  EXPECT_FALSE(fake_.requests().back().has_header("X-API-Key"));

  fake_.answer({404, "no such user", "text/plain"});
  // A refusal is reported as the bare body text, neither in the wire nor in the display form.
  EXPECT_EQ(call("api_get_profile_image", R"({"id":"u"})"), (std::pair<bool, std::string>{false, "no such user"}));
  // Without a Content-Disposition header no file name is announced, so a good image is still an
  // error.
  fake_.answer({200, png, "image/png"});
  EXPECT_FALSE(call("api_get_profile_image", R"({"id":"u"})").first);
  std::size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(home_.app_dir() + "renders")) {
    (void)e;
    ++files;
  }
  // Only the first image may remain; the two failed calls must leave no file behind, not even a
  // partial one.
  EXPECT_EQ(files, 1u);
}

// Covers registration in order of its conditions: an existing worker of this machine, no GPU, a
// cloud worker, and no sign-in. Answers are set per path because one command may send two
// requests.
TEST_F(ServiceCommands, WorkerCreate) {
  sign_in("key-123");
  // A desktop registration finds this machine's worker and moves it.
  fake_.answer_path("/workers", {200, R"([{"id":"w9","created_at":1,"updated_at":2,"status":"ACTIVE","kind":"PEER","machine_id":"m-1"}])"});
  fake_.answer_path("/workers/w9", {204, "", std::nullopt});
  auto [ok, reply] = call("worker_create", R"({"name":"desk","farmId":"f2"})");
  ASSERT_TRUE(ok) << reply;
  // The update was answered without a body, so the new farm in the reply cannot come from that
  // answer.
  EXPECT_EQ(nlohmann::json::parse(reply)["farm_id"], "f2");
  auto reqs = fake_.requests();
  ASSERT_EQ(reqs.size(), 2u);
  // The second request changes only the farm; the given name is not sent for a worker that already
  // exists.
  EXPECT_EQ(reqs[1].body, R"({"farm_id":"f2"})");

  // Without a GPU: the plain text, and nothing sent.
  fake_.clear();
  gpu_ = {std::nullopt, 0, std::string("NVML: driver not loaded")};
  EXPECT_EQ(call("worker_create", R"({"name":"desk"})").second, zelv_operations::worker::kNoGpuMemory);
  EXPECT_TRUE(fake_.requests().empty());
  // A cloud worker does not need one.
  fake_.answer_path("/worker", {200, kWorker});
  EXPECT_TRUE(call("worker_create", R"({"name":"rent","kind":"CLOUD","peerConfig":{"serve_cloud":true}})").first);
  ASSERT_EQ(fake_.requests().size(), 1u);
  // The cloud worker goes through with the GPU still missing, and the given peer configuration
  // does not appear in the request.
  EXPECT_EQ(fake_.requests()[0].body, R"({"name":"rent","kind":"CLOUD"})");
  // Signed out: the wire 401, nothing sent.
  fake_.clear();
  // Restores a usable GPU, so that the empty key is the only reason left for the refusal.
  gpu_ = {std::string("RTX"), 8000000000ull, std::nullopt};
  sign_in("");
  EXPECT_EQ(call("worker_create", R"({"name":"desk"})").second,
            R"({"kind":"http","status":401,"message":"Sign in to continue"})");
  EXPECT_TRUE(fake_.requests().empty());
}

// Saving the settings also informs the service: the command looks up this machine's worker and
// then updates its status.
TEST_F(ServiceCommands, SettingsUpdatePushesTheServingFlags) {
  sign_in("key-123");
  fake_.answer_path("/workers", {200, R"([{"id":"w9","created_at":1,"updated_at":2,"status":"ACTIVE","kind":"PEER","machine_id":"m-1"}])"});
  fake_.answer_path("/workers/w9", {204, "", std::nullopt});
  ZelvSettings s = stored();
  s.serve_render_worker = true;
  auto [ok, reply] = call("update_zelv_settings", R"({"newSettings":)" + zelv_records::entities::settings::to_json(s) + "}");
  ASSERT_TRUE(ok) << reply;
  EXPECT_EQ(reply, "null");
  auto reqs = fake_.requests();
  ASSERT_EQ(reqs.size(), 2u);
  // The lookup asks for a single worker with this machine id, the most recently updated first.
  EXPECT_EQ(reqs[0].query, "limit=1&sort_field=updated_at&sort_direction=DESC&search=m-1&search_field=machine_id");
  EXPECT_EQ(reqs[1].method, "PUT");
  // The flag set above gives "ACTIVE"; the comfy status is sent as well, as "INACTIVE", since its
  // flag was not set.
  EXPECT_EQ(reqs[1].body, R"({"status":"ACTIVE","status_comfy":"INACTIVE"})");
  EXPECT_TRUE(stored().serve_render_worker);
}

}  // namespace

namespace {

// 9007199254740992 is 2 to the power of 53, one more than JavaScript's largest safe integer. The
// same user record is refused by `api_get_me` but accepted by `api_update_me` and within
// `get_all_users`, so the check belongs to particular commands and not to the record.
TEST_F(ServiceCommands, UnsafeNumbersAreRefusedOnlyWhereChecked) {
  sign_in("key-123");
  const std::string big_user =
      R"({"id":"u1","created_at":9007199254740992,"updated_at":2,"status":"ACTIVE","admin":false,"display_name":"U","verified":true,"credits":{"available":5.0,"reserved":0.0}})";
  const std::string unsafe = R"({"kind":"boundary","status":null,"message":"API integer exceeds JavaScript's safe number range"})";
  fake_.answer({200, big_user});
  EXPECT_EQ(call("api_get_me", "{}").second, unsafe);
  EXPECT_TRUE(call("api_update_me", R"({"input":{}})").first);
  EXPECT_TRUE(call("get_all_users", "{}").first == false);  // a list is expected; the user is not one
  fake_.answer({200, "[" + big_user + "]"});
  EXPECT_TRUE(call("get_all_users", "{}").first);
  std::string gpus = kGpus;
  // The 11 characters replaced are exactly `"memory":24`; the 16 replaced further down are the
  // digits of the large number.
  gpus.replace(gpus.find("\"memory\":24"), 11, "\"memory\":9007199254740992");
  fake_.answer({200, gpus});
  EXPECT_EQ(call("worker_available_cloud_gpus", "{}").second, unsafe);
  // One less is the largest safe integer, so this pins the limit from the accepted side.
  gpus.replace(gpus.find("9007199254740992"), 16, "9007199254740991");
  fake_.answer({200, gpus});
  EXPECT_TRUE(call("worker_available_cloud_gpus", "{}").first);
}

}  // namespace

namespace {

// Fixes the order of steps when settings cannot be written. Sign-out stores first and contacts the
// service only afterwards, so a refused write sends nothing. Sign-in must ask the service first,
// since it has no token to store before that.
TEST_F(ServiceCommands, RefusedSettingsWritesKeepTheKeyAndTellTheServiceNothing) {
  // Has to come before the triggers are created, because they would refuse this write as well.
  sign_in("key-123");
  // Every write of the settings table is refused from now on.
  EXPECT_EQ(zelv_test::sql_text(db_file(),
                                "CREATE TRIGGER no_update BEFORE UPDATE ON zelv_settings BEGIN SELECT RAISE(ABORT, "
                                "'locked'); END; CREATE TRIGGER no_insert BEFORE INSERT ON zelv_settings BEGIN SELECT "
                                "RAISE(ABORT, 'locked'); END; CREATE TRIGGER no_delete BEFORE DELETE ON zelv_settings "
                                "BEGIN SELECT RAISE(ABORT, 'locked'); END;"),
            "");
  fake_.answer({204, "", std::nullopt});
  auto [ok, text] = call("api_logout", "{}");
  EXPECT_FALSE(ok);
  // The word comes from the trigger's abort message, so the database's own error reaches the
  // caller.
  EXPECT_NE(text.find("locked"), std::string::npos) << text;
  EXPECT_TRUE(fake_.requests().empty());
  // The triggers block writes only; the settings can still be read and must hold the old key.
  EXPECT_EQ(stored().divadur_settings.api_key, "key-123");

  fake_.answer({200, R"({"token":"tok-secret"})"});
  // A failed write has a different message from the failed read in
  // `UnreadableSettingsSendNothing`, and the previous key stays in place.
  EXPECT_EQ(call("api_login", R"({"input":{"email":"a@b.c","password":"pw-secret"}})"),
            (std::pair<bool, std::string>{false, "Could not store account settings"}));
  EXPECT_EQ(stored().divadur_settings.api_key, "key-123");
}

}  // namespace
