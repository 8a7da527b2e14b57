// SDXL renders end to end: queue runner, dispatch and the SDXL run, on the
// CPU, with the configuration swapped for tiny networks and the model files
// served by the fake Hub into a cache in the test's home. The tokenizer is
// the tiny CLIP-structured tokenizer.json of the tokenizer tests; the
// encoder weights are written here with the real names, the UNet and VAE
// weights are the tiny reference networks' (tests/fixtures/nets) written
// as single files.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "app/generation.hpp"
#include "app/queue.hpp"
#include "diffusion/sdxl/model_files.hpp"
#include "diffusion/sdxl/run.hpp"
#include "media/files.hpp"
#include "store/db_queue.hpp"
#include "tensor/tensor.hpp"
#include "tests/app/gpu_compare.hpp"
#include "tests/app/render_queue_util.hpp"
#include "tests/app/render_recorder.hpp"
#include "tests/app/tiny_sdxl.hpp"
#include "tests/nets/sdxl_settings.hpp"
#include "tests/support/blank_png.hpp"
#include "tests/support/cuda_device.hpp"
#include "tests/support/must.hpp"
#include "tests/support/fake_comfy.hpp"
#include "tests/support/fake_hub.hpp"
#include "tests/support/test_threads.hpp"

namespace dq = zelv_store::db_queue;
namespace q = zelv_app::queue;
namespace sdxl = zelv_diffusion::sdxl;
namespace zt = zelv_tensor;
namespace zn = zelv_nets;
namespace fs = std::filesystem;
using zelv_records::entities::queue::RenderModelV3;

namespace {

std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

fs::path source_path(const std::string& rel) { return fs::path(ZELV_SOURCE_DIR) / rel; }

using zelv_test::tiny_sdxl::merged_file;
using zelv_test::tiny_sdxl::tiny_config;

using Recorder = zelv_test::RenderRecorder;

struct SdxlFixture : zelv_test::QueueFixture {
  zelv_test::FakeHub hub;
  sdxl::RunEnv env;
  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
  fs::path work;

  SdxlFixture() {
    zt::set_num_threads(zelv_test::test_threads());
    set_comfy_url(zelv_test::closed_local_url());
    work = fs::path(home.app_dir()) / "weights";
    fs::create_directories(work);
    zelv_test::tiny_sdxl::make_files(work, [this](sdxl::ModelFile role, std::string bytes) { serve(role, std::move(bytes)); });
    zelv_hub::ClientOptions o;
    o.endpoint = hub.url();
    o.cache_dir = home.app_dir() + "hf-cache";
    env.hub = o;
    env.config = tiny_config;
    env.network = recorder;
    recorder->queue = queue;
  }
  // Served where the run looks for it with the render's default settings
  // (16-bit files, the default checkpoint).
  void serve(sdxl::ModelFile role, std::string content, std::optional<std::string> repo = std::nullopt,
             bool half = true) {
    const auto at = sdxl::locate(role, repo, half, std::nullopt);
    hub.add(at.repo, "main", at.file, std::move(content), role == sdxl::ModelFile::Unet);
  }

  // The same networks where a 32-bit render looks for them (the
  // full-precision files).
  void serve_full_precision() {
    serve(sdxl::ModelFile::Clip, slurp(work / "clip1.safetensors"), std::nullopt, false);
    serve(sdxl::ModelFile::Clip2, slurp(work / "clip2.safetensors"), std::nullopt, false);
    serve(sdxl::ModelFile::Unet, slurp(work / "unet"), std::nullopt, false);
    serve(sdxl::ModelFile::Vae, slurp(work / "vae"), std::nullopt, false);
  }

  RenderModelV3 render(const std::string& id) {
    RenderModelV3 r;
    r.id = id;
    r.status = "QUEUED";
    r.pos = "a small red house by the sea, ";
    r.neg = "blurry";
    r.width = 64;
    r.height = 48;
    r.steps = 4;
    r.seed = 42;
    r.scheduler = "EULER_ANCESTRAL";
    r.filename = renders_dir() + "/" + id + ".png";
    r.created = zelv_records::Timestamp::from_unix(1000 + std::stoll(id));
    return r;
  }

  // One runner pass over a stored render; returns the stored record after.
  RenderModelV3 pass(const RenderModelV3& r) {
    recorder->id = *r.id;
    q::RunnerEnv renv;
    renv.dispatch.pause_scale = 0;
    const sdxl::RunEnv run_env = env;
    renv.dispatch.engines.sdxl = [run_env](RenderModelV3 rec, auto qdb, auto sys, auto, auto) {
      return sdxl::run(qdb, std::move(rec), sys, std::string("nr-1"), run_env);
    };
    return zelv_test::run_one_pass(*this, r, renv);
  }
};

zelv_media::image_codecs::Image image_of(const std::string& path) {
  auto img = zelv_media::files::load_rgb8(path);
  EXPECT_TRUE(img.ok()) << (img.ok() ? "" : img.error());
  return img.ok() ? *img : zelv_media::image_codecs::Image{};
}

}  // namespace

// A txt2img render: LOADING, RENDERING, one step write per position, a
// preview while i + 2 < steps, FINISHED, and the image with its record.
TEST(SdxlRender, Txt2ImgThroughTheRunner) {
  SdxlFixture fx;
  auto r = fx.render("1");
  r.steps = 5;
  auto after = fx.pass(r);
  EXPECT_EQ(after.status, "FINISHED") << after.notes.value_or("");
  EXPECT_EQ(after.step, 4u);
  // step 0 before the loop, then one report per position, each after its
  // step was stored
  EXPECT_EQ(fx.recorder->seen, (std::vector<std::string>{"0:RENDERING:none", "0:RENDERING:0", "1:RENDERING:1",
                                                         "2:RENDERING:2", "3:RENDERING:3", "4:RENDERING:4"}));
  EXPECT_EQ(fx.recorder->uploads, (std::vector<std::string>{"RENDERING", "RENDERING", "RENDERING"}));
  auto info = zelv_media::files::png_load_metadata(*r.filename);
  ASSERT_TRUE(info.ok() && *info);
  const RenderModelV3& rec = **info;
  EXPECT_EQ(rec.status, "RENDERED");
  EXPECT_EQ(rec.pos, "a small red house by the sea");
  EXPECT_EQ(rec.steps, 5u);
  EXPECT_EQ(rec.guidance, 7.5);
  EXPECT_EQ(rec.seed, 42u);
  EXPECT_FALSE(rec.id.has_value());
  EXPECT_FALSE(rec.filename.has_value());
  // latents 6x8; the tiny autoencoder doubles them
  auto img = image_of(*r.filename);
  EXPECT_EQ(img.width, 16u);
  EXPECT_EQ(img.height, 12u);
  // everything came from the fake Hub once
  const auto downloads = fx.hub.requests().size();
  EXPECT_GT(downloads, 0u);
  fx.pass(fx.render("2"));
  EXPECT_EQ(fx.hub.requests().size(), downloads);
}

// Same seed, same pixels, whatever else draws from the device generator
// meanwhile; another seed gives other pixels. Every scheduler runs.
TEST(SdxlRender, SeedRepeatsForEveryScheduler) {
  SdxlFixture fx;
  for (const char* word : {"EULER_ANCESTRAL", "DDPM", "ZELV_V1", ""}) {
    std::vector<std::vector<std::uint8_t>> pixels;
    for (int k = 0; k < 3; ++k) {
      auto r = fx.render(std::to_string(10 + k));
      r.scheduler = std::string(word);
      if (*word == 0) r.scheduler = std::nullopt;
      r.seed = k == 2 ? 43 : 42;
      r.filename = fx.renders_dir() + "/seed" + std::to_string(k) + ".png";
      ASSERT_TRUE(zt::manual_seed(zt::Device::cpu(), 1000 + k).ok());
      ASSERT_TRUE(zt::randn({17}, zt::DType::F32).ok());
      testing::internal::CaptureStdout();
      auto s = sdxl::run(std::nullopt, r, std::nullopt, std::nullopt, fx.env);
      testing::internal::GetCapturedStdout();
      ASSERT_TRUE(s.ok()) << word << ": " << s.error();
      pixels.push_back(image_of(*r.filename).data);
    }
    EXPECT_EQ(pixels[0], pixels[1]) << word;
    EXPECT_NE(pixels[0], pixels[2]) << word;
  }
}

// The own sampler takes the render's momentum settings: a factor and count
// change the pixels, and repeat with the seed; the other schedulers have no
// momentum (the same pixels with and without).
TEST(SdxlRender, OwnSamplerTakesTheRendersMomentum) {
  SdxlFixture fx;
  struct Case {
    const char* scheduler;
    bool momentum_changes_pixels;
  };
  for (const Case c : {Case{"ZELV_V1", true}, Case{"EULER_ANCESTRAL", false}}) {
    std::vector<std::vector<std::uint8_t>> pixels;
    for (int k = 0; k < 3; ++k) {
      auto r = fx.render(std::to_string(50 + k));
      r.scheduler = std::string(c.scheduler);
      if (k > 0) {
        r.step_blend_factor = 0.8;
        r.step_blend_count = 3;
      }
      r.filename = fx.renders_dir() + "/" + c.scheduler + "-momentum" + std::to_string(k) + ".png";
      testing::internal::CaptureStdout();
      auto s = sdxl::run(std::nullopt, r, std::nullopt, std::nullopt, fx.env);
      testing::internal::GetCapturedStdout();
      ASSERT_TRUE(s.ok()) << c.scheduler << ": " << s.error();
      pixels.push_back(image_of(*r.filename).data);
    }
    EXPECT_EQ(pixels[0] != pixels[1], c.momentum_changes_pixels) << c.scheduler;
    EXPECT_EQ(pixels[1], pixels[2]) << c.scheduler;
  }
}

// img2img: the source cut to multiples of 32 sets the size; strength 0
// denoises nothing, 0.5 the second half, 1 every position; every position
// still reports its step.
TEST(SdxlRender, Img2ImgStrengths) {
  SdxlFixture fx;
  std::vector<std::uint8_t> src(72 * 40 * 3);
  for (std::size_t i = 0; i < src.size(); ++i) src[i] = static_cast<std::uint8_t>((i * 37) % 251);
  const std::string source = fx.renders_dir() + "/source.png";
  ASSERT_TRUE(zelv_media::files::save_image_rgb8(src, 72, 40, source).ok());
  struct Case {
    double strength;
    std::size_t previews;
  };
  // 6 steps: previews at denoised positions below 4
  for (const Case c : {Case{0.0, 0}, Case{0.5, 1}, Case{1.0, 4}}) {
    fx.recorder->seen.clear();
    fx.recorder->uploads.clear();
    auto r = fx.render(std::to_string(static_cast<int>(20 + c.strength * 10)));
    r.steps = 6;
    r.img2img = source;
    r.img2imgstrength = c.strength;
    auto after = fx.pass(r);
    EXPECT_EQ(after.status, "FINISHED") << after.notes.value_or("");
    // trailing spacing gives 7 timesteps for 6 steps; step 0 comes first
    EXPECT_EQ(fx.recorder->seen.size(), 8u) << c.strength;
    EXPECT_EQ(fx.recorder->uploads.size(), c.previews) << c.strength;
    auto img = image_of(*r.filename);
    EXPECT_EQ(img.width, 64u);
    EXPECT_EQ(img.height, 32u);
  }
}

// Guidance 1.0 runs without the unconditional row, so an overlong negative
// prompt does no harm; with guidance it ends the render.
TEST(SdxlRender, GuidanceOneSkipsTheNegativePrompt) {
  SdxlFixture fx;
  std::string long_neg;
  for (int i = 0; i < 90; ++i) long_neg += "a ";
  auto r = fx.render("30");
  r.guidance = 1.0;
  r.neg = long_neg;
  r.steps = 2;
  auto after = fx.pass(r);
  EXPECT_EQ(after.status, "FINISHED") << after.notes.value_or("");
  EXPECT_TRUE(fx.recorder->uploads.empty());
  r = fx.render("31");
  r.neg = long_neg;
  after = fx.pass(r);
  EXPECT_EQ(after.status, "ERROR");
  EXPECT_NE(after.notes.value_or("").find("the negative prompt is too long, 92 > max-tokens (77)"), std::string::npos)
      << after.notes.value_or("");
}

// CANCEL stored during position 1: position 2 answers CANCELED and stops;
// the partly denoised image is still written with RENDERED inside.
TEST(SdxlRender, CancelAtAStepEndsCanceledWithAnImage) {
  SdxlFixture fx;
  fx.recorder->cancel_after = 1;
  auto r = fx.render("40");
  r.steps = 6;
  auto after = fx.pass(r);
  EXPECT_EQ(after.status, "CANCELED") << after.notes.value_or("");
  EXPECT_EQ(after.step, 1u);
  EXPECT_EQ(fx.recorder->seen.size(), 3u);  // step 0 before the loop, positions 0 and 1
  EXPECT_EQ(fx.recorder->uploads.size(), 2u);
  auto info = zelv_media::files::png_load_metadata(*r.filename);
  ASSERT_TRUE(info.ok() && *info);
  EXPECT_EQ((*info)->status, "RENDERED");
}

// Failures end the render ERROR with the reason in notes; nothing crashes.
TEST(SdxlRender, FailuresEndAsErrorWithNotes) {
  SdxlFixture fx;
  // a UNet with a misshapen tensor in another checkpoint repository
  const std::string bad_repo = "someone/bad-unet";
  fx.serve(sdxl::ModelFile::Unet,
           merged_file({"unet-00001-of-00002.safetensors", "unet-00002-of-00002.safetensors"}, fx.work / "bad",
                       [](auto& w) { w["conv_in.weight"] = *zt::zeros({32, 4, 3, 1}, zt::DType::F32); }),
           bad_repo);
  struct Case {
    std::string what;
    std::function<void(RenderModelV3&)> change;
    std::string notes;
  };
  const double nan = std::nan("");
  const std::string huge = fx.renders_dir() + "/huge.png";
  zelv_test::write_blank_grey_png(huge, 23170, 23170);
  const std::vector<Case> cases = {
      {"strength", [](RenderModelV3& r) { r.img2imgstrength = 1.5; },
       "img2img-strength should be between 0 and 1, got 1.5"},
      {"strength nan", [nan](RenderModelV3& r) { r.img2imgstrength = nan; },
       "img2img-strength should be between 0 and 1, got nan"},
      {"no steps", [](RenderModelV3& r) { r.steps = 0; }, ""},
      {"misshapen", [&](RenderModelV3& r) { r.reponame = bad_repo; },
       "shape mismatch for conv_in.weight, got [32, 4, 3, 1], expected [32, 4, 3, 3]"},
      {"missing unet", [](RenderModelV3& r) { r.reponame = "someone/absent"; }, "someone/absent"},
      {"bad id", [](RenderModelV3& r) { r.reponame = "../../etc"; }, "invalid repository id"},
      {"bad file", [](RenderModelV3& r) { r.repofiles = std::vector<std::string>{"../unet.safetensors"}; },
       "invalid file name"},
      {"missing source", [&](RenderModelV3& r) { r.img2img = fx.renders_dir() + "/none.png"; }, "none.png"},
      {"outsized source", [&](RenderModelV3& r) { r.img2img = huge; },
       "is 23170 x 23170 pixels; image-to-image takes at most 17032129 pixels"},
  };
  int n = 50;
  for (const auto& c : cases) {
    auto r = fx.render(std::to_string(n++));
    c.change(r);
    auto after = fx.pass(r);
    EXPECT_EQ(after.status, "ERROR") << c.what;
    ASSERT_TRUE(after.notes.has_value()) << c.what;
    EXPECT_FALSE(after.notes->empty()) << c.what;
    EXPECT_NE(after.notes->find(c.notes), std::string::npos) << c.what << ": " << *after.notes;
  }
}

// Without the second text encoder the run ends with that encoder's own
// error instead of a shape error in the UNet.
TEST(SdxlRender, MissingSecondEncoderIsItsOwnError) {
  SdxlFixture fx;
  auto r = fx.render("60");
  r.bitdepth = 32;  // full-precision files: the fake Hub serves none of them
  fx.serve(sdxl::ModelFile::Clip, slurp(fx.work / "clip1.safetensors"), std::nullopt, false);
  auto after = fx.pass(r);
  EXPECT_EQ(after.status, "ERROR");
  // The technical text follows the paragraph for the user.
  const std::string notes = after.notes.value_or("");
  const auto gap = notes.find("\n\n");
  ASSERT_NE(gap, std::string::npos) << notes;
  EXPECT_EQ(notes.rfind("the second text encoder could not be resolved: ", gap + 2), gap + 2) << notes;
}

// Weights that are neither in the cache nor to be had: the notes open with
// a paragraph naming the model, the missing file, why (no answer from the
// Hub, or no such file there), the size where the Hub gave it before and
// what to do; the run's technical text follows after a blank line.
TEST(SdxlRender, MissingWeightsSayWhatIsMissingAndWhy) {
  const std::string model = "stabilityai/stable-diffusion-xl-base-1.0";
  struct Case {
    const char* what;
    bool offline;
    bool size_known;
    bool on_hub;
    std::string says;
  } cases[] = {
      // The size its publisher lists, and what the whole model comes to.
      {"offline", true, false, true,
       "is missing (a 1.4 GB download; a first render of this model downloads about 7 GB in all), and the Hub "
       "(huggingface.co) cannot be reached to download it."},
      {"offline, size given before", true, true, true, "in all), and the Hub (huggingface.co) cannot be reached"},
      {"not on the Hub", false, false, false, "is not in the local model cache, and the Hub has no such file or repository."},
  };
  int n = 80;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SdxlFixture fx;
    const auto first = sdxl::locate(sdxl::ModelFile::Clip2, std::nullopt, true, std::nullopt);
    auto options = *fx.env.hub;
    options.sizes_dir = fx.home.app_dir() + "hub-sizes";
    std::optional<std::uint64_t> size;
    if (c.size_known) {
      // The Hub answered for the file once (the Model Browser asks so).
      auto meta = zelv_hub::Client(options).file_metadata(first.repo, first.file);
      ASSERT_TRUE(meta.ok()) << meta.error();
      size = meta->size;
    }
    if (c.offline) options.endpoint = zelv_test::closed_local_url();
    fx.env.hub = options;
    auto r = fx.render(std::to_string(n++));
    if (!c.on_hub) r.reponame = "someone/absent";
    auto after = fx.pass(r);
    EXPECT_EQ(after.status, "ERROR");
    const std::string notes = after.notes.value_or("");
    const auto gap = notes.find("\n\n");
    ASSERT_NE(gap, std::string::npos) << notes;
    const std::string paragraph = notes.substr(0, gap), technical = notes.substr(gap + 2);
    EXPECT_EQ(paragraph.rfind("The model " + r.reponame.value_or(model) + " ", 0), 0u) << paragraph;
    EXPECT_NE(paragraph.find(c.says), std::string::npos) << paragraph;
    if (size) {
      // The size the Hub gave wins over the published one.
      EXPECT_NE(paragraph.find(first.file + " is missing (a " + zelv_app::generation::download_size(*size) + " download;"),
                std::string::npos) << paragraph;
    }
    // The file the paragraph names is the one the technical text names.
    const auto named = paragraph.find(": ") + 2;
    const std::string file = paragraph.substr(named, paragraph.find(' ', named) - named);
    if (c.offline) {
      EXPECT_NE(technical.find("cannot look up " + file), std::string::npos) << technical;
    }
    EXPECT_EQ(paragraph.find("failed:"), std::string::npos) << paragraph;
  }
}

TEST(SdxlRender, DownloadSizesReadAsUsersExpect) {
  struct Case {
    std::uint64_t bytes;
    const char* text;
  } cases[] = {{512, "512 bytes"}, {12'345, "12 kB"}, {334'643'268, "335 MB"}, {1'389'382'176, "1.4 GB"},
               {6'938'078'334, "6.9 GB"}};
  for (const auto& c : cases) EXPECT_EQ(zelv_app::generation::download_size(c.bytes), c.text) << c.bytes;
}

// A render deleted while it runs stays deleted; the run ends with the
// store's error.
TEST(SdxlRender, DeletedRecordIsNotRecreated) {
  SdxlFixture fx;
  auto r = fx.render("70");
  r.steps = 3;
  ASSERT_TRUE(dq::update_render(fx.queue, r).ok());
  struct Deleter final : zelv_diffusion::run_report::NetworkReporter {
    dq::QueueDb q;
    void step_progress(const std::string&, std::uint64_t) override { (void)dq::delete_render(q, "70"); }
    zelv::Status upload_preview(const std::string&, const std::string&) override { return {}; }
  };
  auto deleter = std::make_shared<Deleter>();
  deleter->q = fx.queue;
  fx.env.network = deleter;
  testing::internal::CaptureStdout();
  auto s = sdxl::run(fx.queue, r, fx.system, std::string("nr"), fx.env);
  testing::internal::GetCapturedStdout();
  EXPECT_FALSE(s.ok());
  EXPECT_FALSE(dq::get_render("70", fx.queue).ok());
}

// Sizes, scheduler words and the prompt rules of the configuration and run.
TEST(SdxlConfig, SizesSchedulerWordsAndPrompts) {
  for (auto [in, out] : std::vector<std::pair<std::optional<std::uint64_t>, std::uint64_t>>{
           {1000, 1000}, {1001, 1008}, {1023, 1024}, {std::nullopt, 1024}, {0, 0}})
    EXPECT_EQ(sdxl::round_size(in), out);
  const std::pair<std::optional<std::string>, std::string> words[] = {
      {std::nullopt, "DDIMSchedulerConfig"}, {"ZELV_V1", "ZelvSamplerSchedulerConfig"},
      {"EULER_ANCESTRAL", "EulerAncestralDiscreteSchedulerConfig"}, {"DDPM", "DDPMSchedulerConfig"},
      {"ddpm", "DDIMSchedulerConfig"}, {"", "DDIMSchedulerConfig"}};
  for (const auto& [word, type] : words) {
    const std::string text = sdxl::scheduler_config(word, 0.5)->debug_text();
    EXPECT_EQ(text.rfind(type + " ", 0), 0u) << text;
    EXPECT_NE(text.find("eta: 0.5"), std::string::npos) << text;
  }
  EXPECT_NE(sdxl::scheduler_config(std::nullopt, 0)->debug_text().find("Leading"), std::string::npos);
  EXPECT_NE(sdxl::scheduler_config("", 0)->debug_text().find("Trailing"), std::string::npos);
  EXPECT_EQ(sdxl::trim_prompt("a cat ,"), "a cat ");
  EXPECT_EQ(sdxl::trim_prompt("a cat, "), "a cat");
  EXPECT_EQ(sdxl::trim_prompt(" "), "");
  std::string neg(307, 'x');
  neg += "\xc3\xa9";  // bytes 307 and 308
  neg += std::string(91, 'y');
  EXPECT_EQ(sdxl::cut_negative(neg), std::string(307, 'x'));
  // the UNet file: explicit files win; the 16-bit file only for listed ids
  const std::string base = "stabilityai/stable-diffusion-xl-base-1.0";
  EXPECT_EQ(sdxl::locate(sdxl::ModelFile::Unet, std::nullopt, true, std::nullopt).file,
            "unet/diffusion_pytorch_model.safetensors");
  EXPECT_EQ(sdxl::locate(sdxl::ModelFile::Unet, base, true, std::nullopt).file,
            "unet/diffusion_pytorch_model.fp16.safetensors");
  EXPECT_EQ(sdxl::locate(sdxl::ModelFile::Unet, base, false, std::nullopt).file,
            "unet/diffusion_pytorch_model.safetensors");
  EXPECT_EQ(sdxl::locate(sdxl::ModelFile::Unet, base + "/", true, std::nullopt).file,
            "unet/diffusion_pytorch_model.safetensors");
  EXPECT_EQ(sdxl::locate(sdxl::ModelFile::Unet, base, true, std::vector<std::string>{"a.safetensors", "b"}).file,
            "a.safetensors");
  EXPECT_EQ(sdxl::locate(sdxl::ModelFile::Unet, base, true, std::vector<std::string>{}).file,
            "unet/diffusion_pytorch_model.fp16.safetensors");
}

// Whole tiny renders at 32-bit network precision against the pixels of
// tests/reference/sdxl_run.py, which replays the run's generator: DDIM,
// Euler ancestral, the own sampler without guidance and an Euler ancestral
// img2img, each within 2 levels of every channel.
TEST(SdxlRender, PixelsMatchTheReference) {
  const auto ref = nlohmann::json::parse(slurp(source_path("tests/fixtures/sdxl_run/run.json")));
  // the generator the reference reproduces
  const auto z = zt::Generator(42).randn({9}, zt::DType::F64);
  ASSERT_TRUE(z.ok());
  const auto zs = zt::to_vector_f64(*z);
  ASSERT_TRUE(zs.ok());
  for (std::size_t i = 0; i < 9; ++i) EXPECT_NEAR((*zs)[i], ref["normal_seed_42"][i].get<double>(), 1e-12) << i;

  SdxlFixture fx;
  const std::string dir = "tests/fixtures/sdxl_run/";
  fx.serve(sdxl::ModelFile::Clip, slurp(source_path(dir + "clip1.safetensors")), std::nullopt, false);
  fx.serve(sdxl::ModelFile::Clip2, slurp(source_path(dir + "clip2.safetensors")), std::nullopt, false);
  fx.serve(sdxl::ModelFile::Unet,
           merged_file({"unet-00001-of-00002.safetensors", "unet-00002-of-00002.safetensors"}, fx.work / "unet32"),
           std::nullopt, false);
  fx.serve(sdxl::ModelFile::Vae, merged_file({"vae.safetensors"}, fx.work / "vae32"), std::nullopt, false);
  for (const auto& c : ref["cases"]) {
    const std::string name = c["name"];
    auto r = fx.render("80");
    r.filename = fx.renders_dir() + "/" + name + ".png";
    r.bitdepth = 32;
    r.pos = c["pos"].get<std::string>();
    r.neg = c["neg"].get<std::string>();
    r.width = c["width"].get<std::uint64_t>();
    r.height = c["height"].get<std::uint64_t>();
    r.steps = c["steps"].get<std::uint64_t>();
    r.guidance = c["guidance"].get<double>();
    r.seed = c["seed"].get<std::uint64_t>();
    r.scheduler = c["scheduler"].is_null() ? std::nullopt : std::optional<std::string>(c["scheduler"]);
    if (c.contains("img2img")) {
      const std::uint32_t h = c["src_height"], w = c["src_width"];
      std::vector<std::uint8_t> src(std::size_t{h} * w * 3);
      for (std::size_t i = 0; i < src.size(); ++i) src[i] = static_cast<std::uint8_t>((i * 37) % 251);
      const std::string source = fx.renders_dir() + "/" + name + "-source.png";
      ASSERT_TRUE(zelv_media::files::save_image_rgb8(src, w, h, source).ok());
      r.img2img = source;
      r.img2imgstrength = c["strength"].get<double>();
    }
    testing::internal::CaptureStdout();
    auto s = sdxl::run(std::nullopt, r, std::nullopt, std::nullopt, fx.env);
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(s.ok()) << name << ": " << s.error();
    const auto img = image_of(*r.filename);
    ASSERT_EQ(img.width, c["out_width"].get<std::uint32_t>()) << name;
    ASSERT_EQ(img.height, c["out_height"].get<std::uint32_t>()) << name;
    const auto want = c["pixels"].get<std::vector<int>>();
    ASSERT_EQ(img.data.size(), want.size()) << name;
    int worst = 0;
    for (std::size_t i = 0; i < want.size(); ++i) worst = std::max(worst, std::abs(int(img.data[i]) - want[i]));
    EXPECT_LE(worst, 2) << name;
    std::cout << name << ": largest difference " << worst << " levels\n";
  }
}

// On CUDA device 0 (each test skips where there is none). The same render
// on the CPU and on the GPU: the same starting noise (the generators give
// the same bits), then pixels within the tolerance of the networks' element
// type: f16 by default, f32 when the render asks for 32 bits.
TEST(SdxlRenderCuda, SameSeedMatchesTheCpuRender) {
  ZELV_NEED_CUDA();
  SdxlFixture fx;
  const zt::Device gpu = *zt::Device::cuda(0);
  struct Case {
    const char* what;
    std::optional<std::uint8_t> bitdepth;
    zelv_test::PixelTolerance tolerance;
  };
  int id = 600;
  fx.serve_full_precision();
  for (const Case c : {Case{"f16", std::nullopt, zelv_test::k_f16_pixels}, Case{"f32", 32, zelv_test::k_f32_pixels}}) {
    SCOPED_TRACE(c.what);
    std::string out[2];
    for (int k = 0; k < 2; ++k) {
      fx.env.device = k == 0 ? zt::Device::cpu() : gpu;
      auto r = fx.render(std::to_string(id++));
      r.bitdepth = c.bitdepth;
      // Two steps: the first adds the ancestral noise, the second starts
      // from what the first left on the device.
      r.steps = 2;
      out[k] = *r.filename;
      const auto after = fx.pass(r);
      ASSERT_EQ(after.status, "FINISHED") << after.notes.value_or("");
    }
    zelv_test::expect_within(zelv_test::pixel_diff(out[0], out[1]), c.tolerance);
  }
}

// Cancel on the device: CANCELED after the step that saw it, the partly
// denoised image written, and every device buffer of the run given back.
TEST(SdxlRenderCuda, CancelOnTheDeviceEndsCanceled) {
  ZELV_NEED_CUDA();
  SdxlFixture fx;
  const zt::Device gpu = *zt::Device::cuda(0);
  fx.env.device = gpu;
  const auto before = zelv_test::must(zt::device_memory(gpu)).in_use;
  fx.recorder->cancel_after = 1;
  auto r = fx.render("640");
  r.steps = 6;
  auto after = fx.pass(r);
  EXPECT_EQ(after.status, "CANCELED") << after.notes.value_or("");
  EXPECT_EQ(after.step, 1u);
  EXPECT_TRUE(fs::exists(*r.filename));
  EXPECT_EQ(zelv_test::must(zt::device_memory(gpu)).in_use, before);
}

// A device memory limit below the first network's size: the render ends
// ERROR with notes naming the network, what it needs and what is free;
// with the limit lifted the next render runs. Between them every device
// buffer went back (the pool's books and the driver's figure).
TEST(SdxlRenderCuda, MemoryLimitBelowANetworkEndsErrorAndTheNextRenderRuns) {
  ZELV_NEED_CUDA();
  SdxlFixture fx;
  const zt::Device gpu = *zt::Device::cuda(0);
  fx.env.device = gpu;
  const auto before = zelv_test::must(zt::device_memory(gpu));
  zt::set_device_memory_limit(gpu, before.in_use + 1024);
  auto failed = fx.pass(fx.render("650"));
  zt::set_device_memory_limit(gpu, 0);
  EXPECT_EQ(failed.status, "ERROR");
  const std::string notes = failed.notes.value_or("");
  EXPECT_NE(notes.find("cannot load the first text encoder on cuda:0: it needs "), std::string::npos) << notes;
  EXPECT_NE(notes.find(" free"), std::string::npos) << notes;
  EXPECT_EQ(zelv_test::must(zt::device_memory(gpu)).in_use, before.in_use);

  auto next = fx.pass(fx.render("651"));
  EXPECT_EQ(next.status, "FINISHED") << next.notes.value_or("");
  const auto after = zelv_test::must(zt::device_memory(gpu));
  EXPECT_EQ(after.in_use, before.in_use);
  // The driver sees the memory back too (other processes may use the GPU
  // meanwhile: a margin of 64 MiB).
  if (before.total != 0) {
    EXPECT_LE(after.driver_used, before.driver_used + (64u << 20));
  }
}
