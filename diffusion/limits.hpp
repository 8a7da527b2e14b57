// What a render may ask of ZELV: the step count, image sides, frame count and
// the other values that size an allocation or a loop of a render, each with
// the range it must lie in. One set of limits for every render, local or
// taken from the render network:
//   - the generation dispatch checks every render with `check_render` before
//     it reaches a generator or an engine, and the network worker refuses a
//     job that fails it (ERROR with the same text) before it renders;
//   - each generator checks the values it will use (defaults applied) with
//     `check_run`, and each schedule builder its step count with
//     `check_schedule_steps`, before allocating anything, so a direct caller
//     is held to the same limits.
//
// A refusal is an error text that names the field, its value and its range:
//   "steps 196394646309 is outside 1 to 250"
//   "steps 251 is more than 250"            (a schedule builder)
//   "pos is 9000 bytes long, longer than 8192"
//   "loras holds 17 entries, more than 16"
//
// Pure functions; callable from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/result.hpp"
#include "records/entities/queue_record.hpp"

namespace zelv_diffusion::limits {

// Denoising steps (each one or more model calls and a preview).
inline constexpr std::uint64_t kMinSteps = 1;
inline constexpr std::uint64_t kMaxSteps = 250;
// Width and height in pixels.
inline constexpr std::uint64_t kMinSide = 1;
inline constexpr std::uint64_t kMaxSide = 4096;
// Images of a video; 0 for a still image.
inline constexpr std::uint64_t kMaxFrames = 1024;
// Model calls per step of the flow samplers' implicit refinement (0 and 1
// refine nothing).
inline constexpr std::uint64_t kMaxImplicitSteps = 20;
// Tiled step noise draws |d| + 1 candidates for each of its tiles every step.
inline constexpr std::int64_t kMaxNoiseDivergence = 64;
// Prompt and negative prompt: the text encoders run one window per 77
// tokens of it.
inline constexpr std::size_t kMaxPromptBytes = 8192;
// Model files of a render (each one is looked up and loaded).
inline constexpr std::size_t kMaxModelFiles = 64;
// LoRA adapters of a render, and files of one adapter.
inline constexpr std::size_t kMaxLoras = 16;
inline constexpr std::size_t kMaxLoraFiles = 16;

zelv::Status check_steps(std::uint64_t steps);
// The schedule builders' bound: at most kMaxSteps. A count of 0 is theirs to
// answer (each documents what an empty schedule gives).
zelv::Status check_schedule_steps(std::uint64_t steps);
// `field` is "width" or "height".
zelv::Status check_side(std::string_view field, std::uint64_t pixels);
zelv::Status check_frames(std::uint64_t frames);
zelv::Status check_implicit_steps(std::uint64_t implicit_steps);
zelv::Status check_noise_divergence(std::int64_t divergence);
// `field` is "pos" or "neg".
zelv::Status check_prompt(std::string_view field, std::string_view text);

// The values a generator runs with, its defaults applied.
struct RunValues {
  std::uint64_t steps = 0;
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  std::uint64_t implicit_steps = 1;
  std::int64_t noise_divergence = 0;
  std::string_view pos;
  std::string_view neg;
  std::size_t model_files = 0;
};
// The first value out of range, in the order of the fields above.
zelv::Status check_run(const RunValues& values);

// Every bounded field that the render holds (absent fields take the
// generator's default, which is within range), in the record's field order.
zelv::Status check_render(const zelv_records::entities::queue::RenderModelV3& render);

// The most pixels of an image-to-image source whose latent, at an eighth of
// its sides, is `latent_h` x `latent_w`: a source of the render's size with
// up to 8 pixels more on each side (a larger one cannot give the render's
// latent, and is refused as soon as its header is read).
std::uint64_t source_pixels_for_latent(std::int64_t latent_h, std::int64_t latent_w);

}  // namespace zelv_diffusion::limits
