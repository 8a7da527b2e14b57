// The queue runner inside the real program: start-up starts it, and a render
// waiting in the queue is taken and, without a generator in this build,
// stored as ERROR with the reason.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "store/db_queue.hpp"
#include "tensor/device.hpp"
#include "tests/app/render_queue_util.hpp"
#include "tests/app/test_util.hpp"

namespace dq = zelv_store::db_queue;
using zelv_records::entities::queue::RenderModelV3;

namespace {

// Makes <zelv>/config (owner only) and queues render 1 ("a lighthouse") in a
// new queue database there; returns the database's path.
std::string queue_one_render(const std::string& zelv, std::optional<std::string> filename = std::nullopt) {
  const std::string config = zelv + "/config";
  std::filesystem::create_directories(config);
  std::filesystem::permissions(config, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace);
  const std::string qpath = config + "/render-queue-v0.9.13.db";
  testing::internal::CaptureStdout();
  auto q = dq::load_queue_at(qpath);
  testing::internal::GetCapturedStdout();
  EXPECT_TRUE(q.ok()) << q.error();
  RenderModelV3 r;
  r.id = "1";
  r.status = "QUEUED";
  r.pos = "a lighthouse";
  r.filename = filename ? std::move(filename) : std::optional<std::string>(zelv + "/renders/out.png");
  // An SDXL render that its run refuses before it loads anything.
  r.img2imgstrength = 2.0;
  if (q.ok()) { EXPECT_TRUE(dq::update_render(*q, r).ok()); }
  return qpath;
}

// Render 1 was taken and closed: the SDXL run refused it, so it ends as
// ERROR with the reason.
void expect_render_one_ran(const std::string& qpath) {
  testing::internal::CaptureStdout();
  auto q = dq::load_queue_at(qpath);
  auto r = q.ok() ? dq::get_render("1", *q) : zelv::Result<RenderModelV3>(zelv::err(q.error()));
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->status, "ERROR");
  EXPECT_EQ(r->notes, "img2img-strength should be between 0 and 1, got 2");
  EXPECT_TRUE(r->started.has_value());
  EXPECT_TRUE(r->finished.has_value());
}

}  // namespace

TEST(QueueProgram, StartUpRunsTheQueue) {
  zelv_test::TempDir home;
  const std::string qpath = queue_one_render(home / "ZELV", home / "ZELV/renders/out.png");

  zelv_test::Child zelv({ZELV_EXE, "--headless"}, zelv_test::base_env(home.path()));
  ASSERT_TRUE(zelv.wait_for_stdout("in Queue bounced from generate call error on res should be a file Render Error: "
                                   "img2img-strength should be between 0 and 1, got 2\n"))
      << zelv.out() << zelv.err();
  EXPECT_NE(zelv.out().find("* Set to render: 1\n"), std::string::npos);
  // No usable CUDA device here (no driver, or a build without the CUDA back
  // end): the SDXL route says why once and runs on the CPU.
  if (!zelv_tensor::Device::cuda(0).ok()) {
    EXPECT_NE(zelv.out().find("device cuda:0 is not available: "), std::string::npos) << zelv.out();
    EXPECT_NE(zelv.out().find("; running on the CPU\n"), std::string::npos) << zelv.out();
  }
  // The closing write follows the printed line; give it time before stopping.
  EXPECT_TRUE(zelv.alive_after(1000));
  zelv.kill(SIGTERM);
  zelv.wait();

  expect_render_one_ran(qpath);
}

// A home folder, or the ZELV folder, reached through a symbolic link (a home
// on another disk, a moved ZELV folder): the program starts, makes its
// databases at the real place and runs a queued render.
TEST(QueueProgram, HomeOrZelvFolderBehindALink) {
  struct Layout {
    const char* name;
    bool home_is_link;
  };
  for (const Layout layout : {Layout{"HOME is a link", true}, Layout{"ZELV is a link", false}}) {
    SCOPED_TRACE(layout.name);
    zelv_test::TempDir tmp;
    std::string home, zelv_real;
    if (layout.home_is_link) {
      std::filesystem::create_directories(tmp / "real-home");
      std::filesystem::create_directory_symlink(tmp / "real-home", tmp / "home");
      home = tmp / "home";
      zelv_real = tmp / "real-home/ZELV";
    } else {
      std::filesystem::create_directories(tmp / "home");
      std::filesystem::create_directories(tmp / "other-disk/ZELV");
      std::filesystem::create_directory_symlink(tmp / "other-disk/ZELV", tmp / "home/ZELV");
      home = tmp / "home";
      zelv_real = tmp / "other-disk/ZELV";
    }
    const std::string config = zelv_real + "/config";
    const std::string qpath = queue_one_render(zelv_real);

    zelv_test::Child zelv({ZELV_EXE, "--headless"}, zelv_test::base_env(home));
    ASSERT_TRUE(zelv.wait_for_stdout("in Queue bounced from generate call error on res should be a file Render Error: "
                                     "img2img-strength should be between 0 and 1, got 2\n"))
        << zelv.out() << zelv.err();
    for (const char* line : {"loading system got db ", "loading queue got db ", "ZELV server started. ** Headless mode\n",
                             "* Set to render: 1\n"})
      EXPECT_NE(zelv.out().find(line), std::string::npos) << line << "\n" << zelv.out();
    EXPECT_TRUE(zelv.alive_after(1000));
    zelv.kill(SIGTERM);
    zelv.wait();
    EXPECT_TRUE(std::filesystem::is_regular_file(config + "/system-v0.9.25.db"));
    EXPECT_TRUE(std::filesystem::is_regular_file(qpath));
    EXPECT_TRUE(std::filesystem::is_directory(zelv_real + "/renders"));

    expect_render_one_ran(qpath);
  }
}

// Start-up names a queue record it cannot decode, keeps it, and the runner
// goes on with the others.
TEST(QueueProgram, AnUndecodableRecordIsNamedAtStartAndKept) {
  zelv_test::TempDir home;
  const std::string qpath = queue_one_render(home / "ZELV");
  testing::internal::CaptureStdout();
  {
    auto q = dq::load_queue_at(qpath);
    ASSERT_TRUE(q.ok()) << q.error();
    zelv_test::put_raw(*q, "7", std::string("\x09\x00\x00\x00newer", 9));
  }
  testing::internal::GetCapturedStdout();

  zelv_test::Child zelv({ZELV_EXE, "--headless"}, zelv_test::base_env(home.path()));
  ASSERT_TRUE(zelv.wait_for_stdout("* Set to render: 1\n")) << zelv.out() << zelv.err();
  EXPECT_NE(zelv.out().find("skipping the unreadable render 7; it stays stored as it is ("), std::string::npos)
      << zelv.out();
  zelv.kill(SIGTERM);
  zelv.wait();
  EXPECT_FALSE(std::filesystem::exists(qpath + ".invalid"));
  testing::internal::CaptureStdout();
  auto q = dq::load_queue_at(qpath);
  ASSERT_TRUE(q.ok());
  auto txn = q->db->begin_read();
  auto table = txn->open_table<zelv_test::RawQueueValue>(dq::kQueueTable);
  EXPECT_EQ(table->get("7")->value(), std::string("\x09\x00\x00\x00newer", 9));
  testing::internal::GetCapturedStdout();
}
