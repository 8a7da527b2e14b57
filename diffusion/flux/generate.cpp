#include "diffusion/flux/generate.hpp"

#include <fmt/core.h>
#include <fmt/ranges.h>

#include <chrono>
#include <cmath>

#include "diffusion/device_fit.hpp"
#include "diffusion/flow.hpp"
#include "diffusion/flux/autoencoder.hpp"
#include "diffusion/flux/sampling.hpp"
#include "diffusion/flux/state.hpp"
#include "diffusion/limits.hpp"
#include "diffusion/noise/noisegen.hpp"
#include "hub/names.hpp"
#include "media/files.hpp"
#include "tensor/quant.hpp"
#include "tensor/random.hpp"

// fixed text: the program's behaviour contract quotes the progress and debug lines printed here as they stand
namespace zelv_diffusion::flux::generate {

namespace zt = ::zelv_tensor;
namespace fx = ::zelv_nets::flux;
namespace q = ::zelv_records::entities::queue;
using q::NoiseTypeV1;

std::string_view to_string(FluxModel m) {
  switch (m) {
    case FluxModel::Schnell: return "FLUX_SCHNELL";
    case FluxModel::Dev: return "FLUX_DEV";
    case FluxModel::QuantizedDev: return "FLUX_DEV_Q";
    case FluxModel::QuantizedSchnell: return "FLUX_SCHNELL_Q";
  }
  return "FLUX_DEV_Q";
}

bool is_quantized(FluxModel m) { return to_string(m).ends_with("Q"); }

Holding holding(FluxModel m, zt::Device device) {
  // Weights in f32 on the CPU. On a GPU the safetensors route holds them in
  // bf16 (its transformer would not fit in f32); the GGUF route keeps its
  // transformer's blocks and computes in f32 on either device, and so do its
  // text encoders and autoencoder, so that the device makes the CPU's
  // image, but holds T5 in f16 on a GPU (its published file's dtype; in f32
  // it alone would outgrow the quantized transformer twice over).
  const zt::DType model = device.is_cuda() && !is_quantized(m) ? zt::DType::BF16 : zt::DType::F32;
  const zt::DType t5 = device.is_cuda() && is_quantized(m) ? zt::DType::F16 : model;
  return {t5, model, model, model};
}

bool shifts_schedule(FluxModel m) { return m == FluxModel::Dev || m == FluxModel::QuantizedDev; }

std::string_view autoencoder_repo(FluxModel m) {
  return shifts_schedule(m) ? "zelv-art/FLUX.1-dev" : "zelv-art/FLUX.1-schnell";
}

std::vector<CatalogueRow> default_catalogue() {
  const std::vector<std::string> two_shards = {"transformer/diffusion_pytorch_model-00001-of-00002.safetensors",
                                               "transformer/diffusion_pytorch_model-00002-of-00002.safetensors"};
  return {
      {"black-forest-labs/FLUX.1-dev", {"flux1-dev.safetensors"}},
      {"black-forest-labs/FLUX.1-schnell", {"flux1-schnell.safetensors"}},
      {"zelv-art/FLUX.1-dev", {"flux1-dev.safetensors"}},
      {"zelv-art/STOIQO_NewReality-FLUX-Q4", {"stoiqoNewrealityFLUX_f1DAlphaTwoQ4K.gguf"}},
      {"zelv-art/STOIQO_NewReality-FLUX-Q8", {"stoiqoNewrealityFLUX_f1DAlphaTwoQ80.gguf"}},
      {"zelv-art/FluxSigmaVisionAlpha1-Q8_0", {"fluxSigmaVision_q80.gguf"}},
      {"zelv-art/ColossusProjectFlux-V5-Q8_0", {"collossusNSFW5SDXLUnet.WQYJ.gguf"}},
      {"zelv-art/JibMixFlux_v8AccentueightNow_Q8_0", {"jibMixFlux_v8AccentueightNow_Q8_0.gguf"}},
      {"zelv-art/Jib_Mix_Flux_v7_Beta-GGUF", {"Jib_Mix_Flux_v7_Beta-Q5_K_M.gguf"}},
      // Repositories of individual accounts: the ids are settings.
      {"zelv-art/flux1-schnell-gguf", {"flux1-schnell.gguf"}},
      {"zelv-art/flux1-dev-gguf", {"flux1-dev-Q8_0.gguf"}},
      {"zelv-art/chroma", {"chroma-unlocked-v29.5.safetensors"}},
      {"zelv-art/animepro-flux", {"animeproFLUX.safetensors"}},
      {"zelv-art/animepro-flux-gguf", {"animepro-Q5_K_M.gguf"}},
      {"zelv-art/demoncore-flux", {"demonCORESFWNSFW_fluxV13.safetensors"}},
      {"zelv-art/jib-mix-flux-v8", {"jibMixFlux_v8Accentueight.safetensors"}},
      {"zelv-art/jib-mix-flux-v7-gguf", {"Jib_Mix_Flux_v7_Beta-Q5_K_M.gguf"}},
      {"zelv-art/flux-dev-de-distill-gguf", {"flux-dev-de-distill-Q8_0.gguf"}},
      {"zelv-art/colossus-project-flux-gguf", {"colossusProjectFlux_21GGUFQ80.gguf"}},
      {"zelv-art/flux1-dev-dedistilled-mix-gguf", {"Flux1-Dev-DedistilledMixTuned-V1-Q8_0.gguf"}},
      {"zelv-art/jib-mix-flux-v8-svdquant", {"transformer_blocks.safetensors"}},
      {"zelv-art/flux-8bit-two-shards", two_shards},
      {"zelv-art/colossus-2.1-dedistilled", two_shards},
  };
}

std::vector<std::string> transformer_files(const std::vector<CatalogueRow>& catalogue, std::string_view repo,
                                           const std::optional<std::vector<std::string>>& model_files) {
  if (model_files && !model_files->empty()) return *model_files;
  for (const auto& row : catalogue)
    if (row.repo == repo) return row.files;
  return {std::string(k_default_file)};
}

zelv::Result<std::vector<double>> time_shift_schedule(std::uint64_t steps, double s) {
  ZELV_CHECK(limits::check_schedule_steps(steps));
  std::vector<double> out;
  out.reserve(steps + 1);
  for (std::uint64_t i = steps + 1; i-- > 0;) {
    const double t = static_cast<double>(i) / static_cast<double>(steps);
    out.push_back(s * t / (1.0 + (s - 1.0) * t));
  }
  return out;
}

zelv::Result<std::vector<double>> schedule_for(std::string_view scheduler, std::uint64_t steps, double time_shift,
                                               FluxModel m) {
  if (scheduler != "EXPONENTIAL") return time_shift_schedule(steps, time_shift);
  std::optional<flow::ScheduleShift> shift;
  if (shifts_schedule(m)) shift = flow::ScheduleShift{16, 0.5, time_shift};
  return flow::get_schedule(steps, shift);
}

std::uint64_t t_start_for(std::uint64_t steps, double strength) {
  const double s = std::min(strength, 1.0);
  const double skipped = std::floor(static_cast<double>(steps) * s);
  if (!(skipped > 0)) return steps;
  return steps - static_cast<std::uint64_t>(skipped);
}

zelv::Result<zt::Tensor> start_noise(NoiseTypeV1 kind, std::int64_t h, std::int64_t w, std::uint64_t seed,
                                     double mean, double stdev, zt::Device device) {
  if (kind == NoiseTypeV1::Gaussian) return zt::randn(zt::Shape{1, 16, h, w}, zt::DType::F64, device, mean, stdev);
  ZELV_TRY(auto values, noise::student_t_noise(static_cast<std::size_t>(w), static_cast<std::size_t>(h), 16, seed, 11.0));
  auto st = noise::standardize(values, stdev, mean);
  ZELV_TRY(zt::Tensor hwc, zt::from_host(std::span<const double>(st), zt::Shape{h, w, 16}, device));
  ZELV_TRY(zt::Tensor chw, zt::permute(hwc, {2, 0, 1}));
  ZELV_TRY(zt::Tensor c, zt::contiguous(chw));
  ZELV_TRY(zt::Tensor n, zt::unsqueeze(c, 0));
  return zt::clamp(n, -3.6, 3.6);
}

namespace {

class FluxForward final : public sampling::WithForward {
 public:
  explicit FluxForward(const fx::Flux& m) : model_(m) {}
  zelv::Result<zt::Tensor> positions(const zt::Tensor& img_ids, const zt::Tensor& txt_ids) override {
    return model_.positions(img_ids, txt_ids);
  }
  zelv::Result<zt::Tensor> forward(const zt::Tensor& img, const zt::Tensor& positions, const zt::Tensor& txt,
                                   const zt::Tensor& timesteps, const zt::Tensor& y,
                                   const std::optional<zt::Tensor>& guidance) override {
    return model_.forward_at(img, positions, txt, timesteps, y, guidance);
  }

 private:
  const fx::Flux& model_;
};

zelv::Status check_names(const std::string& repo, const std::vector<std::string>& files) {
  ZELV_CHECK(zelv_hub::check_repo_id(repo));
  for (const auto& f : files) ZELV_CHECK(zelv_hub::check_file_name(f));
  return {};
}

// The latent to decode of a decode-only run: the tensor "img" of the file.
zelv::Result<zt::Tensor> stored_latent(const std::string& path, zt::Device device) {
  ZELV_TRY(auto file, zt::SafetensorsFile::open(path));
  if (!file->entries().contains("img")) return zelv::err("cannot find tensor img in " + path);
  ZELV_TRY(zt::Tensor t, file->load("img"));
  if (t.rank() != 4 || t.dim(1) != 16)
    return zelv::err(fmt::format("{}: img is {}, not a 16-channel latent", path, t.shape().to_string()));
  ZELV_TRY(zt::Tensor wide, zt::to_dtype(t, zt::DType::F64));
  return zt::to_device(wide, device);
}

}  // namespace

zelv::Status run(ArgsFluxCli args, std::optional<zelv_store::db_queue::QueueDb> queue_db,
                 std::optional<std::string> render_id, std::optional<std::string> network_render_id,
                 const RunEnv& env) {
  fmt::print("in flux run\n");
  zt::set_force_dequantize(args.force_dequantize_matvec);
  const std::uint64_t height = args.height.value_or(768);
  const std::uint64_t width = args.width.value_or(1360);
  const std::uint64_t seed = args.seed.value_or(1);
  const std::uint64_t steps = args.steps.value_or(50);
  const double guidance = args.guidance.value_or(1.0);
  const double eta = args.eta.value_or(0.0);
  const double mean = args.mean.value_or(0.0);
  const double stdev = args.stdev.value_or(1.0);
  const double blend_factor = args.step_blend_factor.value_or(0.0);
  const std::int64_t blend_count = args.step_blend_count.value_or(0);
  const std::uint64_t implicit_steps = args.implicit_steps.value_or(1);
  const double time_shift = args.time_shift.value_or(1.15);
  const std::int64_t divergence = args.noise_divergence.value_or(0);
  const NoiseTypeV1 step_noise = args.step_noise.value_or(NoiseTypeV1::Gaussian);
  const NoiseTypeV1 start_kind = args.start_noise.value_or(NoiseTypeV1::Gaussian);
  const std::string scheduler = args.scheduler.value_or("EXPONENTIAL");
  const std::string prompt = text_encoder::clean_prompt(args.prompt);
  const std::string negative = text_encoder::clean_prompt(args.uncond_prompt);
  const std::string repo = args.model_repo.value_or(std::string(k_default_repo));
  const std::vector<std::string> files = transformer_files(env.catalogue, repo, args.model_files);
  const FluxModel model = args.model;

  // Refusals before anything is fetched or loaded.
  ZELV_CHECK(limits::check_run({.steps = steps,
                                .width = width,
                                .height = height,
                                .implicit_steps = implicit_steps,
                                .noise_divergence = divergence,
                                .pos = args.prompt,
                                .neg = args.uncond_prompt,
                                .model_files = files.size()}));
  ZELV_CHECK(check_names(repo, files));
  fmt::print("{} {} {}\n", to_string(model), repo, files);

  const zelv_hub::Client hub(env.hub);
  const zt::Device device = zt::device_for_run(args.cpu);
  const Holding held = holding(model, device);
  const zt::DType model_dtype = held.clip;
  const zt::DType transformer_dtype = held.transformer;
  fmt::print("device {} weights {}\n", device.to_string(), zt::dtype_name(model_dtype));
  // The weights' type a refusal for want of device memory names: the
  // held dtype, or the transformer file's quantization or 8-bit float type
  // once its files are known (a decode alone never fetches them).
  std::string variant = is_quantized(model) ? "GGUF" : std::string(zt::dtype_name(model_dtype));
  ZELV_CHECK(zt::manual_seed(device, seed));

  q::RenderModelV3 meta;
  meta.status = "RENDERING";
  meta.seed = seed;
  meta.width = width;
  meta.height = height;
  meta.steps = steps;
  meta.guidance = guidance;
  meta.eta = eta;
  meta.mean = mean;
  meta.stdev = stdev;
  meta.step_blend_factor = blend_factor;
  meta.step_blend_count = blend_count;
  meta.time_shift = time_shift;
  meta.implicit_steps = implicit_steps;
  meta.noise_divergence = divergence;
  meta.step_noise = step_noise;
  meta.start_noise = start_kind;
  meta.pos = prompt;
  meta.neg = negative;
  meta.img2img = args.img2img;
  meta.img2imgstrength = args.img2img_strength;
  meta.img2img_mode = q::Img2ImgModeV1::Classic;
  meta.reponame = repo;
  meta.repofiles = files;
  meta.pipeline = std::string(to_string(model));
  meta.scheduler = scheduler;

  const run_report::RunReport report =
      run_report::for_run(queue_db, render_id, network_render_id, env.network, meta, args.output);
  ZELV_CHECK(run_report::store_status(report, "LOADING"));

  ZELV_TRY(std::string ae_file, hub.get(autoencoder_repo(model), "ae.safetensors"));
  // Built for the stage that needs it (a source image's encode, the decode)
  // and dropped after it.
  auto build_autoencoder = [&]() {
    return autoencoder::build_autoencoder(std::filesystem::path(ae_file),
                                          env.autoencoder.value_or(autoencoder::flux_settings()), device, held.autoencoder,
                                          {to_string(model), variant, "decode"},
                                          static_cast<std::int64_t>(2 * ((height + 15) / 16)),
                                          static_cast<std::int64_t>(2 * ((width + 15) / 16)));
  };

  zt::Tensor latent;
  if (args.decode_only) {
    ZELV_TRY(latent, stored_latent(*args.decode_only, device));
  } else {
    const std::optional<zt::DType> t5_dtype =
        held.t5 != model_dtype ? std::optional(held.t5) : std::nullopt;
    // The transformer's weights as a refusal of the text stage names them:
    // from its first file where the cache holds it already (it is fetched
    // after the text stage), else from the GGUF file's name.
    if (is_quantized(model)) {
      ZELV_TRY(auto at, hub.cached(repo, files.front()));
      std::string named = device_fit::gguf_variant_of_name(files.front());
      if (at)
        if (auto opened = zt::GgufFile::open(*at); opened.ok()) named = device_fit::gguf_variant(**opened);
      if (!named.empty()) variant = named;
    } else {
      ZELV_TRY(auto at, hub.cached(repo, files.front()));
      if (at)
        if (const std::string f8 = device_fit::f8_variant({std::filesystem::path(*at)}); !f8.empty()) variant = f8;
    }
    ZELV_TRY(auto cond, text_encoder::encode(prompt, negative, hub, env.sources,
                                             env.clip.value_or(text_encoder::clip_settings()), device, model_dtype,
                                             t5_dtype, {to_string(model), variant, "text"}));
    // Stored before sampling starts, so the sampler's later step writes win.
    ZELV_CHECK(run_report::begin_step(report, 0));
    run_report::network_step(report, 0);

    const fx::Config cfg = env.transformer.value_or(shifts_schedule(model) ? fx::Config::dev() : fx::Config::schnell());
    const auto h = static_cast<std::int64_t>(2 * ((height + 15) / 16));
    const auto w = static_cast<std::int64_t>(2 * ((width + 15) / 16));
    ZELV_TRY(zt::Tensor noise, start_noise(start_kind, h, w, seed, mean, stdev, device));
    fmt::print("start noise {}\n", noise.to_string());

    std::optional<zt::Tensor> source;
    if (args.img2img) {
      const std::string use = fmt::format("image-to-image of a {} x {} render", width, height);
      ZELV_TRY(zt::Tensor host_pixels,
               zelv_media::files::image_to_tensor(*args.img2img, model_dtype,
                                                  {limits::source_pixels_for_latent(h, w), use}));
      ZELV_TRY(zt::Tensor pixels, zt::to_device(host_pixels, device));
      ZELV_TRY(auto ae, build_autoencoder());
      ZELV_TRY(zt::Tensor enc, ae.encode(pixels));
      ZELV_TRY(zt::Tensor lat, zt::to_dtype(enc, zt::DType::F64));
      if (lat.shape() != noise.shape())
        return zelv::err(fmt::format("the source image's latent is {} x {} but the render's is {} x {}", lat.dim(3),
                                     lat.dim(2), noise.dim(3), noise.dim(2)));
      source = lat;
    }
    zt::release_cached_memory();

    ZELV_TRY(const std::vector<double> schedule, schedule_for(scheduler, steps, time_shift, model));
    const std::uint64_t t_start = args.img2img ? t_start_for(steps, args.img2img_strength) : 0;
    const std::vector<double> tail(schedule.begin() + static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(t_start, schedule.size() - 1)),
                                   schedule.end());
    fmt::print("schedule {} from step {}: {}\n", scheduler, t_start, tail);
    zt::Tensor start = noise;
    if (source) {
      const double s = tail.front();
      ZELV_TRY(zt::Tensor a, zt::mul(*source, 1.0 - s));
      ZELV_TRY(zt::Tensor b, zt::mul(noise, s));
      ZELV_TRY(start, zt::add(a, b));
    }

    ZELV_TRY(State state, State::make(cond.t5_emb, cond.clip_emb, start));
    if (!(guidance == 1.0)) {
      ZELV_TRY(State neg, State::make(cond.t5_emb_neg, cond.clip_emb_neg, start));
      ZELV_TRY(state.txt, zt::cat({state.txt, neg.txt}, 0));
      ZELV_TRY(state.txt_ids, zt::cat({state.txt_ids, neg.txt_ids}, 0));
      ZELV_TRY(state.vec, zt::cat({state.vec, neg.vec}, 0));
    }

    // The transformer's files come last, after the text encoders are gone.
    std::vector<std::filesystem::path> paths;
    for (const auto& f : files) {
      ZELV_TRY(std::string p, hub.get(repo, f));
      paths.emplace_back(p);
    }
    sampling::SamplerArgs sa;
    sa.guidance = guidance;
    sa.eta = eta;
    sa.step_blend_factor = blend_factor;
    sa.step_blend_count = static_cast<std::uint64_t>(blend_count);
    sa.implicit_steps = implicit_steps;
    sa.working_dtype = zt::DType::F64;
    sa.model_dtype = transformer_dtype;
    sa.step_noise = step_noise;
    sa.noise_divergence = divergence;
    sa.height = height;
    sa.width = width;
    // the transformer's own files name its weights from here on
    if (is_quantized(model)) {
      ZELV_TRY(auto file, zt::GgufFile::open(paths.front()));
      variant = device_fit::gguf_variant(*file);
    } else if (const std::string f8 = device_fit::f8_variant(paths); !f8.empty()) {
      variant = f8;
    }
    ZELV_TRY(zt::Tensor vec, zt::narrow(state.vec, 1, 0, std::min<std::int64_t>(768, state.vec.dim(1))));
    const auto started = std::chrono::steady_clock::now();
    zt::Tensor packed;
    {
      std::optional<fx::Flux> transformer;
      // a pass over the image's and the text's tokens (with a negative
      // prompt, both rows at once)
      const std::uint64_t pass_work = device_fit::pass_bytes(
          device_fit::Pass::Flux, state.txt.dim(0), state.img.dim(1) + state.txt.dim(1), cfg.hidden_size,
          transformer_dtype);
      if (is_quantized(model)) {
        ZELV_TRY(auto file, zt::GgufFile::open(paths.front()));
        ZELV_CHECK(device_fit::check_stage_fits(device, {to_string(model), variant, "denoise"}, "FLUX transformer",
                                                {file->total_tensor_bytes(), pass_work}));
        ZELV_TRY(auto store, zt::GgufStore::from_file(std::move(file), device));
        ZELV_TRY(transformer, fx::Flux::load(cfg, fx::FluxWeights(std::move(store))));
      } else {
        // On the processor the weights stay in the file's dtype, mapped
        // (pages the system can drop and read again); the products widen
        // them in f32. 8-bit matrices stay at a byte an element on either
        // device, each product widening its weight to bf16.
        ZELV_TRY(auto opened, zt::WeightStore::open(paths, held.transformer, device));
        const zt::WeightStore store = opened.keep_stored();
        ZELV_CHECK(device_fit::check_stage_fits(
            device, {to_string(model), variant, "denoise"}, "FLUX transformer",
            {device_fit::held_bytes(store), pass_work + device_fit::f8_widening_bytes(paths)}));
        ZELV_TRY(transformer, fx::Flux::load(cfg, fx::FluxWeights(store)));
      }
      FluxForward fwd(*transformer);
      ZELV_TRY(packed, sampling::sampler(fwd, state.img, state.img_ids, state.txt, state.txt_ids, vec, tail, sa, report));
    }
    zt::release_cached_memory();
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    fmt::print("sampling done: {} steps in {:.2f}s\n", tail.size() - 1, secs);
    ZELV_TRY(latent, flow::unpack(packed, height, width));
  }

  // A render cancelled meanwhile still gets its image, marked as such.
  if (queue_db && render_id) {
    auto now = zelv_store::db_queue::get_render(*render_id, *queue_db);
    if (now.ok() && now.value().status == "CANCELED") meta.status = "CANCELED";
  }

  ZELV_TRY(auto ae, build_autoencoder());
  ZELV_TRY(zt::Tensor typed, zt::to_dtype(latent, model_dtype));
  ZELV_TRY(zt::Tensor img, ae.decode(typed));
  ZELV_TRY(zt::Tensor c, zt::clamp(img, -1.0, 1.0));
  ZELV_TRY(zt::Tensor c1, zt::add(c, 1.0));
  ZELV_TRY(zt::Tensor d, zt::mul(c1, 127.5));
  ZELV_TRY(zt::Tensor u8, zt::to_dtype(d, zt::DType::U8));
  ZELV_TRY(zt::Tensor first, zt::select(u8, 0, 0));
  fmt::print("image decoded {}\n", first.to_string());
  ZELV_CHECK(zelv_media::files::save_image(first, args.output));
  if (meta.status != "CANCELED") meta.status = "RENDERED";
  ZELV_CHECK(zelv_media::files::png_save_metadata(args.output, meta));
  return {};
}

}  // namespace zelv_diffusion::flux::generate
