// Whether a stage of a route fits the device before its network is loaded,
// and which routes would fit instead: one account of what a stage holds at
// its peak, used by the routes' checks, by the list of what would fit and
// by bench/gpu/memory_bench, which prints it beside its measurements.
//
// A stage's need is the weights its network keeps (the tensors it loads, as
// the tensor library holds them after loading: `held_bytes`) and the
// working memory of its pass at the render's size and batch (`pass_bytes`)
// or of its decode in the smallest tiles the autoencoder can take
// (`decode_need`). `check_stage_fits` is the routes' check before each
// network loads: on a CUDA device whose free memory is known and smaller
// than the need, one line
//   "cannot load the T5 text encoder on cuda:0: it needs 9189 MiB, 6144 MiB
//    free on <GPU> (FLUX_DEV_Q Q8_0, stage text); would fit: SDXL f16 (5233 MiB)"
// and nothing is loaded. The choices that would fit are the catalogue's
// routes (`catalogue`) whose largest stage at 1024x1024 is within the free
// memory, largest first, never the route and variant refused; when none is,
// the smallest one is named with what it needs. Ok on the CPU and where
// nothing is known of the device.
//
// Pure apart from reading the device's memory; callable from any thread.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "nets/vae.hpp"
#include "tensor/device.hpp"
#include "tensor/gguf.hpp"
#include "tensor/safetensors.hpp"

namespace zelv_diffusion::device_fit {

// Where a network is loaded: the route's pipeline word, the weights' type
// ("f16", "bf16", "Q8_0", "f8_e4m3", ...) and the stage ("text", "denoise",
// "decode").
struct Site {
  std::string_view route, variant, stage;
};

// What a stage holds at its peak, in bytes.
struct Need {
  std::uint64_t weights = 0;  // the network's tensors as held after loading
  std::uint64_t work = 0;     // the pass's or the decode's memory beside them
  std::uint64_t total() const { return weights + work; }
};

// The weights a network built from `store` keeps: every tensor below the
// store's scope as the tensor library holds it after loading, less the
// tensors below the scopes `unused` (relative to the store's scope) that
// the network never loads.
std::uint64_t held_bytes(const zelv_tensor::WeightStore& store, std::initializer_list<std::string_view> unused = {});

// `held_bytes` of a T5 encoder's store: the encoder reads "shared.weight"
// where the file has it (and then not its copy "encoder.embed_tokens"),
// and never a decoder.
std::uint64_t t5_held_bytes(const zelv_tensor::WeightStore& store);

// The name of a GGUF file's quantization: the block type that holds most of
// its bytes ("Q8_0", "Q4_K", ...), or "GGUF" when no tensor is quantized.
std::string gguf_variant(const zelv_tensor::GgufFile& file);

// The quantization a GGUF file's name gives: the longest of the format's
// block type names found in it between separators ('-', '_', '.' or the
// ends), case aside ("flux1-dev-Q4_K_S.gguf": "Q4_K"); "" when none is.
std::string gguf_variant_of_name(std::string_view file_name);

// The name of the 8-bit float type ("f8_e4m3", "f8_e5m2") that holds most
// of the bytes of the safetensors files, or "" when they hold none.
std::string f8_variant(const std::vector<std::filesystem::path>& files);

// The scratch the products of a network from these files take beside its
// pass: each widens an 8-bit float matrix to bf16 for its product, one at a
// time, so the largest such matrix at two bytes an element; 0 where the
// files hold none.
std::uint64_t f8_widening_bytes(const std::vector<std::filesystem::path>& files);

// The passes whose working memory the account knows.
enum class Pass { ClipL, ClipG, T5, Qwen3, UNet, MMDiTMedium, MMDiTLarge, Flux, ZImage };

// The working memory of one pass of `pass` over `batch` x `tokens` (image
// tokens and text tokens together; a UNet's are its latent pixels) of a
// network `width` wide (its hidden size; a UNet's first level's channels)
// with activations of `activations`: the matrix products' workspace, and
// what the pass measured beyond it at the published width and 1024x1024
// (see `pass_reference`) in proportion to batch x tokens x width x the
// element's size.
std::uint64_t pass_bytes(Pass pass, std::int64_t batch, std::int64_t tokens, std::int64_t width,
                         zelv_tensor::DType activations);

// The shape a pass's memory was measured at, and what it measured.
struct PassReference {
  std::int64_t batch, tokens, width;
  zelv_tensor::DType activations;
  std::uint64_t work_mib;
};
PassReference pass_reference(Pass pass);

// The least working memory of decoding latents (batch, latent, h, w) in
// `dtype` by an autoencoder of `settings`: the smallest tiles' (the decode
// goes whole, or in larger tiles, where more is free).
std::uint64_t decode_need(const zelv_nets::AutoEncoderKLSettings& settings, std::int64_t batch, std::int64_t h,
                          std::int64_t w, zelv_tensor::DType dtype);

// A route of the catalogue with its largest stage at 1024x1024.
struct RouteNeed {
  std::string_view route, variant, stage;
  std::uint64_t mib;
};
// Every route and variant the check may propose, most demanding first.
std::vector<RouteNeed> catalogue();
// The account of one of their stages at 1024x1024 ("text", "denoise",
// "decode"); none for a route, variant or stage the catalogue lacks.
std::optional<Need> published_need(std::string_view route, std::string_view variant, std::string_view stage);

// "would fit: A (n MiB), B (m MiB)", or "nothing would fit: the smallest,
// X, needs n MiB" for `free_bytes` of free device memory, leaving out
// `refused`'s route and variant.
std::string would_fit(std::uint64_t free_bytes, const Site& refused = {});

zelv::Status check_stage_fits(zelv_tensor::Device device, const Site& site, std::string_view network,
                              const Need& need);

}  // namespace zelv_diffusion::device_fit
