// The calls of the front end's contract table (frontend/test/contract/
// calls.json) through the real dispatcher with every handler, in order, on a
// temporary HOME, with a stand-in service as the configured service (the
// table's service calls run signed out and get the service's refusal). Each call must name a command of the
// command table with argument keys that command reads. The front end's fake
// back end runs the same table.
#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>
#include <sstream>

#include <nlohmann/json.hpp>

#include "app/command_table.hpp"
#include "app/dispatcher.hpp"
#include "service_client/api_config.hpp"
#include "tests/app/render_queue_util.hpp"
#include "tests/support/fake_render_service.hpp"

namespace {

using nlohmann::json;
namespace d = zelv_app::dispatcher;

std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
  return s;
}

TEST(FrontendContract, RealHandlersAnswerAsTheTableSays) {
  std::ifstream in(ZELV_FRONTEND_CONTRACT);
  ASSERT_TRUE(in) << ZELV_FRONTEND_CONTRACT;
  std::stringstream text;
  text << in.rdbuf();
  zelv_test::FakeRenderService service;
  ::setenv(zelv_service_client::kTestBasePathVariable, service.url().c_str(), 1);
  zelv_test::QueueFixture fx;
  std::string renders = fx.renders_dir();
  while (renders.size() > 1 && renders.back() == '/') renders.pop_back();
  const json table = json::parse(replace_all(text.str(), "$RENDERS", renders));
  boost::asio::thread_pool pool{2};
  d::Dispatcher dispatcher(d::Managed{fx.system, fx.queue}, pool.get_executor(), d::all_handlers(), d::all_async_handlers());

  for (const auto& c : table.at("calls")) {
    const std::string command = c.at("command");
    SCOPED_TRACE(command + " " + c.at("args").dump());
    const auto* info = zelv_app::commands::find_in_full_table(command);
    ASSERT_NE(info, nullptr);
    for (const auto& [key, value] : c.at("args").items())
      EXPECT_NE(std::find(info->keys.begin(), info->keys.end(), key), info->keys.end()) << "unread argument " << key;

    auto got = std::make_shared<std::promise<std::pair<bool, std::string>>>();
    auto reply = got->get_future();
    testing::internal::CaptureStdout();
    ASSERT_TRUE(dispatcher.dispatch(d::Call{command, d::Payload::json(c.at("args").dump()),
                                            d::Reply([got](bool ok, std::string j) { got->set_value({ok, std::move(j)}); })}));
    const bool answered = reply.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(answered);
    auto [ok, body] = reply.get();
    if (c.contains("error")) {
      EXPECT_FALSE(ok) << body;
      if (!ok) {
        EXPECT_EQ(json::parse(body).get<std::string>(), c.at("error").get<std::string>());
      }
    } else {
      EXPECT_TRUE(ok) << body;
      if (ok && c.at("reply") != "any") {
        EXPECT_EQ(json::parse(body), c.at("reply")) << body;
      }
    }
  }
  pool.join();
  ::unsetenv(zelv_service_client::kTestBasePathVariable);
}

}  // namespace
