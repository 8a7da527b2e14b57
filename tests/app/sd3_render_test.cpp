// SD3 renders end to end: queue runner, generation dispatch and the SD3 run
// on the CPU, with a tiny random-weight SD3.5 Large (or AuraFlow) laid out
// in a Hub cache under the real repository ids and file names (no network).
#include <gtest/gtest.h>

#include <cmath>

#include "app/queue.hpp"
#include "diffusion/sd3/generate.hpp"
#include "media/files.hpp"
#include "store/db_queue.hpp"
#include "tests/app/render_queue_util.hpp"
#include "tests/app/render_recorder.hpp"
#include "tests/diffusion/sd3_tiny_models.hpp"
#include "tests/support/fake_comfy.hpp"

namespace dq = zelv_store::db_queue;
namespace q = zelv_app::queue;
namespace g = zelv_diffusion::sd3::generate;
namespace fs = std::filesystem;
using zelv_records::entities::queue::Img2ImgModeV1;
using zelv_records::entities::queue::RenderModelV3;

namespace {

using Recorder = zelv_test::RenderRecorder;

struct Sd3Fixture : zelv_test::QueueFixture {
  g::RunEnv env;
  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();

  fs::path cache = fs::path(home.app_dir()) / "hf-cache";
  std::string pipeline = "SD35L";

  explicit Sd3Fixture(bool aura = false) {
    zt::set_num_threads(1);
    EXPECT_TRUE(zt::manual_seed(zt::Device::cpu(), 5).ok());
    set_comfy_url(zelv_test::closed_local_url());
    env = aura ? sd3_tiny::write_tiny_aura(cache) : sd3_tiny::write_tiny_sd3(cache);
    if (aura) pipeline = "AURAFLOW";
    env.network = recorder;
    recorder->queue = queue;
  }

  RenderModelV3 render(const std::string& id) {
    RenderModelV3 r;
    r.id = id;
    r.status = "QUEUED";
    r.pipeline = pipeline;
    r.pos = "a cat on a red chair";
    r.neg = "blurry";
    r.width = 48;
    r.height = 64;
    r.steps = 4;
    r.seed = 7;
    r.filename = renders_dir() + "/" + id + ".png";
    r.created = zelv_records::Timestamp::from_unix(1000 + std::stoll(id));
    return r;
  }

  // One runner pass over a stored render; returns the stored record after.
  RenderModelV3 pass(const RenderModelV3& r) {
    recorder->id = *r.id;
    recorder->seen.clear();
    recorder->uploads.clear();
    q::RunnerEnv renv;
    renv.dispatch.pause_scale = 0;
    const g::RunEnv run_env = env;
    // On the CPU whatever the machine has (the GPU's cases: gpu_render_test.cpp).
    renv.dispatch.engines.sd3 = [run_env](g::ArgsSd3 args, auto qdb, auto, auto id, auto) {
      args.cpu = true;
      return g::run(args, std::move(qdb), std::move(id), std::string("nr-1"), run_env);
    };
    return zelv_test::run_one_pass(*this, r, renv);
  }
};

std::vector<std::uint8_t> pixels(const std::string& path) {
  auto img = zelv_media::files::load_rgb8(path);
  EXPECT_TRUE(img.ok()) << (img.ok() ? "" : img.error());
  return img.ok() ? img->data : std::vector<std::uint8_t>{};
}

// A txt2img pass of 4 steps: LOADING then RENDERING, one step write per
// sampling step, the network step 0 before the loop, a preview while
// step + 2 < sigma count, FINISHED, and the 48 x 64 PNG with its record,
// which is returned.
RenderModelV3 expect_txt2img(Sd3Fixture& fx, const RenderModelV3& r) {
  auto after = fx.pass(r);
  EXPECT_EQ(after.status, "FINISHED") << after.notes.value_or("");
  EXPECT_EQ(after.step, 3u);
  EXPECT_EQ(fx.recorder->seen, (std::vector<std::string>{"0:LOADING:none", "0:RENDERING:0", "1:RENDERING:1",
                                                         "2:RENDERING:2", "3:RENDERING:3"}));
  EXPECT_EQ(fx.recorder->uploads, (std::vector<std::string>{"RENDERING", "RENDERING", "RENDERING"}));
  auto img = zelv_media::files::load_rgb8(*r.filename);
  EXPECT_TRUE(img.ok() && img->width == 48u && img->height == 64u);
  auto info = zelv_media::files::png_load_metadata(*r.filename);
  if (!info.ok() || !*info) {
    ADD_FAILURE() << "no record in " << *r.filename;
    return {};
  }
  const RenderModelV3& rec = **info;
  EXPECT_EQ(rec.status, "RENDERED");
  EXPECT_EQ(rec.pos, "a cat on a red chair");
  EXPECT_EQ(rec.pipeline, fx.pipeline);
  EXPECT_EQ(rec.steps, 4u);
  EXPECT_EQ(rec.seed, 7u);
  return rec;
}

}  // namespace

// txt2img (expect_txt2img); the same seed repeats the pixels whatever else
// draws from the device generator.
TEST(Sd3Render, Txt2ImgThroughTheRunner) {
  Sd3Fixture fx;
  auto r = fx.render("1");
  expect_txt2img(fx, r);

  auto again = fx.render("2");
  ASSERT_TRUE(zt::randn({13}, zt::DType::F32).ok());
  EXPECT_EQ(fx.pass(again).status, "FINISHED");
  EXPECT_EQ(pixels(*r.filename), pixels(*again.filename));
  auto other = fx.render("3");
  other.seed = 8;
  EXPECT_EQ(fx.pass(other).status, "FINISHED");
  EXPECT_NE(pixels(*r.filename), pixels(*other.filename));
}

// Classic img2img from the first render at strength 0.5: the steps before
// t_start are not written, sampling starts at step 2.
TEST(Sd3Render, ClassicImg2ImgStartsAtTStart) {
  Sd3Fixture fx;
  auto src = fx.render("10");
  ASSERT_EQ(fx.pass(src).status, "FINISHED");
  auto r = fx.render("11");
  r.img2img = src.filename;
  r.img2imgstrength = 0.5;
  r.img2img_mode = Img2ImgModeV1::Classic;
  auto after = fx.pass(r);
  EXPECT_EQ(after.status, "FINISHED") << after.notes.value_or("");
  EXPECT_EQ(after.step, 3u);
  EXPECT_EQ(fx.recorder->seen, (std::vector<std::string>{"0:LOADING:none", "2:RENDERING:2", "3:RENDERING:3"}));
  EXPECT_NE(pixels(*src.filename), pixels(*r.filename));
}

// CANCEL stored during step 1: step 2 finds it, the render ends CANCELED
// and the partly denoised image is still written.
TEST(Sd3Render, CancelAtAStepEndsCanceledWithAnImage) {
  Sd3Fixture fx;
  fx.recorder->cancel_after = 1;
  auto r = fx.render("20");
  auto after = fx.pass(r);
  EXPECT_EQ(after.status, "CANCELED") << after.notes.value_or("");
  EXPECT_EQ(after.step, 1u);
  EXPECT_EQ(fx.recorder->seen.size(), 3u);
  auto info = zelv_media::files::png_load_metadata(*r.filename);
  ASSERT_TRUE(info.ok() && *info);
  EXPECT_EQ((*info)->status, "RENDERED");
}

// Refusals and missing files end the render ERROR with the reason in notes.
TEST(Sd3Render, FailuresEndAsErrorWithNotes) {
  Sd3Fixture fx;
  struct Case {
    std::string what;
    std::function<void(RenderModelV3&)> change;
    std::string notes;
  };
  const std::vector<Case> cases = {
      {"strength", [](RenderModelV3& r) { r.img2imgstrength = 2; }, "img2img strength 2 is outside 0 to 1"},
      {"nan strength", [](RenderModelV3& r) { r.img2imgstrength = std::nan(""); }, "is outside 0 to 1"},
      {"auraflow files whatever the repository", [](RenderModelV3& r) { r.pipeline = "AURAFLOW"; },
       "cannot look up text_encoders/clip_g.safetensors of stabilityai/stable-diffusion-3.5-large on the Hub"},
      {"divergence", [](RenderModelV3& r) { r.noise_divergence = 65; }, "noise_divergence 65 is outside -64 to 64"},
      {"absent model", [](RenderModelV3& r) { r.reponame = "someone/absent"; },
       "cannot look up transformer/diffusion_pytorch_model.safetensors of someone/absent on the Hub: "},
      {"bad file", [](RenderModelV3& r) { r.repofiles = std::vector<std::string>{"../x.safetensors"}; },
       "invalid file name"},
      {"missing source", [&](RenderModelV3& r) { r.img2img = fx.renders_dir() + "/none.png"; }, "none.png"},
  };
  int n = 30;
  for (const auto& c : cases) {
    auto r = fx.render(std::to_string(n++));
    c.change(r);
    auto after = fx.pass(r);
    EXPECT_EQ(after.status, "ERROR") << c.what;
    EXPECT_NE(after.notes.value_or("").find(c.notes), std::string::npos) << c.what << ": " << after.notes.value_or("");
  }
}

// AuraFlow through the same runner: its own files whatever the render
// names, a pile-T5 narrower than the context, 4-channel latents decoded by
// the SDXL autoencoder, previews from the 4-channel factors; img2img
// encodes the source with the same autoencoder.
TEST(AuraRender, Txt2ImgAndImg2ImgThroughTheRunner) {
  Sd3Fixture fx(true);
  auto r = fx.render("1");
  r.reponame = "stabilityai/stable-diffusion-3.5-medium";
  const RenderModelV3 rec = expect_txt2img(fx, r);
  EXPECT_EQ(rec.reponame, "fal/AuraFlow-v0.3");
  EXPECT_EQ(rec.repofiles, std::optional<std::vector<std::string>>({"aura_flow_0.3.safetensors"}));

  auto again = fx.render("2");
  EXPECT_EQ(fx.pass(again).status, "FINISHED");
  EXPECT_EQ(pixels(*r.filename), pixels(*again.filename));

  auto i2i = fx.render("3");
  i2i.img2img = r.filename;
  i2i.img2imgstrength = 0.5;
  i2i.img2img_mode = Img2ImgModeV1::Classic;
  auto i2i_after = fx.pass(i2i);
  EXPECT_EQ(i2i_after.status, "FINISHED") << i2i_after.notes.value_or("");
  EXPECT_EQ(fx.recorder->seen, (std::vector<std::string>{"0:LOADING:none", "2:RENDERING:2", "3:RENDERING:3"}));
  EXPECT_NE(pixels(*r.filename), pixels(*i2i.filename));
}

// A missing pile-T5 shard or autoencoder ends the render ERROR naming the
// file before any sampling; no image is written.
TEST(AuraRender, MissingFilesEndAsErrorNamingThem) {
  Sd3Fixture fx(true);
  struct Case {
    std::string repo, file, notes;
  };
  const std::vector<Case> cases = {
      {"EleutherAI/pile-t5-xl", "model-00002-of-00003.safetensors",
       "cannot look up model-00002-of-00003.safetensors of EleutherAI/pile-t5-xl on the Hub"},
      {"madebyollin/sdxl-vae-fp16-fix", "diffusion_pytorch_model.safetensors",
       "cannot look up diffusion_pytorch_model.safetensors of madebyollin/sdxl-vae-fp16-fix on the Hub"},
  };
  int n = 40;
  for (const auto& c : cases) {
    const fs::path file = sd3_tiny::put_in_cache(fx.cache, c.repo, c.file);
    fs::rename(file, file.string() + ".aside");
    auto r = fx.render(std::to_string(n++));
    auto after = fx.pass(r);
    EXPECT_EQ(after.status, "ERROR") << c.file;
    EXPECT_NE(after.notes.value_or("").find(c.notes), std::string::npos) << after.notes.value_or("");
    EXPECT_FALSE(after.step.has_value()) << c.file;
    EXPECT_FALSE(fs::exists(*r.filename)) << c.file;
    fs::rename(file.string() + ".aside", file);
  }
}
