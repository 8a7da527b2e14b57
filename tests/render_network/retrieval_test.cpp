// The retrieval of finished network renders against the stateful fake
// service: downloads under free names, references restored from the PNG's
// embedded render, MP4 without restore, empty file lists, previews of
// renders still rendering fetched once, a failing render that does not hold
// back the others, and downloads switched off.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "media/files.hpp"
#include "render_network/retrieval.hpp"
#include "tests/render_network/harness.hpp"

namespace r = zelv_render_network::retrieval;
namespace fs = std::filesystem;
using nlohmann::json;
using zelv_test::NetworkHome;

namespace {

json render_json(const std::string& id, const std::string& status, std::optional<json> files = json::array()) {
  json j = {{"id", id}, {"created_at", 1}, {"updated_at", 1}, {"status", status}, {"user_id", "u1"},
            {"render", {{"status", "QUEUED"}, {"img2imgstrength", 0.5}}}};
  if (files) j["render_files"] = *files;
  return j;
}

// A real 2x2 PNG, with the render embedded when given.
std::string png_bytes(NetworkHome& h, std::optional<zelv_records::entities::queue::RenderModelV3> render) {
  std::string path = h.home.path() + "/tmp.png";
  std::vector<std::uint8_t> rgb(12, 200);
  EXPECT_TRUE(zelv_media::files::save_image_rgb8(rgb, 2, 2, path));
  if (render) { EXPECT_TRUE(zelv_media::files::png_save_metadata(path, *render)); }
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

r::Env env_for(NetworkHome& h) {
  r::Env env;
  env.app_dir = h.home.app_dir();
  env.names = zelv_test::test_names();
  env.timings = h.timings();
  env.clock = h.clock();
  env.lines = h.lines();
  return env;
}

r::CycleEnd cycle(NetworkHome& h, r::State& state, const r::Env& env) {
  return zelv_test::run_async(r::retrieval_cycle(h.sys, h.queue, state, env));
}

}  // namespace

TEST(Retrieval, EmptyListAndLocalRecord) {
  NetworkHome h;
  h.service.add_render(render_json("nr1", "FINISHED"));
  zelv_records::entities::queue::RenderModelV3 local;
  local.id = "nr1";
  local.status = "NETWORK";
  ASSERT_TRUE(zelv_store::db_queue::update_render(h.queue, local));
  auto env = env_for(h);
  r::State state;
  EXPECT_EQ(cycle(h, state, env), r::CycleEnd::Done);
  EXPECT_EQ(h.captured.waits, (std::vector<long>{4000}));
  EXPECT_EQ(h.service.render("nr1")["status"], "DOWNLOADED");
  EXPECT_FALSE(zelv_store::db_queue::get_render("nr1", h.queue));
  EXPECT_TRUE(h.captured.has(false, "deleted local queue Ok(())"));
  EXPECT_TRUE(h.service.seen("GET", "/network_renders_file").empty());
  EXPECT_EQ(json::parse(h.service.seen("PUT", "/network_renders/nr1")[0].body), json({{"status", "DOWNLOADED"}}));
}

TEST(Retrieval, NamesRestoresAndVideos) {
  NetworkHome h;
  zelv_records::entities::queue::RenderModelV3 embedded;
  embedded.pos = "a cat";
  embedded.img2img = "/elsewhere/source.png";
  h.service.add_render(render_json("nr1", "FINISHED"));
  h.service.add_file("nr1", "f1", {"name.png", png_bytes(h, embedded), false});
  h.service.add_render(render_json("nr2", "FINISHED"));
  h.service.add_file("nr2", "f2", {"name.png", png_bytes(h, std::nullopt), false});
  h.service.add_render(render_json("nr3", "FINISHED"));
  h.service.add_file("nr3", "f3", {"clip.mp4", "not really a video", false});
  h.service.set_reference("nr1", 1, {"source.png", "NEWREF", false});
  fs::create_directories(h.home.app_dir() + "img2img/nr1/1");
  zelv_test::write_file(h.home.app_dir() + "img2img/nr1/1/source.png", "OLDREF");

  auto env = env_for(h);
  r::State state;
  EXPECT_EQ(cycle(h, state, env), r::CycleEnd::Done);
  EXPECT_EQ(h.listing("renders"), (std::vector<std::string>{"clip.mp4", "name (1).png", "name.png"}));
  std::ifstream ref(h.home.app_dir() + "img2img/nr1/1/source.png");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(ref), {}), "NEWREF");
  auto restored = zelv_media::files::load_metadata(h.home.app_dir() + "renders/name.png");
  ASSERT_TRUE(restored && *restored);
  EXPECT_EQ((*restored)->img2img, h.home.app_dir() + "img2img/nr1/1/source.png");
  for (const char* id : {"nr1", "nr2", "nr3"}) EXPECT_EQ(h.service.render(id)["status"], "DOWNLOADED") << id;
  EXPECT_EQ(h.service.seen("GET", "/network_renders_img2img/").size(), 1u);  // only the PNG that names one
  EXPECT_TRUE(h.captured.has(false, "png error"));
}

TEST(Retrieval, PreviewsOnceAndFailuresDoNotHoldBack) {
  NetworkHome h;
  h.service.add_render(render_json("bad", "FINISHED", std::nullopt));  // no file list
  h.service.add_render(render_json("nr1", "FINISHED"));
  h.service.add_file("nr1", "f1", {"out.mp4", "V", false});
  h.service.add_render(render_json("nr2", "RENDERING"));
  h.service.add_file("nr2", "p1", {"preview.png", png_bytes(h, std::nullopt), true});
  auto env = env_for(h);
  r::State state;
  EXPECT_EQ(cycle(h, state, env), r::CycleEnd::Done);
  EXPECT_EQ(cycle(h, state, env), r::CycleEnd::Done);
  EXPECT_EQ(h.listing("renders"), (std::vector<std::string>{"out.mp4", "preview.png"}));
  EXPECT_EQ(h.service.seen("GET", "/network_renders_file/p1").size(), 1u);
  EXPECT_EQ(h.service.render("bad")["status"], "FINISHED");
  EXPECT_EQ(h.service.render("nr1")["status"], "DOWNLOADED");
  EXPECT_EQ(h.service.render("nr2")["status"], "RENDERING");
  EXPECT_EQ(h.captured.count(false, "Check for still rendering for previews NetworkRender {"), 2);
}

TEST(Retrieval, OffDoesNothing) {
  NetworkHome h;
  (void)zelv_store::db_system::modify_settings(h.sys, [](auto& s) { s.auto_download_images = std::nullopt; });
  h.service.add_render(render_json("nr1", "FINISHED"));
  auto env = env_for(h);
  r::State state;
  EXPECT_EQ(cycle(h, state, env), r::CycleEnd::Off);
  EXPECT_TRUE(h.service.seen().empty());
}

TEST(Retrieval, RenderInBothListsIsFetchedOnce) {
  NetworkHome h;
  h.service.add_render(render_json("nr1", "FINISHED"));
  h.service.add_file("nr1", "f1", {"clip.mp4", "a video", false});
  h.service.also_list("nr1", "RENDERING");
  auto env = env_for(h);
  r::State state;
  EXPECT_EQ(cycle(h, state, env), r::CycleEnd::Done);
  EXPECT_TRUE(h.captured.has(false, "Check for still rendering for previews NetworkRender { id: \"nr1\""));
  EXPECT_EQ(h.listing("renders"), std::vector<std::string>{"clip.mp4"});
  EXPECT_EQ(h.service.seen("GET", "/network_renders_file/f1").size(), 1u);
}
