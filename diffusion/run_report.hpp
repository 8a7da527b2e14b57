// What a step-wise generator reports while it samples: the cancel check and
// the step number in the stored render, network-render progress, and the
// preview image of each step. Shared by the samplers of every pipeline.
//
// Record writes follow the store's render rules (store/render_status.hpp)
// inside one `modify_render`, so the cancel check and the step write are one
// transaction, a running-status write never replaces CANCEL or CANCELED, and
// a render deleted meanwhile is not written back.
//
// Called from the generator's blocking thread; the network reporter may be
// called from several runs at once.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "diffusion/latent_formats.hpp"
#include "records/entities/queue_record.hpp"
#include "store/db_queue.hpp"
#include "tensor/tensor.hpp"

namespace zelv_diffusion::run_report {

// Progress and previews of a network render, sent to the maker's service.
// Implemented by the render network; a run without one sends nothing.
class NetworkReporter {
 public:
  virtual ~NetworkReporter() = default;
  // RENDERING at `step`. Failures are the reporter's own business.
  virtual void step_progress(const std::string& network_render_id, std::uint64_t step) = 0;
  // Uploads the preview file at `path`.
  virtual zelv::Status upload_preview(const std::string& network_render_id, const std::string& path) = 0;
};

struct RunReport {
  std::optional<zelv_store::db_queue::QueueDb> queue;  // enables the cancel check and step writes
  std::optional<std::string> render_id;
  std::optional<std::string> network_render_id;
  std::shared_ptr<NetworkReporter> network;
  std::optional<zelv_records::entities::queue::RenderModelV3> render;  // embedded into previews
  std::optional<std::string> output_name;                              // previews only when given
};

// The report of one run: its queue entry and network render, and the record
// and file name its previews carry.
RunReport for_run(std::optional<zelv_store::db_queue::QueueDb> queue, std::optional<std::string> render_id,
                  std::optional<std::string> network_render_id, std::shared_ptr<NetworkReporter> network,
                  std::optional<zelv_records::entities::queue::RenderModelV3> render,
                  std::optional<std::string> output_name);

// A running-status word (LOADING, RENDERING) on the stored render, step
// cleared, under the same rules as `begin_step`: never over CANCEL or
// CANCELED, a render deleted meanwhile stays deleted (an error). Without a
// queue nothing happens; without a render id "no id found" is printed.
zelv::Status store_status(const RunReport& report, std::string_view word);

// Before sampling step `step`: a render reading CANCEL becomes CANCELED and
// the answer is true (stop; also for one already CANCELED); otherwise the
// render gets RENDERING and `step`, and the answer is false. Without a queue
// nothing happens; without a render id "no id found" is printed. A render
// that cannot be read or written (deleted meanwhile, undecodable) is an
// error and stays as it is.
zelv::Result<bool> begin_step(const RunReport& report, std::uint64_t step);

// Network progress of `step`, when the run has a network render id and a
// reporter.
void network_step(const RunReport& report, std::uint64_t step);

// The preview of `latent` (its first batch entry, mapped to RGB with the
// variant's table) written under the output name with the render embedded,
// then uploaded for a network render (an upload failure is printed to
// standard error and the run goes on). Returns the file written, or nothing
// without an output name or when the latent's channel count has no colour
// table for `variant` (printed; no failure). Writing errors are errors.
zelv::Result<std::optional<std::string>> write_preview(const RunReport& report, const ::zelv_tensor::Tensor& latent,
                                                       latent_formats::LatentVariant variant);

}  // namespace zelv_diffusion::run_report
