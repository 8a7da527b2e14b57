#include "store/render_status.hpp"

namespace zelv_store::render_status {

bool runner_takes(std::string_view status) {
  return status != kFinished && status != kError && status != kCancel && status != kCanceled &&
         status != kNetwork && status != kPaused;
}

bool listed(std::string_view status) { return status != kFinished; }

bool is_cancelled(std::string_view status) { return status == kCancel || status == kCanceled; }

bool take(zelv_records::entities::queue::RenderModelV3& render, zelv_records::Timestamp now) {
  if (!runner_takes(render.status)) return false;
  render.status = std::string(kRendering);
  render.started = now;
  return true;
}

bool report_progress(zelv_records::entities::queue::RenderModelV3& render, std::string_view word,
                     std::optional<std::uint64_t> step) {
  if (step) render.step = step;
  if (is_cancelled(render.status)) return false;
  render.status = std::string(word);
  return true;
}

bool acknowledge_cancel(zelv_records::entities::queue::RenderModelV3& render) {
  if (render.status == kCancel) {
    render.status = std::string(kCanceled);
    return true;
  }
  return render.status == kCanceled;
}

void close_run(zelv_records::entities::queue::RenderModelV3& render, const zelv::Result<std::string>& outcome,
               zelv_records::Timestamp now) {
  if (!outcome.ok()) {
    render.status = std::string(kError);
    render.notes = outcome.error();
  } else if (!is_cancelled(render.status)) {
    render.status = std::string(kFinished);
  }
  render.finished = now;
}

}  // namespace zelv_store::render_status
