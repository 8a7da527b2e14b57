// The settings commands on a real system database under a temporary HOME,
// through the dispatcher.
#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>

#include <future>

#include <nlohmann/json.hpp>

#include "app/dispatcher.hpp"
#include "app/handlers/api.hpp"
#include "app/handlers/settings.hpp"
#include "app/store.hpp"
#include "store/db_system.hpp"
#include "records/entities/settings.hpp"
#include "tests/support/temp_home.hpp"

namespace d = zelv_app::dispatcher;
using zelv_records::entities::settings::ZelvSettings;
namespace db_system = zelv_store::db_system;

namespace {

class SettingsCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    auto sys = zelv_app::store::load_system();
    ASSERT_TRUE(sys) << sys.error().message;
    sys_ = *sys;
    auto q = zelv_app::store::load_queue();
    ASSERT_TRUE(q) << q.error().message;
    dispatcher_.emplace(d::Managed{sys_, *q}, pool_.get_executor(), d::all_handlers());
  }
  void TearDown() override {
    pool_.join();
    dispatcher_.reset();
  }

  std::pair<bool, std::string> call(const std::string& name, const std::string& args) {
    std::promise<std::pair<bool, std::string>> got;
    auto fut = got.get_future();
    auto once = std::make_shared<std::promise<std::pair<bool, std::string>>>(std::move(got));
    bool taken = dispatcher_->dispatch(d::Call{name, d::Payload::json(args), d::Reply([once](bool ok, std::string json) {
                                                  once->set_value({ok, std::move(json)});
                                                })});
    EXPECT_TRUE(taken) << name;
    if (fut.wait_for(std::chrono::seconds(20)) != std::future_status::ready) return {false, "no reply"};
    return fut.get();
  }
  static std::string error_text(const std::string& json) {
    return nlohmann::json::parse(json).get_ref<const std::string&>();
  }
  ZelvSettings stored() {
    auto s = db_system::get_zelv_settings(sys_);
    EXPECT_TRUE(s);
    return s ? *s : ZelvSettings{};
  }

  zelv_test::TempHome home_;
  zelv_app::store::SystemDb sys_;
  boost::asio::thread_pool pool_{4};
  std::optional<d::Dispatcher> dispatcher_;
};

TEST_F(SettingsCommands, AFreshInstallationAnswersTheDefaultRecord) {
  auto [ok, json] = call("get_zelv_settings", "{}");
  ASSERT_TRUE(ok) << json;
  EXPECT_EQ(json, zelv_records::entities::settings::to_json(zelv_records::entities::settings::default_settings()));
  auto v = nlohmann::json::parse(json);
  EXPECT_EQ(v["render_location"], "Local");
  EXPECT_EQ(v["num_previews"], 2);
  EXPECT_EQ(v["divadur_settings"]["password"], "");
}

TEST_F(SettingsCommands, UpdateKeepsTheRunnersStatusAndTheStoredCredentials) {
  // What sign-in and the queue runner stored.
  ASSERT_TRUE(db_system::modify_settings(sys_, [](ZelvSettings& s) {
    s.divadur_settings.username = "me@example.org";
    s.divadur_settings.api_key = "key-123";
    s.status = "RUNNING";
  }));
  // A page's stale copy: signed out, another status, with a password.
  const char* page = R"({"newSettings": {"render_location": "Network", "serve_render_worker": true,
      "num_previews": 5, "auto_download_images": false,
      "divadur_settings": {"username": "", "password": "hunter2", "api_key": ""},
      "status": "IDLE", "serve_nr_comfy": true, "comfy_url": null}})";
  auto [ok, json] = call("update_zelv_settings", page);
  ASSERT_TRUE(ok) << json;
  EXPECT_EQ(json, "null");
  ZelvSettings s = stored();
  EXPECT_EQ(s.render_location, zelv_records::entities::settings::RenderLocation::Network);
  EXPECT_TRUE(s.serve_render_worker);
  EXPECT_EQ(s.num_previews, 5u);
  EXPECT_EQ(s.auto_download_images, false);
  EXPECT_TRUE(s.serve_nr_comfy);
  EXPECT_EQ(s.comfy_url, std::nullopt);
  EXPECT_EQ(s.status, "RUNNING");
  EXPECT_EQ(s.divadur_settings.username, "me@example.org");
  EXPECT_EQ(s.divadur_settings.api_key, "key-123");
  EXPECT_EQ(s.divadur_settings.password, "");

  auto [ok2, got] = call("get_zelv_settings", "null");
  ASSERT_TRUE(ok2);
  EXPECT_EQ(nlohmann::json::parse(got)["divadur_settings"]["password"], "");
  EXPECT_EQ(got.find("hunter2"), std::string::npos);

  auto config = zelv_app::handlers::api::api_config(sys_);
  ASSERT_TRUE(config);
  ASSERT_TRUE(config->api_key.has_value());
  EXPECT_EQ(config->api_key->key, "key-123");
}

TEST_F(SettingsCommands, MalformedRecordsStoreNothing) {
  ZelvSettings before = stored();
  struct Case {
    std::string args;
    std::string error;
  } cases[] = {
      {"{}", "invalid args `newSettings` for command `update_zelv_settings`: command update_zelv_settings missing "
             "required key newSettings"},
      {R"({"newSettings": {"serve_render_worker": true}})",
       "invalid args `newSettings` for command `update_zelv_settings`: missing field `render_location`"},
      {R"({"newSettings": {"render_location": "Local", "num_previews": 3, "num_previews": 4}})",
       "invalid args `newSettings` for command `update_zelv_settings`: duplicate field `num_previews`"},
      {R"({"newSettings": {"render_location": "Moon"}})",
       "invalid args `newSettings` for command `update_zelv_settings`: unknown variant `Moon`, expected `Local` or "
       "`Network`"},
      {R"({"newSettings": {"render_location": "Local", "num_previews": -1}})", ""},
      {R"({"newSettings": {"render_location": "Local", "num_previews": "2"}})", ""},
      {R"({"newSettings": "{}"})", ""},
  };
  for (const auto& c : cases) {
    auto [ok, json] = call("update_zelv_settings", c.args);
    EXPECT_FALSE(ok) << c.args;
    if (!c.error.empty())
      EXPECT_EQ(error_text(json), c.error);
    else
      EXPECT_EQ(error_text(json).rfind("invalid args `newSettings` for command `update_zelv_settings`: ", 0), 0u)
          << error_text(json);
  }
  EXPECT_EQ(stored(), before);
}

// The texts of the record are bounded: an address over 2048 bytes is
// refused with a clear error and the stored record stays as it was, byte for
// byte; one at the bound is stored. Other writers are held to the same bounds.
TEST_F(SettingsCommands, OverlongTextsAreRefusedAndStoreNothing) {
  ZelvSettings before = stored();
  auto stored_bytes = [&] {
    auto txn = sys_.db->begin_read();
    auto table = txn->open_table<db_system::SettingsValue>(db_system::kSettingsTable);
    return table->get_raw(db_system::kSettingsKey)->value_or("");
  };
  const std::string bytes_before = stored_bytes();
  auto update_with_url = [&](std::size_t n) {
    return call("update_zelv_settings",
                R"({"newSettings": {"render_location": "Local", "comfy_url": "http://)" + std::string(n - 7, 'a') +
                    R"("}})");
  };
  auto [ok, json] = update_with_url(2049);
  EXPECT_FALSE(ok);
  EXPECT_EQ(error_text(json),
            "the settings were not stored: `comfy_url` is 2049 bytes long; the longest accepted is 2048 bytes");
  EXPECT_EQ(stored_bytes(), bytes_before);
  EXPECT_EQ(stored(), before);

  auto name = db_system::modify_settings(sys_, [](ZelvSettings& s) { s.divadur_settings.username = std::string(257, 'u'); });
  ASSERT_FALSE(name);
  EXPECT_EQ(name.error(),
            "the settings were not stored: `divadur_settings.username` is 257 bytes long; the longest accepted is 256 "
            "bytes");
  ZelvSettings long_status = before;
  long_status.status = std::string(300, 's');
  EXPECT_FALSE(db_system::update_zelv_settings(sys_, long_status));
  EXPECT_EQ(stored_bytes(), bytes_before);

  auto at_bound = update_with_url(2048);
  EXPECT_TRUE(at_bound.first) << at_bound.second;
  EXPECT_EQ(stored().comfy_url->size(), 2048u);
}

TEST_F(SettingsCommands, ConcurrentUpdatesEachReplyOnceAndOneWins) {
  const int n = 40;
  std::vector<std::future<std::pair<bool, std::string>>> replies;
  std::vector<std::shared_ptr<std::promise<std::pair<bool, std::string>>>> promises;
  for (int i = 0; i < n; ++i) {
    auto p = std::make_shared<std::promise<std::pair<bool, std::string>>>();
    replies.push_back(p->get_future());
    std::string args = R"({"newSettings": {"render_location": "Local", "num_previews": )" + std::to_string(i + 1) + "}}";
    std::string name = i % 2 ? "update_zelv_settings" : "get_zelv_settings";
    ASSERT_TRUE(dispatcher_->dispatch(d::Call{name, d::Payload::json(args), d::Reply([p](bool ok, std::string json) {
                                                p->set_value({ok, std::move(json)});
                                              })}));
  }
  for (auto& f : replies) {
    ASSERT_EQ(f.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    auto [ok, json] = f.get();
    EXPECT_TRUE(ok) << json;
  }
  std::uint32_t previews = stored().num_previews;
  EXPECT_TRUE(previews % 2 == 0 && previews >= 2 && previews <= n) << previews;
}

}  // namespace

#include "records/entities/queue_record.hpp"
#include "media/files.hpp"
#include "tests/app/test_util.hpp"

namespace {

TEST_F(SettingsCommands, PngLoadMetadataAndImageCommands) {
  std::string renders = home_.path() + "/ZELV/renders";
  std::string temp = home_.path() + "/ZELV/temp";
  std::filesystem::create_directories(renders);
  std::filesystem::create_directories(temp);
  std::vector<std::uint8_t> rgb(4 * 4 * 3, 200);
  std::string png = renders + "/r.png";
  ASSERT_TRUE(zelv_media::files::save_image_rgb8(rgb, 4, 4, png));

  auto none = call("png_load_metadata", "{\"path\": \"" + png + "\"}");
  EXPECT_FALSE(none.first);
  EXPECT_EQ(error_text(none.second), "no metadata");

  zelv_records::entities::queue::RenderModelV3 render;
  render.id = "7";
  render.pos = "a cat";
  render.pipeline = "SD3";
  ASSERT_TRUE(zelv_media::files::png_save_metadata(png, render));
  auto got = call("png_load_metadata", "{\"path\": \"" + png + "\"}");
  ASSERT_TRUE(got.first) << got.second;
  auto v = nlohmann::json::parse(got.second);
  EXPECT_EQ(v["id"], "7");
  EXPECT_EQ(v["pos"], "a cat");

  // The same file under a capitalised extension is not read.
  std::filesystem::copy_file(png, renders + "/R.PNG");
  auto caps = call("png_load_metadata", "{\"path\": \"" + renders + "/R.PNG\"}");
  EXPECT_EQ(error_text(caps.second), "no metadata");
  auto missing = call("png_load_metadata", "{\"path\": \"" + renders + "/none.png\"}");
  EXPECT_FALSE(missing.first);
  EXPECT_NE(error_text(missing.second).find(" error getting png no metadata"), std::string::npos) << missing.second;

  auto inverted = call("invert_image", "{\"path\": \"" + png + "\"}");
  ASSERT_TRUE(inverted.first) << inverted.second;
  EXPECT_TRUE(std::filesystem::exists(nlohmann::json::parse(inverted.second).get<std::string>()));
  auto size = call("get_image_metadata", "{\"input\": \"" + png + "\"}");
  ASSERT_TRUE(size.first) << size.second;
  EXPECT_EQ(nlohmann::json::parse(size.second)["width"], 4);
  auto bytes = d::Payload::bytes("xx");
  std::promise<std::pair<bool, std::string>> p;
  auto f = p.get_future();
  ASSERT_TRUE(dispatcher_->dispatch(d::Call{"luma_map", bytes, d::Reply([&p](bool ok, std::string j) {
                                              p.set_value({ok, j});
                                            })}));
  auto [ok, j] = f.get();
  EXPECT_FALSE(ok);
  EXPECT_EQ(error_text(j),
            "invalid args `path` for command `luma_map`: command luma_map expected a value for key path but the IPC "
            "call used a bytes payload");
}

}  // namespace

namespace {

TEST_F(SettingsCommands, SetHuggingfaceTokenCommand) {
  ::unsetenv("HF_HOME");
  auto [ok, json] = call("set_huggingface_token", R"({"token": "hf_cmd"})");
  ASSERT_TRUE(ok) << json;
  EXPECT_EQ(json, "null");
  std::string token = home_.path() + "/.cache/huggingface/token";
  EXPECT_EQ(zelv_test::read_file(token), "hf_cmd");
  EXPECT_EQ(zelv_test::mode_of(token), 0600u);
  auto [ok2, json2] = call("set_huggingface_token", R"({"token": ""})");
  ASSERT_TRUE(ok2);
  EXPECT_EQ(zelv_test::read_file(token), "hf_cmd");
  auto [ok3, json3] = call("set_huggingface_token", R"({"token": null})");
  EXPECT_FALSE(ok3);
}

}  // namespace
