// The FLUX run end to end on tiny models in a Hub cache (the real file names
// of the FLUX repositories, the tokenizer fixtures, a T5 config.json at its
// pull-request revision): LOADING, the steps, the PNG with exactly its
// record, full precision and GGUF, image-to-image, decode-only, a stored
// CANCEL, and the errors that end a render before or while it loads.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "diffusion/flow.hpp"
#include "diffusion/flux/autoencoder.hpp"
#include "diffusion/flux/generate.hpp"
#include "diffusion/flux/text_encoder.hpp"
#include "diffusion/noise/noisegen.hpp"
#include "media/files.hpp"
#include "records/entities/queue_record.hpp"
#include "store/db_queue.hpp"
#include "tests/diffusion/flux_tiny.hpp"
#include "tests/support/blank_png.hpp"
#include "tests/support/fake_hub.hpp"
#include "tests/support/temp_home.hpp"

namespace fs = std::filesystem;
namespace g = zelv_diffusion::flux::generate;
namespace te = zelv_diffusion::flux::text_encoder;
namespace dq = zelv_store::db_queue;
namespace zn = zelv_nets;
namespace fw = flux_weights;
using zelv_records::entities::queue::RenderModelV3;

using flux_tiny::TinyFlux;

namespace {

RenderModelV3 embedded(const std::string& path) {
  auto meta = MUST(zelv_media::files::load_metadata_text(path));
  EXPECT_TRUE(meta.has_value());
  return MUST(RenderModelV3::from_json(*meta));
}

std::vector<std::uint8_t> pixels(const std::string& path) {
  return MUST(zt::to_bytes(MUST(zelv_media::files::image_to_tensor(path, zt::DType::F32))));
}

}  // namespace

TEST(FluxRunTables, CatalogueScheduleAndStart) {
  const auto cat = g::default_catalogue();
  using Files = std::vector<std::string>;
  EXPECT_EQ(g::transformer_files(cat, "black-forest-labs/FLUX.1-schnell", std::nullopt), Files{"flux1-schnell.safetensors"});
  EXPECT_EQ(g::transformer_files(cat, "black-forest-labs/flux.1-schnell", std::nullopt), Files{"flux1-dev.safetensors"});
  EXPECT_EQ(g::transformer_files(cat, "zelv-art/FLUX.1-dev", Files{}), Files{"flux1-dev.safetensors"});
  EXPECT_EQ(g::transformer_files(cat, "zelv-art/FLUX.1-dev", Files{"a.gguf"}), Files{"a.gguf"});
  EXPECT_EQ(g::transformer_files(cat, "zelv-art/flux-8bit-two-shards", std::nullopt).size(), 2u);
  EXPECT_EQ(g::autoencoder_repo(g::FluxModel::Schnell), "zelv-art/FLUX.1-schnell");
  EXPECT_EQ(g::autoencoder_repo(g::FluxModel::QuantizedDev), "zelv-art/FLUX.1-dev");
  for (auto [m, text, quant] : {std::tuple{g::FluxModel::Schnell, "FLUX_SCHNELL", false},
                                std::tuple{g::FluxModel::Dev, "FLUX_DEV", false},
                                std::tuple{g::FluxModel::QuantizedDev, "FLUX_DEV_Q", true},
                                std::tuple{g::FluxModel::QuantizedSchnell, "FLUX_SCHNELL_Q", true}}) {
    EXPECT_EQ(g::to_string(m), text);
    EXPECT_EQ(g::is_quantized(m), quant);
  }
  // the run's own schedule with s = 1.15 over 4 steps
  const auto own = MUST(g::schedule_for("exponential", 4, 1.15, g::FluxModel::Dev));
  const std::vector<double> want = {1.0, 0.7752808988764045, 0.5348837209302326, 0.2771084337349398, 0.0};
  ASSERT_EQ(own.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(own[i], want[i], 1e-15) << i;
  // "EXPONENTIAL" shifts for dev only
  EXPECT_EQ(MUST(g::schedule_for("EXPONENTIAL", 4, 1.15, g::FluxModel::Schnell)),
            MUST(zelv_diffusion::flow::get_schedule(4, std::nullopt)));
  EXPECT_EQ(MUST(g::schedule_for("EXPONENTIAL", 4, 1.15, g::FluxModel::QuantizedDev)),
            MUST(zelv_diffusion::flow::get_schedule(4, zelv_diffusion::flow::ScheduleShift{16, 0.5, 1.15})));
  // more steps than a render may ask are refused by both schedules
  for (const char* word : {"exponential", "EXPONENTIAL"}) {
    auto refused = g::schedule_for(word, 251, 1.15, g::FluxModel::Dev);
    ASSERT_FALSE(refused.ok()) << word;
    EXPECT_EQ(refused.error(), "steps 251 is more than 250") << word;
  }
  // image-to-image start: strength above 1 is 1, negative or NaN skips nothing
  EXPECT_EQ(g::t_start_for(10, 0.55), 5u);
  EXPECT_EQ(g::t_start_for(10, 1.7), 0u);
  EXPECT_EQ(g::t_start_for(10, -0.5), 10u);
  EXPECT_EQ(g::t_start_for(10, std::nan("")), 10u);
}

TEST(FluxRunTables, StudentStartNoiseIsChannelFastestAndClamped) {
  using zelv_records::entities::queue::NoiseTypeV1;
  const std::int64_t h = 6, w = 4;
  auto n = MUST(g::start_noise(NoiseTypeV1::Student, h, w, 9, 0.5, 2.0));
  EXPECT_EQ(n.shape(), (zt::Shape{1, 16, h, w}));
  auto raw = MUST(zelv_diffusion::noise::student_t_noise(w, h, 16, 9, 11.0));
  auto st = zelv_diffusion::noise::standardize(raw, 2.0, 0.5);
  auto got = vec_f64(n);
  int clamped = 0;
  for (std::int64_t c = 0; c < 16; ++c)
    for (std::int64_t y = 0; y < h; ++y)
      for (std::int64_t x = 0; x < w; ++x) {
        const double want = std::clamp(st[static_cast<std::size_t>((y * w + x) * 16 + c)], -3.6, 3.6);
        clamped += want == 3.6 || want == -3.6;
        ASSERT_EQ(got[static_cast<std::size_t>((c * h + y) * w + x)], want) << c << " " << y << " " << x;
      }
  EXPECT_GT(clamped, 0);  // stdev 2 puts some values past the bound
  auto gauss = MUST(g::start_noise(NoiseTypeV1::Gaussian, h, w, 9, 0.0, 1.0));
  EXPECT_EQ(gauss.dtype(), zt::DType::F64);
}

TEST(FluxRunTables, PromptCleaning) {
  const std::string two = "\xc3\xa9";  // one 2-byte character
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a cat, ", "a cat"},
      {"a cat ,", "a cat "},
      {"a cat,,", "a cat,"},
      {"", ""},
      {std::string(2049, 'a'), std::string(2048, 'a')},
      {std::string(2047, 'a') + two, std::string(2047, 'a')},
      {std::string(2046, 'a') + two + "b", std::string(2046, 'a') + two},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(te::clean_prompt(in), out) << in.size();
}

TEST(FluxRunTiny, DevRendersWithItsRecordAndQuantizedToo) {
  TinyFlux t;
  const std::string id = t.enqueue("RUNNING");
  auto a = t.args("dev.png");
  a.guidance = 3.5;
  testing::internal::CaptureStdout();
  auto r = g::run(a, t.queue, id, std::nullopt, t.env);
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(r.ok()) << r.error();
  auto rec = MUST(dq::get_render(id, t.queue));
  EXPECT_EQ(rec.status, "RENDERING");  // the runner writes FINISHED
  EXPECT_EQ(rec.step, std::optional<std::uint64_t>(2));
  auto img = MUST(zelv_media::files::image_to_tensor(a.output, zt::DType::F32));
  EXPECT_EQ(img.shape(), (zt::Shape{1, 3, 48, 32}));

  RenderModelV3 want;
  want.status = "RENDERED";
  want.seed = 11;
  want.width = 32;
  want.height = 40;  // unrounded
  want.steps = 3;
  want.guidance = 3.5;
  want.eta = 0.0;
  want.mean = 0.0;
  want.stdev = 1.0;
  want.step_blend_factor = 0.0;
  want.step_blend_count = 0;
  want.time_shift = 1.15;
  want.implicit_steps = 1;
  want.noise_divergence = 0;
  want.step_noise = zelv_records::entities::queue::NoiseTypeV1::Gaussian;
  want.start_noise = zelv_records::entities::queue::NoiseTypeV1::Gaussian;
  want.pos = "a cat";
  want.neg = "";
  want.img2imgstrength = 0.0;
  want.img2img_mode = zelv_records::entities::queue::Img2ImgModeV1::Classic;
  want.reponame = "zelv-art/FLUX.1-dev";
  want.repofiles = std::vector<std::string>{"flux1-dev.safetensors"};
  want.pipeline = "FLUX_DEV";
  want.scheduler = "EXPONENTIAL";
  EXPECT_EQ(embedded(a.output), want);

  // the same seed gives the same pixels
  auto a2 = t.args("dev2.png");
  a2.guidance = 3.5;
  testing::internal::CaptureStdout();
  ASSERT_TRUE(g::run(a2, std::nullopt, std::nullopt, std::nullopt, t.env).ok());
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(pixels(a.output), pixels(a2.output));

  // one GGUF file: only the first of the files is opened
  auto qa = t.args("q.png", g::FluxModel::QuantizedDev);
  testing::internal::CaptureStdout();
  r = g::run(qa, std::nullopt, std::nullopt, std::nullopt, t.env);
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(r.ok()) << r.error();
  auto qr = embedded(qa.output);
  EXPECT_EQ(qr.pipeline, std::optional<std::string>("FLUX_DEV_Q"));
  EXPECT_EQ(qr.repofiles, std::optional<std::vector<std::string>>({"tiny.gguf", "second.gguf"}));
}

TEST(FluxRunTiny, ImageToImageDecodeOnlyAndCancel) {
  TinyFlux t;
  auto a = t.args("base.png");
  testing::internal::CaptureStdout();
  ASSERT_TRUE(g::run(a, std::nullopt, std::nullopt, std::nullopt, t.env).ok());

  auto b = t.args("i2i.png");
  b.img2img = a.output;
  b.img2img_strength = 0.7;
  const std::string id = t.enqueue("RUNNING");
  auto r = g::run(b, t.queue, id, std::nullopt, t.env);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(embedded(b.output).img2img, a.output);
  // 3 steps from t_start 1: steps 0 and 1 of the cut schedule
  EXPECT_EQ(MUST(dq::get_render(id, t.queue)).step, std::optional<std::uint64_t>(1));

  // a source of another size names both sizes
  auto c = t.args("bad.png");
  c.img2img = a.output;
  c.width = 64;
  auto bad = g::run(c, std::nullopt, std::nullopt, std::nullopt, t.env);
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().find("4 x 6 but the render's is 8 x 6"), std::string::npos) << bad.error();
  // a source far larger than the render: refused once its header is read
  auto outsized = t.args("huge-source.png");
  outsized.img2img = (fs::path(t.home.path()) / "huge.png").string();
  zelv_test::write_blank_grey_png(*outsized.img2img, 23170, 23170);
  auto huge = g::run(outsized, std::nullopt, std::nullopt, std::nullopt, t.env);
  ASSERT_FALSE(huge.ok());
  EXPECT_NE(huge.error().find("is 23170 x 23170 pixels; image-to-image of a 32 x 40 render takes at most 2240 pixels"),
            std::string::npos)
      << huge.error();
  EXPECT_FALSE(fs::exists(outsized.output));

  // decode-only: the stored latent "img" becomes the image
  const fs::path lat = fs::path(t.home.path()) / "latent.safetensors";
  ASSERT_TRUE(zt::write_safetensors(lat, {{"img", MUST(zt::randn(zt::Shape{1, 16, 2, 4}, zt::DType::F32))}}).ok());
  auto d = t.args("decoded.png");
  d.decode_only = lat.string();
  ASSERT_TRUE(g::run(d, std::nullopt, std::nullopt, std::nullopt, t.env).ok());
  EXPECT_EQ(MUST(zelv_media::files::image_to_tensor(d.output, zt::DType::F32)).shape(), (zt::Shape{1, 3, 16, 32}));
  ASSERT_TRUE(zt::write_safetensors(lat, {{"other", MUST(zt::zeros(zt::Shape{1, 16, 2, 4}, zt::DType::F32))}}).ok());
  auto e = g::run(d, std::nullopt, std::nullopt, std::nullopt, t.env);
  ASSERT_FALSE(e.ok());
  EXPECT_NE(e.error().find("cannot find tensor img"), std::string::npos) << e.error();

  // a stored CANCEL: no step is sampled, the image is still written and says so
  const std::string cid = t.enqueue("CANCEL");
  auto k = t.args("cancelled.png");
  ASSERT_TRUE(g::run(k, t.queue, cid, std::nullopt, t.env).ok());
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(MUST(dq::get_render(cid, t.queue)).status, "CANCELED");
  EXPECT_EQ(embedded(k.output).status, "CANCELED");
}

TEST(FluxRunTiny, BadInputEndsWithAClearError) {
  TinyFlux t;
  struct Case {
    const char* what;
    std::function<void(g::ArgsFluxCli&)> change;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"no steps", [](auto& a) { a.steps = 0; }, "steps 0 is outside 1 to 250"},
      {"a repository id that is a path", [](auto& a) { a.model_repo = "../../etc"; }, "repo"},
      {"a file name that climbs", [](auto& a) { a.model_files = std::vector<std::string>{"../x.safetensors"}; }, ".."},
      {"a missing transformer file", [](auto& a) { a.model_files = std::vector<std::string>{"missing.safetensors"}; },
       "request to 127.0.0.1 failed"},
      {"safetensors for a GGUF kind", [](auto& a) { a.model = g::FluxModel::QuantizedDev; }, "GGUF"},
  };
  for (const auto& c : cases) {
    auto a = t.args("x.png");
    c.change(a);
    testing::internal::CaptureStdout();
    auto r = g::run(a, std::nullopt, std::nullopt, std::nullopt, t.env);
    testing::internal::GetCapturedStdout();
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_NE(r.error().find(c.error), std::string::npos) << c.what << ": " << r.error();
    EXPECT_FALSE(fs::exists(a.output)) << c.what;
  }
}

// Through a Hub on 127.0.0.1 into an empty cache: the autoencoder, the five
// text-encoder files in their order (the T5 configuration at "refs/pr/2"),
// then the transformer; a second render fetches nothing; a failure in the
// text stage fetches no transformer.
TEST(FluxRunTiny, FetchesInOrderOnceAndNoTransformerAfterATextFailure) {
  TinyFlux t;
  zelv_test::FakeHub hub;
  for (const auto& [repo, rev, file, path] : t.files) {
    std::ifstream in(path, std::ios::binary);
    hub.add(repo, rev, file, std::string(std::istreambuf_iterator<char>(in), {}));
  }
  g::RunEnv env = t.env;
  env.hub.endpoint = hub.url();
  env.hub.cache_dir = (fs::path(t.home.path()) / "fresh").string();
  testing::internal::CaptureStdout();
  auto r = g::run(t.args("fetched.png"), std::nullopt, std::nullopt, std::nullopt, env);
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(r.ok()) << r.error();
  std::vector<std::string> files;
  for (const auto& q : hub.requests())
    if (q.server == "hub" && q.method == "GET") files.push_back(q.target);
  const std::vector<std::string> want = {
      "/zelv-art/FLUX.1-dev/resolve/main/ae.safetensors",
      "/" + env.sources.t5_weights_repo + "/resolve/main/t5xxl_fp16.safetensors",
      "/google/t5-v1_1-xxl/resolve/refs%2Fpr%2F2/config.json",
      "/" + env.sources.t5_tokenizer_repo + "/resolve/main/t5-v1_1-xxl.tokenizer.json",
      "/openai/clip-vit-large-patch14/resolve/main/model.safetensors",
      "/openai/clip-vit-large-patch14/resolve/main/tokenizer.json",
      "/zelv-art/FLUX.1-dev/resolve/main/flux1-dev.safetensors",
  };
  EXPECT_EQ(files, want);
  const std::size_t before = hub.requests().size();
  testing::internal::CaptureStdout();
  ASSERT_TRUE(g::run(t.args("again.png"), std::nullopt, std::nullopt, std::nullopt, env).ok());
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(hub.requests().size(), before);

  // a Hub without the CLIP tokenizer, into another empty cache
  zelv_test::FakeHub partial;
  for (const auto& [repo, rev, file, path] : t.files) {
    if (file == "tokenizer.json") continue;
    std::ifstream in(path, std::ios::binary);
    partial.add(repo, rev, file, std::string(std::istreambuf_iterator<char>(in), {}));
  }
  env.hub.endpoint = partial.url();
  env.hub.cache_dir = (fs::path(t.home.path()) / "fresh2").string();
  testing::internal::CaptureStdout();
  auto failed = g::run(t.args("never.png"), std::nullopt, std::nullopt, std::nullopt, env);
  testing::internal::GetCapturedStdout();
  ASSERT_FALSE(failed.ok());
  for (const auto& q : partial.requests()) EXPECT_EQ(q.target.find("flux1-dev"), std::string::npos) << q.target;
}

// Text conditioning on the tiny encoders: shapes and dtypes of the four
// tensors, T5 cut to 256 ids, CLIP's one window pooled at its largest id.
TEST(FluxRunTiny, TextConditioningShapesWindowAndPooling) {
  TinyFlux t;
  const zelv_hub::Client hub(t.env.hub);
  std::string long_prompt;
  for (int i = 0; i < 400; ++i) long_prompt += "cat ";
  testing::internal::CaptureStdout();
  auto c = te::encode(long_prompt, "", hub, t.env.sources, flux_tiny::kClip);
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(c.ok()) << c.error();
  EXPECT_EQ(c.value().t5_emb.shape(), (zt::Shape{1, 256, 64}));
  EXPECT_EQ(c.value().t5_emb_neg.shape(), (zt::Shape{1, 256, 64}));
  EXPECT_EQ(c.value().clip_emb.shape(), (zt::Shape{1, 64}));
  EXPECT_EQ(c.value().clip_emb_neg.dtype(), zt::DType::F32);

  // pooling: the states of the padded window at the first largest id
  auto store = MUST(zt::WeightStore::open(
      {*MUST(hub.cached(t.env.sources.clip_repo, "model.safetensors"))}, zt::DType::F32));
  auto clip = MUST(zelv_nets::ClipTextTransformer::load(store, "", flux_tiny::kClip));
  const std::uint32_t eot = 500;
  for (const auto& ids : {std::vector<std::uint32_t>{3, 9, 4}, std::vector<std::uint32_t>(90, 7),
                          std::vector<std::uint32_t>{}}) {
    testing::internal::CaptureStdout();
    auto pooled = MUST(te::long_clip(ids, eot, clip));
    testing::internal::GetCapturedStdout();
    std::vector<std::int64_t> window(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(ids.size(), 77)));
    window.resize(77, eot);
    const auto pos = std::max_element(window.begin(), window.end()) - window.begin();
    auto states = MUST(clip.forward(MUST(zt::from_host(std::span<const std::int64_t>(window), zt::Shape{1, 77}))));
    auto want = MUST(zt::narrow(MUST(zt::select(states, 0, 0)), 0, pos, 1));
    EXPECT_EQ(vec_f32(pooled), vec_f32(want)) << ids.size();
  }
}
