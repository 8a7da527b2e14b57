// The five tensors the FLUX sampler feeds to the transformer, built from the
// text embeddings and the initial latent.
//
// Pure: builds new tensors (or shares the inputs' handles) and changes
// nothing; callable from any thread.
#pragma once

#include <string>

#include "core/result.hpp"
#include "tensor/tensor.hpp"

namespace zelv_diffusion::flux {

struct State {
  ::zelv_tensor::Tensor img;      // (bs, n, 4c): the packed latent (diffusion/flow.hpp)
  ::zelv_tensor::Tensor img_ids;  // (bs, n, 3): (0, r, q) for token r * (w/2) + q, in the latent's dtype
  ::zelv_tensor::Tensor txt;      // (bs, L, d): the text embedding repeated over the batch
  ::zelv_tensor::Tensor txt_ids;  // (bs, L, 3): zeros in the latent's dtype
  ::zelv_tensor::Tensor vec;      // (bs, e): the pooled embedding repeated over the batch

  // From the text embedding (1, L, d), the pooled embedding (1, e) and the
  // latent (bs, c, h, w) with h and w even. Another latent rank, or a latent
  // that does not pack, is an error.
  static zelv::Result<State> make(const ::zelv_tensor::Tensor& txt, const ::zelv_tensor::Tensor& vec,
                                  const ::zelv_tensor::Tensor& latent);

  // "State { img: ..., img_ids: ..., txt: ..., txt_ids: ..., vec: ... }"
  std::string debug_text() const;
};

}  // namespace zelv_diffusion::flux
