// Network-render records and the model catalogue.
#include <gtest/gtest.h>

#include "service_client/models/available_models.hpp"
#include "service_client/models/create_network_render.hpp"
#include "service_client/models/network_render.hpp"
#include "service_client/models/network_renders_id_put_error.hpp"
#include "service_client/models/update_network_render.hpp"
#include "tests/support/json_error.hpp"

namespace {

namespace json = zelv_records::json;
using zelv_service_client::apis::network_render_api::NetworkRendersIdPutError;
using zelv_service_client::models::available_models::AvailableModels;
using zelv_service_client::models::create_network_render::CreateNetworkRender;
using zelv_service_client::models::network_render::NetworkRender;
using zelv_service_client::models::network_render_status::from_number;
using zelv_service_client::models::network_render_status::NetworkRenderStatus;
using zelv_service_client::models::network_render_status::to_number;
using zelv_service_client::models::network_render_status::to_string;
using zelv_service_client::models::render_status::RenderStatus;
using zelv_service_client::models::update_network_render::UpdateNetworkRender;

using zelv_test::strip_position;

// Base record for the tests below, with the top-level optionals left unset. The written text, the
// debug prefix and the create body are all spelled out from these values, so a change here has to
// be carried into those expectations. The strength 0.5 is exact in binary and therefore has a
// short, stable text.
NetworkRender sample() {
  NetworkRender n;
  n.id = "nr1";
  n.created_at = 1700000000000;
  n.updated_at = 1700000000001;
  n.status = NetworkRenderStatus::Queued;
  n.user_id = "u1";
  n.render.status = RenderStatus::Queued;
  n.render.img2imgstrength = 0.5;
  return n;
}

TEST(NetworkRender, WrittenWithoutEmptyOptionals) {
  const NetworkRender n = sample();
  const std::string t = json::write_text(n);
  // The whole text is compared, which fixes the key order as well as the absence of unset
  // optionals.
  EXPECT_EQ(t,
            R"({"id":"nr1","created_at":1700000000000,"updated_at":1700000000001,"status":"QUEUED",)"
            R"("user_id":"u1","render":{"status":"QUEUED","img2imgstrength":0.5}})");
  auto back = json::read_text<NetworkRender>(t);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, n);
  NetworkRender full = n;
  full.worker_id = "w";
  full.started_at = 5;
  full.finished_at = 6;
  full.render_files = std::vector<std::string>{"f1", "f2"};
  const std::string ft = json::write_text(full);
  // Shows where the optionals go once set: between user_id and render, in record order. The
  // fragment ends at the opening brace of render, so the contents of that object do not matter
  // here.
  EXPECT_NE(ft.find(R"("user_id":"u1","worker_id":"w","started_at":5,"finished_at":6,"render":{)"),
            std::string::npos);
  // The expected tail is 27 characters long, closing brace included, so this proves that
  // render_files is the last key. A change to the file names needs a new count.
  EXPECT_EQ(ft.substr(ft.size() - 27), R"("render_files":["f1","f2"]})");
  auto fb = json::read_text<NetworkRender>(ft);
  ASSERT_TRUE(fb.ok());
  EXPECT_EQ(*fb, full);
}

// Reads through the text path only and compares complete messages, so the wording, the quoting and
// the order of the listed variants are all part of the contract.
TEST(NetworkRender, ReadingRules) {
  const std::string ten =
      "one of `ACTIVE`, `PAUSED`, `INACTIVE`, `QUEUED`, `PREPARING`, `LOADING`, `RENDERING`, `FINISHED`, "
      "`DOWNLOADED`, `ERROR`";
  const std::string rendering = "unknown variant `rendering`, expected " + ten;
  struct Case {
    std::string text;
    std::string error;  // empty: reads
  };
  // The smallest render object that reads. Rows append the final brace themselves, which leaves
  // room for other keys before it.
  const std::string render = R"("render":{"status":"QUEUED","img2imgstrength":1})";
  // Errors found while reading a field win over missing fields: a repeated id or a created_at of
  // 1.5 is reported although later fields are absent too. Null is accepted for the optional
  // worker_id but not for user_id. A record may also come as an array by position, but then
  // optionals need their place as well: the row with 9 elements fails because 10 are expected. An
  // error inside render surfaces without naming the outer field.
  const std::vector<Case> cases = {
      {R"({"created_at":1})", "missing field `id`"},
      {R"({"id":"x","updated_at":1})", "missing field `created_at`"},
      {R"({"id":"x","created_at":1,"updated_at":2,"status":"QUEUED","user_id":"u",)" + render + "}", ""},
      {R"({"id":"x","created_at":1,"updated_at":2,"status":"QUEUED","user_id":"u","worker_id":null,)" + render + "}",
       ""},
      {R"({"id":"x","created_at":1,"updated_at":2,"status":"QUEUED","user_id":null,)" + render + "}",
       "invalid type: null, expected a string"},
      {R"({"id":"x","created_at":1,"updated_at":2,"status":"rendering","user_id":"u",)" + render + "}", rendering},
      {R"({"id":"x","created_at":1,"updated_at":2,"status":"QUEUED","user_id":"u","extra":[{"a":1}],)" + render +
           "}",
       ""},
      {R"({"id":"x","id":"y"})", "duplicate field `id`"},
      {R"({"id":"x","created_at":1.5})", "invalid type: floating point `1.5`, expected i64"},
      {R"({"id":"x","created_at":1,"updated_at":2,"status":"QUEUED","user_id":"u","render":{"img2imgstrength":1}})",
       "missing field `status`"},
      {R"(["x",1,2,"QUEUED","u",null,null,null,{"status":"QUEUED","img2imgstrength":1}])",
       "invalid length 9, expected struct NetworkRender with 10 elements"},
      {R"(true)", "invalid type: boolean `true`, expected struct NetworkRender"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = json::read_text<NetworkRender>(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok()) << r.error();
    } else {
      // A failed assertion here leaves the whole test, so later rows do not run; it also keeps the
      // error text from being read off a successful result.
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(strip_position(r.error()), c.error);
    }
  }
  // Two identical records in one list are accepted: reading a sequence does not look for repeated
  // ids.
  auto list = json::read_text<std::vector<NetworkRender>>("[" + json::write_text(sample()) + "," +
                                                          json::write_text(sample()) + "]");
  ASSERT_TRUE(list.ok()) << list.error();
  EXPECT_EQ(list->size(), 2u);
}

// A status has three separate forms: the uppercase word used in JSON, the mixed-case name used in
// debug text, and a number. Numbers count from zero in the order of the listed words, so with ten
// words Rendering is 6, Downloaded is 8, and 10 is the first number past the end. Numbers outside
// the range give an empty optional.
TEST(NetworkRender, StatusWordsNumbersAndNames) {
  EXPECT_EQ(to_string(NetworkRenderStatus::Downloaded), "DOWNLOADED");
  EXPECT_EQ(json::debug_text(NetworkRenderStatus::Downloaded), "Downloaded");
  EXPECT_EQ(to_number(NetworkRenderStatus::Downloaded), 8);
  EXPECT_EQ(from_number(6), NetworkRenderStatus::Rendering);
  EXPECT_FALSE(from_number(10).has_value());
  EXPECT_FALSE(from_number(-1).has_value());
  const std::string d = json::debug_text(sample());
  // The cut at 99 characters falls inside the name user_id, just after the status. Status appears
  // here as Queued, where the JSON text has QUEUED.
  EXPECT_EQ(d.substr(0, 99),
            "NetworkRender { id: \"nr1\", created_at: 1700000000000, updated_at: 1700000000001, status: Queued, us");
  // Debug text shows unset optionals as None, while the JSON writer leaves them out.
  EXPECT_NE(d.find("render: Render { id: None, status: Queued,"), std::string::npos) << d;
}

TEST(NetworkRender, CreateAndUpdateBodies) {
  CreateNetworkRender c;
  c.render = sample().render;
  EXPECT_EQ(json::write_text(c), R"({"render":{"status":"QUEUED","img2imgstrength":0.5}})");
  // Even a record with a single field can be read from an array, here with one element in the
  // place of render.
  auto from_array = json::read_value<CreateNetworkRender>(nlohmann::json::parse(R"([{"status":"QUEUED","img2imgstrength":0.5}])"));
  ASSERT_TRUE(from_array.ok()) << from_array.error();
  EXPECT_EQ(*from_array, c);
  auto missing = json::read_value<CreateNetworkRender>(nlohmann::json::object());
  ASSERT_FALSE(missing.ok());
  // Errors from the value path carry no position, so they are compared without stripping.
  EXPECT_EQ(missing.error(), "missing field `render`");
  auto wrong = json::read_value<CreateNetworkRender>(nlohmann::json(5));
  EXPECT_EQ(wrong.error(), "invalid type: integer `5`, expected struct CreateNetworkRender");

  UpdateNetworkRender u;
  EXPECT_EQ(json::write_text(u), "{}");
  u.status = NetworkRenderStatus::Rendering;
  u.step = 12;
  EXPECT_EQ(json::write_text(u), R"({"status":"RENDERING","step":12})");
  // The message is assigned first, yet worker_id is written first: key order comes from the
  // record, not from the order of assignment.
  UpdateNetworkRender m;
  m.message = "boom";
  m.worker_id = "w1";
  EXPECT_EQ(json::write_text(m), R"({"worker_id":"w1","message":"boom"})");

  // A null error pointer marks a body that must read.
  struct Case {
    const char* value;
    const char* error;
  };
  // A status may be a plain word or a map from the word to null; any payload, such as 1, is
  // refused because a unit is expected. As an array the update needs exactly 4 elements, and the
  // messages differ by side: 3 reports the invalid length against the struct, 5 reports that fewer
  // elements were expected. The large step is one above the signed 64-bit maximum, so it fails on
  // value, not on type.
  const Case cases[] = {
      {R"({})", nullptr},
      {R"({"status":{"ERROR":null}})", nullptr},
      {R"({"step":2.5})", "invalid type: floating point `2.5`, expected i64"},
      {R"({"step":9223372036854775808})", "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"status":{"ERROR":1}})", "invalid type: integer `1`, expected unit"},
      {R"({"status":7})", "invalid type: integer `7`, expected string or map"},
      {R"([null,null,null])", "invalid length 3, expected struct UpdateNetworkRender with 4 elements"},
      {R"([null,null,null,null,null])", "invalid length 5, expected fewer elements in array"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    auto r = json::read_value<UpdateNetworkRender>(nlohmann::json::parse(c.value));
    if (c.error) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), c.error);
    } else {
      EXPECT_TRUE(r.ok()) << r.error();
    }
  }
  auto err = json::read_value<UpdateNetworkRender>(nlohmann::json::parse(R"({"status":{"ERROR":null}})"));
  EXPECT_EQ(err->status, NetworkRenderStatus::Error);
  // The two read paths word this mistake differently: a number as status gives "expected string or
  // map" from a parsed value, but only "expected value" from text. Expectations cannot be shared
  // between the paths for this case.
  auto text_status = json::read_text<UpdateNetworkRender>(R"({"status":3})");
  ASSERT_FALSE(text_status.ok());
  EXPECT_EQ(strip_position(text_status.error()), "expected value");
}

// The body must be JSON to become an entity. A JSON string is unwrapped and held as text, with
// surrounding spaces ignored; an object is held as a JSON tree, so fields such as code stay
// reachable.
TEST(NetworkRender, RefusedUpdateEntity) {
  auto s = NetworkRendersIdPutError::from_body(R"( "worker busy" )");
  ASSERT_TRUE(s.ok());
  EXPECT_TRUE(s->is_text());
  EXPECT_EQ(std::get<std::string>(s->entity), "worker busy");
  auto o = NetworkRendersIdPutError::from_body(R"({"error":"x","code":3})");
  ASSERT_TRUE(o.ok());
  EXPECT_FALSE(o->is_text());
  EXPECT_EQ(std::get<nlohmann::json>(o->entity)["code"], 3);
  // Plain words without quotes are not JSON, so from_body fails and there is no entity to inspect.
  // The same goes for content after a complete value and for an empty body.
  EXPECT_FALSE(NetworkRendersIdPutError::from_body("Internal Server Error").ok());
  EXPECT_FALSE(NetworkRendersIdPutError::from_body(R"({"a":1} trailing)").ok());
  EXPECT_FALSE(NetworkRendersIdPutError::from_body("").ok());
  // The brackets are balanced, so syntax is not the obstacle: nesting 20000 levels deep is itself
  // refused, with an ordinary error result.
  EXPECT_FALSE(NetworkRendersIdPutError::from_body(std::string(20000, '[') + std::string(20000, ']')).ok());
}

// Empty lists and maps are still written, unlike empty optionals. They have to be, because the
// reader reports an absent lora_groups_by_pipeline, for example, as a missing field.
TEST(Catalogue, EmptyCatalogueRoundTrip) {
  AvailableModels c;
  const std::string t = json::write_text(c);
  EXPECT_EQ(t, R"({"schema_version":0,"pipelines":[],"models":[],"lora_groups":{},"lora_groups_by_pipeline":{}})");
  auto back = json::read_text<AvailableModels>(t);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, c);
  EXPECT_EQ(json::write_text(*back), t);
}

TEST(Catalogue, ReadingRules) {
  // Unknown keys appear at three depths: beside the main fields, inside a model and inside its
  // default parameters. The group g occurs twice, and img2img_mode uses the map form of an enum.
  const char* text = R"({
    "schema_version": 2,
    "pipelines": ["sdxl", "flux"],
    "future_key": {"anything": [1, 2, 3]},
    "models": [
      {"pipeline": "sdxl", "reponame": "a/b", "modelfiles": ["m.safetensors"], "bitdepth": null, "new": 1},
      {"pipeline": "flux", "reponame": "c/d", "modelfiles": [], "bitdepth": 16,
       "supports_reference_images": true, "max_reference_images": 2,
       "default_parameters": {"guidance": 7, "img2img_mode": {"Guide": null}, "unknown": null},
       "supported_parameters": ["width"],
       "architecture": {"input_modalities": ["text"], "output_modalities": ["image"]}}
    ],
    "lora_groups": {"g": [{"reponame": "l/1", "modelfiles": ["x"]}], "g": [{"reponame": "l/2", "modelfiles": []}]},
    "lora_groups_by_pipeline": {"sdxl": ["g"]}
  })";
  auto c = json::read_text<AvailableModels>(text);
  ASSERT_TRUE(c.ok()) << c.error();
  EXPECT_EQ(c->schema_version, 2);
  ASSERT_EQ(c->models.size(), 2u);
  // An explicit null reads the same as an absent bitdepth, so the difference is lost when the
  // record is written again.
  EXPECT_FALSE(c->models[0].bitdepth.has_value());
  EXPECT_EQ(c->models[1].default_parameters->guidance, 7.0);
  // Repeated keys are treated by container: in a map such as lora_groups the second g replaces the
  // first and one entry remains, whereas a repeated record field is an error in the cases below.
  ASSERT_EQ(c->lora_groups.size(), 1u);
  EXPECT_EQ(c->lora_groups["g"][0].reponame, "l/2") << "a repeated map key keeps the later value";
  // Written back: known keys only, empty optionals left out, 7 written as a float.
  const std::string t = json::write_text(*c);
  EXPECT_EQ(t.find("future_key"), std::string::npos);
  EXPECT_EQ(t.find("unknown"), std::string::npos);
  // The closing brace is part of the fragment, which proves that neither the null bitdepth nor the
  // unknown key new follows modelfiles.
  EXPECT_NE(t.find(R"({"pipeline":"sdxl","reponame":"a/b","modelfiles":["m.safetensors"]})"), std::string::npos);
  // The map form {"Guide":null} is normalised to the plain word on writing, so the output can
  // differ from the input even where no data was lost.
  EXPECT_NE(t.find(R"("default_parameters":{"guidance":7.0,"img2img_mode":"Guide"})"), std::string::npos);
  // After the first write the text is stable: reading it and writing again must reproduce it
  // exactly.
  auto again = json::read_text<AvailableModels>(t);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *c);
  EXPECT_EQ(json::write_text(*again), t);

  struct Case {
    const char* text;
    const char* error;
  };
  // Several rows stop before the outer record is complete; the inner error still wins, because it
  // is raised when the reader gets there and missing fields are looked for at the end. For
  // bitdepth, 16.0 fails on type, and 2147483648, one above the 32-bit maximum, fails on value.
  // Null is refused for the required modelfiles. In array form 4 elements are too few, while a
  // sixth is reported as trailing characters, not as a wrong length.
  const Case cases[] = {
      {R"({"schema_version":1,"pipelines":[],"models":[],"lora_groups":{}})", "missing field `lora_groups_by_pipeline`"},
      {R"({"pipelines":[],"lora_groups":{},"lora_groups_by_pipeline":{}})", "missing field `schema_version`"},
      {R"({"schema_version":1,"schema_version":1})", "duplicate field `schema_version`"},
      {R"({"schema_version":1,"pipelines":[],"models":[{"pipeline":"p","reponame":"r","modelfiles":null}],)"
       R"("lora_groups":{},"lora_groups_by_pipeline":{}})",
       "invalid type: null, expected a sequence"},
      {R"({"schema_version":1,"pipelines":[],"models":[{"pipeline":"p","reponame":"r","modelfiles":[],"bitdepth":16.0}]})",
       "invalid type: floating point `16.0`, expected i32"},
      {R"({"schema_version":1,"pipelines":[],"models":[{"pipeline":"p","reponame":"r","modelfiles":[],"bitdepth":2147483648}]})",
       "invalid value: integer `2147483648`, expected i32"},
      {R"({"schema_version":1,"pipelines":[],"models":[{"pipeline":"p","reponame":"r","modelfiles":[],)"
       R"("default_parameters":{"img2img_mode":"classic"}}]})",
       "unknown variant `classic`, expected one of `Classic`, `Unsampling`, `Guide`"},
      {R"({"schema_version":1,"pipelines":[],"models":[],"lora_groups":{"g":[["only"]]}})",
       "invalid length 1, expected struct AvailableLora with 2 elements"},
      {R"({"schema_version":1,"pipelines":[],"models":[{"pipeline":"p","reponame":"r","modelfiles":[],)"
       R"("pipeline":"q"}]})",
       "duplicate field `pipeline`"},
      {R"([1,[],[],{}])", "invalid length 4, expected struct AvailableModels with 5 elements"},
      {R"([1,[],[],{},{},6])", "trailing characters"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.text);
    auto r = json::read_text<AvailableModels>(k.text);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(strip_position(r.error()), k.error);
    // Checked on the unstripped error, since the comparison above would also pass if the text path
    // stopped adding positions.
    EXPECT_NE(r.error().find(" at line "), std::string::npos);
  }
  // All default parameters are optional: an empty object reads, and nothing is filled in when it
  // is written back.
  auto params = json::read_text<zelv_service_client::models::available_model_default_parameters::AvailableModelDefaultParameters>("{}");
  ASSERT_TRUE(params.ok());
  EXPECT_EQ(json::write_text(*params), "{}");
}

}  // namespace
