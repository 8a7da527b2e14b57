// A network reporter for render tests: records the progress and previews a
// run sends, as the service would see them, with the stored record read at
// each report; optionally stores CANCEL when one step is reported.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "diffusion/run_report.hpp"
#include "media/files.hpp"
#include "store/db_queue.hpp"

namespace zelv_test {

struct RenderRecorder final : zelv_diffusion::run_report::NetworkReporter {
  std::optional<zelv_store::db_queue::QueueDb> queue;
  std::string id;
  // CANCEL is stored when this step is reported (not the report of step 0
  // made before the loop).
  std::optional<std::uint64_t> cancel_after;
  std::mutex mu;
  std::vector<std::string> seen;     // "step:stored status:stored step"
  std::vector<std::string> uploads;  // status embedded in each preview

  void step_progress(const std::string&, std::uint64_t step) override {
    namespace dq = zelv_store::db_queue;
    std::lock_guard lock(mu);
    std::string stored = "-";
    if (queue) {
      auto r = dq::get_render(id, *queue);
      if (r.ok()) stored = r->status + ":" + (r->step ? std::to_string(*r->step) : "none");
      if (cancel_after && *cancel_after == step && seen.size() > 1) {
        EXPECT_TRUE(dq::modify_render(*queue, id, [](auto& x) { x.status = "CANCEL"; }).ok());
      }
    }
    seen.push_back(std::to_string(step) + ":" + stored);
  }
  zelv::Status upload_preview(const std::string&, const std::string& path) override {
    std::lock_guard lock(mu);
    auto rec = zelv_media::files::png_load_metadata(path);
    uploads.push_back(rec.ok() && *rec ? (*rec)->status : "no record");
    return {};
  }
};

}  // namespace zelv_test
