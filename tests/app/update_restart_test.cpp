// The update's restart waits while a render of the local queue is loading or
// rendering, and goes ahead once none is.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/desktop.hpp"
#include "store/db_queue.hpp"
#include "tests/app/render_queue_util.hpp"

namespace dq = zelv_store::db_queue;
using zelv_records::entities::queue::RenderModelV3;

namespace {

void put(const zelv_test::QueueFixture& fx, const std::string& id, const std::string& status) {
  RenderModelV3 r;
  r.id = id;
  r.status = status;
  ASSERT_TRUE(dq::update_render(fx.queue, r).ok());
}

}  // namespace

TEST(UpdateRestart, WaitsWhileARenderLoadsOrRuns) {
  zelv_test::QueueFixture fx;
  put(fx, "done", "FINISHED");
  put(fx, "later", "QUEUED");
  put(fx, "paused", "PAUSED");
  put(fx, "r", "LOADING");
  // Each look that finds a render busy moves it on: LOADING, RENDERING,
  // then FINISHED; the wait ends only after the last.
  std::vector<std::string> seen;
  zelv_app::desktop::wait_while_rendering(fx.queue, [&] {
    auto r = dq::get_render("r", fx.queue);
    ASSERT_TRUE(r.ok());
    seen.push_back(r->status);
    put(fx, "r", r->status == "LOADING" ? "RENDERING" : "FINISHED");
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"LOADING", "RENDERING"}));
  EXPECT_EQ(dq::get_render("r", fx.queue)->status, "FINISHED");

  // Nothing running: no wait at all (queued, paused and ended renders do not
  // hold the restart).
  int pauses = 0;
  zelv_app::desktop::wait_while_rendering(fx.queue, [&] { ++pauses; });
  EXPECT_EQ(pauses, 0);
}
