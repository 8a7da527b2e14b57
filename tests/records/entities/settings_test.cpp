// The JSON form of the settings record.
#include "records/entities/settings.hpp"

#include <gtest/gtest.h>

namespace zapi = zelv_records::entities::settings;
namespace json = zelv_records::json;

namespace {

// Takes the value path: the text becomes a JSON value first, and the record is read from that
// value. A parse error is passed on unchanged, so callers check one Result for both steps.
zelv::Result<zapi::ZelvSettings> from_value(std::string_view text) {
  auto v = json::parse_text(text);
  if (!v.ok()) return zelv::err(v.error());
  return json::read_value<zapi::ZelvSettings>(*v);
}

}  // namespace

// Compares the whole text, so key order, spacing and number forms are all fixed by this test along
// with the default values.
TEST(SettingsJson, DefaultRecordText) {
  EXPECT_EQ(zapi::to_json(zapi::default_settings()),
            R"({"render_location":"Local","serve_render_worker":false,"num_previews":2,"auto_download_images":true,)"
            R"("divadur_settings":{"username":"","password":"","api_key":""},"status":"","serve_nr_comfy":false,)"
            R"("comfy_url":"http://127.0.0.1:8188"})");
  // An emptied optional is written as null, and its key stays. The second search includes the
  // closing brace, so it also requires comfy_url to be the last key.
  zapi::ZelvSettings s = zapi::default_settings();
  s.auto_download_images.reset();
  s.comfy_url.reset();
  std::string t = zapi::to_json(s);
  EXPECT_NE(t.find(R"("auto_download_images":null)"), std::string::npos);
  EXPECT_NE(t.find(R"("comfy_url":null})"), std::string::npos);
  // Round trip through both readers.
  s.render_location = zapi::RenderLocation::Network;
  // Three different values make the equality below fail if two credentials were swapped while
  // writing or reading.
  s.divadur_settings = {"u", "p", "k"};
  EXPECT_EQ(*json::read_text<zapi::ZelvSettings>(zapi::to_json(s)), s);
  EXPECT_EQ(*from_value(zapi::to_json(s)), s);
}

TEST(SettingsJson, ReadingRules) {
  // Only render_location is required; absent keys give the reader's empties,
  // not the default record.
  auto minimal = json::read_text<zapi::ZelvSettings>(R"({"render_location":"Local"})");
  ASSERT_TRUE(minimal.ok()) << minimal.error();
  // A value-initialised record stands for the reader's empties here. It differs from
  // default_settings(), whose text above has num_previews 2 and a comfy_url.
  EXPECT_EQ(*minimal, zapi::ZelvSettings{});
  EXPECT_EQ(minimal->num_previews, 0u);
  EXPECT_FALSE(minimal->auto_download_images.has_value());
  EXPECT_FALSE(minimal->comfy_url.has_value());

  // Null empties an optional just as an absent key does, and the unknown key extra is passed over
  // with its nested content.
  auto with_nulls = from_value(R"({"render_location":"Network","comfy_url":null,"auto_download_images":null,"extra":[1,{"a":2}]})");
  ASSERT_TRUE(with_nulls.ok()) << with_nulls.error();
  EXPECT_EQ(with_nulls->render_location, zapi::RenderLocation::Network);
  EXPECT_FALSE(with_nulls->comfy_url.has_value());

  auto creds = from_value(R"({"render_location":"Local","divadur_settings":{"username":"amy"}})");
  ASSERT_TRUE(creds.ok());
  EXPECT_EQ(creds->divadur_settings, (zapi::DivaDurSettings{"amy", "", ""}));
  // A record may also be given as an array in declared order. Two of three elements fill username
  // and password, and api_key stays empty.
  auto creds_list = from_value(R"({"render_location":"Local","divadur_settings":["amy","pw"]})");
  ASSERT_TRUE(creds_list.ok()) << creds_list.error();
  EXPECT_EQ(creds_list->divadur_settings, (zapi::DivaDurSettings{"amy", "pw", ""}));

  // All eight fields by position: the third element, 4, is num_previews, and the fifth is itself a
  // record in array form.
  auto as_array = from_value(R"(["Network",true,4,false,["a","b","c"],"READY",true,"http://h:1"])");
  ASSERT_TRUE(as_array.ok()) << as_array.error();
  EXPECT_EQ(as_array->num_previews, 4u);
  EXPECT_EQ(as_array->auto_download_images, false);
  EXPECT_EQ(as_array->comfy_url, "http://h:1");

  // A parsed argument holds a repeated key once: the later one is read.
  auto twice = from_value(R"({"render_location":"Local","status":"A","status":"B"})");
  ASSERT_TRUE(twice.ok());
  EXPECT_EQ(twice->status, "B");

  struct Bad {
    const char* text;
    const char* message;
  };
  // Each message is a fragment looked for inside the error. The largest u32 is 4294967295, so
  // 4294967296 is the first value refused for its size.
  const Bad bad[] = {
      {R"({})", "missing field `render_location`"},
      {R"({"render_location":"Remote"})", "unknown variant `Remote`, expected `Local` or `Network`"},
      {R"({"render_location":"Local","num_previews":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"render_location":"Local","num_previews":2.5})", "invalid type: floating point `2.5`, expected u32"},
      {R"({"render_location":"Local","num_previews":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"render_location":"Local","serve_render_worker":1})", "expected a boolean"},
      {R"({"render_location":"Local","divadur_settings":["a","b","c","d"]})", "invalid length"},
      {R"({"render_location":"Local","divadur_settings":true})", "struct DivaDurSettings"},
      {R"("Local")", "struct ZelvSettings"},
  };
  for (const auto& b : bad) {
    auto r = from_value(b.text);
    ASSERT_FALSE(r.ok()) << b.text;
    EXPECT_NE(r.error().find(b.message), std::string::npos) << b.text << " -> " << r.error();
  }
  // From text, a repeated key is refused.
  auto dup = json::read_text<zapi::ZelvSettings>(R"({"render_location":"Local","status":"A","status":"B"})");
  // The value path above accepts the same text, because the repeated key is already gone once the
  // value is built.
  ASSERT_FALSE(dup.ok());
  EXPECT_NE(dup.error().find("duplicate field `status`"), std::string::npos) << dup.error();
}
