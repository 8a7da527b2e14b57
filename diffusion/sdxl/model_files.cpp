#include "diffusion/sdxl/model_files.hpp"

#include <array>
#include <string_view>

#include <fmt/core.h>

namespace zelv_diffusion::sdxl {

namespace {

// Repositories.
constexpr std::string_view kTokenizerRepo = "openai/clip-vit-large-patch14";
constexpr std::string_view kTokenizer2Repo = "laion/CLIP-ViT-bigG-14-laion2B-39B-b160k";
constexpr std::string_view kDefaultCheckpoint = "stabilityai/stable-diffusion-xl-base-1.0";
// The text encoders and the full-precision VAE.
constexpr std::string_view kEncoderRepo = "stabilityai/stable-diffusion-xl-base-1.0";
constexpr std::string_view kHalfVaeRepo = "madebyollin/sdxl-vae-fp16-fix";

// Checkpoints whose UNet is fetched in its 16-bit file.
constexpr std::array<std::string_view, 3> kFp16Unets = {
    "stabilityai/stable-diffusion-xl-base-1.0",
    "stabilityai/sdxl-turbo",
    "playgroundai/playground-v2-1024px-aesthetic",
};

// File names.
constexpr std::string_view kTokenizerFile = "tokenizer.json";
constexpr std::string_view kClipFile = "text_encoder/model.safetensors";
constexpr std::string_view kClipFileHalf = "text_encoder/model.fp16.safetensors";
constexpr std::string_view kClip2File = "text_encoder_2/model.safetensors";
constexpr std::string_view kClip2FileHalf = "text_encoder_2/model.fp16.safetensors";
constexpr std::string_view kUnetFile = "unet/diffusion_pytorch_model.safetensors";
constexpr std::string_view kUnetFileHalf = "unet/diffusion_pytorch_model.fp16.safetensors";
constexpr std::string_view kVaeFile = "vae/diffusion_pytorch_model.safetensors";
constexpr std::string_view kHalfVaeFile = "diffusion_pytorch_model.safetensors";

}  // namespace

bool has_fp16_unet(const std::string& repo) {
  for (auto id : kFp16Unets)
    if (repo == id) return true;
  return false;
}

FileLocation locate(ModelFile role, const std::optional<std::string>& reponame, bool half,
                    const std::optional<std::vector<std::string>>& repofiles) {
  switch (role) {
    case ModelFile::Tokenizer: return {std::string(kTokenizerRepo), std::string(kTokenizerFile)};
    case ModelFile::Tokenizer2: return {std::string(kTokenizer2Repo), std::string(kTokenizerFile)};
    case ModelFile::Clip: return {std::string(kEncoderRepo), std::string(half ? kClipFileHalf : kClipFile)};
    case ModelFile::Clip2: return {std::string(kEncoderRepo), std::string(half ? kClip2FileHalf : kClip2File)};
    case ModelFile::Unet: {
      // The default checkpoint always gives its full-precision UNet; only a
      // named checkpoint is looked up in the 16-bit list.
      std::string repo = reponame.value_or(std::string(kDefaultCheckpoint));
      if (repofiles && !repofiles->empty()) return {repo, repofiles->front()};
      const bool fp16 = half && reponame && has_fp16_unet(*reponame);
      return {repo, std::string(fp16 ? kUnetFileHalf : kUnetFile)};
    }
    case ModelFile::Vae:
      if (half) return {std::string(kHalfVaeRepo), std::string(kHalfVaeFile)};
      return {std::string(kEncoderRepo), std::string(kVaeFile)};
  }
  return {};
}

zelv::Result<std::string> get(ModelFile role, const std::optional<std::string>& reponame, bool half,
                              const std::optional<std::vector<std::string>>& repofiles, const zelv_hub::Client& hub) {
  fmt::print("Repo {}\n", reponame.value_or(std::string(kDefaultCheckpoint)));
  const FileLocation at = locate(role, reponame, half, repofiles);
  return hub.get(at.repo, at.file);
}

}  // namespace zelv_diffusion::sdxl
