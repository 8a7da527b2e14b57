// Pieces of flow-matching sampling that the SD3 and FLUX pipelines share:
// the time schedule and the token packing of latents.
//
// All functions are pure: they keep no state and never change their inputs;
// callable from any thread.
//
// Packing: a latent (b, c, h, w) with h and w even becomes a sequence
// (b, n, 4c) of n = (h/2)(w/2) tokens, one per 2x2 patch. Token
// k = r * (w/2) + q holds the patch whose top-left cell is (2r, 2q); its
// features run channel first, then row in the patch, then column:
// feature ch * 4 + dy * 2 + dx holds cell (ch, 2r + dy, 2q + dx).
// For a latent of h = 2 ceil(H/16) by w = 2 ceil(W/16) cells, `unpack` with
// the pixel size H, W inverts `pack` exactly, and the other way round.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "core/result.hpp"
#include "tensor/tensor.hpp"

namespace zelv_diffusion::flow {

// The optional shift of a schedule: image sequence length, base shift and
// maximum shift.
struct ScheduleShift {
  std::uint64_t seq_len = 0;
  double base_shift = 0.0;
  double max_shift = 0.0;
};

// num_steps + 1 times falling from 1 to 0 in equal steps, each
// (num_steps - i) / num_steps as one f64 division. With a shift,
// m = (max - base) / 3840, mu = (m * -256 + base) + seq_len * m (the line
// through (256, base) and (4096, max)), e = exp(mu), and every t becomes
// e / ((1/t - 1) + e): 1 stays 1 and 0 stays exactly 0. With 0 steps the
// one value is 0/0, not a number (a schedule of one value has no step).
// More than limits::kMaxSteps steps are refused.
zelv::Result<std::vector<double>> get_schedule(std::uint64_t num_steps, std::optional<ScheduleShift> shift);

// The token sequence of a rank-4 latent (see above); another rank is an
// error. Halves are taken by integer division.
zelv::Result<::zelv_tensor::Tensor> pack(const ::zelv_tensor::Tensor& latent);

// The latent of a rank-3 token sequence (b, n, f) for an image of `height`
// by `width` pixels: (b, f/4, 2 ceil(height/16), 2 ceil(width/16)). Another
// rank, or n and f that do not fit that size, is an error.
zelv::Result<::zelv_tensor::Tensor> unpack(const ::zelv_tensor::Tensor& packed, std::uint64_t height,
                                           std::uint64_t width);

}  // namespace zelv_diffusion::flow
