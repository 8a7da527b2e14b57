#include "core/result.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace {

zelv::Result<int> half(int x) {
  if (x % 2) return zelv::err("odd");
  return x / 2;
}

zelv::Result<int> quarter(int x) {
  ZELV_TRY(int h, half(x));
  return half(h);
}

TEST(Result, ValueErrorAndPropagation) {
  EXPECT_EQ(*quarter(8), 2);
  auto r = quarter(6);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "odd");

  zelv::Result<std::unique_ptr<int>> moved = std::make_unique<int>(3);
  auto p = std::move(moved).value();
  EXPECT_EQ(*p, 3);

  zelv::Status s = zelv::err("failed");
  EXPECT_FALSE(s);
  EXPECT_TRUE(zelv::Status{});
}

}  // namespace
