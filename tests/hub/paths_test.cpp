/*
 * Checks where the client looks for its cache folder and access token, and what it makes of the
 * token's text. The fixture pairs a temporary home with an unset HF_HOME; tests then set the
 * variable or store a token, and compare the path functions and ClientOptions::from_environment
 * with paths built from that home.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "hub/client.hpp"
#include "hub/paths.hpp"
#include "tests/support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;

class HubPaths : public ::testing::Test {
 protected:
  // HF_HOME overrides the home folder, so a value from the caller's shell would break the expected
  // paths.
  void SetUp() override { ::unsetenv("HF_HOME"); }
  void TearDown() override { ::unsetenv("HF_HOME"); }
  void write_token(const std::string& text) {
    // The stream does not create missing folders, so they come first.
    fs::create_directories(home_.path() + "/.cache/huggingface");
    std::ofstream(home_.path() + "/.cache/huggingface/token", std::ios::binary) << text;
  }
  zelv_test::TempHome home_;
};

TEST_F(HubPaths, FoldersAndTokenFollowHomeAndHfHome) {
  EXPECT_EQ(zelv_hub::hf_home(), home_.path() + "/.cache/huggingface");
  EXPECT_EQ(zelv_hub::hub_cache_dir(), home_.path() + "/.cache/huggingface/hub");
  EXPECT_EQ(zelv_hub::token_path(), home_.path() + "/.cache/huggingface/token");
  ::setenv("HF_HOME", (home_.path() + "/hf/").c_str(), 1);
  // The slash ending HF_HOME is not doubled in the result.
  EXPECT_EQ(zelv_hub::hub_cache_dir(), home_.path() + "/hf/hub");
  EXPECT_EQ(zelv_hub::token_path(), home_.path() + "/hf/token");
  auto o = zelv_hub::ClientOptions::from_environment();
  ASSERT_TRUE(o.ok());
  EXPECT_EQ(o->cache_dir, home_.path() + "/hf/hub");
  EXPECT_EQ(o->endpoint, "https://huggingface.co");
  EXPECT_FALSE(o->token.has_value());
}

TEST_F(HubPaths, TokenIsReadTrimmed) {
  EXPECT_EQ(zelv_hub::read_token(), std::nullopt);
  for (auto [text, want] : std::vector<std::pair<std::string, std::optional<std::string>>>{
           {"hf_abc\n", "hf_abc"}, {"  hf_abc \r\n", "hf_abc"}, {"", std::nullopt}, {" \n\t", std::nullopt}}) {
    write_token(text);
    EXPECT_EQ(zelv_hub::read_token(), want) << text;
  }
  write_token("hf_stored\n");
  auto o = zelv_hub::ClientOptions::from_environment();
  ASSERT_TRUE(o.ok());
  EXPECT_EQ(o->token, "hf_stored");
}

}  // namespace
