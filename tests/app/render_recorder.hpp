// What the render tests share: a network reporter that records the
// progress and previews a run sends, as the service would see them, with the
// stored record read at each report (optionally storing CANCEL when one step
// is reported); and one queue-runner pass over a stored render.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/queue.hpp"
#include "diffusion/run_report.hpp"
#include "media/files.hpp"
#include "store/db_queue.hpp"
#include "tests/app/render_queue_util.hpp"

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

// One queue-runner pass with `renv`, its console output captured.
inline zelv_app::queue::PassResult quiet_pass(const QueueFixture& fx, const zelv_app::queue::RunnerEnv& renv) {
  std::set<std::string> reported;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  auto result = run_to_end(zelv_app::queue::run_pass(fx.queue, fx.system, renv, reported));
  testing::internal::GetCapturedStdout();
  testing::internal::GetCapturedStderr();
  return result;
}

// Stores `r`, runs one runner pass with `renv` (output captured) and
// returns the stored record after it (empty when it cannot be read).
inline zelv_records::entities::queue::RenderModelV3 run_one_pass(
    const QueueFixture& fx, const zelv_records::entities::queue::RenderModelV3& r,
    const zelv_app::queue::RunnerEnv& renv) {
  namespace dq = zelv_store::db_queue;
  namespace q = zelv_app::queue;
  EXPECT_TRUE(dq::update_render(fx.queue, r).ok());
  EXPECT_EQ(quiet_pass(fx, renv), q::PassResult::Rendered);
  auto after = dq::get_render(*r.id, fx.queue);
  EXPECT_TRUE(after.ok());
  return after.ok() ? *after : zelv_records::entities::queue::RenderModelV3{};
}

}  // namespace zelv_test
