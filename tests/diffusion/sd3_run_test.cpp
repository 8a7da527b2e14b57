// The SD3 run end to end on tiny random-weight models in a Hub cache (the
// real file names of the SD3.5 Large repositories, the tokenizer fixtures,
// a T5 config.json at its pull-request revision): LOADING, the steps from
// t_start, previews, the PNG with the record inside, the same pixels for
// the same seed, Classic image-to-image and a stored CANCEL.
#include <gtest/gtest.h>

#include <filesystem>

#include "diffusion/sd3/generate.hpp"
#include "media/files.hpp"
#include "records/entities/queue_record.hpp"
#include "store/db_queue.hpp"
#include "tests/diffusion/sd3_tiny_models.hpp"
#include "tests/support/blank_png.hpp"
#include "tests/support/temp_home.hpp"
#include "tests/support/test_threads.hpp"

namespace fs = std::filesystem;
namespace g = zelv_diffusion::sd3::generate;
namespace dq = zelv_store::db_queue;
namespace zn = zelv_nets;
using zelv_records::entities::queue::Img2ImgModeV1;
using zelv_records::entities::queue::RenderModelV3;

namespace {

struct TinySd3 {
  zelv_test::TempHome home;
  fs::path cache = fs::path(home.path()) / "hub";
  g::RunEnv env;
  dq::QueueDb queue = MUST(dq::load_queue_at(home.path() + "/ZELV/config/queue.db"));

  TinySd3() {
    zt::set_num_threads(zelv_test::test_threads());
    EXPECT_TRUE(zt::manual_seed(zt::Device::cpu(), 3).ok());
    env = sd3_tiny::write_tiny_sd3(cache);
  }
  g::ArgsSd3 args(const std::string& out) const {
    // On the CPU whatever the machine has (the GPU's cases:
    // tests/app/gpu_render_test.cpp).
    return sd3_tiny::small_render(fs::path(home.path()) / out);
  }
  std::string enqueue(const std::string& status) {
    RenderModelV3 r;
    r.status = status;
    return *MUST(dq::enqueue_render(queue, r)).id;
  }
};

std::vector<std::uint8_t> pixels(const std::string& path) {
  return MUST(zt::to_bytes(MUST(zelv_media::files::image_to_tensor(path, zt::DType::F32))));
}

}  // namespace

TEST(Sd3RunTiny, RendersSavesAndRepeatsWithTheSeed) {
  TinySd3 t;
  const std::string id = t.enqueue("RUNNING");
  auto a = t.args("one.png");
  auto r = g::run(a, t.queue, id, std::nullopt, t.env);
  ASSERT_TRUE(r.ok()) << r.error();
  auto rec = MUST(dq::get_render(id, t.queue));
  EXPECT_EQ(rec.status, "RENDERING");  // the runner writes FINISHED
  EXPECT_EQ(rec.step, std::optional<std::uint64_t>(2));
  auto img = MUST(zelv_media::files::image_to_tensor(a.final_image, zt::DType::F32));
  EXPECT_EQ(img.shape(), (zt::Shape{1, 3, 64, 48}));
  auto meta = MUST(zelv_media::files::load_metadata_text(a.final_image));
  ASSERT_TRUE(meta.has_value());
  auto stored = MUST(RenderModelV3::from_json(*meta));
  EXPECT_EQ(stored.status, "RENDERED");
  EXPECT_EQ(stored.pos, std::optional<std::string>("a cat"));
  EXPECT_EQ(stored.steps, std::optional<std::uint64_t>(3));
  EXPECT_EQ(stored.repofiles, std::optional<std::vector<std::string>>({"sd3.5_large.safetensors"}));

  // the same arguments and seed: the same pixels; another seed: others
  auto a2 = t.args("two.png");
  ASSERT_TRUE(g::run(a2, std::nullopt, std::nullopt, std::nullopt, t.env).ok());
  EXPECT_EQ(pixels(a.final_image), pixels(a2.final_image));
  auto a3 = t.args("three.png");
  a3.seed = 12;
  ASSERT_TRUE(g::run(a3, std::nullopt, std::nullopt, std::nullopt, t.env).ok());
  EXPECT_NE(pixels(a.final_image), pixels(a3.final_image));

  // Classic image-to-image from the first picture: steps from t_start
  const std::string id2 = t.enqueue("RUNNING");
  auto b = t.args("img2img.png");
  b.img2img = a.final_image;
  b.img2img_strength = 0.5;
  b.img2img_mode = Img2ImgModeV1::Classic;
  r = g::run(b, t.queue, id2, std::nullopt, t.env);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(fs::exists(b.final_image));
  EXPECT_EQ(MUST(dq::get_render(id2, t.queue)).step, std::optional<std::uint64_t>(2));
  // a source whose latent differs from the render's: both sizes named
  auto c = t.args("bad.png");
  c.img2img = a.final_image;
  c.width = 96;
  auto bad = g::run(c, std::nullopt, std::nullopt, std::nullopt, t.env);
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().find("6 x 8 but the render's is 12 x 8"), std::string::npos) << bad.error();
  // a source far larger than the render: refused once its header is read
  auto outsized = t.args("huge-source.png");
  outsized.img2img = (fs::path(t.home.path()) / "huge.png").string();
  zelv_test::write_blank_grey_png(*outsized.img2img, 23170, 23170);
  auto huge = g::run(outsized, std::nullopt, std::nullopt, std::nullopt, t.env);
  ASSERT_FALSE(huge.ok());
  EXPECT_NE(huge.error().find("is 23170 x 23170 pixels; image-to-image of a 48 x 64 render takes at most 4032 pixels"),
            std::string::npos)
      << huge.error();
  EXPECT_FALSE(fs::exists(outsized.final_image));
  // prompts under 4 bytes still get one CLIP round
  auto d = t.args("short.png");
  d.prompt = "cat";
  ASSERT_TRUE(g::run(d, std::nullopt, std::nullopt, std::nullopt, t.env).ok());
}

TEST(Sd3RunTiny, StoredCancelStopsAndStillSaves) {
  TinySd3 t;
  const std::string id = t.enqueue("CANCEL");
  auto a = t.args("cancelled.png");
  auto r = g::run(a, t.queue, id, std::nullopt, t.env);
  ASSERT_TRUE(r.ok()) << r.error();
  auto rec = MUST(dq::get_render(id, t.queue));
  EXPECT_EQ(rec.status, "CANCELED");
  EXPECT_TRUE(fs::exists(a.final_image));
}
