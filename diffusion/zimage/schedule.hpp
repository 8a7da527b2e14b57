// The Z-Image flow-matching schedule and the rules of a run that need no
// network: prompt cleaning, the model choice, the size check and the
// img2img start.
//
// Schedule, with shift s and n steps, shift(x) = s x / (1 + (s - 1) x):
// u_i = 1 + (i / n)(shift(1/1000) - 1) for i < n; timesteps[i] = 1000 u_i
// (unshifted); sigmas[i] = shift(u_i), sigmas[n] = 0. The transformer sees
// t = (1000 - timesteps[i]) / 1000, rising from 0.
//
// Pure functions (but `Repositories::from_environment`, which reads the
// environment); any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace zelv_diffusion::zimage {

struct Schedule {
  std::vector<double> timesteps;  // n values
  std::vector<double> sigmas;     // n + 1 values, the last 0
};

// Error "steps must be at least 1" for 0, the limits' error for more than
// limits::kMaxSteps, and an error for a shift that is not a positive finite
// number.
zelv::Result<Schedule> make_schedule(std::uint64_t steps, double shift);

// The transformer's time input at step i.
double time_input(const Schedule& s, std::size_t i);

// The first step of an img2img run: steps - 1 - floor(steps x strength),
// 0 when that is negative or the strength is NaN (so strength >= 1 runs
// every step).
std::size_t img2img_start_index(std::uint64_t steps, double strength);

// The share of noise in the img2img start latents: timesteps[start] / 1000
// (the image latents take 1 - u).
double img2img_noise_share(const Schedule& s, std::size_t start);

// At most 2048 bytes ending at a character boundary, then one trailing
// space removed, then one trailing comma removed.
std::string clean_prompt(std::string_view text);

enum class Model { Turbo, TurboBf16, Turbo8 };
std::string_view model_name(Model m);  // "Turbo", "TurboBf16", "Turbo8"

// Repository ids. The conversions' ids are configuration: the variables
// named below override these defaults when set and not empty.
struct Repositories {
  std::string publisher = "Tongyi-MAI/Z-Image-Turbo";
  std::string bf16 = "zelv-labs/Z-Image-Turbo-BF16";
  std::string eight_bit = "zelv-labs/Z-Image-Turbo-8bit";
  const std::string& transformer_repo(Model m) const;

  static constexpr const char* k_bf16_variable = "ZELV_Z_IMAGE_BF16_REPO";
  static constexpr const char* k_eight_bit_variable = "ZELV_Z_IMAGE_8BIT_REPO";
  // The ids with the variables' values read through `lookup` (null: unset).
  // A value that is no repository id is an error naming its variable.
  static zelv::Result<Repositories> configured(const std::function<const char*(const char*)>& lookup);
  // `configured` from the process environment.
  static zelv::Result<Repositories> from_environment();
};

// Absent: TurboBf16; the publisher's id: Turbo; the conversions' ids: theirs;
// any other text: Turbo.
Model choose_model(const std::optional<std::string>& reponame, const Repositories& repos);

// Width and height must be positive multiples of 16. The error for a
// nonzero size names it and the two nearest multiples:
// "Image dimensions must be divisible by 16. Got 1000x700. Try 992x688 or
// 1008x704 instead."
zelv::Result<void> check_size(std::uint64_t width, std::uint64_t height);

}  // namespace zelv_diffusion::zimage
