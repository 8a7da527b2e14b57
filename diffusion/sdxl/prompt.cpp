#include "diffusion/sdxl/prompt.hpp"

#include <cmath>
#include <vector>

#include <fmt/core.h>

#include "diffusion/device_fit.hpp"
#include "diffusion/sdxl/model_files.hpp"
#include "nets/clip.hpp"
#include "tokenizer/tokenizer.hpp"

// fixed text: the program's behaviour contract quotes the progress and debug lines printed here as they stand
namespace zelv_diffusion::sdxl {

namespace zt = ::zelv_tensor;
namespace zn = ::zelv_nets;

namespace {

// (1, L) ids: `ids` followed by `pad` up to L.
zelv::Result<zt::Tensor> window_tensor(std::vector<std::int64_t> ids, std::size_t length, std::int64_t pad,
                                       zt::Device device) {
  ids.resize(length, pad);
  return zt::from_host(std::span<const std::int64_t>(ids), zt::Shape{1, static_cast<std::int64_t>(length)}, device);
}

}  // namespace

zelv::Result<zt::Tensor> text_embeddings(const std::string& prompt, const std::string& uncond_prompt,
                                         const StableDiffusionConfig& config, bool half, zt::Device device,
                                         zt::DType dtype, bool use_guide_scale, bool first,
                                         const std::optional<std::string>& reponame, const zelv_hub::Client& hub) {
  fmt::print("Running with prompt \"{}\".\n", prompt);
  const ClipConfig* clip = first ? &config.text_encoder : nullptr;
  if (!first) {
    if (!config.text_encoder_2) return zelv::err("the configuration has no second text encoder");
    clip = &*config.text_encoder_2;
  }
  ZELV_TRY(auto tokenizer_path, get(first ? ModelFile::Tokenizer : ModelFile::Tokenizer2, reponame, half,
                                    std::nullopt, hub));
  ZELV_TRY(auto tokenizer, zelv_tokenizer::Tokenizer::from_file(tokenizer_path));

  const std::size_t length = static_cast<std::size_t>(config.text_encoder.settings.max_position_embeddings);
  const std::string& pad_word = config.text_encoder.pad_with;
  const auto pad = tokenizer.token_to_id(pad_word);
  if (!pad) return zelv::err(fmt::format("the pad word \"{}\" is not in the tokenizer's vocabulary", pad_word));
  fmt::print("pad_id {}\n", *pad);

  ZELV_TRY(auto encoded, tokenizer.encode(prompt, true));
  const std::vector<std::uint32_t>& ids = encoded.ids;
  fmt::print("tokens  {}\n", ids.size());
  fmt::print("max length  {}\n", length);
  const std::size_t k =
      static_cast<std::size_t>(std::ceil(static_cast<double>(ids.size()) / static_cast<double>(length)));
  fmt::print("multiples {}\n", k);
  fmt::print("token_sets {} \n", k);
  if (k == 0) return zelv::err("no embeddings");

  // The negative prompt is checked before any encoder is loaded.
  std::optional<zt::Tensor> uncond_ids;
  if (use_guide_scale) {
    ZELV_TRY(auto neg, tokenizer.encode(uncond_prompt, true));
    if (neg.ids.size() > length)
      return zelv::err(fmt::format("the negative prompt is too long, {} > max-tokens ({})", neg.ids.size(), length));
    ZELV_TRY(auto t, window_tensor(std::vector<std::int64_t>(neg.ids.begin(), neg.ids.end()), length, *pad, device));
    uncond_ids = std::move(t);
  }

  fmt::print("Building the Clip transformer.\n");
  ZELV_TRY(auto weights, get(first ? ModelFile::Clip : ModelFile::Clip2, reponame, half, std::nullopt, hub));
  // 16-bit files stay mapped as they are; the encoder computes in f32 and
  // widens the matrices inside its products.
  ZELV_TRY(auto store, zt::WeightStore::open({weights}, half ? zt::DType::F16 : zt::DType::F32, device));
  // one window at a time, in f32
  ZELV_CHECK(device_fit::check_stage_fits(
      device, {"SDXL", half ? "f16" : "f32", "text"}, first ? "first text encoder" : "second text encoder",
      {device_fit::held_bytes(store),
       device_fit::pass_bytes(first ? device_fit::Pass::ClipL : device_fit::Pass::ClipG, 1,
                              static_cast<std::int64_t>(length), clip->settings.embed_dim, zt::DType::F32)}));
  ZELV_TRY(auto encoder, zn::ClipTextTransformer::load(store, "", clip->settings, zt::DType::F32));

  // The unconditional row is the same for every window: computed once.
  std::optional<zt::Tensor> uncond_row;
  std::optional<zt::Tensor> result;
  for (std::size_t w = 0; w < k; ++w) {
    const std::size_t from = w * length;
    const std::size_t to = std::min(ids.size(), from + length);
    ZELV_TRY(auto window, window_tensor(std::vector<std::int64_t>(ids.begin() + static_cast<std::ptrdiff_t>(from),
                                                                  ids.begin() + static_cast<std::ptrdiff_t>(to)),
                                        length, *pad, device));
    fmt::print("calling text embedding model\n");
    ZELV_TRY(auto states, encoder.forward(window));
    fmt::print("text embeddings model call {}\n", states.shape().to_string());
    if (uncond_ids) {
      if (!uncond_row) {
        ZELV_TRY(auto u, encoder.forward(*uncond_ids));
        ZELV_TRY(auto scaled, zt::div(u, static_cast<double>(static_cast<float>(k))));
        uncond_row = std::move(scaled);
      }
      ZELV_TRY(auto both, zt::cat({*uncond_row, states}, 0));
      states = std::move(both);
    }
    ZELV_TRY(auto typed, zt::to_dtype(states, dtype));
    if (result) {
      ZELV_TRY(auto joined, zt::cat({*result, typed}, 1));
      result = std::move(joined);
    } else {
      result = std::move(typed);
    }
  }
  fmt::print("we went {} rounds\n", k);
  return std::move(*result);
}

}  // namespace zelv_diffusion::sdxl
