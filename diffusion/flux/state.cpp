#include "diffusion/flux/state.hpp"

#include <cstdint>
#include <vector>

#include "diffusion/flow.hpp"

namespace zelv_diffusion::flux {

namespace zt = ::zelv_tensor;

zelv::Result<State> State::make(const zt::Tensor& txt, const zt::Tensor& vec, const zt::Tensor& latent) {
  if (latent.rank() != 4)
    return zelv::err("State: expected a latent of rank 4 (batch, channels, height, width), got shape " +
                     latent.shape().to_string());
  if (txt.rank() != 3 || vec.rank() != 2)
    return zelv::err("State: expected a text embedding (1, L, d) and a pooled embedding (1, e), got " +
                     txt.shape().to_string() + " and " + vec.shape().to_string());
  const zt::DType dtype = latent.dtype();
  const zt::Device device = latent.device();
  const std::int64_t bs = latent.dim(0), h = latent.dim(2), w = latent.dim(3);

  State s;
  ZELV_TRY(s.img, flow::pack(latent));

  // Position ids (0, r, q), made as u32 and converted to the latent's dtype.
  const std::int64_t hh = h / 2, wh = w / 2;
  std::vector<std::uint32_t> ids(static_cast<std::size_t>(hh * wh * 3), 0);
  for (std::int64_t r = 0; r < hh; ++r)
    for (std::int64_t q = 0; q < wh; ++q) {
      const auto k = static_cast<std::size_t>((r * wh + q) * 3);
      ids[k + 1] = static_cast<std::uint32_t>(r);
      ids[k + 2] = static_cast<std::uint32_t>(q);
    }
  ZELV_TRY(auto grid, zt::from_host(std::span<const std::uint32_t>(ids), {hh, wh, 3}, device));
  ZELV_TRY(auto grid_t, zt::to_dtype(grid, dtype));
  ZELV_TRY(auto flat, zt::reshape(grid_t, {1, (hh * w) / 2, 3}));
  ZELV_TRY(s.img_ids, zt::repeat(flat, {bs, 1, 1}));

  ZELV_TRY(s.txt, zt::repeat(txt, {bs, 1, 1}));
  ZELV_TRY(s.txt_ids, zt::zeros({bs, s.txt.dim(1), 3}, dtype, device));
  ZELV_TRY(s.vec, zt::repeat(vec, {bs, 1}));
  return s;
}

std::string State::debug_text() const {
  return "State { img: " + img.to_string() + ", img_ids: " + img_ids.to_string() + ", txt: " + txt.to_string() +
         ", txt_ids: " + txt_ids.to_string() + ", vec: " + vec.to_string() + " }";
}

}  // namespace zelv_diffusion::flux
