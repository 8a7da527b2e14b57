// Progress reports and preview uploads: reports of one job go out in call
// order and none after the job is closed, the local record is never written
// over a final or cancelled state, and the preview upload's checks and answers.
#include <gtest/gtest.h>

#include <filesystem>

#include "render_network/progress.hpp"
#include "tests/render_network/harness.hpp"

namespace p = zelv_render_network::progress;
using nlohmann::json;
using zelv_test::NetworkHome;
using Fault = zelv_test::FakeRenderService::Fault;

TEST(Progress, ReportsInOrderAndNoneAfterClose) {
  NetworkHome h;
  h.service.add_render({{"id", "j1"}, {"status", "RENDERING"}, {"user_id", "u1"}});
  zelv_records::entities::queue::RenderModelV3 local;
  local.id = "7";
  local.status = "RENDERING";
  ASSERT_TRUE(zelv_store::db_queue::update_render(h.queue, local));
  p::Reports reports;
  for (int step = 1; step <= 20; ++step) {
    p::Report r;
    r.queue = h.queue;
    r.system = h.sys;
    r.render_id = "7";
    r.network_render_id = "j1";
    r.step = step;
    EXPECT_EQ(reports.update_nr(r), "lets go");
  }
  reports.close("j1");
  p::Report late;
  late.system = h.sys;
  late.network_render_id = "j1";
  late.step = 99;
  reports.update_nr(late);
  reports.flush("j1");
  auto puts = h.service.seen("PUT", "/network_renders/j1");
  ASSERT_EQ(puts.size(), 20u);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(json::parse(puts[i].body), json({{"status", "RENDERING"}, {"step", i + 1}}));
  auto stored = zelv_store::db_queue::get_render("7", h.queue);
  EXPECT_EQ(stored->step, 20u);

  // Never over a cancel request or a final state; "no id found" without an id.
  for (const char* word : {"CANCEL", "CANCELED", "FINISHED", "ERROR"}) {
    (void)zelv_store::db_queue::modify_render(h.queue, "7", [&](auto& r) { r.status = word; });
    p::Report r;
    r.queue = h.queue;
    r.render_id = "7";
    r.step = 3;
    EXPECT_FALSE(p::apply_local(r)) << word;
    EXPECT_EQ(zelv_store::db_queue::get_render("7", h.queue)->status, word);
  }
}

TEST(Progress, PreviewUploadChecksAndAnswers) {
  NetworkHome h;
  const std::string dir = h.home.path() + "/previews";
  std::filesystem::create_directories(dir);
  zelv_test::write_file(dir + "/empty.png", "");
  zelv_test::write_file(dir + "/step.png", "PREVIEW");
  zelv_test::write_file(dir + "/back\\slash.png", "X");
  struct Case {
    std::string id, path, error;
  };
  const std::vector<Case> cases = {
      {"j1", dir + "/empty.png", "Render upload must be a nonempty file"},
      {"j1", dir, "Render upload must be a nonempty file"},
      {"   ", dir + "/step.png", "Upload requires a render ID"},
      {"j1", dir + "/back\\slash.png", "Invalid upload filename"},
      {"j1", dir + "/missing.png", "Unable to open render upload"},
  };
  for (const auto& c : cases) {
    auto sent = p::upload_render_image(c.id, c.path, h.sys);
    ASSERT_FALSE(sent) << c.path;
    EXPECT_EQ(sent.error().message, c.error);
  }
  EXPECT_TRUE(h.service.seen().empty());

  h.service.fault({"POST", "/network_renders_image", Fault::Kind::Redirect, 302, h.service.url() + "/x"});
  EXPECT_EQ(p::upload_render_image("j1", dir + "/step.png", h.sys).error().message, "Render upload rejected with HTTP 302");
  EXPECT_TRUE(p::upload_render_image(" j1 ", dir + "/step.png", h.sys));
  auto posts = h.service.seen("POST", "/network_renders_image");
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[1].key, "k1");
  EXPECT_EQ(posts[1].parts, (std::vector<std::string>{"file|step.png|PREVIEW", "name||step.png", "network_render_id|| j1 "}));

  h.sign_out();
  EXPECT_EQ(p::upload_render_image("j1", dir + "/step.png", h.sys).error().message, "Sign in before uploading a render");
  EXPECT_EQ(h.service.seen("POST", "/network_renders_image").size(), 2u);
}
