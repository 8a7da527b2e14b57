#include "store/render_status.hpp"

#include <gtest/gtest.h>

namespace rs = zelv_store::render_status;
using zelv_records::Timestamp;
using zelv_records::entities::queue::RenderModelV3;

TEST(RenderStatus, WhichWordsTheRunnerTakesAndTheListingShows) {
  struct Case {
    const char* word;
    bool taken;
    bool listed;
  };
  const Case cases[] = {
      {"QUEUED", true, true},     {"ACTIVE", true, true},     {"DRAFT", true, true},
      {"LOADING", true, true},    {"RENDERING", true, true},  {"RENDERED", true, true},
      {"finished", true, true},   {"", true, true},           {"whatever", true, true},
      {"PAUSED", false, true},    {"FINISHED", false, false}, {"ERROR", false, true},
      {"CANCEL", false, true},    {"CANCELED", false, true},  {"NETWORK", false, true},
      {"FINISHED ", true, true},  {"Paused", true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rs::runner_takes(c.word), c.taken) << c.word;
    EXPECT_EQ(rs::listed(c.word), c.listed) << c.word;
  }
}

TEST(RenderStatus, TakeSetsRenderingAndStartedOnly) {
  RenderModelV3 r;
  r.status = "QUEUED";
  r.notes = "old failure";
  r.finished = Timestamp::from_unix(5);
  r.step = 7;
  ASSERT_TRUE(rs::take(r, Timestamp::from_unix(100)));
  EXPECT_EQ(r.status, "RENDERING");
  EXPECT_EQ(r.started, Timestamp::from_unix(100));
  EXPECT_EQ(r.notes, "old failure");
  EXPECT_EQ(r.finished, Timestamp::from_unix(5));
  EXPECT_EQ(r.step, 7u);

  for (const char* held : {"PAUSED", "CANCEL", "CANCELED", "FINISHED", "ERROR", "NETWORK"}) {
    RenderModelV3 h;
    h.status = held;
    RenderModelV3 before = h;
    EXPECT_FALSE(rs::take(h, Timestamp::from_unix(100))) << held;
    EXPECT_EQ(h, before) << held;
  }
}

TEST(RenderStatus, ProgressNeverReplacesCancellation) {
  for (const char* word : {"CANCEL", "CANCELED"}) {
    RenderModelV3 r;
    r.status = word;
    EXPECT_FALSE(rs::report_progress(r, rs::kRendering, 3));
    EXPECT_EQ(r.status, word);
    EXPECT_EQ(r.step, 3u);
    EXPECT_FALSE(rs::report_progress(r, rs::kLoading));
    EXPECT_EQ(r.status, word);
    EXPECT_EQ(r.step, 3u);
  }
  RenderModelV3 r;
  r.status = "RENDERING";
  EXPECT_TRUE(rs::report_progress(r, rs::kLoading));
  EXPECT_EQ(r.status, "LOADING");
  EXPECT_FALSE(r.step.has_value());
  EXPECT_TRUE(rs::report_progress(r, rs::kRendering, 1));
  EXPECT_EQ(r.status, "RENDERING");
  EXPECT_EQ(r.step, 1u);
}

TEST(RenderStatus, CancelIsAcknowledgedOnce) {
  RenderModelV3 r;
  r.status = "CANCEL";
  EXPECT_TRUE(rs::acknowledge_cancel(r));
  EXPECT_EQ(r.status, "CANCELED");
  EXPECT_TRUE(rs::acknowledge_cancel(r));
  EXPECT_EQ(r.status, "CANCELED");
  r.status = "RENDERING";
  EXPECT_FALSE(rs::acknowledge_cancel(r));
  EXPECT_EQ(r.status, "RENDERING");
}

TEST(RenderStatus, ClosingWriteTable) {
  struct Case {
    const char* stored;
    bool success;
    const char* after;
  };
  const Case cases[] = {
      {"RENDERING", true, "FINISHED"}, {"LOADING", true, "FINISHED"},   {"PAUSED", true, "FINISHED"},
      {"CANCEL", true, "CANCEL"},      {"CANCELED", true, "CANCELED"},  {"RENDERING", false, "ERROR"},
      {"CANCEL", false, "ERROR"},      {"CANCELED", false, "ERROR"},
  };
  for (const auto& c : cases) {
    RenderModelV3 r;
    r.status = c.stored;
    r.notes = "earlier note";
    r.started = Timestamp::from_unix(10);
    r.step = 4;
    zelv::Result<std::string> outcome =
        c.success ? zelv::Result<std::string>(std::string("/out.png")) : zelv::Result<std::string>(zelv::err("Cancelled"));
    rs::close_run(r, outcome, Timestamp::from_unix(20));
    EXPECT_EQ(r.status, c.after) << c.stored << " " << c.success;
    EXPECT_EQ(r.notes, c.success ? "earlier note" : "Cancelled");
    EXPECT_EQ(r.finished, Timestamp::from_unix(20));
    EXPECT_EQ(r.started, Timestamp::from_unix(10));
    EXPECT_EQ(r.step, 4u);
  }
}
