// The FLUX run: the argument record the generation dispatch fills from a
// render record, the model kinds and the weight catalogue, and `run`, which
// renders one image: text conditioning (T5, then CLIP, each released before
// the next stage), start noise, an optional source image through the
// autoencoder, the schedule, the transformer (bf16/f32 safetensors or one
// GGUF file) under the FLUX sampler (cancel, step writes and previews through
// diffusion/run_report.hpp), then the decoded PNG with the render record
// embedded.
//
// Device and element type: CUDA device 0 with bf16 weights (a GGUF render:
// the transformer keeps its blocks, and every network computes in f32), or
// the CPU in f32 with `cpu` or where there is no device. Each network (T5, CLIP, the
// autoencoder of a source image, the transformer, the decoding autoencoder)
// is compared with the free device memory before it loads, loaded at its
// stage and dropped when the stage ends; one that cannot fit ends the run
// with "cannot load the FLUX transformer on cuda:0: it needs ..., ... free
// on {GPU}".
//
// Runs on one blocking thread for the whole render. Errors carry the failing
// library's text; the dispatch turns them into the render's ERROR.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "diffusion/flux/text_encoder.hpp"
#include "diffusion/run_report.hpp"
#include "hub/client.hpp"
#include "nets/flux/model.hpp"
#include "nets/vae.hpp"
#include "records/entities/queue_record.hpp"
#include "store/db_queue.hpp"

namespace zelv_diffusion::flux::generate {

enum class FluxModel { Schnell, Dev, QuantizedDev, QuantizedSchnell };

struct ArgsFluxCli {
  std::string prompt;
  std::string uncond_prompt;
  std::optional<std::uint64_t> height;
  std::optional<std::uint64_t> width;
  std::string output;  // the output file
  std::optional<double> guidance;
  std::optional<double> eta;
  std::optional<std::string> img2img;
  double img2img_strength = 0;
  std::optional<double> time_shift;
  std::optional<std::string> pipeline;
  std::optional<std::string> model_repo;
  std::optional<std::vector<std::string>> model_files;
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
  FluxModel model = FluxModel::QuantizedDev;
  std::optional<std::string> decode_only;  // stored latents to decode instead of sampling
  bool cpu = false;
  bool tracing = false;
  bool force_dequantize_matvec = false;

  friend bool operator==(const ArgsFluxCli&, const ArgsFluxCli&) = default;
};

// "FLUX_SCHNELL", "FLUX_DEV", "FLUX_DEV_Q", "FLUX_SCHNELL_Q".
std::string_view to_string(FluxModel m);
// The text ends in "Q": one GGUF file.
bool is_quantized(FluxModel m);
// Dev kinds shift the schedule; schnell kinds do not.
bool shifts_schedule(FluxModel m);
// "zelv-art/FLUX.1-dev" or "zelv-art/FLUX.1-schnell".
std::string_view autoencoder_repo(FluxModel m);

// The dtypes the route loads its networks in on `device` (floats; the GGUF
// transformer keeps its blocks as stored) and the transformer computes in.
struct Holding {
  zelv_tensor::DType t5, clip, transformer, autoencoder;
};
Holding holding(FluxModel m, zelv_tensor::Device device);

inline constexpr std::string_view k_default_repo = "zelv-art/FLUX.1-dev";
inline constexpr std::string_view k_default_file = "flux1-dev.safetensors";

// Repository id -> transformer files, compared as exact text. Rows of
// individual accounts' repositories are settings like the rest.
struct CatalogueRow {
  std::string repo;
  std::vector<std::string> files;
};
std::vector<CatalogueRow> default_catalogue();

// The transformer's files: `model_files` when present and not empty, else
// the catalogue row of `repo`, else "flux1-dev.safetensors".
std::vector<std::string> transformer_files(const std::vector<CatalogueRow>& catalogue, std::string_view repo,
                                           const std::optional<std::vector<std::string>>& model_files);

// The `steps` + 1 values of the run's own schedule: s t / (1 + (s - 1) t)
// for t = i / steps, i from steps down to 0. More than limits::kMaxSteps
// steps are refused.
zelv::Result<std::vector<double>> time_shift_schedule(std::uint64_t steps, double s);
// The schedule for the scheduler word ("EXPONENTIAL", case-sensitive, is the
// shifted exponential one; any other word the run's own).
zelv::Result<std::vector<double>> schedule_for(std::string_view scheduler, std::uint64_t steps, double time_shift,
                                               FluxModel m);
// The first step of an image-to-image run: steps - floor(steps x strength),
// the product's integer part 0 when negative or NaN, strength above 1 taken
// as 1.
std::uint64_t t_start_for(std::uint64_t steps, double strength);

// The start latent (1, 16, h, w) in f64: normal draws of `mean` and `stdev`
// from the device's generator, or (Student, StudentT) 11-degree Student-t
// samples of the seed standardised to `mean` and `stdev`, read with the
// channel running fastest and clamped to [-3.6, 3.6].
// Made on `device`.
zelv::Result<zelv_tensor::Tensor> start_noise(zelv_records::entities::queue::NoiseTypeV1 kind, std::int64_t h,
                                              std::int64_t w, std::uint64_t seed, double mean, double stdev,
                                              zelv_tensor::Device device = zelv_tensor::Device::cpu());

// What a run needs beyond its arguments.
struct RunEnv {
  zelv_hub::ClientOptions hub;
  std::shared_ptr<zelv_diffusion::run_report::NetworkReporter> network;
  text_encoder::Sources sources;
  std::vector<CatalogueRow> catalogue = default_catalogue();
  // Network sizes other than FLUX's, for tests with tiny models.
  std::optional<zelv_nets::ClipSettings> clip;
  std::optional<zelv_nets::flux::Config> transformer;
  std::optional<zelv_nets::AutoEncoderKLSettings> autoencoder;
};

zelv::Status run(ArgsFluxCli args, std::optional<zelv_store::db_queue::QueueDb> queue_db,
                 std::optional<std::string> render_id, std::optional<std::string> network_render_id,
                 const RunEnv& env);

}  // namespace zelv_diffusion::flux::generate
