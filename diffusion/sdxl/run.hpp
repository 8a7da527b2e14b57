// The SDXL generation run: one render record (text-to-image, or img2img
// from one source image) rendered on `RunEnv::device` (the dispatch gives
// CUDA device 0 where there is one, else the CPU) into a PNG at its `filename`,
// with the render information embedded ("RENDERED" in the final image,
// "RENDERING" in the previews written at the same path after each step
// while i + 2 < steps).
//
// While it runs with a queue database it keeps the stored render up to date
// through `modify_render` under the store's render rules: LOADING at the
// start and once the scheduler is ready, RENDERING before the UNet loads,
// then before each step the cancel check and the step in one transaction
// (CANCEL becomes CANCELED and the loop stops; the partly denoised latents
// are still decoded and saved, and the run succeeds). A render deleted
// meanwhile is not written back: the run ends with the store's error. The
// final status is the queue runner's, never the run's.
//
// Randomness comes from a generator of the run's own, seeded from `seed`
// with the device stream's algorithm (unseeded: from the system's entropy),
// so a seeded render gives the same pixels whatever else draws meanwhile.
//
// Blocking; runs on one thread of the pool of blocking threads. Errors are
// texts for the render's notes: a value outside the render limits
// (diffusion/limits.hpp), no output file name, a strength outside [0, 1],
// scheduler construction, a model file that cannot be resolved (the second
// text encoder included), prompt encoding, network building (missing or
// misshapen weights, a network larger than the free device memory), tensor
// failures (out of device memory), preview or image writes, a failed read or
// write of the stored render.
//
// Each network is loaded onto the device at the stage that needs it and
// dropped when the stage ends (the device pool trimmed after it): the text
// encoders one at a time, the autoencoder of an img2img encode, the UNet for
// the loop, the autoencoder for the decode (in tiles when the whole decode
// would not fit the device).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/result.hpp"
#include "diffusion/run_report.hpp"
#include "diffusion/sdxl/config.hpp"
#include "hub/client.hpp"
#include "nets/vae.hpp"
#include "records/entities/queue_record.hpp"
#include "store/db_queue.hpp"
#include "store/db_system.hpp"
#include "tensor/tensor.hpp"

namespace zelv_diffusion::sdxl {

using zelv_records::entities::queue::RenderModelV3;

// What the run is given besides the render. The defaults are the program's:
// the SDXL configuration, the user's Hub cache and token, the CPU, no
// network reporter. Tests swap in a tiny configuration and a fake cache.
struct RunEnv {
  // (height, width, eta, scheduler word) -> configuration.
  std::function<StableDiffusionConfig(std::optional<std::uint64_t>, std::optional<std::uint64_t>,
                                      std::optional<double>, const std::optional<std::string>&)>
      config = [](std::optional<std::uint64_t> h, std::optional<std::uint64_t> w, std::optional<double> eta,
                  const std::optional<std::string>& word) {
        return StableDiffusionConfig::sdxl(std::nullopt, h, w, eta, word);
      };
  // Absent: the user's Hub cache and token (ClientOptions::from_environment).
  std::optional<zelv_hub::ClientOptions> hub;
  std::shared_ptr<run_report::NetworkReporter> network;
  ::zelv_tensor::Device device = ::zelv_tensor::Device::cpu();
};

zelv::Status run(std::optional<zelv_store::db_queue::QueueDb> queue, RenderModelV3 render,
                 std::optional<zelv_store::db_system::SystemDb> system, std::optional<std::string> network_render_id,
                 const RunEnv& env = RunEnv{});

// The final image: latents / 0.13025 through the VAE decoder, mapped from
// [-1, 1] to 8 bits (fraction dropped), the first image of the batch written
// at `output_filename(filename, index + 1, 1)` with `info` embedded when
// given.
zelv::Status decode_save_image(const zelv_nets::AutoEncoderKL& vae, const ::zelv_tensor::Tensor& latents,
                               std::uint64_t index, const std::string& filename,
                               const std::optional<RenderModelV3>& info);

// The prompt as the run uses it: a last space removed, then a last comma.
std::string trim_prompt(std::string prompt);
// The negative prompt cut to at most 308 bytes on a character boundary.
std::string cut_negative(std::string neg);

}  // namespace zelv_diffusion::sdxl
