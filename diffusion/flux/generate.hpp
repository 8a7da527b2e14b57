// The argument record of a FLUX render and its model variant, as the
// generation dispatch fills them from a render record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "records/entities/queue.hpp"

namespace zelv_diffusion::flux::generate {

enum class FluxModel { Schnell, Dev, QuantizedDev, QuantizedSchnell };

struct ArgsFluxCli {
  std::string prompt;
  std::string uncond_prompt;
  std::optional<std::uint64_t> height;
  std::optional<std::uint64_t> width;
  std::string final_image;  // the output file
  std::optional<double> guidance;
  std::optional<double> eta;
  std::optional<std::string> img2img;
  double img2img_strength = 0;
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
  FluxModel model = FluxModel::QuantizedDev;
  std::optional<std::string> decode_only;  // stored latents to decode instead of sampling
  bool cpu = false;
  bool tracing = false;
  bool quantized_matmul_fallback = false;

  friend bool operator==(const ArgsFluxCli&, const ArgsFluxCli&) = default;
};

}  // namespace zelv_diffusion::flux::generate
