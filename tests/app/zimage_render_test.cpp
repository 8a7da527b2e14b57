// Z-Image renders through the queue runner, on tiny models in a Hub cache
// with the Hub itself closed: a guided text render and an img2img render of
// its output end FINISHED with the PNG at the asked size and the record
// embedded; a size that is not a multiple of 16 ends as ERROR with the
// suggestion in the notes and no file, a source far larger than the render
// as ERROR with the source's size and the bound.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>

#include "app/queue.hpp"
#include "diffusion/zimage/generate.hpp"
#include "media/files.hpp"
#include "tensor/random.hpp"
#include "tensor/safetensors.hpp"
#include "tests/app/render_queue_util.hpp"
#include "tests/app/render_recorder.hpp"
#include "tests/app/tiny_zimage.hpp"
#include "tests/diffusion/sd3_tiny_models.hpp"
#include "tests/support/blank_png.hpp"
#include "tests/support/fake_comfy.hpp"
#include "tests/support/temp_home.hpp"

namespace fs = std::filesystem;
namespace dq = zelv_store::db_queue;
namespace q = zelv_app::queue;
namespace zz = zelv_diffusion::zimage;
namespace zt = zelv_tensor;
using zelv_records::Timestamp;
using zelv_records::entities::queue::RenderModelV3;

namespace {

const std::string kRepo = zelv_test::tiny_zimage::kRepo;

struct TinyZImage {
  zelv_test::TempHome home;
  fs::path cache = fs::path(home.path()) / "hub";
  zz::RunEnv env;

  TinyZImage() {
    zt::set_num_threads(1);
    EXPECT_TRUE(zt::manual_seed(zt::Device::cpu(), 3).ok());
    zelv_test::tiny_zimage::write(cache);
    env.hub.endpoint = "http://127.0.0.1:9";
    env.hub.cache_dir = cache.string();
  }
};

}  // namespace

TEST(ZImageRender, QueuedRendersEndFinishedOrError) {
  zelv_test::QueueFixture fx;
  fx.set_comfy_url(zelv_test::closed_local_url());
  TinyZImage tiny;
  q::RunnerEnv env;
  env.dispatch.pause_scale = 0;
  env.timings = {std::chrono::milliseconds(5), std::chrono::milliseconds(5), std::chrono::milliseconds(5)};
  const zz::RunEnv run_env = tiny.env;
  // On the CPU whatever the machine has (the GPU's cases: gpu_render_test.cpp).
  env.dispatch.engines.z_image = [run_env](RenderModelV3 r, auto queue, auto, auto id, auto nr, bool) {
    return zz::run(std::move(queue), std::move(r), std::move(id), std::move(nr), true, run_env);
  };
  const std::string dir = tiny.home.path();
  auto render = [&](const std::string& id, std::uint64_t width, std::int64_t created) {
    RenderModelV3 r;
    r.id = id;
    r.status = "QUEUED";
    r.pipeline = "Z-IMAGE-TURBO";
    r.reponame = kRepo;
    r.pos = "a red fox, ";
    r.neg = "blurry";
    r.guidance = 2.5;
    r.filename = dir + "/" + id + ".png";
    r.width = width;
    r.height = 32;
    r.steps = 3;
    r.seed = 5;
    r.created = Timestamp::from_unix(created);
    return r;
  };
  ASSERT_TRUE(dq::update_render(fx.queue, render("1", 48, 1000)).ok());
  auto img2img = render("2", 48, 1001);
  img2img.img2img = dir + "/1.png";
  img2img.img2imgstrength = 0.5;
  ASSERT_TRUE(dq::update_render(fx.queue, img2img).ok());
  ASSERT_TRUE(dq::update_render(fx.queue, render("3", 40, 1002)).ok());
  auto outsized = render("4", 48, 1003);
  outsized.img2img = dir + "/huge.png";
  outsized.img2imgstrength = 0.5;
  zelv_test::write_blank_grey_png(*outsized.img2img, 23170, 23170);
  ASSERT_TRUE(dq::update_render(fx.queue, outsized).ok());

  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(zelv_test::quiet_pass(fx, env), q::PassResult::Rendered);
  }
  for (const char* id : {"1", "2"}) {
    auto rec = MUST(dq::get_render(id, fx.queue));
    EXPECT_EQ(rec.status, "FINISHED") << id << ": " << rec.notes.value_or("");
    EXPECT_EQ(rec.step, std::optional<std::uint64_t>(2)) << id;
    const std::string png = dir + "/" + id + ".png";
    auto pixels = zelv_media::files::image_to_tensor(png, zt::DType::F32);
    ASSERT_TRUE(pixels.ok()) << id << ": " << pixels.error();
    EXPECT_EQ(pixels->shape(), (zt::Shape{1, 3, 32, 48})) << id;
    auto meta = MUST(zelv_media::files::load_metadata_text(png));
    ASSERT_TRUE(meta.has_value()) << id;
    auto stored = MUST(RenderModelV3::from_json(*meta));
    EXPECT_EQ(stored.status, "RENDERING");
    EXPECT_EQ(stored.pos, std::optional<std::string>("a red fox"));
    EXPECT_EQ(stored.neg, std::optional<std::string>("blurry"));
    EXPECT_EQ(stored.reponame, std::optional<std::string>(kRepo));
    EXPECT_EQ(stored.pipeline, std::optional<std::string>("Z-IMAGE-TURBO"));
    EXPECT_EQ(stored.time_shift, std::optional<double>(1.15));
    EXPECT_FALSE(stored.filename.has_value());
    EXPECT_EQ(stored.img2img.has_value(), id == std::string("2"));
  }
  auto failed = MUST(dq::get_render("3", fx.queue));
  EXPECT_EQ(failed.status, "ERROR");
  EXPECT_EQ(failed.notes.value_or(""),
            "Image dimensions must be divisible by 16. Got 40x32. Try 32x32 or 48x48 instead.");
  EXPECT_FALSE(fs::exists(dir + "/3.png"));
  // a source far larger than the render: refused once its header is read
  auto refused = MUST(dq::get_render("4", fx.queue));
  EXPECT_EQ(refused.status, "ERROR");
  EXPECT_NE(refused.notes.value_or("").find(
                "is 23170 x 23170 pixels; image-to-image of a 48 x 32 render takes at most 1536 pixels"),
            std::string::npos)
      << refused.notes.value_or("");
  EXPECT_FALSE(fs::exists(dir + "/4.png"));
}

// A network render sees RENDERING 0 before the noise, then each step with
// the stored record at that step, a preview after every step but the last;
// CANCEL stored while a step runs ends the run before the next one, with
// CANCELED stored and nothing decoded.
TEST(ZImageRender, ReportsEachStepAndStopsOnCancel) {
  zelv_test::QueueFixture fx;
  TinyZImage tiny;
  const std::string dir = tiny.home.path();
  for (const bool cancel : {false, true}) {
    SCOPED_TRACE(cancel);
    const std::string id = cancel ? "12" : "11";
    RenderModelV3 r;
    r.id = id;
    r.status = "QUEUED";
    r.pos = "a red fox";
    r.reponame = kRepo;
    r.filename = dir + "/" + id + ".png";
    r.width = 32;
    r.height = 32;
    r.steps = 3;
    ASSERT_TRUE(dq::update_render(fx.queue, r).ok());
    auto recorder = std::make_shared<zelv_test::RenderRecorder>();
    recorder->queue = fx.queue;
    recorder->id = id;
    if (cancel) recorder->cancel_after = 1;
    zz::RunEnv env = tiny.env;
    env.network = recorder;
    testing::internal::CaptureStdout();
    const auto ran = zz::run(fx.queue, r, id, std::string("nr-" + id), true, env);
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(ran.ok()) << ran.error();
    const auto stored = MUST(dq::get_render(id, fx.queue));
    if (cancel) {
      EXPECT_EQ(recorder->seen, (std::vector<std::string>{"0:RENDERING:0", "0:RENDERING:0", "1:RENDERING:1"}));
      EXPECT_EQ(recorder->uploads, (std::vector<std::string>{"RENDERING", "RENDERING"}));
      EXPECT_EQ(stored.status, "CANCELED");
      EXPECT_EQ(stored.step, std::optional<std::uint64_t>(1));
      // The output path holds the preview of step 0 (four times the 4x4
      // latent), not a decoded image.
      auto left = zelv_media::files::image_to_tensor(dir + "/" + id + ".png", zt::DType::F32);
      ASSERT_TRUE(left.ok()) << left.error();
      EXPECT_EQ(left->shape(), (zt::Shape{1, 3, 16, 16}));
    } else {
      EXPECT_EQ(recorder->seen, (std::vector<std::string>{"0:RENDERING:0", "0:RENDERING:0", "1:RENDERING:1",
                                                          "2:RENDERING:2"}));
      EXPECT_EQ(recorder->uploads, (std::vector<std::string>{"RENDERING", "RENDERING"}));
      EXPECT_EQ(stored.status, "RENDERING");  // the runner writes the final word
      auto image = zelv_media::files::image_to_tensor(dir + "/" + id + ".png", zt::DType::F32);
      ASSERT_TRUE(image.ok()) << image.error();
      EXPECT_EQ(image->shape(), (zt::Shape{1, 3, 32, 32}));
    }
  }
}
