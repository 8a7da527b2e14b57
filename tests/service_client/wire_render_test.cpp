// The service's render record and the conversions to and from the local one.
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "service_client/models/render.hpp"
#include "tests/support/json_error.hpp"

namespace {

namespace json = zelv_records::json;
using zelv_service_client::models::img2_img_mode::Img2ImgMode;
using zelv_service_client::models::lora_repo::LoraRepo;
using zelv_service_client::models::noise_type::NoiseType;
using zelv_service_client::models::render::from_wire_render;
using zelv_service_client::models::render::Render;
using zelv_service_client::models::render::to_wire_render;
using zelv_service_client::models::render_status::RenderStatus;
using zelv_records::Timestamp;
using zelv_records::entities::queue::RenderModelV3;

using zelv_test::strip_position;

// The list that ends each unknown-status message. Messages are compared in full, so the words and
// their order must match what the reader prints.
const char* kTenWords =
    "one of `QUEUED`, `LOADING`, `RENDERING`, `FINISHED`, `CANCEL`, `CANCELED`, `ERROR`, `NETWORK`, `DRAFT`, `PAUSED`";

// Unset optional fields leave no key behind, while status and img2imgstrength are written in any
// case.
TEST(WireRender, MinimalRecordWritesTwoKeys) {
  Render r;
  r.status = RenderStatus::Queued;
  r.img2imgstrength = 0.5;
  EXPECT_EQ(json::write_text(r), R"({"status":"QUEUED","img2imgstrength":0.5})");
  auto back = json::read_text<Render>(R"({"status":"QUEUED","img2imgstrength":0.5})");
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, r);
  // Present but empty text and list are written, not left out.
  r.id = "";
  r.repofiles = std::vector<std::string>{};
  EXPECT_EQ(json::write_text(r), R"({"id":"","status":"QUEUED","img2imgstrength":0.5,"repofiles":[]})");
  // The value form is an nlohmann::json object, which sorts its keys, so img2imgstrength comes
  // before status here; the text form above keeps the record's field order.
  EXPECT_EQ(json::write_value(r).dump(), R"({"id":"","img2imgstrength":0.5,"repofiles":[],"status":"QUEUED"})");
}

// Uses extreme and negative numbers, enums and a nested list, then reads the record back through
// both the text and the value form, since the two have separate readers.
TEST(WireRender, FullRecordRoundTrip) {
  Render r;
  r.id = "r1";
  r.status = RenderStatus::Paused;
  r.created = -5;
  r.seed = std::numeric_limits<std::int64_t>::max();
  r.width = std::numeric_limits<std::int32_t>::max();
  // A whole-numbered float must keep its fraction in the text, 7.0 and not 7, as the expected
  // string below shows.
  r.guidance = 7.0;
  r.img2imgstrength = 1.0;
  r.img2img_mode = Img2ImgMode::Unsampling;
  // The strength is a float: it must be written with the shortest digits that identify it as a
  // float, 0.8, and not as the widened double 0.800000011920929.
  r.loras = std::vector<LoraRepo>{{"a/b", {"c"}, 0.8f}};
  r.step_noise = NoiseType::StudentT;
  r.frames = -1;
  const std::string t = json::write_text(r);
  EXPECT_EQ(t,
            R"({"id":"r1","status":"PAUSED","created":-5,"seed":9223372036854775807,"width":2147483647,)"
            R"("guidance":7.0,"img2imgstrength":1.0,"img2img_mode":"Unsampling",)"
            R"("loras":[{"repo":"a/b","files":["c"],"strength":0.8}],"step_noise":"StudentT","frames":-1})");
  auto back = json::read_text<Render>(t);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, r);
  auto from_value = json::read_value<Render>(json::write_value(r));
  ASSERT_TRUE(from_value.ok()) << from_value.error();
  EXPECT_EQ(*from_value, r);
  // The first 44 characters end three letters into the field after status. That field is unset, so
  // the debug text lists unset fields that the JSON leaves out.
  EXPECT_EQ(json::debug_text(r).substr(0, 44), "Render { id: Some(\"r1\"), status: Paused, not");
}

// Runs each input through the text reader and through the value reader, which agree on most errors
// but word a few differently. A null value_error means the text's outcome is expected from both.
TEST(WireRender, ReadingRules) {
  struct Case {
    const char* text;
    const char* text_error;   // nullptr: reads
    const char* value_error;  // nullptr: same as text
  };
  // Kept in a named string because the table stores only its c_str pointer, which must stay valid
  // until the loop ends.
  const std::string unknown_queued = std::string("unknown variant `queued`, expected ") + kTenWords;
  // With both required keys absent, status is the one reported. Keys are case-sensitive, and
  // unknown keys are skipped however deep their value. An enum may also be a map with one key and
  // null, so {"QUEUED":null} reads while {"QUEUED":1} does not. Integers are range-checked and
  // never rounded: 2147483648 is one past the i32 maximum, and 4096.5 is refused as a type. A
  // whole number is fine for a float field, as in guidance 7.
  const Case cases[] = {
      {R"({})", "missing field `status`", nullptr},
      {R"({"img2imgstrength":1})", "missing field `status`", nullptr},
      {R"({"status":"QUEUED"})", "missing field `img2imgstrength`", nullptr},
      {R"({"status":"queued","img2imgstrength":1})", unknown_queued.c_str(), nullptr},
      {R"({"Status":"QUEUED","img2imgstrength":1})", "missing field `status`", nullptr},
      {R"({"status":"QUEUED","img2imgstrength":1,"notes":null,"notes":"x"})", "duplicate field `notes`", "-"},
      {R"({"status":"QUEUED","img2imgstrength":1,"width":4096.5})",
       "invalid type: floating point `4096.5`, expected i32", nullptr},
      {R"({"status":"QUEUED","img2imgstrength":1,"width":2147483648})",
       "invalid value: integer `2147483648`, expected i32", nullptr},
      {R"({"status":"QUEUED","img2imgstrength":1,"seed":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64", nullptr},
      {R"({"status":"QUEUED","img2imgstrength":1,"guidance":7})", nullptr, nullptr},
      {R"({"status":null,"img2imgstrength":1})", "expected value", "invalid type: null, expected string or map"},
      {R"({"status":3,"img2imgstrength":1})", "expected value", "invalid type: integer `3`, expected string or map"},
      {R"({"status":{"QUEUED":null},"img2imgstrength":1})", nullptr, nullptr},
      {R"({"status":{"QUEUED":1},"img2imgstrength":1})", "invalid type: integer `1`, expected unit", nullptr},
      {R"({"status":"QUEUED","img2imgstrength":1,"img2img_mode":{}})", "expected value",
       "invalid value: map, expected map with a single key"},
      {R"({"status":"QUEUED","img2imgstrength":1,"img2img_mode":"classic"})",
       "unknown variant `classic`, expected one of `Classic`, `Unsampling`, `Guide`", nullptr},
      {R"({"status":"QUEUED","img2imgstrength":null})", "invalid type: null, expected f64", nullptr},
      {R"({"status":"QUEUED","img2imgstrength":1,"loras":[{"repo":"r","files":[]}]})", "missing field `strength`",
       nullptr},
      {R"({"status":"QUEUED","img2imgstrength":1,"loras":[["r"]]})",
       "invalid length 1, expected struct LoraRepo with 3 elements", nullptr},
      {R"({"status":"QUEUED","img2imgstrength":1,"unknown":{"deep":[[[]]]}})", nullptr, nullptr},
      {R"("x")", "invalid type: string \"x\", expected struct Render", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = json::read_text<Render>(c.text);
    if (c.text_error) {
      ASSERT_FALSE(t.ok());
      // Text errors carry a position that value errors lack. It is stripped for the comparison and
      // checked by the next line on the raw error; the line is 1 because the inputs hold no line
      // breaks.
      EXPECT_EQ(strip_position(t.error()), c.text_error);
      EXPECT_NE(t.error().find(" at line 1 column "), std::string::npos);
    } else {
      EXPECT_TRUE(t.ok()) << t.error();
    }
    if (c.value_error && std::string(c.value_error) == "-") continue;  // a parsed value cannot repeat a key
    auto v = json::read_value<Render>(nlohmann::json::parse(c.text));
    // Falls back to the text's message; if that is null too, the value must read.
    const char* expected = c.value_error ? c.value_error : c.text_error;
    if (expected) {
      ASSERT_FALSE(v.ok());
      EXPECT_EQ(v.error(), expected);
    } else {
      EXPECT_TRUE(v.ok()) << v.error();
    }
  }
}

// A record may also come as an array with one element per field in field order. The length must be
// exactly 41: unset fields are null, not left off.
TEST(WireRender, ArrayForm) {
  nlohmann::json a = nlohmann::json::array();
  for (int i = 0; i < 41; ++i) a.push_back(nullptr);
  // Only the two required fields need a value: index 1 is status and index 14 is img2imgstrength.
  a[1] = "QUEUED";
  a[14] = 0.5;
  auto r = json::read_value<Render>(a);
  ASSERT_TRUE(r.ok()) << r.error();
  // The status is not set here, so the comparison also relies on a new Render starting out as
  // Queued.
  Render expected;
  expected.img2imgstrength = 0.5;
  EXPECT_EQ(*r, expected);
  auto t = json::read_text<Render>(a.dump());
  ASSERT_TRUE(t.ok()) << t.error();

  nlohmann::json forty = a;
  // Removes the last element, index 40. Even a missing optional field at the end is an error, and
  // the message gives the length found.
  forty.erase(40);
  EXPECT_EQ(json::read_value<Render>(forty).error(), "invalid length 40, expected struct Render with 41 elements");
  EXPECT_EQ(json::read_value<Render>(nlohmann::json::parse(R"(["id"])")).error(),
            "invalid length 1, expected struct Render with 41 elements");
  // One element too many is reported differently: the value reader knows the array's length and
  // names 42, while the text reader has taken its 41 fields and meets more text where the array
  // should end.
  nlohmann::json fortytwo = a;
  fortytwo.push_back(nullptr);
  EXPECT_EQ(json::read_value<Render>(fortytwo).error(), "invalid length 42, expected fewer elements in array");
  EXPECT_EQ(strip_position(json::read_text<Render>(fortytwo.dump()).error()), "trailing characters");
}

// A local record that converts as it stands, so in the tests below an error comes from the one
// field a case changes. The status is free text here but an enum on the wire.
RenderModelV3 local_record() {
  RenderModelV3 r;
  r.status = "FINISHED";
  r.img2imgstrength = 0.5;
  return r;
}

// Local integers such as width, seed and step are unsigned and wider in range than their signed
// wire fields, so the conversion has to refuse what does not fit instead of wrapping.
TEST(WireRender, ToWireBoundaries) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    void (*change)(RenderModelV3&);
    const char* error;  // nullptr: converts
  };
  const std::string rendered = std::string("unknown variant `RENDERED`, expected ") + kTenWords;
  const std::string empty = std::string("unknown variant ``, expected ") + kTenWords;
  // The limits are tried from both sides: width 2147483647 converts and 2147483648 does not, and
  // the same holds for seed around the i64 maximum. Frames is given 4294967296, which is 2 to the
  // 32nd and would become 0 if cut to 32 bits, so the range must be checked before narrowing.
  // Non-finite numbers are refused in img2imgstrength and in a lora's strength, which have no
  // unset state to fall back on.
  const Case cases[] = {
      {"rendered", [](RenderModelV3& r) { r.status = "RENDERED"; }, rendered.c_str()},
      {"empty_status", [](RenderModelV3& r) { r.status = ""; }, empty.c_str()},
      {"width_i32_max", [](RenderModelV3& r) { r.width = 2147483647; }, nullptr},
      {"width_over", [](RenderModelV3& r) { r.width = 2147483648u; },
       "invalid value: integer `2147483648`, expected i32"},
      {"frames_over", [](RenderModelV3& r) { r.frames = 4294967296u; },
       "invalid value: integer `4294967296`, expected i32"},
      {"seed_i64_max", [](RenderModelV3& r) { r.seed = 9223372036854775807u; }, nullptr},
      {"seed_over", [](RenderModelV3& r) { r.seed = 9223372036854775808u; },
       "invalid value: integer `9223372036854775808`, expected i64"},
      {"step_over", [](RenderModelV3& r) { r.step = std::numeric_limits<std::uint64_t>::max(); },
       "invalid value: integer `18446744073709551615`, expected i64"},
      {"strength_nan", [](RenderModelV3& r) { r.img2imgstrength = std::nan(""); },
       "invalid type: floating point `NaN`, expected f64"},
      {"lora_inf",
       [](RenderModelV3& r) {
         r.loras = std::vector<zelv_records::entities::queue::LoraRepo>{{"r", {}, std::numeric_limits<float>::infinity()}};
       },
       "invalid type: floating point `inf`, expected f32"},
      {"bitdepth_255", [](RenderModelV3& r) { r.bitdepth = 255; }, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RenderModelV3 r = local_record();
    c.change(r);
    // Taken after the change, so the later comparison shows whether the conversion itself altered
    // its input.
    const RenderModelV3 before = r;
    auto w = to_wire_render(r);
    if (c.error) {
      ASSERT_FALSE(w.ok());
      EXPECT_EQ(w.error(), c.error);
    } else {
      EXPECT_TRUE(w.ok()) << w.error();
    }
    // NaN is unequal even to itself, so the strength_nan record would not match its own copy.
    if (!std::isnan(r.img2imgstrength)) {
      EXPECT_EQ(r, before) << "the source is left unchanged";
    }
  }
}

// Wire times are whole seconds, rounded down. Optional floats that are not finite become unset,
// unlike the required strength, which makes the conversion fail.
TEST(WireRender, TimesAndFloats) {
  RenderModelV3 r = local_record();
  r.created = zelv_records::parse_rfc3339("1970-01-01T00:01:00.900Z").value();
  // This is half a second before the epoch. Rounding down gives -1, where cutting towards zero
  // would give 0 and move the time forward.
  r.started = zelv_records::parse_rfc3339("1969-12-31T23:59:59.500Z").value();
  // The smallest possible second count must pass through both conversions without overflowing.
  r.finished = Timestamp{std::numeric_limits<std::int64_t>::min(), 0};
  r.guidance = std::nan("");
  r.eta = -std::numeric_limits<double>::infinity();
  r.mean = 0.25;
  auto w = to_wire_render(r);
  ASSERT_TRUE(w.ok()) << w.error();
  EXPECT_EQ(w->created, 60);
  EXPECT_EQ(w->started, -1);
  EXPECT_EQ(w->finished, std::numeric_limits<std::int64_t>::min());
  EXPECT_FALSE(w->guidance.has_value());
  EXPECT_FALSE(w->eta.has_value());
  EXPECT_EQ(w->mean, 0.25);
  // The dropped NaN must leave no key in the text, not even a null one.
  EXPECT_EQ(json::write_text(*w).find("guidance"), std::string::npos);

  auto back = from_wire_render(*w);
  ASSERT_TRUE(back.ok()) << back.error();
  // The .900 is gone for good: 60 seconds comes back as a whole minute.
  EXPECT_EQ(zelv_records::format_rfc3339(*back->created), "1970-01-01T00:01:00Z");
  EXPECT_EQ(zelv_records::format_rfc3339(*back->started), "1969-12-31T23:59:59Z");
  EXPECT_EQ(back->finished->seconds, std::numeric_limits<std::int64_t>::min());
}

// The opposite direction: signed wire integers go into unsigned local fields, so negatives are
// refused, and bitdepth must also fit in eight bits.
TEST(WireRender, FromWireBoundaries) {
  struct Case {
    const char* name;
    void (*change)(Render&);
    const char* error;
  };
  // Bitdepth 255 fits and 256 does not. The lowest i32 is written as -2147483647 - 1 because
  // 2147483648 is not an int literal. A NaN guidance passes, as that field is optional, and a time
  // before the epoch is valid although negative counts are not.
  const Case cases[] = {
      {"bitdepth_255", [](Render& w) { w.bitdepth = 255; }, nullptr},
      {"bitdepth_256", [](Render& w) { w.bitdepth = 256; }, "invalid value: integer `256`, expected u8"},
      {"bitdepth_negative", [](Render& w) { w.bitdepth = -1; }, "invalid value: integer `-1`, expected u8"},
      {"seed_negative", [](Render& w) { w.seed = -1; }, "invalid value: integer `-1`, expected u64"},
      {"width_negative", [](Render& w) { w.width = -2147483647 - 1; },
       "invalid value: integer `-2147483648`, expected u64"},
      {"seed_max", [](Render& w) { w.seed = std::numeric_limits<std::int64_t>::max(); }, nullptr},
      {"strength_inf", [](Render& w) { w.img2imgstrength = std::numeric_limits<double>::infinity(); },
       "invalid type: floating point `inf`, expected f64"},
      {"guidance_nan", [](Render& w) { w.guidance = std::nan(""); }, nullptr},
      {"lora_nan", [](Render& w) { w.loras = std::vector<LoraRepo>{{"r", {}, std::nanf("")}}; },
       "invalid type: floating point `NaN`, expected f32"},
      {"negative_time", [](Render& w) { w.created = -1; }, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Render w;
    w.status = RenderStatus::Network;
    w.img2imgstrength = 0.5;
    c.change(w);
    auto r = from_wire_render(w);
    if (c.error) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), c.error);
    } else {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(r->status, "NETWORK");
      // Holds for each passing case: guidance is either never set or set to NaN, which the
      // conversion drops.
      EXPECT_FALSE(r->guidance.has_value());
    }
  }
}

// The values are picked to survive the trip: a time without a fraction, finite floats and integers
// within the wire's ranges. Neighbouring fields get different values, such as width 1, height 2
// and steps 3, so that a mix-up between them shows in the final comparison.
TEST(WireRender, RoundTripKeepsEverythingButFractionsAndNonFinite) {
  RenderModelV3 r;
  r.id = "x";
  r.status = "CANCEL";
  r.notes = "n";
  r.created = Timestamp{1714979289, 0};
  r.pos = "p";
  r.seed = 12;
  r.width = 1;
  r.height = 2;
  r.steps = 3;
  r.guidance = 4.5;
  r.img2imgstrength = 0.25;
  r.img2img_mode = zelv_records::entities::queue::Img2ImgModeV1::Guide;
  r.img2img2_mode = zelv_records::entities::queue::Img2ImgModeV1::Classic;
  r.step = 7;
  r.repofiles = std::vector<std::string>{"f"};
  r.loras = std::vector<zelv_records::entities::queue::LoraRepo>{{"l", {"a"}, 0.8f}};
  r.bitdepth = 8;
  // This field and noise_divergence are signed on the local side as well, so negative values must
  // come back unchanged.
  r.step_blend_count = -2;
  r.implicit_steps = 9;
  // The two noise fields get the similarly named Student and StudentT, which catches both a
  // swapped field and a confused enum word.
  r.step_noise = zelv_records::entities::queue::NoiseTypeV1::Student;
  r.start_noise = zelv_records::entities::queue::NoiseTypeV1::StudentT;
  r.noise_divergence = std::numeric_limits<std::int64_t>::min();
  r.json_data = "{}";
  r.frames = 81;
  auto w = to_wire_render(r);
  ASSERT_TRUE(w.ok()) << w.error();
  auto back = from_wire_render(*w);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, r);
  // And through the wire JSON text.
  auto read = json::read_text<Render>(json::write_text(*w));
  // Compared with the wire record, not the local one, so this step tests only the JSON writer and
  // reader.
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(*read, *w);
}

// The first key of the text depends on whether id is set: status leads when it is absent, id when
// it is present. The prefix lengths 10 and 6 cover just the opening brace, the quoted key and the
// colon.
TEST(WireRender, KeyOrderForTheBridgeMessage) {
  Render w;
  w.img2imgstrength = 1;
  EXPECT_EQ(json::write_text(w).substr(0, 10), R"({"status":)");
  w.id = "7";
  EXPECT_EQ(json::write_text(w).substr(0, 6), R"({"id":)");
}

}  // namespace
