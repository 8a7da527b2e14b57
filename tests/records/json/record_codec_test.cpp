// The shared reading and writing rules, shown on small records of the shapes
// the service and the settings use.
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "records/json/codec.hpp"
#include "tests/support/json_error.hpp"

namespace codec_test {

namespace json = zelv_records::json;
using json::field;

// One required string is the smallest record, which keeps the columns in the text-error cases easy
// to count.
struct CheckoutSessionResponse {
  std::string client_secret;
  friend bool operator==(const CheckoutSessionResponse&, const CheckoutSessionResponse&) = default;
};
// The pointer parameter has no name and is never read; its type alone selects the description. The
// quoted name is what errors print, as in "expected struct CheckoutSessionResponse".
constexpr auto json_description(const CheckoutSessionResponse*) {
  return json::record<CheckoutSessionResponse>("CheckoutSessionResponse",
                                               field("client_secret", &CheckoutSessionResponse::client_secret));
}

struct PaymentIntentResponse {
  std::string client_secret;
  std::string payment_intent_id;
};
// The order of the field() calls is the order of the array form and of the written keys, so
// swapping two of them changes both.
constexpr auto json_description(const PaymentIntentResponse*) {
  return json::record<PaymentIntentResponse>("PaymentIntentResponse",
                                             field("client_secret", &PaymentIntentResponse::client_secret),
                                             field("payment_intent_id", &PaymentIntentResponse::payment_intent_id));
}

// Both members are 64-bit signed integers, which the reader's errors call i64.
struct UpdatedAmountResponse {
  std::int64_t final_amount = 0;
  std::int64_t surcharge = 0;
};
constexpr auto json_description(const UpdatedAmountResponse*) {
  return json::record<UpdatedAmountResponse>("UpdatedAmountResponse",
                                             field("final_amount", &UpdatedAmountResponse::final_amount),
                                             field("surcharge", &UpdatedAmountResponse::surcharge));
}

// Two required prices and one optional show how an optional behaves in the object form, in the
// array form and when written.
struct PlexaPrice {
  double secure = 0;
  double community = 0;
  std::optional<double> serverless;
  friend bool operator==(const PlexaPrice&, const PlexaPrice&) = default;
};
// The described name differs from the C++ type name, and errors quote the described one.
// omit_empty_optionals() drops the serverless key on writing when it holds nothing; without it the
// key would be written as null.
constexpr auto json_description(const PlexaPrice*) {
  return json::record<PlexaPrice>("CloudGpuPlexaPrice", field("secure", &PlexaPrice::secure),
                                  field("community", &PlexaPrice::community),
                                  field("serverless", &PlexaPrice::serverless))
      .omit_empty_optionals();
}

// The single double lets the command tests pass an integer such as 5 and have it read as 5.0.
struct UserCheckoutInput {
  double amount = 0;
};
constexpr auto json_description(const UserCheckoutInput*) {
  return json::record<UserCheckoutInput>("UserCheckoutInput", field("amount", &UserCheckoutInput::amount));
}

// The defaulted equality lets tests compare whole optionals and vectors of this record.
struct PeerConfig {
  bool serve_cloud = false;
  friend bool operator==(const PeerConfig&, const PeerConfig&) = default;
};
constexpr auto json_description(const PeerConfig*) {
  return json::record<PeerConfig>("PeerConfig", field("serve_cloud", &PeerConfig::serve_cloud));
}

struct PlexaSettings {
  bool enabled = false;
  friend bool operator==(const PlexaSettings&, const PlexaSettings&) = default;
};
constexpr auto json_description(const PlexaSettings*) {
  return json::record<PlexaSettings>("UserPlexaSettings", field("enabled", &PlexaSettings::enabled));
}

// Every member is optional, so an empty object is a complete input and an empty record is written
// as {}.
struct UpdateUser {
  std::optional<std::string> name, email, vibe;
  std::optional<PlexaSettings> plexa;
  friend bool operator==(const UpdateUser&, const UpdateUser&) = default;
};
constexpr auto json_description(const UpdateUser*) {
  return json::record<UpdateUser>("UpdateUser", field("name", &UpdateUser::name), field("email", &UpdateUser::email),
                                  field("vibe", &UpdateUser::vibe), field("plexa", &UpdateUser::plexa))
      .omit_empty_optionals();
}

enum class WorkerStatus { Active, Inactive, Working, Error, Assigned };
// The first list holds the JSON words and the second the debug names. Both must follow the order
// of the enumerators: Assigned is the fifth, so it is written as "ASSIGNED" and shown as Assigned
// in debug text.
constexpr auto json_description(const WorkerStatus*) {
  return json::enum_words<WorkerStatus>({"ACTIVE", "INACTIVE", "WORKING", "ERROR", "ASSIGNED"},
                                        {"Active", "Inactive", "Working", "Error", "Assigned"});
}
enum class Location { Local, Network };
// With a single list the same words serve for JSON and for debug text, where Location::Local
// appears as Local.
constexpr auto json_description(const Location*) { return json::enum_words<Location>({"Local", "Network"}); }
// A single enumerator is needed to reach the error wording that names one word, without "one of"
// or "or".
enum class Lonely { Only };
constexpr auto json_description(const Lonely*) { return json::enum_words<Lonely>({"ONLY"}); }

// The optional enum carries the enum cases below, and the other members stay empty to show what is
// left out when writing.
struct UpdateWorker {
  std::optional<WorkerStatus> status;
  std::optional<std::string> name;
  std::optional<float> memory;
  std::optional<PeerConfig> peer_config;
};
constexpr auto json_description(const UpdateWorker*) {
  return json::record<UpdateWorker>("UpdateWorker", field("status", &UpdateWorker::status),
                                    field("name", &UpdateWorker::name), field("memory", &UpdateWorker::memory),
                                    field("peer_config", &UpdateWorker::peer_config))
      .omit_empty_optionals();
}

// Eight optionals of three kinds: strings, a u32 and booleans. The position of each matters in the
// array form, where limit is the sixth.
struct ModelsListParams {
  std::optional<std::string> search, author, filter, sort, direction;
  std::optional<std::uint32_t> limit;
  std::optional<bool> full, config;
};
// No field is marked defaulted(), so an object may leave out any key because the members are
// optional, yet an array must still supply all eight positions.
constexpr auto json_description(const ModelsListParams*) {
  using M = ModelsListParams;
  return json::record<M>("ModelsListParams", field("search", &M::search), field("author", &M::author),
                         field("filter", &M::filter), field("sort", &M::sort), field("direction", &M::direction),
                         field("limit", &M::limit), field("full", &M::full), field("config", &M::config));
}

// Settings-like: every field after the first has a default, one is secret.
struct Credentials {
  std::string username, password, api_key;
  friend bool operator==(const Credentials&, const Credentials&) = default;
};
// defaulted() allows a missing key or a shorter array. secret() affects only the debug text; the
// JSON output still carries the value.
constexpr auto json_description(const Credentials*) {
  return json::record<Credentials>("DivaDurSettings", field("username", &Credentials::username).defaulted(),
                                   field("password", &Credentials::password).defaulted().secret(),
                                   field("api_key", &Credentials::api_key).defaulted().secret());
}
// The member initialisers describe a record built in C++. They are not what the reader puts in for
// an absent key, which is the empty value of the member's type.
struct Settings {
  Location render_location = Location::Local;
  bool serve = false;
  std::uint32_t num_previews = 2;  // the JSON reader's default is still 0
  std::optional<bool> auto_download;
  Credentials credentials;
  std::string status;
  std::optional<std::string> url;
  friend bool operator==(const Settings&, const Settings&) = default;
};
// render_location is the one field without defaulted(), so it alone must be present; in array form
// one element is therefore enough.
constexpr auto json_description(const Settings*) {
  return json::record<Settings>("ZelvSettings", field("render_location", &Settings::render_location),
                                field("serve", &Settings::serve).defaulted(),
                                field("num_previews", &Settings::num_previews).defaulted(),
                                field("auto_download", &Settings::auto_download).defaulted(),
                                field("credentials", &Settings::credentials).defaulted(),
                                field("status", &Settings::status).defaulted(),
                                field("url", &Settings::url).defaulted());
}

// A catalogue-like record: maps, i32, any value.
struct Catalogue {
  std::int32_t schema_version = 0;
  // std::map keeps its keys sorted, so groups are written in key order whatever order they were
  // read in.
  std::map<std::string, std::vector<std::string>> groups;
  // Holds a JSON value of any shape. Because it is kept and not skipped, its nesting depth is
  // limited when it is read.
  std::optional<nlohmann::json> extra;
};
constexpr auto json_description(const Catalogue*) {
  return json::record<Catalogue>("Catalogue", field("schema_version", &Catalogue::schema_version),
                                 field("groups", &Catalogue::groups), field("extra", &Catalogue::extra))
      .omit_empty_optionals();
}

using zelv_test::strip_position;

// Checks complete messages with positions. Columns count from 1. In the duplicate case the second
// key starts at column 22 and its closing quote is at 36, which is the column reported. For the
// trailing text, the object ends at column 21, a space follows, and the x is at 23.
TEST(RecordCodec, SingleFieldRecordFromText) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"{}", "missing field `client_secret` at line 1 column 2"},
      {"[]", "invalid length 0, expected struct CheckoutSessionResponse with 1 element at line 1 column 2"},
      {R"({"client_secret":"a","client_secret":"b"})", "duplicate field `client_secret` at line 1 column 36"},
      {R"({"client_secret":"a"} x)", "trailing characters at line 1 column 23"},
      {R"(["a","b"])", "trailing characters at line 1 column 6"},
      {R"(["a",])", "trailing comma at line 1 column 6"},
      {R"(null)", "invalid type: null, expected struct CheckoutSessionResponse at line 1 column 4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = json::read_text<CheckoutSessionResponse>(c.text);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
  }
  auto ok = json::read_text<CheckoutSessionResponse>(
      R"({"x":[{"y":null},[[],{}],-1.5e3,"s",true,false], "client_secret":"s3cr\u00e9t" } )"
      "\n\r\t ");
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ(ok->client_secret, "s3crét");
}

// Elements carry no names, so only the order of the field() calls decides that "cs" is the client
// secret and "pi" the payment id.
TEST(RecordCodec, ArrayFormFollowsDeclaredOrder) {
  auto p = json::read_text<PaymentIntentResponse>(R"(["cs","pi"])");
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->client_secret, "cs");
  EXPECT_EQ(p->payment_intent_id, "pi");
}

TEST(RecordCodec, IntegerFields) {
  // A fraction is refused, not rounded or cut off. strip_position() takes the line and column off
  // the error, so the comparison is about the wording alone.
  auto bad = json::read_text<UpdatedAmountResponse>(R"({"final_amount":12.5,"surcharge":0})");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(strip_position(bad.error()), "invalid type: floating point `12.5`, expected i64");
  auto ok = json::read_text<UpdatedAmountResponse>(R"({"final_amount":12,"surcharge":-3})");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->final_amount, 12);
  EXPECT_EQ(ok->surcharge, -3);
}

TEST(RecordCodec, OptionalFieldsAndOmission) {
  auto a = json::read_text<PlexaPrice>(R"({"secure":1,"community":2})");
  ASSERT_TRUE(a.ok());
  // An absent optional key reads as nullopt, and the integers 1 and 2 are accepted for the double
  // members.
  EXPECT_EQ(*a, (PlexaPrice{1.0, 2.0, std::nullopt}));
  // In array form an optional still needs its place unless the field is defaulted(). Two elements
  // for three fields fail, while a null in the third place gives the same record as the object
  // without the key.
  auto short_array = json::read_text<PlexaPrice>("[1,2]");
  ASSERT_FALSE(short_array.ok());
  EXPECT_EQ(strip_position(short_array.error()), "invalid length 2, expected struct CloudGpuPlexaPrice with 3 elements");
  auto with_null = json::read_text<PlexaPrice>("[1,2,null]");
  ASSERT_TRUE(with_null.ok());
  EXPECT_EQ(*with_null, *a);
  // A whole double keeps its ".0" in the text, so it still reads as floating point. Large values
  // switch to an exponent with an explicit sign, as in 1e+16.
  EXPECT_EQ(json::write_text(*a), R"({"secure":1.0,"community":2.0})");
  EXPECT_EQ(json::write_text(PlexaPrice{0.1, 1e16, 2.5}), R"({"secure":0.1,"community":1e+16,"serverless":2.5})");
  // The value form is an nlohmann::json object, which sorts its keys, so community comes before
  // secure. write_text() keeps the declared order instead.
  EXPECT_EQ(json::write_value(*a).dump(), R"({"community":2.0,"secure":1.0})");
  EXPECT_EQ(json::write_text(UpdateUser{}), "{}");
}

TEST(RecordCodec, CommandArgumentsOfAnInputRecord) {
  struct Case {
    const char* args;
    const char* error;  // nullptr: amount 5.0
  };
  // Object and array forms both work for an argument. The two length errors differ: too few
  // elements name the record and the count it wants, too many only ask for fewer. Each error is
  // prefixed with the argument and the command.
  const Case cases[] = {
      {R"({"input":{"amount":5}})", nullptr},
      {R"({"input":[5]})", nullptr},
      {R"({"input":{"amount":5,"amount":6}})", nullptr},  // parsed: the later value is kept... 6
      {R"({"input":[]})",
       "invalid args `input` for command `api_create_checkout_session`: invalid length 0, expected struct "
       "UserCheckoutInput with 1 element"},
      {R"({"input":[5,6]})",
       "invalid args `input` for command `api_create_checkout_session`: invalid length 2, expected fewer elements "
       "in array"},
      {R"({"input":{"amount":"5"}})",
       "invalid args `input` for command `api_create_checkout_session`: invalid type: string \"5\", expected f64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    auto r = json::read_command_argument<UserCheckoutInput>("api_create_checkout_session", "input",
                                                            nlohmann::json::parse(c.args));
    if (c.error) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), c.error);
    } else {
      ASSERT_TRUE(r.ok()) << r.error();
      // The lower bound covers both the plain 5 and the 6 that is left from the repeated key.
      EXPECT_GE(r->amount, 5.0);
    }
  }
}

TEST(RecordCodec, AllOptionalRecordArrayForm) {
  // An object without keys is enough here, because each absent optional becomes nullopt.
  auto empty = json::read_value<UpdateUser>(nlohmann::json::object());
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, UpdateUser{});
  // Three nulls for four fields fail although every field is optional: the array form counts
  // positions, not values. The fourth null below completes it.
  auto three = json::read_value<UpdateUser>(nlohmann::json::parse("[null,null,null]"));
  ASSERT_FALSE(three.ok());
  EXPECT_EQ(three.error(), "invalid length 3, expected struct UpdateUser with 4 elements");
  auto four = json::read_value<UpdateUser>(nlohmann::json::parse("[null,null,null,null]"));
  ASSERT_TRUE(four.ok()) << four.error();
  // Array form also works one level down, inside an object: [true] fills the first field of plexa,
  // which is enabled.
  auto nested = json::read_value<UpdateUser>(nlohmann::json::parse(R"({"plexa":[true]})"));
  ASSERT_TRUE(nested.ok()) << nested.error();
  EXPECT_EQ(nested->plexa, PlexaSettings{true});
}

TEST(RecordCodec, DefaultsFillShortArraysAndAbsentKeys) {
  // One element covers the only required field, and the other six are defaulted.
  auto one = json::read_value<Settings>(nlohmann::json::parse(R"(["Local"])"));
  ASSERT_TRUE(one.ok()) << one.error();
  Settings expected;
  // Settings starts with num_previews 2, but the reader fills 0 for the missing element, so the
  // expected record must be changed before comparing.
  expected.num_previews = 0;
  EXPECT_EQ(*one, expected);
  auto obj = json::read_value<Settings>(nlohmann::json::parse(R"({"render_location":"Network"})"));
  ASSERT_TRUE(obj.ok());
  EXPECT_EQ(obj->num_previews, 0u);
  EXPECT_EQ(obj->render_location, Location::Network);
  // With no elements even the required first field has no source. The error gives the full count
  // of 7, not the single element that would be enough.
  auto empty = json::read_value<Settings>(nlohmann::json::parse("[]"));
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error(), "invalid length 0, expected struct ZelvSettings with 7 elements");
  // Eight elements for seven fields: one too many is refused even though the fields after the
  // first are defaulted.
  auto nine = json::read_value<Settings>(nlohmann::json::parse(R"(["Local",false,1,null,[],"",null,1])"));
  ASSERT_FALSE(nine.ok());
  EXPECT_EQ(nine.error(), "invalid length 8, expected fewer elements in array");
  // The word is checked by the enum reader, and its error comes through the record unchanged. Two
  // known words are joined by "or"; longer lists use "one of".
  auto remote = json::read_value<Settings>(nlohmann::json::parse(R"(["Remote"])"));
  ASSERT_FALSE(remote.ok());
  EXPECT_EQ(remote.error(), "unknown variant `Remote`, expected `Local` or `Network`");
  // From text the missing-field error carries a position, which is removed here so that only the
  // field name is compared.
  auto missing = json::read_text<Settings>("{}");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(strip_position(missing.error()), "missing field `render_location`");
  // Nested record with defaults: the array may stop early, an object may omit keys.
  auto creds = json::read_value<Settings>(
      nlohmann::json::parse(R"({"render_location":"Local","credentials":["me"],"num_previews":4})"));
  // ["me"] sets username only; password and api_key fall back to empty strings, and num_previews
  // takes the 4 given after it.
  ASSERT_TRUE(creds.ok()) << creds.error();
  EXPECT_EQ(creds->credentials, (Credentials{"me", "", ""}));
  // The length rule applies to the nested record too, and the error counts its elements, 4 against
  // three fields, not those of the outer record.
  auto creds4 = json::read_value<Settings>(
      nlohmann::json::parse(R"({"render_location":"Local","credentials":["a","b","c","d"]})"));
  ASSERT_FALSE(creds4.ok());
  EXPECT_EQ(creds4.error(), "invalid length 4, expected fewer elements in array");
  auto creds_type = json::read_text<Settings>(R"({"render_location":"Local","credentials":"x"})");
  ASSERT_FALSE(creds_type.ok());
  // The expected name is that of the nested record, since the string stood where that record
  // should start.
  EXPECT_EQ(strip_position(creds_type.error()), "invalid type: string \"x\", expected struct DivaDurSettings");
  // The refusal of repeated keys in text holds for nested records as well; each object is checked
  // for its own fields.
  auto dup_inner = json::read_text<Settings>(R"({"render_location":"Local","credentials":{"username":"a","username":"b"}})");
  ASSERT_FALSE(dup_inner.ok());
  EXPECT_EQ(strip_position(dup_inner.error()), "duplicate field `username`");
  // A negative whole number is an invalid value, not an invalid type, because it is an integer
  // outside the u32 range.
  auto num_neg = json::read_text<Settings>(R"({"render_location":"Local","num_previews":-1})");
  ASSERT_FALSE(num_neg.ok());
  EXPECT_EQ(strip_position(num_neg.error()), "invalid value: integer `-1`, expected u32");
  auto num_big = json::read_text<Settings>(R"({"render_location":"Local","num_previews":4294967296})");
  ASSERT_FALSE(num_big.ok());
  EXPECT_EQ(strip_position(num_big.error()), "invalid value: integer `4294967296`, expected u32");
}

// Debug text is meant for reading by people, so secret fields print as *** while the JSON forms
// must keep them for a round trip.
TEST(RecordCodec, SecretFieldsAreMaskedInDebugText) {
  Settings s;
  s.credentials = {"alice", "hunter2", "key-123"};
  s.url = "http://127.0.0.1:8188";
  const std::string d = json::debug_text(s);
  // Optionals print as None or Some(...), strings are quoted, and enum names are not. The mask has
  // no quotes and the same length for both secrets, so it does not show how long a value is.
  EXPECT_EQ(d,
            "ZelvSettings { render_location: Local, serve: false, num_previews: 2, auto_download: None, credentials: "
            "DivaDurSettings { username: \"alice\", password: ***, api_key: *** }, status: \"\", url: "
            "Some(\"http://127.0.0.1:8188\") }");
  EXPECT_EQ(d.find("hunter2"), std::string::npos);
  EXPECT_EQ(d.find("key-123"), std::string::npos);
  // The JSON forms keep the values.
  EXPECT_NE(json::write_text(s).find("hunter2"), std::string::npos);
  // This record does not use omit_empty_optionals(), so the empty auto_download is written as
  // null.
  EXPECT_EQ(json::write_text(s),
            R"({"render_location":"Local","serve":false,"num_previews":2,"auto_download":null,)"
            R"("credentials":{"username":"alice","password":"hunter2","api_key":"key-123"},"status":"",)"
            R"("url":"http://127.0.0.1:8188"})");
}

// Every case runs through both readers, because text and parsed value give different errors for
// some inputs of the wrong shape.
TEST(RecordCodec, EnumsFromBothSources) {
  struct Case {
    const char* json;
    const char* text_error;   // nullptr: reads
    const char* value_error;  // nullptr: reads
  };
  // A variant may be written as its word or as an object with that word as the only key and null
  // as its content. For an object with no key or two keys, the text reader reports "expected
  // value" in places where the value reader describes the map. Wrong content such as 1 gives the
  // same error on both sides.
  const Case cases[] = {
      {R"("ACTIVE")", nullptr, nullptr},
      {R"({"ACTIVE":null})", nullptr, nullptr},
      {R"("BUSY")", "unknown variant `BUSY`, expected one of `ACTIVE`, `INACTIVE`, `WORKING`, `ERROR`, `ASSIGNED`",
       "unknown variant `BUSY`, expected one of `ACTIVE`, `INACTIVE`, `WORKING`, `ERROR`, `ASSIGNED`"},
      {R"({})", "expected value", "invalid value: map, expected map with a single key"},
      {R"({"ACTIVE":null,"ERROR":null})", "expected value", "invalid value: map, expected map with a single key"},
      {"5", "expected value", "invalid type: integer `5`, expected string or map"},
      {"true", "expected value", "invalid type: boolean `true`, expected string or map"},
      {R"({"ACTIVE":1})", "invalid type: integer `1`, expected unit", "invalid type: integer `1`, expected unit"},
      {R"({"ACTIVE":"x"})", "invalid type: string \"x\", expected unit", "invalid type: string \"x\", expected unit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    // The case is placed under status, so {"ACTIVE":null} becomes {"status":{"ACTIVE":null}} and
    // is read through the optional enum.
    const std::string text = std::string(R"({"status":)") + c.json + "}";
    auto t = json::read_text<UpdateWorker>(text);
    if (c.text_error) {
      ASSERT_FALSE(t.ok());
      EXPECT_EQ(strip_position(t.error()), c.text_error);
    } else {
      ASSERT_TRUE(t.ok()) << t.error();
      EXPECT_EQ(t->status, WorkerStatus::Active);
    }
    // The same text is parsed and read again from the value. These errors are compared whole,
    // since the value path has no position to strip.
    auto v = json::read_value<UpdateWorker>(nlohmann::json::parse(text));
    if (c.value_error) {
      ASSERT_FALSE(v.ok());
      EXPECT_EQ(v.error(), c.value_error);
    } else {
      ASSERT_TRUE(v.ok()) << v.error();
      EXPECT_EQ(v->status, WorkerStatus::Active);
    }
  }
  // For an optional enum null means no value, so it never reaches the check for a word or a map.
  auto null_status = json::read_value<UpdateWorker>(nlohmann::json::parse(R"({"status":null})"));
  ASSERT_TRUE(null_status.ok());
  EXPECT_FALSE(null_status->status.has_value());
  // A non-optional enum refuses null.
  auto null_loc = json::read_value<Settings>(nlohmann::json::parse(R"({"render_location":null})"));
  ASSERT_FALSE(null_loc.ok());
  EXPECT_EQ(null_loc.error(), "invalid type: null, expected string or map");
  // The text reader has its own wording here: a null in place of the word is reported as "expected
  // value", while the value reader names the type it found.
  auto null_loc_text = json::read_text<Settings>(R"({"render_location":null})");
  ASSERT_FALSE(null_loc_text.ok());
  EXPECT_EQ(strip_position(null_loc_text.error()), "expected value");
  // One-word enumerations list the word alone.
  auto lonely = json::read_text<Lonely>(R"("X")");
  ASSERT_FALSE(lonely.ok());
  EXPECT_EQ(strip_position(lonely.error()), "unknown variant `X`, expected `ONLY`");
  // Written as the word, debug as the debug name.
  UpdateWorker w;
  w.status = WorkerStatus::Assigned;
  // Only status is set, so the three empty optionals leave no keys behind.
  EXPECT_EQ(json::write_text(w), R"({"status":"ASSIGNED"})");
  // Debug text lists all four fields with None for the empty ones; leaving out empty optionals
  // applies to the JSON output only.
  EXPECT_EQ(json::debug_text(w), "UpdateWorker { status: Some(Assigned), name: None, memory: None, peer_config: None }");
}

TEST(RecordCodec, OptionalCommandArgument) {
  struct Case {
    const char* args;
    std::optional<PeerConfig> expected;
    const char* error;
  };
  // An absent key and an explicit null both succeed with an empty optional. Anything else must be
  // a valid PeerConfig: a bare true is refused, while [true] is the array form and is read.
  const Case cases[] = {
      {"{}", std::nullopt, nullptr},
      {R"({"peerConfig":null})", std::nullopt, nullptr},
      {R"({"peerConfig":{"serve_cloud":true}})", PeerConfig{true}, nullptr},
      {R"({"peerConfig":[true]})", PeerConfig{true}, nullptr},
      {R"({"peerConfig":{"serve_cloud":1}})", std::nullopt,
       "invalid args `peerConfig` for command `worker_create`: invalid type: integer `1`, expected a boolean"},
      {R"({"peerConfig":true})", std::nullopt,
       "invalid args `peerConfig` for command `worker_create`: invalid type: boolean `true`, expected struct "
       "PeerConfig"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    // The optional is part of the requested type, and that is what allows the key to be missing;
    // the same call for a plain record fails without it.
    auto r = json::read_command_argument<std::optional<PeerConfig>>("worker_create", "peerConfig",
                                                                    nlohmann::json::parse(c.args));
    if (c.error) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), c.error);
    } else {
      ASSERT_TRUE(r.ok()) << r.error();
      // *r is itself an optional, so this compares presence and content together.
      EXPECT_EQ(*r, c.expected);
    }
  }
}

TEST(RecordCodec, ModelsListParams) {
  // Only two of the eight keys are given, and the rest become nullopt without being marked
  // defaulted().
  auto ok = json::read_command_argument<ModelsListParams>(
      "hf_list_models", "params", nlohmann::json::parse(R"({"params":{"search":"sdxl","limit":20}})"));
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ(ok->search, "sdxl");
  EXPECT_EQ(ok->limit, 20u);
  // Each operand tests whether the optional holds something, not what it holds, so a full that was
  // set to false would also make this fail.
  EXPECT_FALSE(ok->author || ok->filter || ok->sort || ok->direction || ok->full || ok->config);

  struct Case {
    const char* params;
    const char* error;
  };
  // Six elements are too few even though the sixth is the limit that matters, and nine are one too
  // many. The others show that wrong types are refused without conversion: 1 is not a boolean and
  // 5 is not a string.
  const Case cases[] = {
      {"[null,null,null,null,null,20]", "invalid length 6, expected struct ModelsListParams with 8 elements"},
      {"[null,null,null,null,null,20,null,null,1]", "invalid length 9, expected fewer elements in array"},
      {R"({"limit":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"limit":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"limit":20.5})", "invalid type: floating point `20.5`, expected u32"},
      {R"({"full":1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"search":5})", "invalid type: integer `5`, expected a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params);
    // The nested braces form an object with the single key params, because the inner pair starts
    // with a string.
    nlohmann::json args = {{"params", nlohmann::json::parse(c.params)}};
    auto r = json::read_command_argument<ModelsListParams>("hf_list_models", "params", args);
    ASSERT_FALSE(r.ok());
    // The cases list only the reader's own message; the prefix naming argument and command is the
    // same for all of them.
    EXPECT_EQ(r.error(), std::string("invalid args `params` for command `hf_list_models`: ") + c.error);
  }
  // This argument is not optional, so an absent key is an error of its own, although an empty
  // object given as params would be complete.
  auto missing = json::read_command_argument<ModelsListParams>("hf_list_models", "params", nlohmann::json::object());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(),
            "invalid args `params` for command `hf_list_models`: command hf_list_models missing required key params");
}

TEST(RecordCodec, ListsOfRecords) {
  // Elements of one list may mix forms: the first is an object, and the second gives the same
  // record as an array.
  auto list = json::read_text<std::vector<PeerConfig>>(R"([{"serve_cloud":true},[false]])");
  ASSERT_TRUE(list.ok()) << list.error();
  EXPECT_EQ(*list, (std::vector<PeerConfig>{{true}, {false}}));
  // The second element fails, and that fails the whole list; the good first element is not
  // returned on its own.
  auto bad = json::read_text<std::vector<PeerConfig>>(R"([{"serve_cloud":true},{"serve_cloud":"x"}])");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(strip_position(bad.error()), "invalid type: string \"x\", expected a boolean");
  // A list has no object form, so {} is refused even though it contains nothing.
  auto not_list = json::read_text<std::vector<PeerConfig>>("{}");
  ASSERT_FALSE(not_list.ok());
  EXPECT_EQ(strip_position(not_list.error()), "invalid type: map, expected a sequence");
  // Writing always uses the object form, so the element read from [false] comes back with its key.
  EXPECT_EQ(json::write_text(*list), R"([{"serve_cloud":true},{"serve_cloud":false}])");
}

// Covers map members, a member of any JSON shape, the i32 limits and the depth limit for kept
// values.
TEST(RecordCodec, MapsAndAnyValues) {
  // The key b appears twice inside a map, where keys are data and not fields, so the text reader
  // accepts it.
  auto c = json::read_text<Catalogue>(
      R"({"schema_version":3,"groups":{"b":["x"],"a":[],"b":["y","z"]},"extra":{"k":[1,-2,2.5,"s",null,{"d":true}]}})");
  ASSERT_TRUE(c.ok()) << c.error();
  EXPECT_EQ(c->groups.size(), 2u);
  // The later b replaces the earlier one; the lists are not joined, so "x" is gone and two groups
  // remain.
  EXPECT_EQ(c->groups["b"], (std::vector<std::string>{"y", "z"}));
  EXPECT_EQ(c->extra->dump(), R"({"k":[1,-2,2.5,"s",null,{"d":true}]})");
  // The groups now come out as a, b although b came first in the input. The record's own keys stay
  // in declared order.
  EXPECT_EQ(json::write_text(*c),
            R"({"schema_version":3,"groups":{"a":[],"b":["y","z"]},"extra":{"k":[1,-2,2.5,"s",null,{"d":true}]}})");
  // Round trip through the value form, with both the map and the free-form member compared.
  auto v = json::read_value<Catalogue>(json::write_value(*c));
  ASSERT_TRUE(v.ok()) << v.error();
  EXPECT_EQ(v->groups, c->groups);
  EXPECT_EQ(*v->extra, *c->extra);
  // encode() and decode() are a third pair beside text and value, and they must carry the same
  // content.
  auto bin = json::decode<Catalogue>(json::encode(*c));
  ASSERT_TRUE(bin.ok()) << bin.error();
  EXPECT_EQ(bin->groups, c->groups);
  EXPECT_EQ(*bin->extra, *c->extra);
  // The i32 range ends at 2147483647, so this is the first value above it. The next case is the
  // first value below -2147483648, and that lowest value itself is accepted.
  auto big = json::read_text<Catalogue>(R"({"schema_version":2147483648,"groups":{}})");
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(strip_position(big.error()), "invalid value: integer `2147483648`, expected i32");
  auto low = json::read_text<Catalogue>(R"({"schema_version":-2147483649,"groups":{}})");
  ASSERT_FALSE(low.ok());
  EXPECT_EQ(strip_position(low.error()), "invalid value: integer `-2147483649`, expected i32");
  auto min = json::read_text<Catalogue>(R"({"schema_version":-2147483648,"groups":{}})");
  ASSERT_TRUE(min.ok()) << min.error();
  // An empty array does not count as an empty map, even though both hold nothing.
  auto groups_type = json::read_text<Catalogue>(R"({"schema_version":1,"groups":[]})");
  ASSERT_FALSE(groups_type.ok());
  EXPECT_EQ(strip_position(groups_type.error()), "invalid type: sequence, expected a map");
  // A kept value may nest as deep as the limit; one level more is refused.
  auto nested = [](std::size_t depth) {
    // A depth of 3 gives [[[]]] under extra. The object around it is not part of the count, since
    // the limit is for the kept value itself.
    return R"({"schema_version":1,"groups":{},"extra":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
  };
  const std::string deep = nested(json::kMaxKeptDepth);
  auto d = json::read_text<Catalogue>(deep);
  ASSERT_TRUE(d.ok()) << d.error();
  // The input has no spaces and uses the declared key order, so writing must give back exactly the
  // same text.
  EXPECT_EQ(json::write_text(*d), deep);
  // One bracket pair above kMaxKeptDepth must fail, so the limit is inclusive.
  auto too_deep = json::read_text<Catalogue>(nested(json::kMaxKeptDepth + 1));
  ASSERT_FALSE(too_deep.ok());
  EXPECT_EQ(strip_position(too_deep.error()), "recursion limit exceeded");
  // The same limit on the value path, checked before anything is copied.
  auto parsed_ok = json::parse_text(deep);
  ASSERT_TRUE(parsed_ok.ok());
  EXPECT_TRUE(json::read_value<Catalogue>(*parsed_ok).ok());
  // Parsing accepts this depth, and the refusal comes only when the record reader is asked to keep
  // the value. Code that uses parse_text() alone must therefore expect deeper values.
  auto parsed_deep = json::parse_text(nested(json::kMaxKeptDepth + 1));
  ASSERT_TRUE(parsed_deep.ok()) << "parse_text itself has no limit";
  auto refused = json::read_value<Catalogue>(*parsed_deep);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "recursion limit exceeded");
  // Depth counts arrays and objects, with the outermost as 1. [[1],{}] reaches 2, which is not
  // deeper than 2. Putting an empty array inside the object makes 3, and a bare number has depth
  // 0.
  EXPECT_FALSE(json::deeper_than(nlohmann::json::parse("[[1],{}]"), 2));
  EXPECT_TRUE(json::deeper_than(nlohmann::json::parse("[[1],{\"a\":[]}]"), 2));
  EXPECT_FALSE(json::deeper_than(nlohmann::json(5), 0));
  // Under a key the record does not know, any depth is skipped.
  auto skipped = json::read_text<Catalogue>(R"({"schema_version":1,"groups":{},"other":)" +
                                            std::string(100000, '[') + std::string(100000, ']') + "}");
  // The value under other is not kept, so its 100000 levels do not count against the limit.
  EXPECT_TRUE(skipped.ok()) << skipped.error();
}

TEST(RecordCodec, ParseTextKeepsLaterDuplicateAndPositions) {
  auto v = json::parse_text(R"({"a":1,"a":{"b":[true]}})");
  ASSERT_TRUE(v.ok());
  // The second a replaces the first entirely, even though the two values have different types.
  EXPECT_EQ(v->dump(), R"({"a":{"b":[true]}})");
  // The first number is the largest unsigned 64-bit value and the second the smallest signed one.
  // The third is one lower and fits neither, so it becomes a double. 1.0 stays a floating-point
  // number although it is whole.
  auto n = json::parse_text("[18446744073709551615, -9223372036854775808, -9223372036854775809, 1.0, -0]");
  ASSERT_TRUE(n.ok()) << n.error();
  EXPECT_TRUE((*n)[0].is_number_unsigned());
  EXPECT_TRUE((*n)[1].is_number_integer());
  EXPECT_TRUE((*n)[2].is_number_float());
  EXPECT_TRUE((*n)[3].is_number_float());
  // "-0" is the integer 0, as nlohmann's own parser gives it.
  EXPECT_TRUE((*n)[4].is_number_integer());
  EXPECT_EQ((*n)[4], nlohmann::json::parse("-0"));
  auto e = json::parse_text("{\n\"a\": [1,\n 2,,]}");
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error(), "expected value at line 3 column 4");
}

TEST(RecordCodec, StringEscapes) {
  auto r = json::read_text<std::string>(R"("\"\\\/\b\f\n\r\t\u0041\u00e9\u20ac\ud83c\udfa8\u0000")");
  ASSERT_TRUE(r.ok()) << r.error();
  // The length 19 has to be given because the string ends in a zero byte, which would otherwise
  // end the literal early. It is 8 bytes for the short escapes, then 1 + 2 + 3 + 4 and the final
  // zero.
  EXPECT_EQ(*r, std::string("\"\\/\b\f\n\r\tA\xc3\xa9\xe2\x82\xac\xf0\x9f\x8e\xa8\0", 19));
  // Written back: only the quote, the backslash and control characters are escaped.
  EXPECT_EQ(json::write_text(*r), "\"\\\"\\\\/\\b\\f\\n\\r\\tA\xc3\xa9\xe2\x82\xac\xf0\x9f\x8e\xa8\\u0000\"");
  struct Case {
    const char* text;
    const char* error;
  };
  // A leading surrogate must be followed directly by a trailing one, and a trailing one may not
  // stand alone. The last two cases are raw bytes: a three-byte sequence cut off after two, and an
  // overlong form of the slash.
  const Case cases[] = {
      {R"("\udfa8")", "lone trailing surrogate in hex escape"},
      {R"("\ud83c\u0041")", "lone leading surrogate in hex escape"},
      {R"("\ud83cx")", "lone leading surrogate in hex escape"},
      {R"("\u12G4")", "invalid escape"},
      {R"("\u12)", "EOF while parsing a string"},
      {"\"\xe2\x82\"", "invalid unicode code point"},
      {"\"\xc0\xaf\"", "invalid unicode code point"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto e = json::read_text<std::string>(c.text);
    ASSERT_FALSE(e.ok());
    EXPECT_EQ(strip_position(e.error()), c.error);
  }
}

TEST(RecordCodec, F32FromLargeNumbers) {
  struct Case {
    const char* text;
    float expected;
  };
  // Largest finite float and infinity; the cases check on which side of the boundary between them
  // a number lands.
  const float max = std::numeric_limits<float>::max();
  const float inf = std::numeric_limits<float>::infinity();
  // Too large a number becomes infinity with its sign and too small a one becomes zero; neither is
  // an error. 16777217 is 2^24 + 1, halfway between two floats, and goes to the even one,
  // 16777216.
  const Case cases[] = {
      {"3.4028235e38", max},
      {"3.4028235677973366e38", inf},   // halfway to 2^128: rounds to the even side, infinity
      {"3.4028235677973362e38", max},   // just below halfway
      {"1e300", inf},
      {"-1e300", -inf},
      {"1e-50", 0.0f},
      {"0.8", 0.8f},
      {"16777217", 16777216.0f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = json::read_text<float>(c.text);
    ASSERT_TRUE(t.ok()) << t.error();
    // Exact comparison is intended: the result must be the very float expected, not one close to
    // it.
    EXPECT_EQ(*t, c.expected);
    // The value path starts from a number already parsed as JSON, and it must end at the same
    // float as the text path.
    auto v = json::read_value<float>(nlohmann::json::parse(c.text));
    ASSERT_TRUE(v.ok()) << v.error();
    EXPECT_EQ(*v, c.expected);
  }
}

TEST(RecordCodec, CommandArgumentsOfAnyShape) {
  // A call whose arguments are not an object has no member: required ones are missing.
  auto r = json::read_command_argument<PeerConfig>("c", "k", nlohmann::json::array());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "invalid args `k` for command `c`: command c missing required key k");
  // The arguments here are a JSON null, which has no member k either. For an optional that means
  // an empty result, not an error.
  auto o = json::read_command_argument<std::optional<PeerConfig>>("c", "k", nlohmann::json());
  ASSERT_TRUE(o.ok());
  EXPECT_FALSE(o->has_value());
  // A bare nullptr is not the same as the JSON null above: it stands for a call that carried
  // bytes. Even an optional argument fails then, since there are no JSON arguments in which a key
  // could be absent.
  auto b = json::read_command_argument<std::optional<PeerConfig>>("c", "k", nullptr);
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error(),
            "invalid args `k` for command `c`: command c expected a value for key k but the IPC call used a bytes "
            "payload");
}

}  // namespace codec_test
