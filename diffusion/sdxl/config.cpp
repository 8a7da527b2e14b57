#include "diffusion/sdxl/config.hpp"

#include <fmt/core.h>

#include "diffusion/device_fit.hpp"
#include "diffusion/schedulers/ddim.hpp"
#include "diffusion/schedulers/ddpm.hpp"
#include "diffusion/schedulers/euler_ancestral_discrete.hpp"
#include "diffusion/schedulers/zelv_sampler.hpp"

// fixed text: the program's behaviour contract quotes the progress and debug lines printed here as they stand
namespace zelv_diffusion::sdxl {

namespace zt = ::zelv_tensor;
namespace zn = ::zelv_nets;
using schedulers::TimestepSpacing;

std::uint64_t round_size(std::optional<std::uint64_t> size) {
  if (!size) return 1024;
  // Sizes past the largest multiple of 8 stay as they are; allocation
  // refuses them later.
  if (*size > UINT64_MAX - 7) return *size;
  return (*size + 7) / 8 * 8;
}

namespace {

// The two Euler-type samplers share their settings.
template <class C>
std::shared_ptr<const schedulers::SchedulerConfig> euler_type(double eta) {
  auto c = std::make_shared<C>();
  c->beta_start = 0.0006185;
  c->beta_end = 0.0172;
  c->steps_offset = 1;
  c->timestep_spacing = TimestepSpacing::Trailing;
  c->eta = eta;
  return c;
}

}  // namespace

std::shared_ptr<const schedulers::SchedulerConfig> scheduler_config(const std::optional<std::string>& word,
                                                                    double eta) {
  if (word && *word == "ZELV_V1") return euler_type<schedulers::zelv_sampler::ZelvSamplerSchedulerConfig>(eta);
  if (word && *word == "EULER_ANCESTRAL")
    return euler_type<schedulers::euler_ancestral_discrete::EulerAncestralDiscreteSchedulerConfig>(eta);
  if (word && *word == "DDPM") {
    auto c = std::make_shared<schedulers::ddpm::DDPMSchedulerConfig>();
    c->beta_start = 0.00085;
    c->beta_end = 0.012;
    c->variance_type = schedulers::ddpm::DDPMVarianceType::FixedSmall;
    c->clip_sample = false;
    c->eta = eta;
    return c;
  }
  auto c = std::make_shared<schedulers::ddim::DDIMSchedulerConfig>();
  c->beta_start = 0.00085;
  c->beta_end = 0.012;
  c->steps_offset = 1;
  c->timestep_spacing = word ? TimestepSpacing::Trailing : TimestepSpacing::Leading;
  c->eta = eta;
  return c;
}

zn::AutoEncoderKLSettings sdxl_autoencoder_settings() { return {{128, 256, 512, 512}, 2, 4, 32, true, true}; }

StableDiffusionConfig StableDiffusionConfig::sdxl(std::optional<std::int64_t> slice_size,
                                                  std::optional<std::uint64_t> height,
                                                  std::optional<std::uint64_t> width, std::optional<double> eta,
                                                  const std::optional<std::string>& scheduler_word) {
  StableDiffusionConfig c;
  c.height = round_size(height);
  c.width = round_size(width);
  fmt::print("height, width: {} {} sampler {}\n", c.height, c.width,
             scheduler_word ? "Some(\"" + *scheduler_word + "\")" : std::string("None"));
  c.scheduler = scheduler_config(scheduler_word, eta.value_or(0.0));
  c.text_encoder = {{49408, 768, 3072, 77, 12, 12, 768, zn::ClipActivation::QuickGelu}, "!"};
  c.text_encoder_2 = ClipConfig{{49408, 1280, 5120, 77, 32, 20, 1280, zn::ClipActivation::Gelu}, "!"};
  c.autoencoder = sdxl_autoencoder_settings();
  zn::UNet2DConditionModelSettings u{};
  u.blocks = {{320, std::nullopt, 5}, {640, 2, 10}, {1280, 10, 20}};
  u.layers_per_block = 2;
  u.group_count = 32;
  u.norm_eps = 1e-5;
  u.context_width = 2048;
  u.downsample_padding = 1;
  u.mid_output_scale = 1.0;
  u.flip_sin_to_cos = true;
  u.frequency_shift = 0.0;
  u.center_input = false;
  u.slice_size = slice_size;
  u.linear_projection = true;
  c.unet = std::move(u);
  return c;
}

zelv::Result<zn::UNet2DConditionModel> StableDiffusionConfig::build_unet(const std::string& path, zt::Device device,
                                                                          zt::DType dtype, std::int64_t batch) const {
  ZELV_TRY(auto ws, zt::WeightStore::open({path}, dtype, device));
  const auto latent_pixels = static_cast<std::int64_t>((height / 8) * (width / 8));
  ZELV_CHECK(device_fit::check_stage_fits(
      device, {"SDXL", zt::dtype_name(dtype), "denoise"}, "UNet",
      {device_fit::held_bytes(ws), device_fit::pass_bytes(device_fit::Pass::UNet, batch, latent_pixels,
                                                      unet.blocks.empty() ? 0 : unet.blocks[0].out_channels, dtype)}));
  return zn::UNet2DConditionModel::load(ws, "", 4, 4, true, unet);
}

zelv::Result<zn::AutoEncoderKL> StableDiffusionConfig::build_vae(const std::string& path, zt::Device device,
                                                                 zt::DType dtype) const {
  ZELV_TRY(auto ws, zt::WeightStore::open({path}, dtype, device));
  const auto h = static_cast<std::int64_t>(height / 8), w = static_cast<std::int64_t>(width / 8);
  ZELV_CHECK(device_fit::check_stage_fits(
      device, {"SDXL", zt::dtype_name(dtype), "decode"}, "autoencoder",
      {device_fit::held_bytes(ws), device_fit::decode_need(autoencoder, 1, h, w, dtype)}));
  return zn::AutoEncoderKL::load(ws, "", 3, 3, autoencoder);
}

}  // namespace zelv_diffusion::sdxl
