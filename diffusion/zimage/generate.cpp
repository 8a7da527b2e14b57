#include "diffusion/zimage/generate.hpp"

#include <fmt/core.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <utility>

#include "diffusion/device_fit.hpp"
#include "diffusion/flux/generate.hpp"
#include "diffusion/limits.hpp"
#include "diffusion/zimage/config.hpp"
#include "diffusion/zimage/sampling.hpp"
#include "diffusion/zimage/vae.hpp"
#include "diffusion/zimage/weights.hpp"
#include "media/files.hpp"
#include "nets/zimage/dit.hpp"
#include "nets/zimage/text_encoder.hpp"
#include "tensor/random.hpp"
#include "tensor/safetensors.hpp"
#include "tokenizer/tokenizer.hpp"

// fixed text: the program's behaviour contract quotes the progress and debug lines printed here as they stand
namespace zelv_diffusion::zimage {

namespace zt = ::zelv_tensor;
namespace q = ::zelv_records::entities::queue;
using q::NoiseTypeV1;
using q::RenderModelV3;

namespace {

constexpr std::uint64_t k_default_width = 1440;
constexpr std::uint64_t k_default_height = 768;
constexpr std::uint64_t k_default_steps = 9;

// The prompt wrapped in the chat template, tokenized.
zelv::Result<zelv_tokenizer::Encoding> caption_tokens(const zelv_tokenizer::Tokenizer& tok, const std::string& prompt) {
  return tok.encode("<|im_start|>user\n" + prompt + "<|im_end|>\n<|im_start|>assistant\n", true);
}

// The prompt's caption tokens run through the encoder: (1, L, hidden)
// features.
zelv::Result<zt::Tensor> encode_prompt(const zelv_tokenizer::Tokenizer& tok, zelv_nets::zimage::TextEncoder& enc,
                                       const std::string& prompt, zt::DType dtype) {
  ZELV_TRY(auto encoding, caption_tokens(tok, prompt));
  if (encoding.ids.empty()) return zelv::err("the prompt encodes to no tokens");
  const auto n = static_cast<std::int64_t>(encoding.ids.size());
  for (auto id : encoding.ids)
    if (static_cast<std::int64_t>(id) >= enc.config().vocab_size)
      return zelv::err(fmt::format("token id {} is outside the text encoder's vocabulary of {}", id,
                                   enc.config().vocab_size));
  fmt::print("prompt tokens: {}\n", n);
  ZELV_TRY(zt::Tensor ids, zt::from_host(std::span<const std::uint32_t>(encoding.ids), zt::Shape{1, n}));
  ZELV_TRY(zt::Tensor features, enc.features(ids));
  return zt::to_dtype(features, dtype);
}

}  // namespace

zt::DType weights_dtype(zt::Device device) { return device.is_cuda() ? zt::DType::BF16 : zt::DType::F32; }

RenderModelV3 output_record(const RenderModelV3& r, const Repositories& repos) {
  RenderModelV3 m;
  m.status = "RENDERING";
  m.seed = r.seed.value_or(1);
  m.width = r.width.value_or(k_default_width);
  m.height = r.height.value_or(k_default_height);
  m.steps = r.steps.value_or(k_default_steps);
  m.guidance = r.guidance.value_or(1.0);
  m.eta = r.eta.value_or(0.0);
  m.mean = r.mean.value_or(0.0);
  m.stdev = r.stdev.value_or(1.0);
  m.step_blend_factor = r.step_blend_factor.value_or(0.0);
  m.step_blend_count = r.step_blend_count.value_or(0);
  m.time_shift = r.time_shift.value_or(1.15);
  m.implicit_steps = r.implicit_steps.value_or(1);
  m.noise_divergence = r.noise_divergence.value_or(0);
  m.pos = clean_prompt(r.pos.value_or(""));
  m.neg = clean_prompt(r.neg.value_or(""));
  m.img2img = r.img2img;
  m.img2imgstrength = r.img2imgstrength;
  m.img2img_mode = q::Img2ImgModeV1::Classic;
  m.reponame = r.reponame ? *r.reponame : repos.transformer_repo(choose_model(r.reponame, repos));
  m.repofiles = r.repofiles;
  m.pipeline = r.pipeline;
  m.scheduler = r.scheduler.value_or("EXPONENTIAL");
  m.step_noise = r.step_noise.value_or(NoiseTypeV1::Gaussian);
  m.start_noise = r.start_noise.value_or(NoiseTypeV1::Gaussian);
  return m;
}

zelv::Status run(std::optional<zelv_store::db_queue::QueueDb> queue_db, RenderModelV3 render,
                 std::optional<std::string> render_id, std::optional<std::string> network_render_id, bool cpu,
                 const RunEnv& env) {
  const RenderModelV3 meta = output_record(render, env.repos);
  const std::uint64_t seed = *meta.seed, width = *meta.width, height = *meta.height, steps = *meta.steps;
  const double guidance = *meta.guidance;
  const std::string output = render.filename.value_or("image.png");
  const Model model = choose_model(render.reponame, env.repos);
  const std::string& publisher = env.repos.publisher;
  const std::string& model_repo = env.repos.transformer_repo(model);
  fmt::print("Z-Image {} from {}\n", model_name(model), model_repo);

  // Refused before anything is fetched or loaded.
  ZELV_CHECK(limits::check_run({.steps = steps,
                                .width = width,
                                .height = height,
                                .implicit_steps = *meta.implicit_steps,
                                .noise_divergence = *meta.noise_divergence,
                                .pos = render.pos ? std::string_view(*render.pos) : std::string_view(),
                                .neg = render.neg ? std::string_view(*render.neg) : std::string_view(),
                                .model_files = render.repofiles ? render.repofiles->size() : 0}));
  ZELV_TRY(Schedule schedule, make_schedule(steps, *meta.time_shift));

  const zt::Device device = zt::device_for_run(cpu);
  const zt::DType dtype = weights_dtype(device);
  fmt::print("device {} in {}\n", device.to_string(), zt::dtype_name(dtype));
  ZELV_CHECK(zt::manual_seed(device, seed));

  const run_report::RunReport report =
      run_report::for_run(queue_db, render_id, network_render_id, env.network, meta, output);
  ZELV_CHECK(run_report::store_status(report, "LOADING"));

  const zelv_hub::Client hub(env.hub);
  ZELV_TRY(std::string tok_path, hub.get(publisher, "tokenizer/tokenizer.json"));
  ZELV_TRY(auto tokenizer, zelv_tokenizer::Tokenizer::from_file(tok_path));

  ZELV_TRY(std::string enc_cfg_path, hub.get(publisher, "text_encoder/config.json"));
  ZELV_TRY(TextEncoderConfig enc_cfg, text_encoder_config_at(enc_cfg_path));
  ZELV_TRY(auto enc_paths, fetch_shards(hub, publisher, "text_encoder", "model", 3, "Text encoder weights not found"));

  ZELV_TRY(std::string dit_cfg_path, hub.get(model_repo, "transformer/config.json"));
  ZELV_TRY(DiTConfig dit_cfg, dit_config_at(dit_cfg_path));
  ZELV_TRY(auto dit_paths, fetch_shards(hub, model_repo, "transformer", "diffusion_pytorch_model", 2,
                                        "Transformer weights not found"));
  if (dit_cfg.cap_feat_dim != enc_cfg.hidden_size)
    return zelv::err(fmt::format("the transformer takes caption features of width {} but the text encoder gives {}",
                                 dit_cfg.cap_feat_dim, enc_cfg.hidden_size));
  // On the processor every network keeps its weights in the files' dtype,
  // mapped, and computes in f32 (the products widen 16-bit weights in
  // registers). An 8-bit transformer (Turbo8) keeps its matrices at a byte
  // an element on either device; each product widens its weight to bf16.
  std::vector<std::filesystem::path> dit_files(dit_paths.begin(), dit_paths.end());
  // Opened (mapped) now, loaded onto the device only for the loop.
  ZELV_TRY(auto dit_opened, zt::WeightStore::open(dit_files, dtype, device));
  const zt::WeightStore dit_store = dit_opened.keep_stored();

  ZELV_TRY(std::string vae_cfg_path, hub.get(publisher, "vae/config.json"));
  ZELV_TRY(VaeConfig vae_cfg, vae_config_at(vae_cfg_path));
  ZELV_TRY(std::string vae_path, hub.get(publisher, "vae/diffusion_pytorch_model.safetensors"));
  ZELV_TRY(auto vae_opened, zt::WeightStore::open({std::filesystem::path(vae_path)}, dtype, device));
  const zt::WeightStore vae_store = vae_opened.keep_stored();
  if (vae_cfg.latent_channels != dit_cfg.in_channels)
    return zelv::err(fmt::format("the VAE has {} latent channels but the transformer takes {}",
                                 vae_cfg.latent_channels, dit_cfg.in_channels));
  // Built for the stage that needs it (a source image's encode, the decode)
  // and dropped after it.
  // The route's weights as a refusal names them: the transformer file's
  // 8-bit float type, or the dtype it is held in.
  const std::string f8 = device_fit::f8_variant(dit_files);
  const std::string variant = f8.empty() ? std::string(zt::dtype_name(dtype)) : f8;
  const auto lh = static_cast<std::int64_t>(height / 8), lw = static_cast<std::int64_t>(width / 8);
  auto load_vae = [&]() -> zelv::Result<Vae> {
    ZELV_CHECK(device_fit::check_stage_fits(
        device, {"Z-IMAGE", variant, "decode"}, "autoencoder",
        {device_fit::held_bytes(vae_store), device_fit::decode_need(vae_settings(vae_cfg), 1, lh, lw, dtype)}));
    return build_vae(vae_store, vae_cfg);
  };

  zt::Tensor caption;
  std::optional<zt::Tensor> negative;
  {
    // The text encoder lives only for the prompts.
    std::vector<std::filesystem::path> enc_files(enc_paths.begin(), enc_paths.end());
    ZELV_TRY(auto enc_opened, zt::WeightStore::open(enc_files, dtype, device));
    const zt::WeightStore enc_store = enc_opened.keep_stored();
    // every layer but the last runs, over the longer of the captions
    const bool with_negative = !meta.neg->empty() && guidance > 1.0;
    ZELV_TRY(auto pos_tokens, caption_tokens(tokenizer, *meta.pos));
    std::size_t caption_length = pos_tokens.ids.size();
    if (with_negative) {
      ZELV_TRY(auto neg_tokens, caption_tokens(tokenizer, *meta.neg));
      caption_length = std::max(caption_length, neg_tokens.ids.size());
    }
    const std::string last = fmt::format("model.layers.{}", enc_cfg.num_hidden_layers - 1);
    ZELV_CHECK(device_fit::check_stage_fits(
        device, {"Z-IMAGE", variant, "text"}, "text encoder",
        {device_fit::held_bytes(enc_store, {last, "lm_head"}),
         device_fit::pass_bytes(device_fit::Pass::Qwen3, 1, static_cast<std::int64_t>(caption_length),
                                enc_cfg.hidden_size, dtype)}));
    ZELV_TRY(auto encoder, zelv_nets::zimage::TextEncoder::load(enc_store, enc_cfg));
    ZELV_TRY(caption, encode_prompt(tokenizer, encoder, *meta.pos, dtype));
    if (with_negative) {
      ZELV_TRY(zt::Tensor neg, encode_prompt(tokenizer, encoder, *meta.neg, dtype));
      negative = std::move(neg);
    }
  }
  zt::release_cached_memory();

  ZELV_CHECK(check_size(width, height));
  const auto h = static_cast<std::int64_t>(height / 8), w = static_cast<std::int64_t>(width / 8);

  ZELV_TRY(bool cancelled, run_report::begin_step(report, 0));
  if (cancelled) return {};
  run_report::network_step(report, 0);

  ZELV_TRY(zt::Tensor noise64,
           flux::generate::start_noise(*meta.start_noise, h, w, seed, *meta.mean, *meta.stdev, device));
  ZELV_TRY(zt::Tensor noise, zt::to_dtype(noise64, dtype));

  std::optional<zt::Tensor> image_latents;
  std::size_t start = 0;
  if (render.img2img) {
    // the source must have the render's size
    const std::string use = fmt::format("image-to-image of a {} x {} render", width, height);
    ZELV_TRY(zt::Tensor host_pixels,
             zelv_media::files::image_to_tensor(*render.img2img, dtype,
                                                {static_cast<std::uint64_t>(width) * height, use}));
    ZELV_TRY(zt::Tensor pixels, zt::to_device(host_pixels, device));
    if (pixels.rank() != 4 || pixels.dim(2) != static_cast<std::int64_t>(height) ||
        pixels.dim(3) != static_cast<std::int64_t>(width))
      return zelv::err(fmt::format("the source image is {} x {} but the render is {} x {}",
                                   pixels.rank() == 4 ? pixels.dim(3) : 0, pixels.rank() == 4 ? pixels.dim(2) : 0,
                                   width, height));
    ZELV_TRY(Vae vae, load_vae());
    ZELV_TRY(image_latents, vae.encode(pixels));
    start = img2img_start_index(steps, render.img2imgstrength);
  }
  zt::release_cached_memory();
  ZELV_TRY(zt::Tensor x0, start_latents(noise, image_latents, schedule, start));

  const auto started = std::chrono::steady_clock::now();
  std::optional<zt::Tensor> sampled;
  {
    // The transformer lives for the loop only.
    // one pass over the latent's patches and a caption's tokens (the
    // negative one runs as a pass of its own)
    const std::int64_t patch = std::max<std::int64_t>(1, dit_cfg.patch_size);
    const std::int64_t tokens =
        (h / patch) * (w / patch) + std::max(caption.dim(1), negative ? negative->dim(1) : std::int64_t{0});
    ZELV_CHECK(device_fit::check_stage_fits(
        device, {"Z-IMAGE", variant, "denoise"}, "Z-Image transformer",
        {device_fit::held_bytes(dit_store), device_fit::pass_bytes(device_fit::Pass::ZImage, 1, tokens, dit_cfg.dim, dtype) +
                                                device_fit::f8_widening_bytes(dit_files)}));
    ZELV_TRY(auto dit, zelv_nets::zimage::ZImageDiT::load(dit_store, dit_cfg));
    const Transformer transformer = [&dit](const zt::Tensor& latents, double t, const zt::Tensor& caption) {
      return dit.forward(latents, t, caption);
    };
    ZELV_TRY(sampled, denoise(transformer, std::move(x0), schedule, start,
                              Conditioning{std::move(caption), std::move(negative), guidance}, report));
  }
  zt::release_cached_memory();
  if (!sampled) return {};
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  fmt::print("sampling done: {} steps in {:.2f}s\n", steps - start, secs);

  ZELV_TRY(Vae vae, load_vae());
  ZELV_TRY(zt::Tensor img, vae.decode(*sampled));
  ZELV_TRY(zt::Tensor c, zt::clamp(img, -1.0, 1.0));
  ZELV_TRY(zt::Tensor c1, zt::add(c, 1.0));
  ZELV_TRY(zt::Tensor d, zt::mul(c1, 127.5));
  ZELV_TRY(zt::Tensor u8, zt::to_dtype(d, zt::DType::U8));
  ZELV_TRY(zt::Tensor first, zt::select(u8, 0, 0));
  ZELV_CHECK(zelv_media::files::save_image(first, output));
  ZELV_CHECK(zelv_media::files::png_save_metadata(output, meta));
  return {};
}

}  // namespace zelv_diffusion::zimage
