// The SD3 run: the argument record the generation dispatch fills from a
// render record, and `run`, which renders it on CUDA device 0 (the CPU with
// `cpu`, or where there is no device): the triple text
// encoder (dropped before the transformer is built), start noise, an
// optional source image through the SD3 autoencoder (Classic, Unsampling or
// Guide), the MMDiT under the flow-matching sampler (previews, cancel and
// step writes through diffusion/run_report.hpp), then the decoded PNG with
// the render record embedded.
//
// AuraFlow renders ("AURAFLOW") take their own files (k_aura_*), a
// pile-T5-XL text encoder and 4-channel latents through the SDXL
// autoencoder.
//
// Weights are f16 on either device. Each network (the text encoders, the
// autoencoder of a source image, the MMDiT, the decoding autoencoder) is
// compared with the free device memory before it loads, loaded at its
// stage and dropped when the stage ends; one that cannot fit ends the run
// with "cannot load the MMDiT on cuda:0: it needs ..., ... free on {GPU}".
//
// Runs on one blocking thread for the whole render. Errors carry the failing
// library's text; the dispatch turns them into the render's ERROR.
#pragma once

#include <memory>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "diffusion/run_report.hpp"
#include "hub/client.hpp"
#include "diffusion/sd3/text_encoder.hpp"
#include "nets/mmdit.hpp"
#include "nets/vae.hpp"
#include "records/entities/queue_record.hpp"
#include "store/db_queue.hpp"

namespace zelv_diffusion::sd3::generate {

struct ArgsSd3 {
  std::string prompt;
  std::string uncond_prompt;
  std::uint64_t height = 1024;
  std::uint64_t width = 1024;
  std::string final_image;  // the output file
  double cfg_scale = 4.0;
  std::optional<std::string> img2img;
  double img2img_strength = 0;
  std::optional<std::string> img2img2;
  std::optional<double> img2img2_strength;
  std::optional<zelv_records::entities::queue::Img2ImgModeV1> img2img_mode;
  std::optional<zelv_records::entities::queue::Img2ImgModeV1> img2img2_mode;
  double eta = 0.0;
  std::optional<double> time_shift;
  std::optional<std::string> pipeline;
  std::optional<std::string> reponame;
  std::optional<std::vector<std::string>> repofiles;
  std::optional<double> mean;
  std::optional<double> stdev;
  std::optional<double> step_blend_factor;
  std::optional<std::int64_t> step_blend_count;
  std::optional<std::string> scheduler;
  std::optional<std::uint64_t> steps;
  std::optional<std::uint64_t> seed;
  std::optional<std::uint64_t> implicit_steps;
  std::optional<std::int64_t> noise_divergence;
  std::optional<zelv_records::entities::queue::NoiseTypeV1> start_noise;
  std::optional<zelv_records::entities::queue::NoiseTypeV1> step_noise;
  bool cpu = false;
  bool tracing = false;
  bool use_flash_attn = true;

  friend bool operator==(const ArgsSd3&, const ArgsSd3&) = default;
};

enum class Sd3Version { AuraFlow, V3, V35Medium, V35Large };
// "AuraFlow", "V3", "V35Medium", "V35Large".
std::string_view version_name(Sd3Version v);
// From the pipeline word, whole and case-sensitive: "AURAFLOW", "SD35_MEDIUM",
// anything else V35Large.
Sd3Version version_for(std::string_view pipeline);
// The transformer settings of a version.
zelv_nets::mmdit::MMDiTConfig mmdit_config(Sd3Version v);
// The transformer file of a repository id (the model catalogue).
std::string catalogue_file(std::string_view repo);
// The encoder repository of the SD3.5 versions.
inline constexpr std::string_view k_encoder_repo = "zelv-art/stable-diffusion-3.5-large";

// The files of AuraFlow renders, whatever `reponame` says: the transformer,
// CLIP-G and CLIP-L from the SD3.5 Large repository, the pile-T5-XL
// encoder in three shards. Its latents have 4 channels; they are encoded
// and decoded with the SDXL autoencoder (16-bit fixed build, as SDXL
// renders fetch it: the decode runs in f16) with the SDXL latent scale.
inline constexpr std::string_view k_aura_repo = "fal/AuraFlow-v0.3";
inline constexpr std::string_view k_aura_file = "aura_flow_0.3.safetensors";
inline constexpr std::string_view k_aura_clip_repo = "stabilityai/stable-diffusion-3.5-large";
inline constexpr std::string_view k_pile_t5_repo = "EleutherAI/pile-t5-xl";
inline constexpr std::string_view k_pile_t5_shards[] = {"model-00001-of-00003.safetensors",
                                                        "model-00002-of-00003.safetensors",
                                                        "model-00003-of-00003.safetensors"};

// The sigma list of `steps` + 1 values for the scheduler word; "EXPONENTIAL"
// takes the latent's channel count as its sequence length. More than
// limits::kMaxSteps steps are refused.
zelv::Result<std::vector<double>> sigmas_for(std::string_view scheduler, std::uint64_t steps, double time_shift,
                                             std::uint64_t latent_channels = 16);
// The first step of a Classic image-to-image run: steps - floor(steps x
// strength) (0 for a negative product). Strength must lie in [0, 1].
zelv::Result<std::uint64_t> t_start_for(std::uint64_t steps, double strength);

// What a run needs beyond its arguments.
struct RunEnv {
  zelv_hub::ClientOptions hub;
  std::shared_ptr<zelv_diffusion::run_report::NetworkReporter> network;
  // Network sizes other than SD3's, for tests with tiny models: the
  // encoders', the transformer's (instead of the version's) and the
  // autoencoder's (instead of the SD3 or SDXL one).
  text_encoder::EncoderSizes encoder_sizes;
  std::optional<zelv_nets::mmdit::MMDiTConfig> mmdit;
  std::optional<zelv_nets::AutoEncoderKLSettings> vae;
};

zelv::Status run(const ArgsSd3& args, std::optional<zelv_store::db_queue::QueueDb> queue_db,
                 std::optional<std::string> render_id, std::optional<std::string> network_render_id,
                 const RunEnv& env);

}  // namespace zelv_diffusion::sd3::generate
