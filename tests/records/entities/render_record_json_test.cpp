// The render record's JSON forms: text written and read, the parsed-value
// reader, command arguments and the lenient metadata reader.
#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include <functional>

#include "records/entities/queue.hpp"
#include "tests/support/json_error.hpp"

namespace {

using zelv_records::Timestamp;
using zelv_records::entities::queue::Img2ImgModeV1;
using zelv_records::entities::queue::LoraRepo;
using zelv_records::entities::queue::NoiseTypeV1;
using zelv_records::entities::queue::RenderModelV3;
namespace json = zelv_records::json;

using zelv_test::strip_position;

// Sets all 41 fields, many to values at the edge of their type, so a field that is dropped,
// swapped or narrowed on the way breaks the comparison after a round trip.
RenderModelV3 full_record() {
  RenderModelV3 r;
  r.id = "17";
  r.status = "QUEUED";
  // Newline, quotes, backslash and tab need escaping, while the accented letters and the emoji
  // must pass through as multi-byte UTF-8.
  r.notes = "multi\nline \"quoted\" \\ tab\t ünïcødé 🎨";
  r.created = Timestamp{1714979289, 0};
  r.started = Timestamp{1714979289, 123000000};
  // Nanoseconds count forward from the second, also before 1970: -1 s plus 1 ns is
  // 1969-12-31T23:59:59.000000001Z.
  r.finished = Timestamp{-1, 1};
  r.pos = "a cat";
  // An empty string is a value of its own and must not come back as an absent field.
  r.neg = "";
  // This value fits neither a signed 64-bit integer nor, exactly, a double, so any detour through
  // those types would change it.
  r.seed = std::numeric_limits<std::uint64_t>::max();
  r.width = 1024;
  r.height = 768;
  r.steps = 30;
  r.guidance = 7.5;
  r.img2img = "/tmp/in.png";
  r.img2imgstrength = 0.35;
  r.img2img_mode = Img2ImgModeV1::Unsampling;
  r.img2img2 = "/tmp/in2.png";
  r.img2img2strength = 1e-300;
  r.img2img2_mode = Img2ImgModeV1::Guide;
  r.filename = "out.png";
  r.step = 3;
  r.reponame = "org/model";
  r.repofiles = std::vector<std::string>{"a.safetensors", "b.gguf"};
  r.pipeline_repo = "org/pipe";
  r.pipeline_name = "pipe";
  // The second entry has an empty file list and a negative strength; both are ordinary values and
  // must survive.
  r.loras = std::vector<LoraRepo>{{"l/one", {"x.safetensors"}, 0.8f}, {"l/two", {}, -1.5f}};
  r.bitdepth = 255;
  r.eta = 0.0;
  r.pipeline = "sdxl";
  r.mean = -0.25;
  r.stdev = 1.0;
  r.step_blend_factor = 0.1;
  r.step_blend_count = std::numeric_limits<std::int64_t>::min();
  r.time_shift = 3.0;
  r.implicit_steps = 0;
  r.scheduler = "euler";
  r.step_noise = NoiseTypeV1::StudentT;
  r.start_noise = NoiseTypeV1::Gaussian;
  r.noise_divergence = -5;
  r.json_data = "{\"1\":{}}";
  r.frames = 81;
  return r;
}

// Absent fields are written as null and not left out, so the text has 41 members. Two of them hold
// values here, status and img2imgstrength, which leaves 39 nulls.
TEST(RenderRecordJson, EmptyRecordWritesAll41Keys) {
  RenderModelV3 r;
  r.status = "QUEUED";
  r.img2imgstrength = 32.0;
  const std::string t = json::write_text(r);
  // The status has no blank in it, so any blank found would come from formatting; the text form is
  // compact.
  EXPECT_EQ(t.find(' '), std::string::npos);
  auto v = nlohmann::json::parse(t);
  ASSERT_EQ(v.size(), 41u);
  int nulls = 0;
  for (auto& [k, x] : v.items()) nulls += x.is_null();
  EXPECT_EQ(nulls, 39);
  // The prefix and the suffix fix the declared order at both ends: id, status and notes first,
  // frames last.
  EXPECT_EQ(t.substr(0, 34), R"({"id":null,"status":"QUEUED","note)");
  // A whole number in a floating-point field keeps its fraction, so 32 is written as 32.0 and not
  // as an integer.
  EXPECT_NE(t.find(R"("img2imgstrength":32.0,)"), std::string::npos);
  EXPECT_EQ(t.substr(t.size() - 14), R"("frames":null})");
}

TEST(RenderRecordJson, TextRoundTripOfEveryField) {
  const RenderModelV3 r = full_record();
  const std::string t = json::write_text(r);
  auto back = json::read_text<RenderModelV3>(t);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, r);
  // The value form reads back the same record too (keys in byte order).
  auto v = json::write_value(r);
  // The tree form must not lose anything either, although it holds the members sorted and the
  // strengths widened to double.
  auto back2 = json::read_value<RenderModelV3>(v);
  ASSERT_TRUE(back2.ok()) << back2.error();
  EXPECT_EQ(*back2, r);
  // Key order of the text form is the declared order.
  EXPECT_LT(t.find("\"id\""), t.find("\"status\""));
  // In byte order "step_blend_count" would come before "step_blend_factor", so this check fails if
  // the text form is ever written from a sorted object.
  EXPECT_LT(t.find("\"step_blend_factor\""), t.find("\"step_blend_count\""));
  EXPECT_LT(t.find("\"json_data\""), t.find("\"frames\""));
  EXPECT_NE(t.find("ünïcødé 🎨"), std::string::npos) << "non-ASCII is written as UTF-8";
  EXPECT_NE(t.find(R"(multi\nline \"quoted\" \\ tab\t)"), std::string::npos);
  EXPECT_NE(t.find(R"("created":"2024-05-06T07:08:09Z")"), std::string::npos);
  // The fraction is as long as needed: 123000000 ns is written as .123, a single nanosecond with
  // nine digits, and zero without a fraction.
  EXPECT_NE(t.find(R"("started":"2024-05-06T07:08:09.123Z")"), std::string::npos);
  EXPECT_NE(t.find(R"("finished":"1969-12-31T23:59:59.000000001Z")"), std::string::npos);
  // The strength is a 32-bit float and is written with the shortest digits that identify it as
  // such, 0.8. Widened to double first it would read 0.800000011920929.
  EXPECT_NE(t.find(R"({"repo":"l/one","files":["x.safetensors"],"strength":0.8})"), std::string::npos);
  EXPECT_NE(t.find(R"("img2img_mode":"Unsampling")"), std::string::npos);
  EXPECT_NE(t.find(R"("step_noise":"StudentT")"), std::string::npos);
}

// JSON has no infinity or NaN. Null is harmless for optional fields, which read back as empty, but
// the required strength does not accept it, so such a record can be written and not read.
TEST(RenderRecordJson, NonFiniteFloatsWriteNull) {
  RenderModelV3 r;
  r.guidance = std::numeric_limits<double>::infinity();
  r.eta = std::nan("");
  r.img2imgstrength = 1.0;
  auto back = json::read_text<RenderModelV3>(json::write_text(r));
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_FALSE(back->guidance.has_value());
  EXPECT_FALSE(back->eta.has_value());
  // A non-finite strength is written as null and then does not read back.
  r.img2imgstrength = -std::numeric_limits<double>::infinity();
  const std::string t = json::write_text(r);
  EXPECT_NE(t.find(R"("img2imgstrength":null)"), std::string::npos);
  auto bad = json::read_text<RenderModelV3>(t);
  ASSERT_FALSE(bad.ok());
  // Errors from the text reader end with a line and column; these are cut off so that only the
  // message is compared.
  EXPECT_EQ(strip_position(bad.error()), "invalid type: null, expected f64");
  auto v = json::write_value(r);
  EXPECT_TRUE(v["img2imgstrength"].is_null());
  // An f32 past its range reads as infinity and takes the same path.
  auto big = json::read_text<LoraRepo>(R"({"repo":"r","files":[],"strength":1e39})");
  // The largest 32-bit float is about 3.4e38, so 1e39 becomes infinity when read, without an
  // error. Only the next write and read show the effect.
  ASSERT_TRUE(big.ok()) << big.error();
  const std::string bt = json::write_text(*big);
  EXPECT_NE(bt.find(R"("strength":null)"), std::string::npos);
  EXPECT_EQ(strip_position(json::read_text<LoraRepo>(bt).error()), "invalid type: null, expected f32");
}

TEST(RenderRecordJson, ValueFormWidensF32AndSortsKeys) {
  RenderModelV3 r;
  r.loras = std::vector<LoraRepo>{{"r", {"f"}, 0.8f}};
  const auto v = json::write_value(r);
  // Asking for a reference to double works only if the tree stores a double, so this checks the
  // stored type as well as the value.
  EXPECT_EQ(v["loras"][0]["strength"].get_ref<const double&>(), static_cast<double>(0.8f));
  EXPECT_EQ(v.dump().find(R"("loras":[{"files":["f"],"repo":"r","strength":0.800000011920929}])") != std::string::npos,
            true)
      << v.dump();
  // The tree's objects are sorted by key, so the first member is the smallest name and not the
  // first declared field.
  EXPECT_EQ(v.begin().key(), "bitdepth");
  EXPECT_TRUE(v["id"].is_null());
  // The strength stays a floating-point number in the tree as well, matching the 32.0 of the text
  // form.
  EXPECT_EQ(v["img2imgstrength"].type(), nlohmann::json::value_t::number_float);
}

// One row of input and expected message, shared by the text and the value tests. The messages
// depend on how a number was parsed: 256 for bitdepth is an integer out of range, so "invalid
// value". 512.0 is a float, so "invalid type", although it is whole. 18446744073709551616 is one
// past the u64 range, gets parsed as a float and is reported as such.
struct ReadCase {
  // Shown by SCOPED_TRACE, so a failure in a loop names its row.
  const char* name;
  const char* body;         // members after "img2imgstrength":1 (or the whole text when full)
  const char* error;        // expected message without position; nullptr for success
  // Set for rows that replace the whole document, such as those without the required strength or
  // with something other than an object.
  bool full = false;
};

// Cases that behave alike from text and from a parsed value.
const ReadCase kBothPaths[] = {
    {"only_strength", "", nullptr},
    {"seed_negative", R"("seed":-1)", "invalid value: integer `-1`, expected u64"},
    {"width_negative", R"("width":-1)", "invalid value: integer `-1`, expected u64"},
    {"width_fraction", R"("width":512.0)", "invalid type: floating point `512.0`, expected u64"},
    {"width_exponent", R"("width":5e2)", "invalid type: floating point `500.0`, expected u64"},
    {"seed_max", R"("seed":18446744073709551615)", nullptr},
    {"seed_too_big", R"("seed":18446744073709551616)",
     "invalid type: floating point `1.8446744073709552e+19`, expected u64"},
    {"bitdepth_255", R"("bitdepth":255)", nullptr},
    {"bitdepth_256", R"("bitdepth":256)", "invalid value: integer `256`, expected u8"},
    {"steps_fraction", R"("steps":2.5)", "invalid type: floating point `2.5`, expected u64"},
    {"blend_count_negative", R"("step_blend_count":-5)", nullptr},
    {"blend_count_too_big", R"("step_blend_count":9223372036854775808)",
     "invalid value: integer `9223372036854775808`, expected i64"},
    {"blend_count_min", R"("step_blend_count":-9223372036854775808)", nullptr},
    {"seed_minus_zero", R"("seed":-0)", nullptr},
    {"blend_count_minus_zero", R"("step_blend_count":-0)", nullptr},
    {"seed_minus_zero_fraction", R"("seed":-0.0)", "invalid type: floating point `-0.0`, expected u64"},
    {"blend_count_minus_zero_exponent", R"("step_blend_count":-0e0)",
     "invalid type: floating point `-0.0`, expected i64"},
    {"status_minus_zero", R"("status":-0)", "invalid type: integer `0`, expected a string"},
    {"guidance_int", R"("guidance":7)", nullptr},
    {"guidance_string", R"("guidance":"7")", "invalid type: string \"7\", expected f64"},
    {"status_null", R"("status":null)", "invalid type: null, expected a string"},
    {"status_empty", R"("status":"")", nullptr},
    {"status_number", R"("status":3)", "invalid type: integer `3`, expected a string"},
    {"mode_word", R"("img2img_mode":"Guide")", nullptr},
    {"mode_object", R"("img2img_mode":{"Guide":null})", nullptr},
    {"mode_lower", R"("img2img_mode":"guide")",
     "unknown variant `guide`, expected one of `Classic`, `Unsampling`, `Guide`"},
    {"mode_lower_classic", R"("img2img_mode":"classic")",
     "unknown variant `classic`, expected one of `Classic`, `Unsampling`, `Guide`"},
    {"mode_object_value", R"("img2img_mode":{"Guide":1})", "invalid type: integer `1`, expected unit"},
    {"mode_object_unknown", R"("img2img_mode":{"guide":null})",
     "unknown variant `guide`, expected one of `Classic`, `Unsampling`, `Guide`"},
    {"noise_word", R"("step_noise":"StudentT","start_noise":null)", nullptr},
    {"created_offset", R"("created":"2024-05-01T10:00:00+02:00")", nullptr},
    {"created_space_z", R"("created":"2024-05-01 10:00:00 Z")", nullptr},
    {"created_lower_utc", R"("created":"2024-05-01t10:00:00.5utc")", nullptr},
    {"created_hhmm", R"("created":"2024-05-01T10:00:00-0130")", nullptr},
    {"created_no_offset", R"("created":"2024-05-01T10:00:00")", "premature end of input"},
    {"created_trailing", R"("created":"2024-05-01T10:00:00Zx")", "trailing input"},
    {"created_underscore", R"("created":"2024-05-01_10:00:00Z")", "input contains invalid characters"},
    {"created_offset_24", R"("created":"2024-05-01T10:00:00+24:00")", "input is out of range"},
    {"created_number", R"("created":5)",
     "invalid type: integer `5`, expected an RFC 3339 formatted date and time string"},
    {"repofiles_empty", R"("repofiles":[])", nullptr},
    {"repofiles_number", R"("repofiles":[1.5])", "invalid type: floating point `1.5`, expected a string"},
    {"repofiles_string", R"("repofiles":"a")", "invalid type: string \"a\", expected a sequence"},
    {"lora_object", R"("loras":[{"repo":"r","files":["f"],"strength":1}])", nullptr},
    {"lora_array", R"("loras":[["r",["f"],1]])", nullptr},
    {"lora_missing_files", R"("loras":[{"repo":"r"}])", "missing field `files`"},
    {"lora_missing_all", R"("loras":[{}])", "missing field `repo`"},
    {"lora_short_array", R"("loras":[["r",["f"]]])", "invalid length 2, expected struct LoraRepo with 3 elements"},
    {"lora_number", R"("loras":[5])", "invalid type: integer `5`, expected struct LoraRepo"},
    {"lora_strength_string", R"("loras":[{"repo":"r","files":[],"strength":"x"}])",
     "invalid type: string \"x\", expected f32"},
    {"unknown_prompt", R"("prompt":5)", nullptr},
    {"unknown_nested", R"("prompt":{"a":[1,{"b":null}],"c":"d"})", nullptr},
    {"case_matters", R"("Seed":"not a number")", nullptr},
    {"optional_nulls", R"("id":null,"loras":null,"created":null,"bitdepth":null)", nullptr},
    {"empty_object", "{}", "missing field `img2imgstrength`", true},
    {"strength_null", R"({"img2imgstrength":null})", "invalid type: null, expected f64", true},
    {"not_a_record_string", R"("x")", "invalid type: string \"x\", expected struct RenderModelV3", true},
    {"not_a_record_bool", "true", "invalid type: boolean `true`, expected struct RenderModelV3", true},
    {"not_a_record_number", "-2.5", "invalid type: floating point `-2.5`, expected struct RenderModelV3", true},
    {"array_empty", "[]", "invalid length 0, expected struct RenderModelV3 with 41 elements", true},
    {"array_only_id", R"(["x"])", "invalid length 2, expected struct RenderModelV3 with 41 elements", true},
};

// Puts the required strength in front of the row's members; otherwise the rows would fail for the
// missing strength. Row seed_negative becomes {"img2imgstrength":1,"seed":-1}. An empty body gets
// no comma, because a trailing comma is an error in itself.
std::string object_text(const ReadCase& c) {
  if (c.full) return c.body;
  std::string s = R"({"img2imgstrength":1)";
  if (*c.body) s += std::string(",") + c.body;
  return s + "}";
}

TEST(RenderRecordJson, ReadCasesFromText) {
  // The number in a length message is not simply the array's size: the row with ["x"] holds one
  // element and expects "invalid length 2". Do not "correct" it when adding rows.
  for (const auto& c : kBothPaths) {
    SCOPED_TRACE(c.name);
    auto r = json::read_text<RenderModelV3>(object_text(c));
    if (c.error == nullptr) {
      EXPECT_TRUE(r.ok()) << r.error();
    } else {
      // An ASSERT ends the whole test, so the rows after a case that wrongly succeeds are not run.
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(strip_position(r.error()), c.error);
      EXPECT_NE(r.error().find(" at line 1 column "), std::string::npos) << r.error();
    }
  }
}

TEST(RenderRecordJson, ReadCasesFromValue) {
  for (const auto& c : kBothPaths) {
    SCOPED_TRACE(c.name);
    // The text is parsed into a tree first, and the reader under test sees only that tree. Rows in
    // the shared table must therefore be valid JSON; malformed text has its own table.
    const auto v = nlohmann::json::parse(object_text(c));
    auto r = json::read_value<RenderModelV3>(v);
    if (c.error == nullptr) {
      EXPECT_TRUE(r.ok()) << r.error();
    } else {
      ASSERT_FALSE(r.ok());
      // The tree does not keep where a value stood in the text, so the message is compared whole
      // and must end without a position.
      EXPECT_EQ(r.error(), c.error) << "no position on the value path";
    }
  }
}

TEST(RenderRecordJson, ValuesReadAsExpected) {
  auto r = json::read_text<RenderModelV3>(
      R"({"img2imgstrength":1,"guidance":7,"created":"2024-05-01T10:00:00+02:00",)"
      R"("img2img_mode":{"Guide":null},"loras":[["r",["f"],1]],"seed":18446744073709551615})");
  ASSERT_TRUE(r.ok()) << r.error();
  // A missing status is no error and reads as an empty string, while an explicit null for it is
  // refused.
  EXPECT_EQ(r->status, "");
  EXPECT_EQ(r->img2imgstrength, 1.0);
  EXPECT_EQ(*r->guidance, 7.0);
  // The offset is applied and not kept: 10:00 at +02:00 is 08:00 UTC, and formatting always gives
  // Z.
  EXPECT_EQ(zelv_records::format_rfc3339(*r->created), "2024-05-01T08:00:00Z");
  EXPECT_EQ(*r->img2img_mode, Img2ImgModeV1::Guide);
  // An ASSERT, because the next line reads element 0.
  ASSERT_EQ(r->loras->size(), 1u);
  // The array form of a LoraRepo holds repo, files and strength in that order, and the integer 1
  // is accepted for the float.
  EXPECT_EQ((*r->loras)[0], (LoraRepo{"r", {"f"}, 1.0f}));
  EXPECT_EQ(*r->seed, 18446744073709551615u);

  // {"img2imgstrength": 1}: status empty, the 39 others empty.
  auto minimal = json::read_text<RenderModelV3>(R"({"img2imgstrength":0.5})");
  ASSERT_TRUE(minimal.ok());
  // A default-constructed record stands for "nothing given", so comparing against it also checks
  // that reading sets no other field.
  RenderModelV3 expected;
  expected.img2imgstrength = 0.5;
  EXPECT_EQ(*minimal, expected);
  // A null optional member is the same as the member left out.
  auto with_nulls = json::read_text<RenderModelV3>(R"({"img2imgstrength":0.5,"pos":null,"frames":null})");
  ASSERT_TRUE(with_nulls.ok());
  EXPECT_EQ(*with_nulls, expected);
}

TEST(RenderRecordJson, TextPathOnlyBehaviour) {
  // These inputs matter only to the text reader. Most are malformed and would not survive parsing
  // into a tree, and a tree keeps one member per key, so a repeated key can no longer be seen
  // there.
  struct Case {
    const char* text;
    const char* error;
  };
  // The second row shows the order of the checks: the repeated key is reported before its value is
  // read, so the wrong type of "bad" never comes up. Unknown members such as "prompt" are skipped
  // but still have to be well-formed, hence the errors inside its arrays and objects.
  const Case cases[] = {
      {R"({"seed":1,"seed":2,"img2imgstrength":1})", "duplicate field `seed`"},
      {R"({"seed":1,"seed":"bad"})", "duplicate field `seed`"},
      {R"({"se\u0065d":1,"seed":2})", "duplicate field `seed`"},  // keys compared after unescaping
      {R"({"img2imgstrength":1,"img2img_mode":{}})", "expected value"},
      {R"({"img2imgstrength":1,"img2img_mode":2})", "expected value"},
      {R"({"img2imgstrength":1,"img2img_mode":{"Guide":null,"Classic":null}})", "expected value"},
      {R"({"img2imgstrength":1,"seed":nul})", "expected ident"},
      {R"({"img2imgstrength":1,"seed":nonsense})", "expected ident"},
      {R"({"img2imgstrength":1} x)", "trailing characters"},
      {R"({"img2imgstrength":1,})", "trailing comma"},
      {R"({"img2imgstrength":1)", "EOF while parsing an object"},
      {R"({"img2imgstrength")", "EOF while parsing an object"},
      {R"({"img2imgstrength" 1})", "expected `:`"},
      {R"({"img2imgstrength":1 "a":2})", "expected `,` or `}`"},
      {R"({1:2})", "key must be a string"},
      {"", "EOF while parsing a value"},
      {"   ", "EOF while parsing a value"},
      {"@", "expected value"},
      {R"({"img2imgstrength":1,"pos":"abc)", "EOF while parsing a string"},
      {"{\"img2imgstrength\":1,\"pos\":\"a\x01\"}", "control character (\\u0000-\\u001F) found while parsing a string"},
      {"{\"img2imgstrength\":1,\"pos\":\"\xff\"}", "invalid unicode code point"},
      {R"({"img2imgstrength":1,"pos":"\q"})", "invalid escape"},
      {R"({"img2imgstrength":1,"pos":"\ud800"})", "lone leading surrogate in hex escape"},
      {R"({"img2imgstrength":1e999})", "number out of range"},
      {R"({"img2imgstrength":-})", "invalid number"},
      {R"({"img2imgstrength":01})", "invalid number"},
      {R"({"img2imgstrength":1,"prompt":[1,2,]})", "trailing comma"},
      {R"({"img2imgstrength":1,"prompt":[1,2,})", "expected value"},
      {R"({"img2imgstrength":1,"prompt":[1 2]})", "expected `,` or `]`"},
      {R"({"img2imgstrength":1,"prompt":{"a" 1}})", "expected `:`"},
      {R"({"img2imgstrength":1,"prompt":[[[)", "EOF while parsing a value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = json::read_text<RenderModelV3>(c.text);
    ASSERT_FALSE(r.ok());
    // The full message is added to the failure output, so the position can still be seen when the
    // comparison without it fails.
    EXPECT_EQ(strip_position(r.error()), c.error) << r.error();
  }
}

TEST(RenderRecordJson, PositionsCountLinesAndBytes) {
  auto r = json::read_text<RenderModelV3>("{\n  \"img2imgstrength\": 1,\n  \"seed\": -1\n}");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "invalid value: integer `-1`, expected u64 at line 3 column 12");
  auto t = json::read_text<RenderModelV3>("{\"img2imgstrength\":1}\n\n  x");
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error(), "trailing characters at line 3 column 3");
  // Blanks, tabs and both line-break characters are allowed before and after the document.
  auto ok = json::read_text<RenderModelV3>(" \t\r\n{\"img2imgstrength\":1}\n \r\n\t");
  EXPECT_TRUE(ok.ok()) << ok.error();
}

TEST(RenderRecordJson, UnknownValueNestedDeeplyIsSkipped) {
  // A reader that called itself once per level would use up the stack at this depth, so skipping
  // an unknown value has to work without recursion.
  std::string deep(100000, '[');
  deep += std::string(100000, ']');
  std::string text = R"({"prompt":)" + deep + R"(,"img2imgstrength":2})";
  auto r = json::read_text<RenderModelV3>(text);
  ASSERT_TRUE(r.ok()) << r.error();
  // The strength comes after the skipped value, so it is only found if skipping ended exactly at
  // the matching bracket.
  EXPECT_EQ(r->img2imgstrength, 2.0);
  // The same depth, unbalanced, is an error and not a crash.
  auto bad = json::read_text<RenderModelV3>(R"({"prompt":)" + std::string(100000, '{') + "}");
  EXPECT_FALSE(bad.ok());
}

// The array form: the 41 values in declared order.
nlohmann::json as_array(const RenderModelV3& r) {
  const std::string t = json::write_text(r);
  // The ordered variant keeps the members as they stand in the text. The default type would sort
  // them, and the array would no longer follow the declared order.
  auto obj = nlohmann::ordered_json::parse(t);
  nlohmann::json a = nlohmann::json::array();
  // Each value changes from the ordered to the default JSON type by being written out and parsed
  // again.
  for (auto& [k, v] : obj.items()) a.push_back(nlohmann::json::parse(v.dump()));
  return a;
}

TEST(RenderRecordJson, ArrayForm) {
  const RenderModelV3 full = full_record();
  nlohmann::json a = as_array(full);
  ASSERT_EQ(a.size(), 41u);
  // Text path and value path give the record of the object form.
  auto from_text = json::read_text<RenderModelV3>(a.dump());
  ASSERT_TRUE(from_text.ok()) << from_text.error();
  EXPECT_EQ(*from_text, full);
  auto from_value = json::read_value<RenderModelV3>(a);
  ASSERT_TRUE(from_value.ok()) << from_value.error();
  EXPECT_EQ(*from_value, full);

  // Element 40 is frames, an optional field. The object form may leave it out, but the array form
  // has to hold a null in its place.
  nlohmann::json forty = a;
  forty.erase(40);
  auto r40 = json::read_value<RenderModelV3>(forty);
  ASSERT_FALSE(r40.ok());
  EXPECT_EQ(r40.error(), "invalid length 40, expected struct RenderModelV3 with 41 elements");
  auto t40 = json::read_text<RenderModelV3>(forty.dump());
  ASSERT_FALSE(t40.ok());
  EXPECT_EQ(strip_position(t40.error()), "invalid length 40, expected struct RenderModelV3 with 41 elements");

  // The two readers notice the surplus differently. The value reader knows the array's size and
  // names it, 42. The text reader has its 41 values, expects the closing bracket and reports the
  // next element as trailing characters.
  nlohmann::json fortytwo = a;
  fortytwo.push_back(1);
  auto r42 = json::read_value<RenderModelV3>(fortytwo);
  ASSERT_FALSE(r42.ok());
  EXPECT_EQ(r42.error(), "invalid length 42, expected fewer elements in array");
  auto t42 = json::read_text<RenderModelV3>(fortytwo.dump());
  ASSERT_FALSE(t42.ok());
  EXPECT_EQ(strip_position(t42.error()), "trailing characters");
  std::string trailing_comma = a.dump();
  // Inserts the comma just before the closing bracket, which is the last character of the text.
  trailing_comma.insert(trailing_comma.size() - 1, ",");
  auto tc = json::read_text<RenderModelV3>(trailing_comma);
  ASSERT_FALSE(tc.ok());
  EXPECT_EQ(strip_position(tc.error()), "trailing comma");

  // A refused element at position 5 wins over the length, whatever the length.
  for (std::size_t len : {6u, 20u, 41u, 45u}) {
    nlohmann::json b = nlohmann::json::array();
    // The first 41 elements come from the valid array, and longer arrays are filled up with ones,
    // so apart from the length only position 5 is wrong.
    for (std::size_t i = 0; i < len; ++i) b.push_back(i < 41 ? a[i] : nlohmann::json(1));
    b[5] = 7;  // `finished` must be a timestamp text
    auto rb = json::read_value<RenderModelV3>(b);
    ASSERT_FALSE(rb.ok());
    // Elements are checked in order before the length is judged, so the arrays of 6, 20, 41 and 45
    // elements all give the same message.
    EXPECT_EQ(rb.error(), "invalid type: integer `7`, expected an RFC 3339 formatted date and time string");
  }
  // Nulls in every optional position: only status and strength set.
  nlohmann::json nulls = nlohmann::json::array();
  for (int i = 0; i < 41; ++i) nulls.push_back(nullptr);
  // Status at position 1 and img2imgstrength at position 14 are the two fields that do not accept
  // null.
  nulls[1] = "QUEUED";
  nulls[14] = 0.5;
  auto rn = json::read_value<RenderModelV3>(nulls);
  ASSERT_TRUE(rn.ok()) << rn.error();
  RenderModelV3 expected;
  expected.status = "QUEUED";
  expected.img2imgstrength = 0.5;
  EXPECT_EQ(*rn, expected);
}

TEST(RenderRecordJson, ValuePathReadsKeysInByteOrder) {
  // "steps" sorts before "width": the value path reports steps first.
  const auto v = nlohmann::json::parse(R"({"width":"x","steps":-1,"img2imgstrength":0})");
  auto r = json::read_value<RenderModelV3>(v);
  ASSERT_FALSE(r.ok());
  // Both members are wrong and only the first one reached is reported. In the tree that is steps,
  // although width comes first in the source text.
  EXPECT_EQ(r.error(), "invalid value: integer `-1`, expected u64");
  // The text path meets the members in text order.
  auto t = json::read_text<RenderModelV3>(v.dump());  // dump() writes in byte order too
  auto t2 = json::read_text<RenderModelV3>(R"({"width":"x","steps":-1,"img2imgstrength":0})");
  ASSERT_FALSE(t2.ok());
  // The same text read directly fails at width, with a different message. Callers that show the
  // first error see different ones on the two paths.
  EXPECT_EQ(strip_position(t2.error()), "invalid type: string \"x\", expected u64");
  ASSERT_FALSE(t.ok());
}

TEST(RenderRecordJson, ValuePathEnumShapes) {
  // The tree reader describes a wrong enum shape by its type, where the text reader says just
  // "expected value" for the empty object, the object with two members and the number. A wrong
  // content such as {"Guide":1} gives the same message on both.
  struct Case {
    const char* value;
    const char* error;
  };
  const Case cases[] = {
      {R"({})", "invalid value: map, expected map with a single key"},
      {R"({"Guide":null,"Classic":null})", "invalid value: map, expected map with a single key"},
      {R"(2)", "invalid type: integer `2`, expected string or map"},
      {R"([])", "invalid type: sequence, expected string or map"},
      {R"({"Guide":1})", "invalid type: integer `1`, expected unit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // The nested braces build an object, because each inner pair starts with a string.
    nlohmann::json v = {{"img2imgstrength", 1}, {"img2img_mode", nlohmann::json::parse(c.value)}};
    auto r = json::read_value<RenderModelV3>(v);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST(RenderRecordJson, CommandArgument) {
  const auto args = nlohmann::json::parse(R"({"render":{"img2imgstrength":0.5,"status":"QUEUED"}})");
  // The arguments are the command name, the key to look up and the object holding it. The two
  // names are used for the error prefix as well.
  auto r = json::read_command_argument<RenderModelV3>("generate", "render", args);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->status, "QUEUED");

  struct Case {
    const char* args;
    const char* error;
  };
  // A missing key and a null value are different errors: the first is reported by the lookup, the
  // second reaches the record reader and fails there as a wrong type. The reader's message follows
  // the prefix and has no position.
  const Case cases[] = {
      {R"({})", "invalid args `render` for command `generate`: command generate missing required key render"},
      {R"({"render":[]})",
       "invalid args `render` for command `generate`: invalid length 0, expected struct RenderModelV3 with 41 "
       "elements"},
      {R"({"render":null})",
       "invalid args `render` for command `generate`: invalid type: null, expected struct RenderModelV3"},
      {R"({"render":"x"})",
       "invalid args `render` for command `generate`: invalid type: string \"x\", expected struct RenderModelV3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    auto e = json::read_command_argument<RenderModelV3>("generate", "render", nlohmann::json::parse(c.args));
    ASSERT_FALSE(e.ok());
    EXPECT_EQ(e.error(), c.error);
  }
  // Passing null for the arguments as a whole, instead of an object, is how a call with a bytes
  // payload looks to this function, and it has its own message.
  auto bytes = json::read_command_argument<RenderModelV3>("update_render", "render", nullptr);
  ASSERT_FALSE(bytes.ok());
  EXPECT_EQ(bytes.error(),
            "invalid args `render` for command `update_render`: command update_render expected a value for key render "
            "but the IPC call used a bytes payload");
}

TEST(RenderRecordJson, FromJsonAmendments) {
  auto r = RenderModelV3::from_json(R"({"prompt":"a red fox","img2imgstrength":0.75})");
  ASSERT_TRUE(r.ok()) << r.error();
  // With no "pos" in the metadata, the text of "prompt" fills it.
  EXPECT_EQ(r->pos, "a red fox");
  // A missing pipeline becomes an empty string here and not an absent value, unlike in read_text.
  EXPECT_EQ(r->pipeline, "");

  auto pos_null = RenderModelV3::from_json(R"({"pos":null,"prompt":"p","pipeline":null,"img2imgstrength":1})");
  ASSERT_TRUE(pos_null.ok()) << pos_null.error();
  // Both additions depend on the key being missing, not on the value being empty: an explicit null
  // for pos or pipeline is kept, and the prompt is not used.
  EXPECT_FALSE(pos_null->pos.has_value());
  EXPECT_FALSE(pos_null->pipeline.has_value());

  auto prompt_number = RenderModelV3::from_json(R"({"prompt":5,"img2imgstrength":1})");
  ASSERT_TRUE(prompt_number.ok()) << prompt_number.error();
  // A prompt that is not a string is ignored, so it neither fails the read nor fills pos.
  EXPECT_FALSE(prompt_number->pos.has_value());

  auto pos_kept = RenderModelV3::from_json(R"({"pos":"own","prompt":"other","img2imgstrength":1})");
  ASSERT_TRUE(pos_kept.ok());
  EXPECT_EQ(pos_kept->pos, "own");

  // A repeated key keeps the later value on this path.
  auto dup = RenderModelV3::from_json(R"({"seed":1,"seed":2,"img2imgstrength":1})");
  ASSERT_TRUE(dup.ok()) << dup.error();
  // The text reader refuses the same input with "duplicate field", so the two are not
  // interchangeable for such documents.
  EXPECT_EQ(dup->seed, 2u);

  struct Case {
    const char* text;
    const char* error;
  };
  // Only syntax errors carry a position, since they arise while the text is parsed; the others
  // come from reading the finished tree. A document that is just null is treated like an empty
  // object and so lacks the strength. In "not json" the n could begin null, so the error is at the
  // o in column 2.
  const Case failures[] = {
      {"null", "missing field `img2imgstrength`"},
      {"5", "invalid type: integer `5`, expected struct RenderModelV3"},
      {"\"s\"", "invalid type: string \"s\", expected struct RenderModelV3"},
      {"[]", "invalid length 0, expected struct RenderModelV3 with 41 elements"},
      {"{\"img2imgstrength\":", "EOF while parsing a value at line 1 column 19"},
      {"not json", "expected ident at line 1 column 2"},
      {"{} {}", "trailing characters at line 1 column 4"},
  };
  for (const auto& c : failures) {
    SCOPED_TRACE(c.text);
    auto e = RenderModelV3::from_json(c.text);
    ASSERT_FALSE(e.ok());
    EXPECT_EQ(e.error(), c.error);
  }
  // Written metadata reads back.
  const RenderModelV3 full = full_record();
  // full_record sets both pos and pipeline, so neither addition applies and the record must come
  // back unchanged.
  auto back = RenderModelV3::from_json(json::write_text(full));
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, full);
}

// "-0" without fraction or exponent is the integer 0 in u64 and i64 fields on
// the text, value and from_json paths; "-0.0" and "-0e0" stay floats.
TEST(RenderRecordJson, MinusZeroIsTheIntegerZeroOnEveryPath) {
  using Read = std::function<zelv::Result<RenderModelV3>(const std::string&)>;
  // The three readers are wrapped in one function type, so every input below runs through each of
  // them and the name tells which one failed.
  const std::pair<const char*, Read> paths[] = {
      {"text", [](const std::string& t) { return json::read_text<RenderModelV3>(t); }},
      {"value", [](const std::string& t) { return json::read_value<RenderModelV3>(nlohmann::json::parse(t)); }},
      {"from_json", [](const std::string& t) { return RenderModelV3::from_json(t); }},
  };
  for (const auto& [name, read] : paths) {
    SCOPED_TRACE(name);
    // The third -0 has blanks around it, so the end of the number is found at a blank as well as
    // at a comma.
    auto r = read(R"({"img2imgstrength":1,"seed":-0,"step_blend_count":-0,"steps": -0 ,"guidance":-0})");
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->seed, std::optional<std::uint64_t>(0));
    EXPECT_EQ(r->step_blend_count, std::optional<std::int64_t>(0));
    EXPECT_EQ(r->steps, std::optional<std::uint64_t>(0));
    ASSERT_TRUE(r->guidance.has_value());
    // Zero and negative zero compare equal, so the sign that guidance keeps is left open here.
    EXPECT_EQ(*r->guidance, 0.0);
    auto frac = read(R"({"img2imgstrength":1,"seed":-0.0})");
    ASSERT_FALSE(frac.ok());
    // The value and from_json paths give no position for this error, so cutting it off must leave
    // their messages as they are.
    EXPECT_EQ(strip_position(frac.error()), "invalid type: floating point `-0.0`, expected u64");
    auto exp = read(R"({"img2imgstrength":1,"step_blend_count":-0e0})");
    ASSERT_FALSE(exp.ok());
    EXPECT_EQ(strip_position(exp.error()), "invalid type: floating point `-0.0`, expected i64");
  }
}

TEST(RenderRecordJson, DebugText) {
  RenderModelV3 r;
  r.status = "QUEUED";
  r.img2imgstrength = 1;
  r.seed = 42;
  r.pos = "say \"hi\"";
  r.created = Timestamp{0, 500000000};
  r.loras = std::vector<LoraRepo>{{"r", {"a", "b"}, 0.8f}};
  r.step_noise = NoiseTypeV1::Student;
  const std::string d = json::debug_text(r);
  // Optional fields appear as None or Some(...), while the status, which is not optional, stands
  // bare.
  EXPECT_EQ(d.substr(0, 50), "RenderModelV3 { id: None, status: \"QUEUED\", notes:");
  // Timestamps appear without quotes inside Some, and half a second is written with three digits,
  // .500.
  EXPECT_NE(d.find("created: Some(1970-01-01T00:00:00.500Z)"), std::string::npos) << d;
  EXPECT_NE(d.find("pos: Some(\"say \\\"hi\\\"\")"), std::string::npos) << d;
  EXPECT_NE(d.find("seed: Some(42)"), std::string::npos);
  // The strength was set from the integer 1 and is still shown with a fraction, as in the JSON
  // text.
  EXPECT_NE(d.find("img2imgstrength: 1.0,"), std::string::npos);
  // The 32-bit strength is shown as 0.8 here too and not as its widened double value.
  EXPECT_NE(d.find("loras: Some([LoraRepo { repo: \"r\", files: [\"a\", \"b\"], strength: 0.8 }])"), std::string::npos)
      << d;
  EXPECT_NE(d.find("step_noise: Some(Student)"), std::string::npos);
  EXPECT_EQ(d.substr(d.size() - 16), ", frames: None }");
  // The debug text is a single line, however many fields and nested entries it holds.
  EXPECT_EQ(d.find('\n'), std::string::npos);
}

TEST(RenderRecordJson, CopyIsIndependent) {
  const RenderModelV3 a = full_record();
  RenderModelV3 b = a;
  // Changes a vector nested two levels down, where a copy that shared its lists would show in the
  // original: b then has two files in its first entry and a must still have one.
  b.loras->front().files.push_back("more");
  b.pos->append("!");
  EXPECT_EQ(a.loras->front().files.size(), 1u);
  EXPECT_EQ(*a.pos, "a cat");
  EXPECT_NE(a, b);
}

}  // namespace
