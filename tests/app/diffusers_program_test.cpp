// A "DIFFUSERS" render inside the real program: the Python environment is
// prepared by a test set-up script, a test pipeline script reports progress
// and writes a PNG, and the render ends FINISHED with the record embedded.
// The resources come from the working directory under the development
// switch.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "media/files.hpp"
#include "tests/app/program_home.hpp"

using zelv_records::entities::queue::RenderModelV3;

TEST(DiffusersProgram, RendersThroughAPythonScript) {
  zelv_test::ProgramHome program;
  const std::string work = program.home / "work";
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
  RenderModelV3 r;
  r.id = "1";
  r.status = "QUEUED";
  r.pipeline = "DIFFUSERS";
  r.reponame = "Tongyi-MAI/Z-Image-Turbo";
  r.pos = "a blue square";
  r.filename = program.home / "ZELV/renders/out.png";
  program.prepare(r);
  ASSERT_TRUE(program.run_until("render is ok\n", {"/bin/sh", "-c", "cd '" + work + "' && exec '" + ZELV_EXE + "' --headless"},
                                {{"ZELV_DEV_RESOURCES", "1"}}))
      << program.out;
  auto after = program.stored("1");
  ASSERT_TRUE(after.ok()) << after.error();
  EXPECT_EQ(after->status, "FINISHED");
  EXPECT_EQ(after->step, 3u);
  testing::internal::CaptureStdout();
  auto meta = zelv_media::files::png_load_metadata(*r.filename);
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(meta.ok() && meta->has_value());
  EXPECT_EQ((*meta)->status, "RENDERED");
  EXPECT_NE(program.out.find("reponame Some(Tongyi-MAI/Z-Image-Turbo) - py_filename z-image-turbo.py"), std::string::npos);
}
