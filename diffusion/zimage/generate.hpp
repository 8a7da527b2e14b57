// The Z-Image run: one render record in, one PNG with its record out.
// Fetches the tokenizer, the Qwen 3 text encoder and the VAE from the
// publisher's repository and the transformer from the chosen model's
// repository (Hub cache), encodes the templated prompt (and the negative
// when guidance is above 1), draws the start noise, optionally mixes in a
// source image's latents, runs the Euler loop over the flow-match schedule
// with optional classifier-free guidance, decodes and saves.
//
// Reports go to the stored render (LOADING, then RENDERING with each step)
// through run_report, which also carries the cancel check: a render read as
// CANCEL before a step becomes CANCELED and the run returns success without
// an image. Previews of each step but the last are written under the output
// name.
//
// Device and element type: CUDA device 0 in bf16, or the CPU in f32 with
// `cpu` or where there is no device; one element type for every weight, the
// latents, the noise and the source image. Each network (the text encoder,
// the autoencoder of a source image, the transformer, the decoding
// autoencoder) is compared with the free device memory before it loads,
// loaded at its stage and dropped when the stage ends; one that cannot fit
// ends the run with "cannot load the Z-Image transformer on cuda:0: it
// needs ..., ... free on {GPU}".
//
// Runs on one blocking thread for the whole render. Errors carry the failing
// stage's text; the dispatch turns them into the render's ERROR. Nothing is
// written to the output path unless the image is complete.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/result.hpp"
#include "diffusion/run_report.hpp"
#include "diffusion/zimage/schedule.hpp"
#include "hub/client.hpp"
#include "records/entities/queue_record.hpp"
#include "store/db_queue.hpp"
#include "tensor/device.hpp"

namespace zelv_diffusion::zimage {

// What a run needs beyond the render.
struct RunEnv {
  zelv_hub::ClientOptions hub;
  std::shared_ptr<zelv_diffusion::run_report::NetworkReporter> network;
  Repositories repos;
};

// The output record of `render` as run (defaults filled in, prompts
// cleaned, no filename, status "RENDERING").
zelv_records::entities::queue::RenderModelV3 output_record(const zelv_records::entities::queue::RenderModelV3& render,
                                                           const Repositories& repos);

// The dtype the route loads its networks in on `device` (floats; 8-bit
// float tensors as the tensor library holds them).
zelv_tensor::DType weights_dtype(zelv_tensor::Device device);

zelv::Status run(std::optional<zelv_store::db_queue::QueueDb> queue_db,
                 zelv_records::entities::queue::RenderModelV3 render, std::optional<std::string> render_id,
                 std::optional<std::string> network_render_id, bool cpu, const RunEnv& env);

}  // namespace zelv_diffusion::zimage
