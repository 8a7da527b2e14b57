#include "diffusion/zimage/vae.hpp"

#include <fmt/core.h>

#include <cmath>

#include "diffusion/latent_formats.hpp"
#include "diffusion/zimage/config.hpp"
#include "records/json/codec.hpp"

namespace zelv_diffusion::zimage {

namespace zt = ::zelv_tensor;

namespace {

struct VaeFile {
  std::vector<std::int64_t> block_out_channels;
  std::int64_t latent_channels = 0, layers_per_block = 0, norm_num_groups = 0;
  double scaling_factor = 0, shift_factor = 0;
  bool use_quant_conv = false, use_post_quant_conv = false;
};
constexpr auto json_description(const VaeFile*) {
  using zelv_records::json::field;
  return zelv_records::json::record<VaeFile>(
      "ZImageVaeConfig", field("block_out_channels", &VaeFile::block_out_channels),
      field("latent_channels", &VaeFile::latent_channels), field("layers_per_block", &VaeFile::layers_per_block),
      field("norm_num_groups", &VaeFile::norm_num_groups), field("scaling_factor", &VaeFile::scaling_factor),
      field("shift_factor", &VaeFile::shift_factor), field("use_quant_conv", &VaeFile::use_quant_conv).defaulted(),
      field("use_post_quant_conv", &VaeFile::use_post_quant_conv).defaulted());
}

}  // namespace

VaeConfig builtin_vae_config() {
  return {{128, 256, 512, 512}, 16, 2, 32, latent_formats::k_flux_scaling.scale, latent_formats::k_flux_scaling.shift};
}

zelv::Result<VaeConfig> read_vae_config(std::string_view json_text) {
  auto r = zelv_records::json::read_text<VaeFile>(json_text);
  if (!r.ok()) return zelv::err("VAE config.json: " + r.error());
  const VaeFile& f = r.value();
  auto bad = [](const std::string& what) { return zelv::err("VAE config.json: " + what); };
  if (f.use_quant_conv || f.use_post_quant_conv) return bad("quant convolutions are not supported");
  if (f.block_out_channels.empty() || f.block_out_channels.size() > 8) return bad("block_out_channels needs 1 to 8 levels");
  if (f.norm_num_groups <= 0 || f.norm_num_groups > 1024) return bad("norm_num_groups out of range");
  for (auto c : f.block_out_channels)
    if (c <= 0 || c > 8192 || c % f.norm_num_groups != 0)
      return bad(fmt::format("block width {} is not a positive multiple of {} groups", c, f.norm_num_groups));
  if (f.latent_channels <= 0 || f.latent_channels > 256) return bad("latent_channels out of range");
  if (f.layers_per_block <= 0 || f.layers_per_block > 16) return bad("layers_per_block out of range");
  if (!(f.scaling_factor > 0) || !std::isfinite(f.scaling_factor) || !std::isfinite(f.shift_factor))
    return bad("scaling_factor must be positive and shift_factor finite");
  return VaeConfig{f.block_out_channels, f.latent_channels, f.layers_per_block, f.norm_num_groups, f.scaling_factor,
                   f.shift_factor};
}

zelv::Result<VaeConfig> vae_config_at(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return builtin_vae_config();
  ZELV_TRY(std::string text, read_config_file(path));
  return read_vae_config(text);
}

zelv_nets::AutoEncoderKLSettings vae_settings(const VaeConfig& config) {
  return {config.block_out_channels, config.layers_per_block, config.latent_channels, config.norm_num_groups, false,
          false};
}

zelv::Result<Vae> build_vae(const zt::WeightStore& ws, const VaeConfig& config) {
  const zelv_nets::AutoEncoderKLSettings s = vae_settings(config);
  const autoencoder::LatentCodec codec{{config.scaling_factor, config.shift_factor},
                                       autoencoder::ShiftOrder::BeforeScale,
                                       /*clamp_log_variance=*/true};
  return autoencoder::LatentAutoencoder::load(ws, {}, s, codec);
}

}  // namespace zelv_diffusion::zimage
