#include "diffusion/flux/autoencoder.hpp"

#include "diffusion/sd3/vae.hpp"

namespace zelv_diffusion::flux::autoencoder {

namespace zt = ::zelv_tensor;
namespace ae = ::zelv_diffusion::autoencoder;

zelv_nets::AutoEncoderKLSettings flux_settings() { return {{128, 256, 512, 512}, 2, 16, 32, false, false}; }

zelv::Result<ae::LatentAutoencoder> build_autoencoder(const zt::WeightStore& weights,
                                                      const zelv_nets::AutoEncoderKLSettings& settings) {
  // The file uses the checkpoint naming the SD3 checkpoints also carry.
  return ae::LatentAutoencoder::load(weights, sd3::vae::sd3_vae_vb_rename, settings, ae::k_flux_codec);
}

zelv::Result<ae::LatentAutoencoder> build_autoencoder(const std::filesystem::path& file,
                                                      const zelv_nets::AutoEncoderKLSettings& settings,
                                                      zt::Device device, zt::DType dtype,
                                                      const device_fit::Site& site, std::int64_t latent_h,
                                                      std::int64_t latent_w) {
  // On the processor the weights stay as stored (mapped); the network
  // computes in f32.
  ZELV_TRY(auto opened, zt::WeightStore::open({file}, dtype, device));
  const zt::WeightStore ws = opened.keep_stored();
  ZELV_CHECK(device_fit::check_stage_fits(
      device, site, "autoencoder",
      {device_fit::held_bytes(ws), device_fit::decode_need(settings, 1, latent_h, latent_w, dtype)}));
  return build_autoencoder(ws, settings);
}

}  // namespace zelv_diffusion::flux::autoencoder
