// Step noise of the flow samplers (SD3, FLUX): the fresh noise a sampler adds
// during a step, in the manner of an ancestral sampler. Its amplitude follows
// the step's two time values and `eta` and fades towards the end of the
// schedule; `noise_divergence` picks its shape:
//   -1, 0, 1   plain noise; with -1 or 1 made orthogonal, channel by channel,
//              to the start latent, the prediction and the latent, in turn;
//   otherwise  tiled noise: on an 8 x 8 grid of tiles, |d| + 1 candidates
//              are drawn per tile and the one most (d > 0) or least (d < 0)
//              correlated with the prediction's tile is kept (ties go to the
//              later candidate); the tiles are joined again in place.
// The generator only returns the noise; the caller adds it.
//
// Latents are (batch, channels, height, width), or packed FLUX token
// sequences (batch, tokens, 4 x channels), which tiled mode unpacks with the
// image's pixel size and packs again (flow.hpp).
//
// Tiles are floor(h / 8) by floor(w / 8) cells from the top-left corner; the
// last row and column of tiles also take the rows and columns left over, so
// the noise always covers the whole latent.
//
// Every failure ends without noise (printed, never fatal): the caller then
// adds nothing for that step. Callable from any thread; draws come from the
// given NoiseDraw (by default the device's generator).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "core/result.hpp"
#include "records/entities/queue_record.hpp"
#include "tensor/tensor.hpp"

namespace zelv_diffusion::step_noise {

using zelv_records::entities::queue::NoiseTypeV1;

// Where unit noise comes from. Tests replace it to replay known draws.
class NoiseDraw {
 public:
  virtual ~NoiseDraw() = default;
  // Unit noise shaped like `like`, in its dtype on its device: Student-t
  // with 11 degrees of freedom, location 0, scale 1 (clipped as
  // gpu_student_t_noise clips) for Student and StudentT; standard normal for
  // Gaussian.
  virtual zelv::Result<::zelv_tensor::Tensor> draw(const ::zelv_tensor::Tensor& like, NoiseTypeV1 type) = 0;
};
std::shared_ptr<NoiseDraw> device_noise_draw();

// One tile of the grid: the chosen candidate and its correlation with the
// prediction's tile, or empty.
struct TileSlot {
  ::zelv_tensor::Tensor noise;
  double score = 0.0;
};
using Slots = std::vector<std::optional<TileSlot>>;

// Noise for one step (see above), shaped like `latent`, or nothing.
// `s_curr`, `s_next`: the step's start and end times; `step_index` of a
// schedule of `schedule_len` values; `height`, `width`: the image size in
// pixels (used only to unpack a packed latent). The amplitude is
// eta * sigma_up * sigma_down^2 * (1 - step_index / schedule_len)^2 with
// sigma_down = sqrt(s^2 - (s/n)^2 (n^2 - s^2)) and
// sigma_up = sqrt(|(n/s)^2 (s^2 - n^2)|); no noise when eta <= 0 or
// s_next <= 0.
std::optional<::zelv_tensor::Tensor> generate_step_noise(
    const ::zelv_tensor::Tensor& latent, double s_curr, double s_next, std::uint64_t step_index,
    std::uint64_t schedule_len, double eta, NoiseTypeV1 noise_type, const ::zelv_tensor::Tensor& prediction,
    std::int64_t noise_divergence, const ::zelv_tensor::Tensor& start_latent, std::uint64_t height,
    std::uint64_t width, NoiseDraw& draw = *device_noise_draw());

// Joins a grid of `grid` x `grid` slots (slot = row * grid + column): each
// row's present tiles side by side along axis 3, rows without any tile left
// out, the rows along axis 2. No row at all, or a grid of 0, is the error
// "No valid tiles to reassemble"; tiles that do not fit are the tensor
// library's error.
zelv::Result<::zelv_tensor::Tensor> reassemble_tensor(const Slots& slots, std::size_t grid);

}  // namespace zelv_diffusion::step_noise
