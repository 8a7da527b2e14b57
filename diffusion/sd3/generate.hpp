// The argument record of an SD3 render, as the generation dispatch fills it
// from a render record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "records/entities/queue.hpp"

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

}  // namespace zelv_diffusion::sd3::generate
