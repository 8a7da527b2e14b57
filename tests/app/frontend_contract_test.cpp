// The calls of the front end's contract table (frontend/test/contract/
// calls.json) through the real command handlers, in order, on a temporary
// HOME. The front end's fake back end runs the same table.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "app/dispatcher.hpp"
#include "tests/app/render_queue_util.hpp"

namespace {

using nlohmann::json;

std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
  return s;
}

TEST(FrontendContract, RealHandlersAnswerAsTheTableSays) {
  std::ifstream in(ZELV_FRONTEND_CONTRACT);
  ASSERT_TRUE(in) << ZELV_FRONTEND_CONTRACT;
  std::stringstream text;
  text << in.rdbuf();
  zelv_test::QueueFixture fx;
  std::string renders = fx.renders_dir();
  while (renders.size() > 1 && renders.back() == '/') renders.pop_back();
  const json table = json::parse(replace_all(text.str(), "$RENDERS", renders));
  static const auto handlers = zelv_app::dispatcher::all_handlers();
  for (const auto& c : table.at("calls")) {
    const std::string command = c.at("command");
    SCOPED_TRACE(command + " " + c.at("args").dump());
    auto h = handlers.find(command);
    ASSERT_NE(h, handlers.end());
    auto payload = zelv_app::dispatcher::Payload::json(c.at("args").dump());
    zelv_app::dispatcher::Arguments a(command, payload);
    testing::internal::CaptureStdout();
    auto out = h->second(a, zelv_app::dispatcher::Managed{fx.system, fx.queue});
    testing::internal::GetCapturedStdout();
    if (c.contains("error")) {
      EXPECT_FALSE(out.ok());
      if (!out.ok()) EXPECT_EQ(out.error(), c.at("error").get<std::string>());
    } else {
      EXPECT_TRUE(out.ok()) << out.error();
      if (out.ok() && c.at("reply") != "any") EXPECT_EQ(json::parse(*out), c.at("reply")) << *out;
    }
  }
}

}  // namespace
