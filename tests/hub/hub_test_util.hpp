// Helpers of the Hub client tests: a temporary folder holding a cache, and
// whole-file reads.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <optional>
#include <string>

#include "hub/client.hpp"
#include "tests/support/fake_hub.hpp"

namespace zelv_test {

inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A fresh folder under /tmp, removed afterwards; the cache is its "hub".
class TempCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char templ[] = "/tmp/zelv-hub-XXXXXX";
    ASSERT_NE(::mkdtemp(templ), nullptr);
    root_ = templ;
    cache_ = root_ / "hub";
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  std::filesystem::path root_;
  std::filesystem::path cache_;
};

// A cache beside a fake Hub, and client options that point at it (short
// limits, so failures come quickly).
class FakeHubTest : public TempCacheTest {
 protected:
  zelv_hub::ClientOptions options(std::optional<std::string> token = std::nullopt) const {
    zelv_hub::ClientOptions o;
    o.endpoint = hub_.url();
    o.cache_dir = cache_.string();
    o.token = std::move(token);
    o.limits.connect = std::chrono::milliseconds(2000);
    o.limits.stall = std::chrono::milliseconds(5000);
    return o;
  }

  FakeHub hub_;
};

}  // namespace zelv_test
