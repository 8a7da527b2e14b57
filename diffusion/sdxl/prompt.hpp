// Prompt encoding of the SDXL run: the prompt (and, with guidance, the
// negative prompt) through one CLIP text encoder, window by window.
//
// The prompt's ids (with the tokenizer's start and end markers for the whole
// text) are cut into windows of 77 from one list, each padded with the pad
// word's id; every window's last hidden state is laid end to end along the
// token axis. With guidance row 0 is the negative prompt's state divided by
// the window count k (repeated per window), row 1 the prompt. The encoders
// compute in f32 whatever `dtype` asks for; the result is in `dtype`.
//
// Blocking; called from the run's thread. Errors: file resolution (the Hub
// client's), the tokenizer's load and encode errors, a pad word missing from
// the vocabulary, a weight file that cannot be opened or lacks a tensor,
// "the negative prompt is too long, {} > max-tokens ({})" (with guidance),
// "no embeddings".
#pragma once

#include <optional>
#include <string>

#include "core/result.hpp"
#include "diffusion/sdxl/config.hpp"
#include "hub/client.hpp"
#include "tensor/tensor.hpp"

namespace zelv_diffusion::sdxl {

zelv::Result<::zelv_tensor::Tensor> text_embeddings(const std::string& prompt, const std::string& uncond_prompt,
                                                    const StableDiffusionConfig& config, bool half,
                                                    ::zelv_tensor::Device device, ::zelv_tensor::DType dtype,
                                                    bool use_guide_scale, bool first,
                                                    const std::optional<std::string>& reponame,
                                                    const zelv_hub::Client& hub);

}  // namespace zelv_diffusion::sdxl
