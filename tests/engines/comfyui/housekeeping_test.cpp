#include "engines/comfyui/housekeeping.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include "tests/support/fake_comfy.hpp"
#include "tests/support/temp_home.hpp"

namespace comfyui = zelv_engines::comfyui;

TEST(ComfyHousekeeping, ClearQueueSendsClearAndReturnsReply) {
  zelv_test::FakeComfy server;
  server.answer(200, "");
  testing::internal::CaptureStdout();
  auto r = comfyui::clear_queue(server.url());
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, "");
  EXPECT_EQ(out, "Queue cleared successfully\n");
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/queue");
  EXPECT_EQ(reqs[0].content_type, "application/json");
  EXPECT_EQ(reqs[0].body, R"({"clear":true})");
}

TEST(ComfyHousekeeping, FreeMemorySendsBodyAndPrintsNothing) {
  zelv_test::FakeComfy server;
  server.answer(200, "freed");
  testing::internal::CaptureStdout();
  auto r = comfyui::free_gpu_memory(server.url());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, "freed");
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/free");
  EXPECT_EQ(reqs[0].content_type, "application/json");
  EXPECT_EQ(reqs[0].body, R"({"free_memory":true,"unload_models":false})");
}

TEST(ComfyHousekeeping, ServerErrorsCarryStatusReasonAndBody) {
  zelv_test::FakeComfy server;
  server.answer(500, "boom");
  testing::internal::CaptureStdout();
  auto q = comfyui::clear_queue(server.url());
  auto f = comfyui::free_gpu_memory(server.url());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  ASSERT_FALSE(q.ok());
  EXPECT_EQ(q.error(), "Failed to clear queue: HTTP 500 Internal Server Error - boom");
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.error(), "HTTP Error: 500 Internal Server Error - boom");
}

TEST(ComfyHousekeeping, TrailingSlashGivesDoubleSlashPaths) {
  zelv_test::FakeComfy server;
  ASSERT_TRUE(comfyui::clear_queue(server.url() + "/").ok());
  ASSERT_TRUE(comfyui::free_gpu_memory(server.url() + "/").ok());
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].path, "//queue");
  EXPECT_EQ(reqs[1].path, "//free");
}

TEST(ComfyHousekeeping, TransportFailuresAreErrorsWithoutPrinting) {
  std::string url = zelv_test::closed_local_url();
  for (std::string address : {url, std::string(""), std::string("not a url")}) {
    testing::internal::CaptureStdout();
    auto q = comfyui::clear_queue(address);
    auto f = comfyui::free_gpu_memory(address);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << address;
    EXPECT_FALSE(q.ok()) << address;
    EXPECT_FALSE(f.ok()) << address;
    if (!q.ok()) {
      EXPECT_FALSE(q.error().empty());
    }
  }
}

TEST(ComfyHousekeeping, StalledReplyIsGivenUp) {
  // A server that accepts the request and never answers: the stall limit ends it.
  httplib::Server server;
  server.Post("/queue", [](const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(std::chrono::seconds(3));
    res.status = 200;
  });
  int port = server.bind_to_any_port("127.0.0.1");
  std::thread t([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  comfyui::HttpLimits limits;
  limits.stall = std::chrono::seconds(1);
  auto r = comfyui::clear_queue("http://127.0.0.1:" + std::to_string(port), limits);
  EXPECT_FALSE(r.ok());  // the reply would come as 200, but only after the stall limit
  server.stop();
  t.join();
}

TEST(ComfyHousekeeping, AddressFromSettings) {
  testing::internal::CaptureStdout();
  EXPECT_EQ(comfyui::comfy_url_from(std::nullopt), "https://localhost:8188");
  EXPECT_EQ(comfyui::comfy_url_from(std::string("")), "");
  EXPECT_EQ(comfyui::comfy_url_from(std::string("http://127.0.0.1:8188")), "http://127.0.0.1:8188");
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Comfy URL https://localhost:8188\nComfy URL \nComfy URL http://127.0.0.1:8188\n");
}

TEST(ComfyHousekeeping, StatusTexts) {
  EXPECT_EQ(comfyui::status_text(500), "500 Internal Server Error");
  EXPECT_EQ(comfyui::status_text(404), "404 Not Found");
  EXPECT_EQ(comfyui::status_text(413), "413 Content Too Large");  // the service client's table
  EXPECT_EQ(comfyui::status_text(599), "599");
}

TEST(ComfyHousekeeping, AddressLookupReadsTheSettings) {
  zelv_test::TempHome home;
  testing::internal::CaptureStdout();
  auto sys = zelv_store::db_system::load_system_at(home.config_dir() + "/system-v0.9.25.db");
  ASSERT_TRUE(sys.ok());
  auto none = comfyui::get_comfy_url(nullptr);
  auto stored_default = comfyui::get_comfy_url(&*sys);
  ASSERT_TRUE(zelv_store::db_system::modify_settings(*sys, [](auto& s) { s.comfy_url.reset(); }).ok());
  auto absent = comfyui::get_comfy_url(&*sys);
  ASSERT_TRUE(zelv_store::db_system::modify_settings(*sys, [](auto& s) { s.comfy_url = ""; }).ok());
  auto empty = comfyui::get_comfy_url(&*sys);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(*none, "https://localhost:8188");
  EXPECT_EQ(*stored_default, "http://127.0.0.1:8188");
  EXPECT_EQ(*absent, "https://localhost:8188");
  EXPECT_EQ(*empty, "");
  EXPECT_NE(out.find("Comfy URL https://localhost:8188\nComfy URL http://127.0.0.1:8188\n"), std::string::npos) << out;
}
