// The table of released media ids: at most 64, and when it is full the
// oldest release makes room, so a recent release still refuses its stream.
#include <gtest/gtest.h>

#include <cstdio>

#include "render_network/media_download.hpp"
#include "tests/render_network/harness.hpp"

namespace md = zelv_render_network::media_download;
using zelv_test::NetworkHome;

TEST(MediaDownload, ReleasedIdsEvictTheOldest) {
  NetworkHome h;
  h.service.add_render({{"id", "nr1"}, {"status", "FINISHED"}, {"user_id", "u1"}});
  h.service.add_file("nr1", "f1", {"out.png", "BYTES", false});
  auto rid = [](int n) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%08d-0000-0000-0000-00000000abcd", n);
    return std::string(buf);
  };
  for (int n = 0; n < 65; ++n) md::release(rid(n));
  EXPECT_EQ(md::released_count(), 64u);
  md::Context ctx{h.home.app_dir(), h.home.path(), zelv_test::test_names(), h.timings()};
  auto newest = zelv_test::run_async(md::open(h.sys, "f1", rid(64), "download", ctx));
  ASSERT_FALSE(newest);
  EXPECT_EQ(newest.error(), "Media request canceled or limit reached");
  auto oldest = zelv_test::run_async(md::open(h.sys, "f1", rid(0), "download", ctx));
  ASSERT_TRUE(oldest) << oldest.error();
  EXPECT_EQ(oldest->filename, "out.png");
  EXPECT_TRUE(oldest->saved);
  EXPECT_EQ(md::open_count(), 0u);
}
