// The queue runner inside the real program: start-up starts it, and a render
// waiting in the queue is taken and, without a generator in this build,
// stored as ERROR with the reason.
#include <gtest/gtest.h>

#include <filesystem>

#include "store/db_queue.hpp"
#include "tests/app/test_util.hpp"

namespace dq = zelv_store::db_queue;
using zelv_records::entities::queue::RenderModelV3;

TEST(QueueProgram, StartUpRunsTheQueue) {
  zelv_test::TempDir home;
  const std::string config = home / "ZELV/config";
  std::filesystem::create_directories(config);
  std::filesystem::permissions(config, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace);
  const std::string qpath = config + "/render-queue-v0.9.13.db";
  testing::internal::CaptureStdout();
  {
    auto q = dq::load_queue_at(qpath);
    ASSERT_TRUE(q.ok()) << q.error();
    RenderModelV3 r;
    r.id = "1";
    r.status = "QUEUED";
    r.pos = "a lighthouse";
    r.filename = home / "ZELV/renders/out.png";
    ASSERT_TRUE(dq::update_render(*q, r).ok());
  }
  testing::internal::GetCapturedStdout();

  zelv_test::Child zelv({ZELV_EXE, "--headless"}, zelv_test::base_env(home.path()));
  ASSERT_TRUE(zelv.wait_for_stdout("in Queue bounced from generate call error on res should be a file Render Error: "
                                   "SDXL rendering is not available in this build\n"))
      << zelv.out() << zelv.err();
  EXPECT_NE(zelv.out().find("* Set to render: 1\n"), std::string::npos);
  // The closing write follows the printed line; give it time before stopping.
  EXPECT_TRUE(zelv.alive_after(1000));
  zelv.kill(SIGTERM);
  zelv.wait();

  testing::internal::CaptureStdout();
  auto q = dq::load_queue_at(qpath);
  ASSERT_TRUE(q.ok()) << q.error();
  auto r = dq::get_render("1", *q);
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->status, "ERROR");
  EXPECT_EQ(r->notes, "SDXL rendering is not available in this build");
  EXPECT_TRUE(r->started.has_value());
  EXPECT_TRUE(r->finished.has_value());
}
