#include "diffusion/sd3/generate.hpp"

#include <fmt/core.h>
#include <fmt/ranges.h>

#include <chrono>
#include <cmath>

#include "diffusion/device_fit.hpp"
#include "diffusion/flow.hpp"
#include "diffusion/limits.hpp"
#include "diffusion/noise/noisegen.hpp"
#include "diffusion/sd3/sampling.hpp"
#include "diffusion/sd3/text_encoder.hpp"
#include "diffusion/sd3/vae.hpp"
#include "diffusion/sdxl/config.hpp"
#include "diffusion/sdxl/generate.hpp"
#include "diffusion/sdxl/model_files.hpp"
#include "diffusion/stats.hpp"
#include "media/files.hpp"

// fixed text: the program's behaviour contract quotes the progress and debug lines printed here as they stand
namespace zelv_diffusion::sd3::generate {

namespace zt = ::zelv_tensor;
namespace q = ::zelv_records::entities::queue;
using q::Img2ImgModeV1;
using q::NoiseTypeV1;

std::string_view version_name(Sd3Version v) {
  switch (v) {
    case Sd3Version::AuraFlow: return "AuraFlow";
    case Sd3Version::V3: return "V3";
    case Sd3Version::V35Medium: return "V35Medium";
    case Sd3Version::V35Large: return "V35Large";
  }
  return "V35Large";
}

Sd3Version version_for(std::string_view pipeline) {
  if (pipeline == "AURAFLOW") return Sd3Version::AuraFlow;
  if (pipeline == "SD35_MEDIUM") return Sd3Version::V35Medium;
  return Sd3Version::V35Large;
}

zelv_nets::mmdit::MMDiTConfig mmdit_config(Sd3Version v) {
  zelv_nets::mmdit::MMDiTConfig c{2, 16, 16, 38, 64, 2048, 192, 4096, 256};
  switch (v) {
    case Sd3Version::V35Large: break;
    case Sd3Version::V35Medium: c.depth = 24, c.pos_embed_max_size = 384; break;
    case Sd3Version::V3: c.depth = 24; break;
    case Sd3Version::AuraFlow: c.depth = 24, c.pos_embed_max_size = 1024, c.in_channels = c.out_channels = 4; break;
  }
  return c;
}

std::string catalogue_file(std::string_view repo) {
  struct Row {
    std::string_view repo, file;
  };
  static constexpr Row rows[] = {
      {"stabilityai/stable-diffusion-3.5-large", "sd3.5_large.safetensors"},
      {"zelv-art/stable-diffusion-3.5-large", "sd3.5_large.safetensors"},
      {"stabilityai/stable-diffusion-3.5-medium", "sd3.5_medium.safetensors"},
      {"zelv-art/stable-diffusion-3.5-medium", "sd3.5_medium.safetensors"},
      {"stabilityai/stable-diffusion-3.5-large-turbo", "sd3.5_large_turbo.safetensors"},
      {"zelv-art/stable-diffusion-3.5-large-turbo", "sd3.5_large_turbo.safetensors"},
      {"tensorart/stable-diffusion-3.5-large-TurboX", "TensorArt-SD3.5-Large-TurboX.safetensors"},
      {"tensorart/bokeh_3.5_medium", "bokeh_3.5_medium.safetensors"},
  };
  for (const auto& r : rows)
    if (r.repo == repo) return std::string(r.file);
  return "transformer/diffusion_pytorch_model.safetensors";
}

zelv::Result<std::vector<double>> sigmas_for(std::string_view scheduler, std::uint64_t steps, double s,
                                             std::uint64_t latent_channels) {
  ZELV_CHECK(zelv_diffusion::limits::check_schedule_steps(steps));
  if (scheduler == "EXPONENTIAL") {
    const zelv_diffusion::flow::ScheduleShift shift{latent_channels, 0.85, s};
    fmt::print("shift ({}, {}, {})\n", shift.seq_len, shift.base_shift, shift.max_shift);
    return zelv_diffusion::flow::get_schedule(steps, shift);
  }
  if (scheduler == "FIBONACCI") return zelv_diffusion::sdxl::generate::get_schedule_cus(steps, s);
  std::vector<double> out;
  out.reserve(steps + 1);
  for (std::uint64_t i = steps + 1; i-- > 0;) {
    const double t = steps == 0 ? 0.0 : static_cast<double>(i) / static_cast<double>(steps);
    out.push_back(s * t / ((s - 1.0) * t + 1.0));
  }
  return out;
}

zelv::Result<std::uint64_t> t_start_for(std::uint64_t steps, double strength) {
  if (!(strength >= 0.0 && strength <= 1.0))
    return zelv::err(fmt::format("img2img strength {} is outside 0 to 1", strength));
  const double skipped = std::floor(static_cast<double>(steps) * strength);
  return steps - static_cast<std::uint64_t>(skipped);
}

namespace {

class MMDiTVelocity final : public sampling::VelocityModel {
 public:
  explicit MMDiTVelocity(const zelv_nets::mmdit::MMDiT& m) : model_(m) {}
  zelv::Result<zt::Tensor> forward(const zt::Tensor& x, const zt::Tensor& t, const zt::Tensor& y,
                                   const zt::Tensor& context) override {
    ZELV_TRY(zt::Tensor y16, zt::to_dtype(y, zt::DType::F16));
    ZELV_TRY(zt::Tensor c16, zt::to_dtype(context, zt::DType::F16));
    return model_.forward(x, t, y16, c16);
  }

 private:
  const zelv_nets::mmdit::MMDiT& model_;
};

zelv::Status print_stats(const zt::Tensor& t) {
  ZELV_TRY(auto ms, zelv_diffusion::stats::mean_std_dev(t));
  fmt::print("mean {}\nstdev {}\n", ms.first, ms.second);
  return {};
}

zelv::Result<zt::Tensor> start_noise(NoiseTypeV1 kind, std::uint64_t channels, std::uint64_t lh, std::uint64_t lw,
                                     std::uint64_t seed, double mean, double stdev, zt::Device device) {
  const auto h = static_cast<std::int64_t>(lh), w = static_cast<std::int64_t>(lw);
  const auto c = static_cast<std::int64_t>(channels);
  if (kind == NoiseTypeV1::Gaussian) {
    ZELV_TRY(zt::Tensor n, zt::randn(zt::Shape{1, c, h, w}, zt::DType::F64, device, mean, stdev));
    fmt::print("Gaussian Noise Latent Tensor\n");
    return n;
  }
  ZELV_TRY(auto values, zelv_diffusion::noise::student_t_noise(lh, lw, channels, seed, 8.0));
  auto st = zelv_diffusion::noise::standardize(values, stdev, mean);
  ZELV_TRY(zt::Tensor hwc, zt::from_host(std::span<const double>(st), zt::Shape{h, w, c}, device));
  ZELV_TRY(zt::Tensor chw, zt::permute(hwc, {2, 0, 1}));
  ZELV_TRY(zt::Tensor chw_c, zt::contiguous(chw));
  ZELV_TRY(zt::Tensor n, zt::unsqueeze(chw_c, 0));
  fmt::print("StudenT Noise Latent Tensor {}\n", n.to_string());
  return n;
}

}  // namespace

zelv::Status run(const ArgsSd3& args, std::optional<zelv_store::db_queue::QueueDb> queue_db,
                 std::optional<std::string> render_id, std::optional<std::string> network_render_id,
                 const RunEnv& env) {
  fmt::print("in SD35L run\n");
  const std::uint64_t steps = args.steps.value_or(28);
  const double time_shift = args.time_shift.value_or(3.0);
  const std::uint64_t seed = args.seed.value_or(1);
  const double mean = args.mean.value_or(0.0);
  const double stdev = args.stdev.value_or(1.0);
  const double blend_factor = args.step_blend_factor.value_or(0.0);
  const std::int64_t blend_count = args.step_blend_count.value_or(0);
  const std::uint64_t implicit_steps = args.implicit_steps.value_or(1);
  const std::int64_t divergence = args.noise_divergence.value_or(0);
  const std::string scheduler = args.scheduler.value_or("linear");
  const std::string pipeline = args.pipeline.value_or("SD35");
  const std::string reponame = args.reponame.value_or("stabilityai/stable-diffusion-3.5-large");
  const Img2ImgModeV1 mode = args.img2img_mode.value_or(Img2ImgModeV1::Classic);
  const NoiseTypeV1 step_noise = args.step_noise.value_or(NoiseTypeV1::Gaussian);
  const NoiseTypeV1 start_kind = args.start_noise.value_or(NoiseTypeV1::Gaussian);
  const Sd3Version version = version_for(pipeline);

  const bool aura = version == Sd3Version::AuraFlow;

  // Refusals before anything is fetched or loaded.
  if (!(args.img2img_strength >= 0.0 && args.img2img_strength <= 1.0))
    return zelv::err(fmt::format("img2img strength {} is outside 0 to 1", args.img2img_strength));
  ZELV_CHECK(zelv_diffusion::limits::check_run({.steps = steps,
                                                .width = args.width,
                                                .height = args.height,
                                                .implicit_steps = implicit_steps,
                                                .noise_divergence = divergence,
                                                .pos = args.prompt,
                                                .neg = args.uncond_prompt,
                                                .model_files = args.repofiles ? args.repofiles->size() : 0}));

  fmt::print("Model repo files from input {}\n", args.repofiles ? fmt::format("{}", *args.repofiles) : "None");
  std::vector<std::string> files = args.repofiles ? *args.repofiles : std::vector<std::string>{catalogue_file(reponame)};
  if (files.empty()) return zelv::err("the model's file list (repofiles) is empty");
  // AuraFlow takes its own transformer file whatever the render names.
  const std::string model_repo = aura ? std::string(k_aura_repo) : reponame;
  if (aura) files = {std::string(k_aura_file)};
  fmt::print("{} {} {} {}\n", pipeline, model_repo, files, version_name(version));

  const zt::Device device = zt::device_for_run(args.cpu);
  ZELV_CHECK(zt::manual_seed(device, seed));
  const std::uint64_t width = (args.width + 7) & ~std::uint64_t{7};
  const std::uint64_t height = (args.height + 7) & ~std::uint64_t{7};

  q::RenderModelV3 meta;
  meta.status = "RENDERING";
  meta.pos = args.prompt;
  meta.neg = args.uncond_prompt;
  meta.seed = seed;
  meta.width = width;
  meta.height = height;
  meta.steps = steps;
  meta.guidance = args.cfg_scale;
  meta.eta = args.eta;
  meta.mean = mean;
  meta.stdev = stdev;
  meta.step_blend_factor = blend_factor;
  meta.step_blend_count = blend_count;
  meta.time_shift = time_shift;
  meta.implicit_steps = implicit_steps;
  meta.noise_divergence = divergence;
  meta.img2imgstrength = args.img2img_strength;
  meta.img2img = args.img2img;
  meta.img2img2 = args.img2img2;
  meta.img2img2strength = args.img2img2_strength;
  meta.reponame = model_repo;
  meta.repofiles = files;
  meta.pipeline = pipeline;
  meta.scheduler = scheduler;
  meta.img2img_mode = mode;
  meta.img2img2_mode = args.img2img2_mode;
  meta.step_noise = step_noise;
  meta.start_noise = start_kind;

  const run_report::RunReport report =
      run_report::for_run(queue_db, render_id, network_render_id, env.network, meta, args.final_image);
  ZELV_CHECK(run_report::store_status(report, "LOADING"));

  const zelv_hub::Client hub(env.hub);
  const std::string_view clip_repo = aura ? k_aura_clip_repo : k_encoder_repo;
  if (aura) fmt::print("Aura flow\n");
  else fmt::print("SD35 {}\n", version_name(version));
  ZELV_TRY(std::string clip_g_file, hub.get(clip_repo, "text_encoders/clip_g.safetensors"));
  fmt::print("loaded clip g\n");
  ZELV_TRY(std::string clip_l_file, hub.get(clip_repo, "text_encoders/clip_l.safetensors"));
  fmt::print("loaded clip l\n");
  std::vector<std::filesystem::path> t5_files;
  if (aura) {
    for (std::string_view shard : k_pile_t5_shards) {
      ZELV_TRY(std::string f, hub.get(k_pile_t5_repo, shard));
      t5_files.emplace_back(f);
    }
    fmt::print("loaded t5xxls\n");
  } else {
    ZELV_TRY(std::string f, hub.get(k_encoder_repo, "text_encoders/t5xxl_fp16.safetensors"));
    t5_files.emplace_back(f);
    fmt::print("loaded t5xxl\n");
  }
  ZELV_TRY(std::string model_file, hub.get(model_repo, files.front()));
  // AuraFlow's 4-channel latents go through the SDXL autoencoder, the 16-bit
  // build the SDXL run fetches (the decode runs in f16).
  std::string sdxl_vae_file;
  if (aura) {
    namespace sx = zelv_diffusion::sdxl;
    const sx::FileLocation at = sx::locate(sx::ModelFile::Vae, std::nullopt, true, std::nullopt);
    ZELV_TRY(sdxl_vae_file, hub.get(at.repo, at.file));
  }

  // Encoding, one encoder at a time; all are dropped before the transformer is built.
  zt::Tensor context, y;
  {
    fmt::print("new triple clip\n");
    const auto sources = aura ? text_encoder::pile_t5_sources() : text_encoder::Sources{};
    // At least one CLIP round, whatever the prompts' lengths.
    const std::uint64_t hint = std::max<std::uint64_t>({args.prompt.size() / 4, args.uncond_prompt.size() / 4, 1});
    ZELV_TRY(auto both, text_encoder::encode_split(clip_g_file, clip_l_file, t5_files, {args.prompt, args.uncond_prompt},
                                                   hint, hub, sources, env.encoder_sizes, device,
                                                   {pipeline, "f16", "text"}));
    fmt::print("{} {}\n", aura ? "triple encoder created on device" : "triple clip encoder created on device",
               device.to_string());
    const auto& cond = both[0];
    const auto& uncond = both[1];
    if (aura)
      fmt::print("\n##### Done context for prompt encoded {} \ny: {}\n", cond.first.to_string(), cond.second.to_string());
    else
      fmt::print("\n##### Triple Encoder Done. \ncontext: {} \ny: {}\n", cond.first.to_string(), cond.second.to_string());
    if (aura)
      fmt::print("\n##### Done Negative context for prompt encoded {} \ny: {}\n", uncond.first.to_string(),
                 uncond.second.to_string());
    else
      fmt::print("context for uncond encoded {} y: {}\n", uncond.first.to_string(), uncond.second.to_string());
    ZELV_TRY(context, zt::cat({cond.first, uncond.first}, 0));
    fmt::print("done concat the contexts\n");
    ZELV_TRY(y, zt::cat({cond.second, uncond.second}, 0));
    fmt::print("done concat the conditioning\n");
  }
  zt::release_cached_memory();
  fmt::print("dropped the triple clips\n");

  const auto started = std::chrono::steady_clock::now();
  run_report::network_step(report, 0);

  const auto cfg = env.mmdit.value_or(mmdit_config(version));
  const std::uint64_t lh = ((height + 15) / 8) & ~std::uint64_t{1};
  const std::uint64_t lw = ((width + 15) / 8) & ~std::uint64_t{1};
  ZELV_TRY(zt::Tensor noise, start_noise(start_kind, cfg.in_channels, lh, lw, seed, mean, stdev, device));
  fmt::print("starting Noise: {}\n", noise.to_string());
  fmt::print("scheduler {}, num steps {}, time shift {}\n", scheduler, steps, time_shift);
  ZELV_TRY(std::vector<double> sigmas, sigmas_for(scheduler, steps, time_shift, cfg.in_channels));
  fmt::print("sigmas {}\n", sigmas);
  std::uint64_t t_start = 0;
  if (args.img2img && mode == Img2ImgModeV1::Classic) {
    ZELV_TRY(t_start, t_start_for(steps, args.img2img_strength));
  }
  std::vector<double> tail(sigmas.begin() + static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(t_start, steps)),
                           sigmas.end());
  fmt::print("t_start {} sigmas {}\n", t_start, tail);

  ZELV_TRY(auto checkpoint, zt::WeightStore::open({model_file}, zt::DType::F16, device));
  const zt::WeightStore transformer_weights = checkpoint.scoped("model.diffusion_model");
  // Each network is checked against the free device memory before it loads.
  auto load_transformer = [&]() -> zelv::Result<zelv_nets::mmdit::MMDiT> {
    // a pass over the image's patches and the text's tokens, with guidance
    const std::int64_t tokens = static_cast<std::int64_t>((lh / 2) * (lw / 2)) + context.dim(1);
    ZELV_CHECK(device_fit::check_stage_fits(
        device, {pipeline, "f16", "denoise"}, aura ? "AuraFlow transformer" : "MMDiT",
        {device_fit::held_bytes(transformer_weights),
         device_fit::pass_bytes(version == Sd3Version::V35Medium ? device_fit::Pass::MMDiTMedium
                                                                 : device_fit::Pass::MMDiTLarge,
                                context.dim(0), tokens, static_cast<std::int64_t>(cfg.head_size * cfg.depth), zt::DType::F16)}));
    return zelv_nets::mmdit::MMDiT::load(transformer_weights, cfg, args.use_flash_attn);
  };
  // SD3 reads its autoencoder from the checkpoint, AuraFlow from the SDXL file.
  const auto vae_settings =
      env.vae.value_or(aura ? zelv_diffusion::sdxl::sdxl_autoencoder_settings() : vae::sd3_vae_settings());
  const std::uint64_t decode_work = device_fit::decode_need(
      vae_settings, 1, static_cast<std::int64_t>(lh), static_cast<std::int64_t>(lw), zt::DType::F16);
  auto build_autoencoder = [&]() -> zelv::Result<autoencoder::LatentAutoencoder> {
    if (!aura) {
      ZELV_CHECK(device_fit::check_stage_fits(
          device, {pipeline, "f16", "decode"}, "autoencoder",
          {device_fit::held_bytes(checkpoint.scoped("first_stage_model")), decode_work}));
      return vae::build_sd3_vae_autoencoder(checkpoint, vae_settings);
    }
    ZELV_TRY(auto ws, zt::WeightStore::open({sdxl_vae_file}, zt::DType::F16, device));
    ZELV_CHECK(device_fit::check_stage_fits(device, {pipeline, "f16", "decode"}, "autoencoder",
                                            {device_fit::held_bytes(ws), decode_work}));
    return autoencoder::LatentAutoencoder::load(ws, {}, vae_settings, autoencoder::k_aura_codec);
  };
  std::optional<zt::Tensor> image_latent;
  if (args.img2img) {
    const std::string use = fmt::format("image-to-image of a {} x {} render", width, height);
    ZELV_TRY(zt::Tensor host_pixels,
             zelv_media::files::image_to_tensor(
                 *args.img2img, zt::DType::F16,
                 {zelv_diffusion::limits::source_pixels_for_latent(noise.dim(2), noise.dim(3)), use}));
    ZELV_TRY(zt::Tensor pixels, zt::to_device(host_pixels, device));
    fmt::print("pixels loaded for img2img {}\n", pixels.to_string());
    ZELV_TRY(auto vae, build_autoencoder());
    ZELV_TRY(zt::Tensor lat, vae.encode(pixels, nullptr, zt::DType::F64));
    if (lat.dim(2) != noise.dim(2) || lat.dim(3) != noise.dim(3))
      return zelv::err(fmt::format("the source image's latent is {} x {} but the render's is {} x {}", lat.dim(3),
                                   lat.dim(2), noise.dim(3), noise.dim(2)));
    fmt::print("encoded img2img {}\n", lat.to_string());
    ZELV_CHECK(print_stats(lat));
    image_latent = lat;
  }
  zt::release_cached_memory();

  sampling::SamplerArgs sa;
  sa.cfg_scale = args.cfg_scale;
  sa.img2img_strength = args.img2img_strength;
  sa.eta = args.eta;
  sa.step_blend_factor = blend_factor;
  sa.step_blend_count = blend_count;
  sa.implicit_steps = implicit_steps;
  sa.dtype = zt::DType::F64;
  sa.step_noise = step_noise;
  sa.noise_divergence = divergence;
  sa.height = height;
  sa.width = width;

  fmt::print("img2img mode {}\n", mode == Img2ImgModeV1::Classic ? "Classic"
                                  : mode == Img2ImgModeV1::Guide ? "Guide"
                                                                 : "Unsampling");
  zt::Tensor x = noise;
  if (image_latent) {
    if (mode == Img2ImgModeV1::Classic) {
      const double s = tail.front();
      fmt::print("random noise initial latent img blending image_amount {} noise_amount {}\n", 1.0 - s, s);
      ZELV_TRY(zt::Tensor a, zt::mul(*image_latent, 1.0 - s));
      ZELV_TRY(zt::Tensor b, zt::mul(noise, s));
      ZELV_TRY(x, zt::add(a, b));
    } else if (mode == Img2ImgModeV1::Unsampling) {
      ZELV_TRY(auto model, load_transformer());
      MMDiTVelocity v(model);
      sampling::SamplerArgs ua = sa;
      ua.t_start = 0;
      ua.img2img_strength = 0.5;
      ua.unsampling = true;
      ua.img2img_mode = Img2ImgModeV1::Classic;
      ZELV_TRY(x, sampling::sampler_zelv(v, y, context, *image_latent, sigmas, ua, report));
      fmt::print("finished unsampling\n");
      ZELV_CHECK(print_stats(x));
    } else {
      sa.guide_latent = image_latent;
    }
  }
  sa.t_start = t_start;
  sa.img2img_mode = mode;

  zt::Tensor final_latent;
  {
    ZELV_TRY(auto model, load_transformer());
    fmt::print("model ready starting sampler\n");
    MMDiTVelocity v(model);
    ZELV_TRY(final_latent, sampling::sampler_zelv(v, y, context, x, tail, sa, report));
  }
  zt::release_cached_memory();
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  fmt::print("Sampling done. {} steps. {:.2}s. Average rate: {:.2} iter/s\n", steps, secs,
             static_cast<double>(steps) / secs);

  ZELV_TRY(auto vae, build_autoencoder());
  ZELV_TRY(zt::Tensor image, vae::decode_latent(vae, final_latent));
  fmt::print("image decoded and clamped {}\n", image.to_string());
  ZELV_CHECK(zelv_media::files::save_image(image, args.final_image));
  meta.status = "RENDERED";
  ZELV_CHECK(zelv_media::files::png_save_metadata(args.final_image, meta));
  return {};
}

}  // namespace zelv_diffusion::sd3::generate
