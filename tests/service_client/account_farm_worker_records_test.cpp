// The account, payment, farm, worker and cloud GPU records of the service:
// reading rules on both read paths (JSON text and JSON value), the three
// states of nullable fields, float texts against the numpy reference, and
// debug forms without secrets.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "records/json/codec.hpp"
#include "service_client/models/account.hpp"
#include "service_client/models/cloud_gpu.hpp"
#include "service_client/models/farm.hpp"
#include "service_client/models/payment.hpp"
#include "service_client/models/worker.hpp"
#include "tests/support/json_error.hpp"

namespace {

namespace json = zelv_records::json;
namespace m = zelv_service_client::models;
using json::Nullable;

// Reads on both paths; both must agree on success, and on the error text
// apart from its position.
template <class T>
zelv::Result<T> read_both(const std::string& text, bool text_only = false) {
  // The text path gives the result that callers receive; the value path below only serves as a
  // cross-check. Text that parse_text refuses skips that check, so malformed JSON is judged by
  // this read alone.
  auto a = json::read_text<T>(text);
  auto parsed = json::parse_text(text);
  if (parsed.ok() && !text_only) {
    auto b = json::read_value<T>(*parsed);
    EXPECT_EQ(a.ok(), b.ok()) << text;
    if (a.ok() && b.ok()) { EXPECT_TRUE(*a == *b) << text; }
    // Position is stripped from the text error only, since a parsed value no longer knows where in
    // the text it came from and its error is compared as it stands.
    if (!a.ok() && !b.ok()) {
      EXPECT_EQ(zelv_test::strip_position(a.error()), b.error()) << text;
    }
  }
  return a;
}

// A worker object left open on purpose: each tail adds its own last field, if any, and the closing
// brace. Its keys must stay in the order the writer uses, because written text is compared with it
// character by character.
const std::string kWorker = R"({"id":"w1","created_at":1,"updated_at":2,"status":"ACTIVE","kind":"PEER")";

// Absent, null and set must remain three distinct states through text, value and encoded forms.
// Collapsing absent into null would add a key to the first case, and the reverse would drop one
// from the second.
TEST(ServiceRecords, NullableStatesSurviveRoundTrips) {
  struct Case {
    std::string tail;
    Nullable<float> expected;
  };
  const Case cases[] = {
      {"}", Nullable<float>::absent()},
      {R"(,"idle_shutdown_secs":null})", Nullable<float>::null()},
      {R"(,"idle_shutdown_secs":600})", Nullable<float>::of(600.0f)},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.tail);
    auto w = read_both<m::Worker>(kWorker + k.tail);
    ASSERT_TRUE(w.ok()) << w.error();
    EXPECT_EQ(w->idle_shutdown_secs, k.expected);
    const std::string written = json::write_text(*w);
    // Only the set case changes on the way through: the field is a float, so 600 is read as 600.0f
    // and written as 600.0. The absent and null tails must come back exactly as given.
    const std::string want = k.expected.has_value() ? kWorker + R"(,"idle_shutdown_secs":600.0})" : kWorker + k.tail;
    EXPECT_EQ(written, want);
    EXPECT_EQ(json::write_value(*w), nlohmann::json::parse(want));
    EXPECT_EQ(*json::decode<m::Worker>(json::encode(*w)), *w);
  }
  // An untouched update writes no keys at all, so a null in the body can only come from a field
  // set to null explicitly.
  m::UpdateWorker u;
  EXPECT_EQ(json::write_text(u), "{}");
  u.idle_shutdown_secs = Nullable<float>::null();
  EXPECT_EQ(json::write_text(u), R"({"idle_shutdown_secs":null})");
  auto back = read_both<m::UpdateWorker>(R"({"idle_shutdown_secs":null})");
  ASSERT_TRUE(back.ok());
  EXPECT_TRUE(back->idle_shutdown_secs.is_null());

  // Here pool is null in the input and has to reappear as null, not vanish. The price blocks hold
  // floats, so 1 comes back as 1.0, while the counts in maxCount and memory stay integers and keep
  // their form.
  const std::string gpu =
      R"({"id":"g","name":"G","pool":null,"manufacturer":"NVIDIA","memory":24,"secure":true,"community":false,)"
      R"("price":{"secure":1.5,"community":1},"plexaPrice":{"secure":2,"community":1},"maxCount":{"secure":1,"community":2}})";
  auto g = read_both<m::CloudGpu>(gpu);
  ASSERT_TRUE(g.ok()) << g.error();
  EXPECT_TRUE(g->pool.is_null());
  EXPECT_EQ(json::write_text(*g),
            R"({"id":"g","name":"G","pool":null,"manufacturer":"NVIDIA","memory":24,"secure":true,"community":false,)"
            R"("price":{"secure":1.5,"community":1.0},"plexaPrice":{"secure":2.0,"community":1.0},)"
            R"("maxCount":{"secure":1,"community":2}})");
}

TEST(ServiceRecords, FloatTextsMatchTheReference) {
  std::ifstream in(std::string(ZELV_SOURCE_DIR) + "/tests/fixtures/service_client/float_texts.json");
  ASSERT_TRUE(in) << "fixture missing";
  std::stringstream ss;
  ss << in.rdbuf();
  const auto cases = nlohmann::json::parse(ss.str());
  // Guards against a fixture with too few cases, since an empty array would let the loop below
  // pass without testing anything.
  ASSERT_GE(cases.size(), 3u);
  for (const auto& c : cases) {
    const std::string input = c["input"];
    SCOPED_TRACE(input);
    // The fixture keeps its numbers as strings, and they are pasted unquoted into the JSON, so the
    // reader sees the exact digits of the case.
    auto f = json::read_text<m::CreateFarm>(R"({"idle_shutdown_secs":)" + input + "}");
    ASSERT_TRUE(f.ok()) << f.error();
    const std::string want = c["written"];
    EXPECT_EQ(json::write_text(*f), R"({"idle_shutdown_secs":)" + want + "}");
  }
}

TEST(ServiceRecords, ReadingRules) {
  struct Case {
    std::string text;
    std::string error_part;  // empty: reads
  };
  // Supplies the remaining fields and the closing brace, so each row that uses it varies only the
  // head of the record.
  const std::string farm_tail = R"("name":"F","user_ids":[],"farm_access":[],"worker_ids":[]})";
  // Integer fields go by notation, not by worth: 2.0 and 1e3 are whole numbers yet are refused as
  // floats. 9223372036854775808 is one above the largest signed 64-bit integer, so its type passes
  // and its value fails. The two short rows lack several fields, and the error names id or
  // created_at, whichever is the first one missing. Unknown keys are skipped, even with nested
  // content.
  const Case farm_cases[] = {
      {R"({"id":"f","created_at":1,"updated_at":2,"status":"ACTIVE",)" + farm_tail, ""},
      {R"({"id":"f","created_at":2.0,"updated_at":2,"status":"ACTIVE",)" + farm_tail, "invalid type"},
      {R"({"id":"f","created_at":1e3,"updated_at":2,"status":"ACTIVE",)" + farm_tail, "invalid type"},
      {R"({"id":"f","created_at":9223372036854775808,"updated_at":2,"status":"ACTIVE",)" + farm_tail,
       "invalid value"},
      {R"({"id":null,"created_at":1,"updated_at":2,"status":"ACTIVE",)" + farm_tail, "invalid type"},
      {R"({"id":"f","created_at":1,"updated_at":2,"status":"active",)" + farm_tail, "unknown variant"},
      {R"({"id":"f","id":"g","created_at":1,"updated_at":2,"status":"ACTIVE",)" + farm_tail, "duplicate field"},
      {R"({"status":"ACTIVE","created_at":1})", "missing field `id`"},
      {R"({"id":"f","status":"ACTIVE","name":"F"})", "missing field `created_at`"},
      {R"({"id":"f","created_at":1,"updated_at":2,"status":"ACTIVE","extra":[1,{}],)" + farm_tail, ""},
  };
  for (const Case& k : farm_cases) {
    SCOPED_TRACE(k.text);
    // A parsed value keeps one of two repeated keys: only the text path sees both.
    auto r = read_both<m::Farm>(k.text, k.error_part == "duplicate field");
    EXPECT_EQ(r.ok(), k.error_part.empty()) << (r.ok() ? "" : r.error());
    if (!r.ok() && !k.error_part.empty()) {
      EXPECT_NE(r.error().find(k.error_part), std::string::npos) << r.error();
    }
  }
  // A fraction is refused for amount, in contrast to the credit fields below, which take integers
  // and write them back as floats.
  auto amount = read_both<m::CreatePaymentIntentInput>(R"({"amount":10.5})");
  EXPECT_FALSE(amount.ok());
  auto credit = read_both<m::UserCredit>(R"({"available":5,"reserved":0})");
  ASSERT_TRUE(credit.ok());
  EXPECT_EQ(json::write_text(*credit), R"({"available":5.0,"reserved":0.0})");
  // These records are filled by position, so the values follow the order in which the members are
  // declared.
  EXPECT_EQ(json::write_text(m::UpdateUser{"n", "e", "v", m::UserPlexaSettings{false}}),
            R"({"name":"n","email":"e","vibe":"v","plexa":{"enabled":false}})");
  // An empty std::optional is left out of the text, unlike a Nullable set to null, which is
  // written.
  EXPECT_EQ(json::write_text(m::CloudConfig{m::CloudStatus::Active, "i", "A100", std::nullopt}),
            R"({"status":"ACTIVE","id":"i","gpu":"A100"})");
  EXPECT_EQ(json::write_text(m::ApiLoginRequest{"e", "p", std::nullopt}), R"({"email":"e","password":"p"})");
  // Enum words are matched by case: PEER reads in the worker records above, peer does not.
  EXPECT_FALSE(read_both<m::WorkerKind>(R"("peer")").ok());
}

TEST(ServiceRecords, DebugFormsHideSecrets) {
  // The marker XYZZY stands in each field that must be masked; the other fields hold different
  // values so that they cannot trip the search.
  const std::string texts[] = {
      json::debug_text(m::ApiLoginRequest{"e@x", "XYZZY", "123"}),
      json::debug_text(m::RegisterUser{"n", "e@x", "XYZZY", std::nullopt}),
      json::debug_text(m::UserActivatePasswordReset{"123", "XYZZY"}),
      json::debug_text(m::ApiLoginResponse{"XYZZY"}),
      json::debug_text(m::PaymentIntentResponse{"XYZZY", "pi_1"}),
      json::debug_text(m::CheckoutSessionResponse{"XYZZY"}),
  };
  for (const auto& t : texts) {
    // Both checks are needed: a form that simply dropped the field would pass the first, and only
    // the asterisks show that it was masked.
    EXPECT_EQ(t.find("XYZZY"), std::string::npos) << t;
    EXPECT_NE(t.find("***"), std::string::npos) << t;
  }
  // Index 4 is the PaymentIntentResponse, so the order of the array matters. Its second field must
  // stay readable, which shows that masking works per field and not on the whole record.
  EXPECT_NE(texts[4].find("pi_1"), std::string::npos);
}

}  // namespace
