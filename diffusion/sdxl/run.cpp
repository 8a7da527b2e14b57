#include "diffusion/sdxl/run.hpp"

#include <chrono>
#include <cmath>
#include <vector>

#include <fmt/core.h>

#include "diffusion/guidance.hpp"
#include "diffusion/limits.hpp"
#include "diffusion/sdxl/model_files.hpp"
#include "diffusion/sdxl/prompt.hpp"
#include "media/files.hpp"
#include "store/render_status.hpp"

// fixed text: the program's behaviour contract quotes the progress and debug lines printed here as they stand
namespace zelv_diffusion::sdxl {

namespace zt = ::zelv_tensor;
namespace zn = ::zelv_nets;
namespace rs = ::zelv_store::render_status;
namespace dq = ::zelv_store::db_queue;
using zt::DType;
using zt::Tensor;

namespace {

// The schedulers draw from the run's generator.
class GeneratorNoise final : public schedulers::NoiseSource {
 public:
  explicit GeneratorNoise(std::shared_ptr<zt::Generator> gen) : gen_(std::move(gen)) {}
  zelv::Result<Tensor> randn(const zt::Shape& shape, DType dtype, zt::Device device, double mean,
                             double std) override {
    return gen_->randn(shape, dtype, device, mean, std);
  }

 private:
  std::shared_ptr<zt::Generator> gen_;
};

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

RenderModelV3 render_information(const RenderModelV3& r, const std::string& prompt, const std::string& neg,
                                 std::uint64_t steps, double guidance) {
  RenderModelV3 info;
  info.seed = r.seed;
  info.width = r.width;
  info.height = r.height;
  info.eta = r.eta;
  info.bitdepth = r.bitdepth;
  info.img2img = r.img2img;
  info.img2imgstrength = r.img2imgstrength;
  info.reponame = r.reponame;
  info.repofiles = r.repofiles;
  info.pipeline = r.pipeline;
  info.scheduler = r.scheduler;
  info.steps = steps;
  info.guidance = guidance;
  info.step_blend_factor = r.step_blend_factor.value_or(0.0);
  info.step_blend_count = r.step_blend_count.value_or(0);
  info.pos = prompt;
  info.neg = neg;
  info.img2img_mode = zelv_records::entities::queue::Img2ImgModeV1::Classic;
  info.status = std::string(rs::kRendering);
  return info;
}

}  // namespace

std::string trim_prompt(std::string prompt) {
  if (!prompt.empty() && prompt.back() == ' ') prompt.pop_back();
  if (!prompt.empty() && prompt.back() == ',') prompt.pop_back();
  return prompt;
}

std::string cut_negative(std::string neg) {
  constexpr std::size_t kMax = 308;
  if (neg.size() <= kMax) return neg;
  std::size_t cut = kMax;
  while (cut > 0 && (static_cast<unsigned char>(neg[cut]) & 0xC0) == 0x80) --cut;
  neg.resize(cut);
  return neg;
}

zelv::Status decode_save_image(const zn::AutoEncoderKL& vae, const Tensor& latents, std::uint64_t index,
                               const std::string& filename, const std::optional<RenderModelV3>& info) {
  fmt::print("Decoding Latent Space to Image (VAE DECODE)\n");
  const auto start = std::chrono::steady_clock::now();
  ZELV_TRY(auto scaled, zt::div(latents, latent_formats::k_sdxl_scaling.scale));
  ZELV_TRY(auto decoded, vae.decode_fitting(scaled));
  fmt::print("decoded in {:.2}s\n", seconds_since(start));
  fmt::print("adjusting?\n");
  ZELV_TRY(auto shifted, zt::affine(decoded, 0.5, 0.5));
  ZELV_TRY(auto host, zt::to_device(shifted, zt::Device::cpu()));
  fmt::print("Normalizing\n");
  fmt::print("Clamping image to 8bit per channel. We could possible output High Dynamic Range images here.\n");
  ZELV_TRY(auto clamped, zt::clamp(host, 0.0, 1.0));
  ZELV_TRY(auto wide, zt::mul(clamped, 255.0));
  ZELV_TRY(auto bytes, zt::to_dtype(wide, DType::U8));
  fmt::print("Image to cpu\n");
  ZELV_TRY(auto first, zt::select(bytes, 0, 0));
  const std::string path = zelv_media::files::output_filename(filename, index + 1, 1, false, 0);
  fmt::print("writing file {}\n", path);
  ZELV_CHECK(zelv_media::files::save_image(first, path));
  if (info) ZELV_CHECK(zelv_media::files::png_save_metadata(path, *info));
  return {};
}

zelv::Status run(std::optional<dq::QueueDb> queue, RenderModelV3 render,
                 std::optional<zelv_store::db_system::SystemDb> system, std::optional<std::string> network_render_id,
                 const RunEnv& env) {
  (void)system;  // network progress goes through env.network
  fmt::print("SDXL run\n");
  // 1. precision
  const bool full = render.bitdepth == 32 || render.bitdepth == 64;
  const DType dtype = full ? DType::F32 : DType::F16;
  const bool half = !full;
  fmt::print("are you using flash attn? true\n");
  fmt::print("device {}\n", env.device.to_string());
  fmt::print("latent precision f64\n");
  // Refused before anything is stored, fetched or allocated (absent sides
  // are the configuration's 1024).
  ZELV_CHECK(limits::check_run({.steps = render.steps.value_or(32),
                                .width = render.width.value_or(1024),
                                .height = render.height.value_or(1024),
                                .implicit_steps = render.implicit_steps.value_or(1),
                                .noise_divergence = render.noise_divergence.value_or(0),
                                .pos = render.pos ? std::string_view(*render.pos) : std::string_view(),
                                .neg = render.neg ? std::string_view(*render.neg) : std::string_view(),
                                .model_files = render.repofiles ? render.repofiles->size() : 0}));
  // 2. prompts
  const std::string prompt = trim_prompt(render.pos.value_or(""));
  const std::string neg = cut_negative(render.neg.value_or(""));
  // 3. output name
  if (!render.filename) return zelv::err("the render has no output file name");
  const std::string filename = *render.filename;

  run_report::RunReport report =
      run_report::for_run(queue, render.id, network_render_id, env.network, std::nullopt, filename);

  // 4. LOADING on the stored record
  ZELV_CHECK(run_report::store_status(report, rs::kLoading));
  // 5. strength
  const double strength = render.img2imgstrength;
  if (!(strength >= 0.0 && strength <= 1.0))
    return zelv::err(fmt::format("img2img-strength should be between 0 and 1, got {}", strength));
  // 6. steps and guidance
  const std::uint64_t steps = render.steps.value_or(32);
  const double guidance = render.guidance.value_or(7.5);
  // 8. configuration and scheduler
  const StableDiffusionConfig config = env.config(render.height, render.width, render.eta, render.scheduler);
  ZELV_TRY(auto scheduler, config.scheduler->build(steps));
  // 9. the run's own generator
  auto gen = std::make_shared<zt::Generator>(render.seed ? zt::Generator(*render.seed)
                                                         : zt::Generator::from_entropy());
  scheduler->set_noise_source(std::make_shared<GeneratorNoise>(gen));
  // 10, 11
  const bool use_guide_scale = guidance > 1.0;
  report.render = render_information(render, prompt, neg, steps, guidance);
  // 12
  ZELV_CHECK(run_report::store_status(report, rs::kLoading));

  zelv_hub::ClientOptions hub_options;
  if (env.hub) {
    hub_options = *env.hub;
  } else {
    ZELV_TRY(auto from_env, zelv_hub::ClientOptions::from_environment());
    hub_options = std::move(from_env);
  }
  const zelv_hub::Client hub(std::move(hub_options));

  // 13. prompts through both encoders. The second encoder is required: a
  // failure to resolve it is this run's error, not a later shape error.
  Tensor text_embeddings_all;
  {
    auto probe = get(ModelFile::Clip2, render.reponame, half, std::nullopt, hub);
    if (!probe) return zelv::err("the second text encoder could not be resolved: " + probe.error());
    std::vector<Tensor> parts;
    for (bool first : {true, false}) {
      ZELV_TRY(auto e, text_embeddings(prompt, neg, config, half, env.device, dtype, use_guide_scale, first,
                                       render.reponame, hub));
      parts.push_back(std::move(e));
    }
    ZELV_TRY(auto joined, zt::cat(std::span<const Tensor>(parts), 2));
    text_embeddings_all = std::move(joined);
    zt::release_cached_memory();
  }
  fmt::print(" text embeddings {}\n", text_embeddings_all.shape().to_string());

  // 14. img2img source
  std::optional<zn::DiagonalGaussianDistribution> source;
  std::uint64_t t_start = 0;
  if (render.img2img) {
    fmt::print("Img2img {} Building the autoencoder.\n", *render.img2img);
    ZELV_TRY(auto vae_path, get(ModelFile::Vae, render.reponame, half, std::nullopt, hub));
    ZELV_TRY(auto vae, config.build_vae(vae_path, env.device, dtype));
    fmt::print("got vae weights.\n");
    // The source sets the latent's size (cut to multiples of 32): at most a
    // render's largest sides, before the cut.
    constexpr std::uint64_t most_side = limits::kMaxSide + 31;
    ZELV_TRY(auto image, zelv_media::files::image_preprocess(*render.img2img, dtype,
                                                             {most_side * most_side, "image-to-image"}));
    ZELV_TRY(auto on_device, zt::to_device(image, env.device));
    ZELV_TRY(auto dist, vae.encode(on_device));
    source = std::move(dist);
    t_start = steps - static_cast<std::uint64_t>(std::floor(static_cast<double>(steps) * strength));
    zt::release_cached_memory();
  }
  // 15
  ZELV_CHECK(run_report::store_status(report, rs::kRendering));
  // 16
  const std::vector<std::uint64_t> timesteps = scheduler->timesteps();
  // 17. initial latents
  fmt::print("doing sample 1/1\n");
  Tensor latents;
  if (source) {
    ZELV_TRY(auto sample, source->sample(*gen));
    ZELV_TRY(auto scaled, zt::mul(sample, latent_formats::k_sdxl_scaling.scale));
    latents = std::move(scaled);
    if (t_start < timesteps.size()) {
      ZELV_TRY(auto noise, gen->randn(latents.shape(), latents.dtype(), latents.device()));
      ZELV_TRY(auto noised, scheduler->add_noise(latents, noise, timesteps[t_start]));
      latents = std::move(noised);
    }
  } else {
    const auto h = static_cast<std::int64_t>(config.height / 8), w = static_cast<std::int64_t>(config.width / 8);
    ZELV_TRY(auto noise, gen->randn(zt::Shape{1, 4, h, w}, DType::F32, env.device));
    ZELV_TRY(auto scaled, zt::mul(noise, scheduler->init_noise_sigma()));
    latents = std::move(scaled);
  }
  ZELV_TRY(auto wide, zt::to_dtype(latents, DType::F64));
  latents = std::move(wide);

  {
    // 18. the UNet lives for the loop only
    fmt::print("Get unet file {} / {}\n", render.reponame.value_or("(default)"),
               render.repofiles ? fmt::format("{}", render.repofiles->size()) : std::string("None"));
    ZELV_TRY(auto unet_path, get(ModelFile::Unet, render.reponame, half, render.repofiles, hub));
    fmt::print("Loading unet weights\n");
    ZELV_TRY(auto unet, config.build_unet(unet_path, env.device, dtype, use_guide_scale ? 2 : 1));

    // 19
    const auto started = std::chrono::steady_clock::now();
    run_report::network_step(report, 0);
    std::vector<Tensor> prev_latents;
    double prev_sigma = 1.0;
    fmt::print("starting sampling {}\n", latents.shape().to_string());

    // 20
    for (std::size_t i = 0; i < timesteps.size(); ++i) {
      const std::uint64_t t = timesteps[i];
      const auto step_start = std::chrono::steady_clock::now();
      ZELV_TRY(bool cancelled, run_report::begin_step(report, i));
      if (cancelled) break;
      run_report::network_step(report, i);
      if (i < t_start) continue;

      ZELV_TRY(auto input, zt::to_dtype(latents, dtype));
      if (use_guide_scale) {
        ZELV_TRY(auto doubled, zt::cat({input, input}, 0));
        input = std::move(doubled);
      }
      ZELV_TRY(auto scaled, scheduler->scale_model_input(std::move(input), t));
      fmt::print("starting modal calls\n");
      auto predicted = unet.forward(scaled, static_cast<double>(t), text_embeddings_all);
      if (!predicted) {
        fmt::print("fail on modal call\n");
        return zelv::err(predicted.error());
      }
      ZELV_TRY(auto noise, zt::to_dtype(*predicted, DType::F64));
      if (use_guide_scale) {
        fmt::print("using guide scale\n");
        ZELV_TRY(auto guided, guidance::guide_batch(noise, guidance, guidance::Form::FromNegative,
                                                    guidance::BatchOrder::NegativeFirst));
        noise = std::move(guided);
      }
      ZELV_TRY(auto next, scheduler->step(noise, t, latents, &prev_latents, render.step_blend_factor.value_or(0.0),
                                          &prev_sigma, static_cast<std::uint64_t>(render.step_blend_count.value_or(0))));
      latents = std::move(next);
      fmt::print("step {}/{} done, {:.2} seconds\n", i + 1, steps, seconds_since(step_start));

      if (i + 2 < steps) ZELV_CHECK(run_report::write_preview(report, latents, latent_formats::LatentVariant::Sdxl));
    }
    fmt::print("sampling took {:.2} seconds\n", seconds_since(started));
  }
  zt::release_cached_memory();

  // 21. decode what the loop left, cancelled or not
  RenderModelV3 info = *report.render;
  info.status = std::string(rs::kRendered);
  fmt::print("Building the autoencoder.\n");
  ZELV_TRY(auto vae_path, get(ModelFile::Vae, render.reponame, half, std::nullopt, hub));
  ZELV_TRY(auto vae, config.build_vae(vae_path, env.device, dtype));
  fmt::print("got vae weights.\n");
  ZELV_TRY(auto final_latents, zt::to_dtype(latents, dtype));
  return decode_save_image(vae, final_latents, 0, filename, info);
}

}  // namespace zelv_diffusion::sdxl
