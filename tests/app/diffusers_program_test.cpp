// A "DIFFUSERS" render inside the real program: the Python environment is
// prepared by a test set-up script, a test pipeline script reports progress
// and writes a PNG, and the render ends FINISHED with the record embedded.
// The resources come from the working directory under the development
// switch.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "media/files.hpp"
#include "store/db_queue.hpp"
#include "tests/app/test_util.hpp"

namespace dq = zelv_store::db_queue;
using zelv_records::entities::queue::RenderModelV3;

TEST(DiffusersProgram, RendersThroughAPythonScript) {
  zelv_test::TempDir home;
  const std::string config = home / "ZELV/config";
  std::filesystem::create_directories(config);
  std::filesystem::create_directories(home / "ZELV/renders");
  std::filesystem::permissions(config, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace);
  const std::string work = home / "work";
  std::filesystem::create_directories(work + "/resources/scripts");
  std::filesystem::create_directories(work + "/resources/diffusers");
  std::ofstream(work + "/resources/scripts/setup-linux.sh")
      << "#!/bin/bash\nset -e\n/usr/bin/python3 -m venv --without-pip --system-site-packages .venv\n";
  std::ofstream(work + "/resources/diffusers/z-image-turbo.py") << R"(import json, sys
r = json.loads(sys.stdin.read())["render"]
for step in range(1, 4):
    print(json.dumps({"status": "RENDERING", "step": step, "steps": 3}), flush=True)
from PIL import Image
Image.new("RGB", (8, 8), (0, 0, 255)).save(r["filename"])
)";

  const std::string qpath = config + "/render-queue-v0.9.13.db";
  const std::string png = home / "ZELV/renders/out.png";
  testing::internal::CaptureStdout();
  {
    auto q = dq::load_queue_at(qpath);
    ASSERT_TRUE(q.ok()) << q.error();
    RenderModelV3 r;
    r.id = "1";
    r.status = "QUEUED";
    r.pipeline = "DIFFUSERS";
    r.reponame = "Tongyi-MAI/Z-Image-Turbo";
    r.pos = "a blue square";
    r.filename = png;
    ASSERT_TRUE(dq::update_render(*q, r).ok());
  }
  testing::internal::GetCapturedStdout();

  auto env = zelv_test::base_env(home.path());
  env["ZELV_DEV_RESOURCES"] = "1";
  zelv_test::Child zelv({"/bin/sh", "-c", "cd '" + work + "' && exec '" + ZELV_EXE + "' --headless"}, env);
  ASSERT_TRUE(zelv.wait_for_stdout("render is ok\n", std::chrono::seconds(30))) << zelv.out() << zelv.err();
  EXPECT_TRUE(zelv.alive_after(500));
  zelv.kill(SIGTERM);
  zelv.wait();

  testing::internal::CaptureStdout();
  auto q = dq::load_queue_at(qpath);
  ASSERT_TRUE(q.ok());
  auto r = dq::get_render("1", *q);
  auto meta = zelv_media::files::png_load_metadata(png);
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->status, "FINISHED");
  EXPECT_EQ(r->step, 3u);
  ASSERT_TRUE(meta.ok() && meta->has_value());
  EXPECT_EQ((*meta)->status, "RENDERED");
  EXPECT_NE(zelv.out().find("reponame Some(Tongyi-MAI/Z-Image-Turbo) - py_filename z-image-turbo.py"), std::string::npos);
}
