#include "diffusion/sd3/vae.hpp"

#include <fmt/core.h>
#include <unistd.h>

#include <random>
#include <system_error>
#include <vector>

#include "media/files.hpp"

// fixed text: the program's behaviour contract quotes the progress and debug lines printed here as they stand
namespace zelv_diffusion::sd3::vae {

namespace zt = ::zelv_tensor;

std::string sd3_vae_vb_rename(std::string_view name) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = name.find('.', start);
    parts.emplace_back(name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  std::vector<std::string> out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const std::string& c = parts[i];
    const bool has_next = i + 1 < parts.size();
    const std::string next = has_next ? parts[i + 1] : std::string();
    const bool after_mid = i > 0 && parts[i - 1] == "mid_block";
    if (c == "down_blocks") {
      out.emplace_back("down");
    } else if (c == "up_blocks") {
      out.emplace_back("up");
      if (next.size() == 1 && next[0] >= '0' && next[0] <= '3') out.emplace_back(1, static_cast<char>('3' - (next[0] - '0')));
      if (has_next) ++i;
    } else if (c == "mid_block") {
      out.emplace_back("mid");
    } else if (c == "resnets" && after_mid) {
      if (next == "0") out.emplace_back("block_1");
      if (next == "1") out.emplace_back("block_2");
      if (has_next) ++i;
    } else if (c == "resnets") {
      out.emplace_back("block");
    } else if (c == "attentions") {
      if (next == "0") out.emplace_back("attn_1");
      if (has_next) ++i;
    } else if (c == "downsamplers") {
      out.emplace_back("downsample");
      if (has_next) ++i;
    } else if (c == "upsamplers") {
      out.emplace_back("upsample");
      if (has_next) ++i;
    } else if (c == "conv_shortcut") {
      out.emplace_back("nin_shortcut");
    } else if (c == "conv_norm_out") {
      out.emplace_back("norm_out");
    } else if (c == "group_norm") {
      out.emplace_back("norm");
    } else if (c == "query") {
      out.emplace_back("q");
    } else if (c == "key") {
      out.emplace_back("k");
    } else if (c == "value") {
      out.emplace_back("v");
    } else if (c == "proj_attn") {
      out.emplace_back("proj_out");
    } else {
      out.push_back(c);
    }
  }
  std::string joined;
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (i) joined += '.';
    joined += out[i];
  }
  return joined;
}

zelv_nets::AutoEncoderKLSettings sd3_vae_settings() { return {{128, 256, 512, 512}, 2, 16, 32, false, false}; }

zelv::Result<autoencoder::LatentAutoencoder> build_sd3_vae_autoencoder(const zt::WeightStore& checkpoint,
                                                                     const zelv_nets::AutoEncoderKLSettings& settings) {
  return autoencoder::LatentAutoencoder::load(checkpoint.scoped("first_stage_model"), sd3_vae_vb_rename,
                                              settings, autoencoder::k_sd3_codec);
}

zelv::Result<zt::Tensor> decode_latent(const autoencoder::LatentAutoencoder& vae, const zt::Tensor& latent) {
  ZELV_TRY(zt::Tensor l16, zt::to_dtype(latent, zt::DType::F16));
  ZELV_TRY(zt::Tensor img, vae.decode(l16));
  ZELV_TRY(zt::Tensor c, zt::clamp(img, -1.0, 1.0));
  ZELV_TRY(zt::Tensor d, zt::affine(c, 127.5, 127.5));
  ZELV_TRY(zt::Tensor u8, zt::to_dtype(d, zt::DType::U8));
  return zt::select(u8, 0, 0);
}

zelv::Result<std::string> sd3_vae_encode_decode(const std::string& path, const zelv_hub::Client& hub, bool cpu) {
  fmt::print("vae encode decode for {}\n", path);
  const zt::Device device = zt::device_for_run(cpu);
  ZELV_TRY(zt::Tensor host_image, zelv_media::files::image_to_tensor(path, zt::DType::F16,
                                                                     {k_max_round_trip_pixels, "the round trip"}));
  ZELV_TRY(zt::Tensor image, zt::to_device(host_image, device));
  fmt::print("pixels loaded to gopu for img2img {}\n", image.to_string());
  ZELV_TRY(std::string file, hub.get("stabilityai/stable-diffusion-3.5-large", "sd3.5_large.safetensors"));
  ZELV_TRY(auto store, zt::WeightStore::open({file}, zt::DType::F16, device));
  ZELV_CHECK(zt::check_fits(device, "autoencoder", store.scoped("first_stage_model").load_bytes()));
  ZELV_TRY(auto vae, build_sd3_vae_autoencoder(store));
  ZELV_TRY(zt::Tensor latent, vae.encode(image, nullptr, zt::DType::F16));
  fmt::print("image encoded to latent space {}\n", latent.to_string());
  ZELV_TRY(zt::Tensor out, decode_latent(vae, latent));
  fmt::print("new image clamped {}\n", out.to_string());
  const std::string target = fmt::format("{}-vae-enc-dec.png", path);
  std::random_device rd;
  const std::string tmp = fmt::format("{}.{:08x}.tmp.png", target, rd());
  if (auto st = zelv_media::files::save_image(out, tmp); !st.ok()) {
    std::error_code ec;
    std::filesystem::remove(tmp, ec);
    return zelv::err(st.error());
  }
  std::error_code ec;
  std::filesystem::rename(tmp, target, ec);  // replaces a link at the target, never follows it
  if (ec) {
    std::filesystem::remove(tmp, ec);
    return zelv::err(fmt::format("cannot write {}: {} (os error {})", target, ec.message(), ec.value()));
  }
  fmt::print("new image saved \"{}\"\n", target);
  return target;
}

}  // namespace zelv_diffusion::sd3::vae
