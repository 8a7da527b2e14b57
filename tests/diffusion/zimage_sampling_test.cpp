// The Z-Image denoising loop with a stand-in transformer: latents against the
// numpy reference (tests/reference/zimage_sampler.py: schedule, img2img
// start and mix, Euler steps with the negated prediction, guidance with one
// or two passes), the order of step reports and previews, and cancel.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "diffusion/zimage/sampling.hpp"
#include "store/db_queue.hpp"
#include "tests/diffusion/replay_draw.hpp"
#include "tests/support/must.hpp"
#include "tests/support/temp_home.hpp"

namespace {

namespace zt = ::zelv_tensor;
namespace zz = ::zelv_diffusion::zimage;
namespace rr = ::zelv_diffusion::run_report;
namespace dq = ::zelv_store::db_queue;
using nlohmann::json;
using zelv_records::entities::queue::RenderModelV3;
using zelv_test::f64_tensor;
using zelv_test::must;
using zelv_test::values;

// pred[0, c] = (0.5 + t) x[0, c] + 0.1 (c + 1) mean(caption), as in the
// reference; records the time input of every pass.
struct ZImageStandIn {
  // One entry a pass, so its size is also the number of passes made.
  std::vector<double> times;
  std::function<void(std::size_t)> before_call;

  // The returned function holds a pointer to this object, which therefore has to outlive the
  // denoise call that uses it.
  zz::Transformer fn() {
    return [this](const zt::Tensor& x, double t, const zt::Tensor& caption) -> zelv::Result<zt::Tensor> {
      if (before_call) before_call(times.size());
      times.push_back(t);
      // The time is stored before this check, so a refused pass counts too. The loop has to add a
      // frame axis of length 1 to its rank 4 latents before it calls the transformer.
      if (x.rank() != 5 || x.dim(2) != 1) return zelv::err("latents without the frame axis: " + x.shape().to_string());
      const auto xs = values(x), cs = values(caption);
      double mean = 0;
      for (double v : cs) mean += v;
      // The mean is the caption's only influence. Captions with different means give different
      // predictions, which makes the guidance between prompt and negative show up in the result.
      // An empty caption would divide by zero.
      mean /= static_cast<double>(cs.size());
      const auto per_channel = static_cast<std::size_t>(x.dim(3) * x.dim(4));
      std::vector<double> out(xs.size());
      for (std::size_t i = 0; i < xs.size(); ++i)
        out[i] = (0.5 + t) * xs[i] + 0.1 * static_cast<double>(i / per_channel + 1) * mean;
      return zt::from_host(std::span<const double>(out), x.shape());
    };
  }
};

json sampling_fixture() {
  std::ifstream in(std::string(ZELV_SOURCE_DIR) + "/tests/fixtures/zimage_sampler/cases.json");
  return json::parse(in);
}

zt::Shape dims_shape(const json& j) { return zt::Shape(j.get<std::vector<std::int64_t>>()); }

TEST(ZImageSampler, MatchesTheReference) {
  const json f = sampling_fixture();
  const zt::Shape shape = dims_shape(f["shape"]);
  const auto noise = f64_tensor(f["noise"], shape);
  const auto image = f64_tensor(f["image"], shape);
  const auto caption = f64_tensor(f["caption"]["values"], dims_shape(f["caption"]["shape"]));
  const auto negative = f64_tensor(f["negative"]["values"], dims_shape(f["negative"]["shape"]));
  for (const auto& c : f["cases"]) {
    SCOPED_TRACE(c["name"].get<std::string>());
    const auto steps = c["steps"].get<std::uint64_t>();
    const auto schedule = must(zz::make_schedule(steps, c["shift"].get<double>()));
    std::optional<zt::Tensor> source;
    std::size_t start = 0;
    // A null strength means no source image: the run starts at step 0 from pure noise.
    if (!c["strength"].is_null()) {
      source = image;
      start = zz::img2img_start_index(steps, c["strength"].get<double>());
    }
    EXPECT_EQ(start, c["start"].get<std::size_t>());
    zz::Conditioning cond{caption, std::nullopt, c["guidance"].get<double>()};
    if (c["negative"].get<bool>()) cond.negative = negative;
    ZImageStandIn model;
    const auto x0 = must(zz::start_latents(noise, source, schedule, start));
    // An empty report is enough here: the loop runs without a queue or a service behind it.
    const auto out = must(zz::denoise(model.fn(), x0, schedule, start, cond, rr::RunReport{}));
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->shape(), shape);
    const auto want_t = c["times"].get<std::vector<double>>();
    // Checked before the values, since the loop below indexes both lists. It also catches a
    // guidance pass that was left out or made twice.
    ASSERT_EQ(model.times.size(), want_t.size());  // one or two passes per step
    for (std::size_t i = 0; i < want_t.size(); ++i) EXPECT_NEAR(model.times[i], want_t[i], 1e-15) << i;
    const auto got = values(*out);
    const auto want = c["expected"].get<std::vector<double>>();
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) ASSERT_NEAR(got[i], want[i], 1e-12 * (1 + std::abs(want[i]))) << i;
  }
}

// What the service side sees, in order: "step N" and "preview".
struct Events final : rr::NetworkReporter {
  std::vector<std::string> seen;
  std::function<void(std::uint64_t)> on_step;
  // The step is recorded before the hook runs, so a step whose hook stores a cancel still appears
  // in the list.
  void step_progress(const std::string& nr, std::uint64_t step) override {
    EXPECT_EQ(nr, "nr-22");
    seen.push_back("step " + std::to_string(step));
    if (on_step) on_step(step);
  }
  // The file has to be on disk by the time of the upload, so the loop must write the preview first
  // and then announce it.
  zelv::Status upload_preview(const std::string&, const std::string& path) override {
    EXPECT_TRUE(std::filesystem::exists(path)) << path;
    seen.push_back("preview");
    return {};
  }
};

// A render in a real queue database, in a temporary home. The order of members matters: the queue
// opens a path under home, so home is built first, and being destroyed last it also outlasts the
// queue.
struct Queued {
  zelv_test::TempHome home;
  dq::QueueDb queue = must(dq::load_queue_at(home.path() + "/ZELV/config/queue.db"));
  std::string id;
  // Shared with the run report, so a test can read the events after the loop has ended.
  std::shared_ptr<Events> events = std::make_shared<Events>();
  Queued() {
    RenderModelV3 r;
    r.status = "LOADING";
    id = *must(dq::enqueue_render(queue, r)).id;
  }
  // The stored render says LOADING and this record says RENDERING, so a test can tell that the
  // loop wrote to the queue. Each call makes a new report on the same render.
  rr::RunReport report() const {
    RenderModelV3 meta;
    meta.status = "RENDERING";
    return rr::for_run(queue, id, std::string("nr-22"), events, meta, home.path() + "/zimage.png");
  }
};

TEST(ZImageSampler, ReportsEachStepThenItsPreview) {
  const json f = sampling_fixture();
  const zt::Shape shape = dims_shape(f["shape"]);
  const auto noise = f64_tensor(f["noise"], shape);
  const auto caption = f64_tensor(f["caption"]["values"], dims_shape(f["caption"]["shape"]));
  struct Case {
    std::uint64_t steps;
    std::size_t start;
    std::vector<std::string> seen;
  };
  // Step numbers are positions in the whole schedule, not counts from the start: 9 steps from
  // index 7 report 7 and 8. The last step has no preview.
  const Case cases[] = {
      {3, 0, {"step 0", "preview", "step 1", "preview", "step 2"}},  // no preview of the last step
      {9, 7, {"step 7", "preview", "step 8"}},                       // img2img jumps to its start
      {1, 0, {"step 0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.steps);
    // A new queue and event list for each case; otherwise the events of one would run into the
    // next.
    Queued q;
    ZImageStandIn model;
    const auto schedule = must(zz::make_schedule(c.steps, 1.15));
    const auto out = must(zz::denoise(model.fn(), noise, schedule, c.start, {caption, std::nullopt, 1.0}, q.report()));
    EXPECT_TRUE(out.has_value());
    EXPECT_EQ(q.events->seen, c.seen);
    const auto stored = must(dq::get_render(q.id, q.queue));
    EXPECT_EQ(stored.status, "RENDERING");
    // The stored step is the last index, also from 0: 8 for a run of 9, whether it began at 0 or
    // at 7.
    EXPECT_EQ(stored.step, c.steps - 1);
  }
}

TEST(ZImageSampler, CancelStoredDuringAStepEndsBeforeTheNext) {
  const json f = sampling_fixture();
  const zt::Shape shape = dims_shape(f["shape"]);
  const auto noise = f64_tensor(f["noise"], shape);
  const auto caption = f64_tensor(f["caption"]["values"], dims_shape(f["caption"]["shape"]));
  const auto negative = f64_tensor(f["negative"]["values"], dims_shape(f["negative"]["shape"]));
  Queued q;
  // The front end stores CANCEL while step 3 computes (two passes a step).
  q.events->on_step = [&](std::uint64_t step) {
    // Changes only the stored status, as another process would. The loop can learn of it only by
    // reading the queue again.
    if (step == 3) must(dq::modify_render(q.queue, q.id, [](RenderModelV3& r) { r.status = "CANCEL"; }));
  };
  ZImageStandIn model;
  const auto schedule = must(zz::make_schedule(9, 1.15));
  const auto out = must(zz::denoise(model.fn(), noise, schedule, 0, {caption, negative, 4.0}, q.report()));
  // A cancel is no error: must() passes, and the optional inside is empty.
  EXPECT_FALSE(out.has_value());
  // Steps 0 to 3 with two passes each: 4 * 2 = 8. The step under way is finished, and no pass of
  // step 4 begins.
  EXPECT_EQ(model.times.size(), 8u);
  // Step 3 ends with its preview; step 4 is never reported.
  ASSERT_EQ(q.events->seen.size(), 8u);
  EXPECT_EQ(q.events->seen[6], "step 3");
  EXPECT_EQ(q.events->seen[7], "preview");
  const auto stored = must(dq::get_render(q.id, q.queue));
  // CANCEL is the request and CANCELED the loop's answer to it. The step stays at 3, the last one
  // reported.
  EXPECT_EQ(stored.status, "CANCELED");
  EXPECT_EQ(stored.step, 3u);

  // Already cancelled: no pass at all.
  ZImageStandIn idle;
  // The render is now stored as CANCELED, and that state too has to stop a run before its first
  // pass.
  EXPECT_FALSE(must(zz::denoise(idle.fn(), noise, schedule, 0, {caption, std::nullopt, 1.0}, q.report())));
  EXPECT_TRUE(idle.times.empty());
}

TEST(ZImageSampler, RefusesMismatchedShapes) {
  const auto noise = must(zt::zeros({1, 16, 2, 3}, zt::DType::F64));
  const auto schedule = must(zz::make_schedule(2, 1.15));
  const auto other = must(zt::zeros({1, 16, 2, 4}, zt::DType::F64));
  // Start index 1 makes this a mix of noise and image, which needs equal shapes; the widths here
  // are 3 and 4.
  const auto mixed = zz::start_latents(noise, other, schedule, 1);
  ASSERT_FALSE(mixed.ok());
  EXPECT_NE(mixed.error().find("do not match"), std::string::npos) << mixed.error();

  const auto caption = must(zt::zeros({1, 3, 8}, zt::DType::F64));
  // Right rank and frame axis, but width 4 for latents of width 3, so only a comparison of the
  // full shape notices it.
  const zz::Transformer wrong = [&](const zt::Tensor&, double, const zt::Tensor&) {
    return zt::zeros({1, 16, 1, 2, 4}, zt::DType::F64);
  };
  const auto r = zz::denoise(wrong, noise, schedule, 0, {caption, std::nullopt, 1.0}, rr::RunReport{});
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("the transformer gave"), std::string::npos) << r.error();

  const zz::Transformer failing = [](const zt::Tensor&, double, const zt::Tensor&) -> zelv::Result<zt::Tensor> {
    return zelv::err("weights do not fit");
  };
  const auto e = zz::denoise(failing, noise, schedule, 0, {caption, std::nullopt, 1.0}, rr::RunReport{});
  ASSERT_FALSE(e.ok());
  // The whole text is compared: a transformer's own error comes through unchanged, with nothing
  // put before it.
  EXPECT_EQ(e.error(), "weights do not fit");
}

}  // namespace
