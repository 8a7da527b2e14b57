#include "app/dispatcher.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <condition_variable>
#include <mutex>
#include <set>

#include <nlohmann/json.hpp>

#include "test_util.hpp"

namespace d = zelv_app::dispatcher;
namespace commands = zelv_app::commands;
using zelv_test::TempDir;
using zelv_test::write_file;
namespace fs = std::filesystem;

namespace {

// Collects the replies of calls; each call has its own slot.
class Replies {
 public:
  d::Reply make(int id) {
    return d::Reply([this, id](bool ok, std::string json) {
      std::lock_guard lock(mu_);
      got_[id].push_back({ok, std::move(json)});
      cv_.notify_all();
    });
  }
  // Waits until `count` calls have replied at least once.
  bool wait_for(std::size_t count, std::chrono::seconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return got_.size() >= count; });
  }
  std::vector<std::pair<bool, std::string>> of(int id) {
    std::lock_guard lock(mu_);
    return got_[id];
  }
  std::size_t answered() {
    std::lock_guard lock(mu_);
    return got_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<int, std::vector<std::pair<bool, std::string>>> got_;
};

std::string error_text(const std::string& json) { return nlohmann::json::parse(json).get_ref<const std::string&>(); }

class Dispatch : public ::testing::Test {
 protected:
  void SetUp() override {
    old_home_ = std::getenv("HOME") ? std::getenv("HOME") : "";
    ::setenv("HOME", home_.path().c_str(), 1);
    fs::create_directories(home_ / "ZELV/renders");
    fs::create_directories(home_ / "ZELV/loras");
  }
  void TearDown() override {
    pool_.join();
    ::setenv("HOME", old_home_.c_str(), 1);
  }

  // Sends one call and waits for its reply.
  std::pair<bool, std::string> call(const std::string& name, d::Payload args) {
    int id = next_++;
    bool taken = dispatcher_.dispatch(d::Call{name, std::move(args), replies_.make(id)});
    EXPECT_TRUE(taken) << name;
    // A guard against a call that never replies, not a time limit: the
    // 16 MiB argument texts take about ten seconds in the sanitizer tree.
    for (int i = 0; i < 12000 && replies_.of(id).empty(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    auto got = replies_.of(id);
    EXPECT_EQ(got.size(), 1u) << name;
    return got.empty() ? std::pair<bool, std::string>{false, ""} : got.front();
  }
  std::pair<bool, std::string> call(const std::string& name, const std::string& json) {
    return call(name, d::Payload::json(json));
  }

  std::string old_home_;
  TempDir home_;
  boost::asio::thread_pool pool_{4};
  d::Dispatcher dispatcher_{d::Managed{}, pool_.get_executor(), d::all_handlers()};
  Replies replies_;
  int next_ = 0;
};

TEST(CommandTable, HoldsEveryCommandOnce) {
  auto table = commands::full_table();
  EXPECT_EQ(table.size(), 85u);
  std::set<std::string_view> names;
  for (const auto& c : table) {
    EXPECT_TRUE(names.insert(c.name).second) << c.name;
    EXPECT_GE(c.name.size(), 4u);
    EXPECT_LE(c.name.size(), 31u);
    EXPECT_EQ(c.run == commands::Run::Sync, c.name == "open_finder") << c.name;
  }
  const auto* nr = commands::find_in_full_table("network_render_get_all_ids");
  ASSERT_NE(nr, nullptr);
  std::vector<std::string_view> keys(nr->keys.begin(), nr->keys.end());
  EXPECT_EQ(keys, (std::vector<std::string_view>{"limit", "offset", "sortField", "sortDirection", "searches",
                                                  "searchFields"}));
  EXPECT_EQ(nr->fails, commands::Fails::Message);
  const auto* chat = commands::find_in_full_table("chat");
  ASSERT_NE(chat, nullptr);
  EXPECT_EQ(chat->state.size(), 4u);
}

TEST_F(Dispatch, OffersOnlyCommandsWithAHandler) {
  auto offered = dispatcher_.offered();
  for (auto name : offered) {
    const auto* info = commands::find_in_full_table(name);
    ASSERT_NE(info, nullptr) << name;
  }
  EXPECT_NE(std::find(offered.begin(), offered.end(), "list_dir"), offered.end());
  // A command whose handler is not part of this build is unknown.
  std::string missing;
  for (const auto& info : commands::full_table())
    if (std::find(offered.begin(), offered.end(), info.name) == offered.end()) {
      missing = std::string(info.name);
      break;
    }
  ASSERT_FALSE(missing.empty());
  Replies r;
  d::Call c{missing, d::Payload::json("{}"), r.make(0)};
  EXPECT_FALSE(dispatcher_.dispatch(std::move(c)));
}

TEST_F(Dispatch, UnknownNamesAreNotTakenAndNotAnswered) {
  Replies r;
  for (const std::string name : {"List_dir", "list_dir ", "list_dirs", "", "list", "LIST_DIR"}) {
    d::Call c{name, d::Payload::json("{\"path\":\"/tmp\"}"), r.make(0)};
    EXPECT_FALSE(dispatcher_.dispatch(std::move(c))) << name;
    // The call stays with the caller, unanswered.
    EXPECT_FALSE(c.reply.sent());
    c.reply.failure("Command " + name + " not found");
  }
  auto got = r.of(0);
  ASSERT_EQ(got.size(), 6u);
  EXPECT_EQ(error_text(got[0].second), "Command List_dir not found");
}

TEST_F(Dispatch, MissingMistypedAndBytesArguments) {
  // Every offered command with required keys, called without them.
  for (auto name : dispatcher_.offered()) {
    const auto* info = commands::find_in_full_table(name);
    std::optional<std::string_view> first_required;
    for (auto key : info->keys)
      if (key != "subDir") {
        first_required = key;
        break;
      }
    if (!first_required) continue;
    std::string n(name), k(*first_required);
    auto [ok, json] = call(n, "{}");
    EXPECT_FALSE(ok) << n;
    EXPECT_EQ(error_text(json), "invalid args `" + k + "` for command `" + n + "`: command " + n +
                                    " missing required key " + k)
        << n;
    // The same key with a value of the wrong shape.
    auto [ok3, json3] = call(n, "{\"" + k + "\": 12.5}");
    EXPECT_FALSE(ok3);
    EXPECT_EQ(error_text(json3).rfind(
                  "invalid args `" + k + "` for command `" + n + "`: invalid type: floating point `12.5`, expected ", 0),
              0u)
        << error_text(json3);
    auto [ok2, json2] = call(n, d::Payload::bytes("\x01\x02"));
    EXPECT_FALSE(ok2);
    EXPECT_EQ(error_text(json2), "invalid args `" + k + "` for command `" + n + "`: command " + n +
                                     " expected a value for key " + k + " but the IPC call used a bytes payload");
  }

  auto [ok, json] = call("list_dir", "{\"path\": 10}");
  EXPECT_FALSE(ok);
  EXPECT_EQ(error_text(json), "invalid args `path` for command `list_dir`: invalid type: integer `10`, expected a string");
  auto flag = call("list_render_directories", "{\"full\": \"true\"}");
  EXPECT_FALSE(flag.first);
  EXPECT_EQ(error_text(flag.second).rfind("invalid args `full` for command `list_render_directories`: ", 0), 0u);
  // The second parameter is read after the first.
  auto second = call("move_to_project", "{\"file\": \"x\"}");
  EXPECT_EQ(error_text(second.second),
            "invalid args `project` for command `move_to_project`: command move_to_project missing required key project");
}

TEST_F(Dispatch, OpenFinderRunsOnTheCallingThread) {
  Replies r;
  d::Call c{"open_finder", d::Payload::json("{}"), r.make(0)};
  ASSERT_TRUE(dispatcher_.dispatch(std::move(c)));
  // Answered before dispatch returned.
  auto got = r.of(0);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(error_text(got[0].second),
            "invalid args `path` for command `open_finder`: command open_finder missing required key path");
}

TEST_F(Dispatch, ExtraKeysAndArgumentObjectsOfCommandsWithoutKeys) {
  write_file(home_ / "ZELV/renders/a.png", "a");
  auto [ok, json] = call("list_dir", "{\"path\": \"" + home_ / "ZELV/renders" + "\", \"edge\": true, \"systemDb\": 1}");
  ASSERT_TRUE(ok) << json;
  EXPECT_EQ(nlohmann::json::parse(json), nlohmann::json::array({home_ / "ZELV/renders/a.png"}));
  for (const std::string args : {"{}", "null", "{\"x\":1}", "[1,2]"}) {
    auto [ok2, json2] = call("app_dir", args);
    ASSERT_TRUE(ok2);
    EXPECT_EQ(nlohmann::json::parse(json2), home_ / "ZELV");
  }
  auto none = call("reset_venv", d::Payload{});
  EXPECT_TRUE(none.first);
  EXPECT_EQ(none.second, "null");
  // subDir may be absent or null.
  auto r1 = call("list_render_dir", "{}");
  auto r2 = call("list_render_dir", "{\"subDir\": null}");
  EXPECT_TRUE(r1.first);
  EXPECT_EQ(r1.second, r2.second);
}

TEST_F(Dispatch, ResultsAndErrorsAreJson) {
  write_file(home_ / "ZELV/renders/k.bin", std::string(1024, 'k'));
  auto meta = call("file_metadata", "{\"path\": \"" + home_ / "ZELV/renders/k.bin" + "\"}");
  ASSERT_TRUE(meta.first);
  EXPECT_EQ(nlohmann::json::parse(meta.second), nlohmann::json({{"size", 1024}}));
  auto missing = call("file_metadata", "{\"path\": \"" + home_ / "none" + "\"}");
  EXPECT_FALSE(missing.first);
  EXPECT_EQ(error_text(missing.second), "No such file or directory (os error 2)");
  auto made = call("create_render_project", "{\"project\": \"p\\u00e9\"}");
  ASSERT_TRUE(made.first);
  EXPECT_EQ(nlohmann::json::parse(made.second), home_ / "ZELV/renders/p\xC3\xA9");
  auto dirs = call("list_render_directories", "{\"full\": false}");
  EXPECT_EQ(nlohmann::json::parse(dirs.second), nlohmann::json::array({"p\xC3\xA9"}));
  auto refused = call("delete_directory", "{\"path\": \"" + home_.path() + "\"}");
  EXPECT_FALSE(refused.first);
  EXPECT_NE(error_text(refused.second).find("refused"), std::string::npos);
}

TEST_F(Dispatch, ConcurrentCallsEachGetExactlyOneReply) {
  for (int i = 0; i < 30; ++i) write_file(home_ / ("ZELV/renders/f" + std::to_string(i) + ".png"), "x");
  const int n = 400;
  for (int i = 0; i < n; ++i) {
    std::string name = (i % 3 == 0) ? "list_render_dir" : (i % 3 == 1) ? "list_dir" : "file_metadata";
    std::string args = (i % 3 == 0) ? "{}" : "{\"path\": \"" + home_ / "ZELV/renders" + "\"}";
    if (i % 7 == 0) args = "{\"path\": 1}";  // some fail
    ASSERT_TRUE(dispatcher_.dispatch(d::Call{name, d::Payload::json(args), replies_.make(i)}));
  }
  ASSERT_TRUE(replies_.wait_for(n));
  pool_.join();
  for (int i = 0; i < n; ++i) EXPECT_EQ(replies_.of(i).size(), 1u) << i;
}

TEST(Reply, IsDeliveredOnceAndNeverLost) {
  Replies r;
  {
    d::Reply reply = r.make(0);
    d::Reply copy = reply;
    copy.success("1");
    reply.failure("late");
  }
  {
    d::Reply dropped = r.make(1);
  }
  EXPECT_EQ(r.of(0), (std::vector<std::pair<bool, std::string>>{{true, "1"}}));
  auto lost = r.of(1);
  ASSERT_EQ(lost.size(), 1u);
  EXPECT_FALSE(lost[0].first);
  EXPECT_EQ(error_text(lost[0].second), "the command ended without a reply");
}

TEST(Reply, AHandlerThatThrowsStillReplies) {
  boost::asio::thread_pool pool(1);
  std::map<std::string, d::Handler, std::less<>> handlers;
  handlers["get_queue"] = [](const d::Arguments&, const d::Managed&) -> d::Outcome {
    throw std::runtime_error("boom");
  };
  d::Dispatcher disp(d::Managed{}, pool.get_executor(), handlers);
  Replies r;
  ASSERT_TRUE(disp.dispatch(d::Call{"get_queue", d::Payload::json("{}"), r.make(0)}));
  ASSERT_TRUE(r.wait_for(1));
  pool.join();
  auto got = r.of(0);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_FALSE(got[0].first);
  EXPECT_EQ(error_text(got[0].second), "the command failed: boom");
}

}  // namespace

namespace {

TEST_F(Dispatch, RepeatedArguments) {
  // A repeated top-level key keeps its later value.
  write_file(home_ / "ZELV/renders/a.png", "a");
  auto later = call("list_dir", "{\"path\": 1, \"path\": \"" + home_ / "ZELV/renders" + "\"}");
  ASSERT_TRUE(later.first) << later.second;
  auto earlier = call("list_dir", "{\"path\": \"" + home_ / "ZELV/renders" + "\", \"path\": 1}");
  EXPECT_FALSE(earlier.first);

  // Inside a record argument a repeated field is refused, before anything runs.
  boost::asio::thread_pool pool(1);
  std::atomic<int> ran{0};
  std::map<std::string, d::Handler, std::less<>> handlers;
  handlers["generate"] = [&](const d::Arguments& a, const d::Managed&) -> d::Outcome {
    using Render = std::map<std::string, nlohmann::json>;
    ZELV_TRY(auto render, a.get<Render>("render"));
    (void)render;
    ++ran;
    return d::json_null();
  };
  d::Dispatcher disp(d::Managed{}, pool.get_executor(), handlers);
  Replies r;
  ASSERT_TRUE(disp.dispatch(d::Call{"generate", d::Payload::json(R"({"render": {"a": 1, "b": {"c": 1, "c": 2}, "a": 3}})"), r.make(0)}));
  ASSERT_TRUE(disp.dispatch(d::Call{"generate", d::Payload::json(R"({"render": {"a": 1}, "extra": {"x": 1, "x": 1}})"), r.make(1)}));
  ASSERT_TRUE(disp.dispatch(d::Call{"generate", d::Payload::json(R"({"render": )"), r.make(2)}));
  ASSERT_TRUE(r.wait_for(3));
  pool.join();
  EXPECT_EQ(error_text(r.of(0)[0].second), "invalid args `render` for command `generate`: duplicate field `c`");
  EXPECT_TRUE(r.of(1)[0].first);  // a repeated key in an argument nobody reads does not matter
  EXPECT_FALSE(r.of(2)[0].first);
  EXPECT_EQ(error_text(r.of(2)[0].second).rfind("invalid args `render` for command `generate`: ", 0), 0u);
  EXPECT_EQ(ran.load(), 1);
}

}  // namespace

namespace {

// An argument text above the bound is refused before it is parsed; one at
// the bound is read. A wide object with a repeated key deep inside is found.
TEST_F(Dispatch, ArgumentTextBoundAndWideObjects) {
  const std::string dir = home_ / "ZELV/renders";
  auto padded = [&](std::size_t total) {
    std::string head = "{\"path\": \"" + dir + "\", \"pad\": \"";
    std::string tail = "\"}";
    return head + std::string(total - head.size() - tail.size(), 'x') + tail;
  };
  auto at_bound = call("list_dir", padded(d::kMaxArgumentTextBytes));
  EXPECT_TRUE(at_bound.first) << at_bound.second.substr(0, 200);
  auto above = call("list_dir", padded(d::kMaxArgumentTextBytes + 1));
  EXPECT_FALSE(above.first);
  EXPECT_EQ(error_text(above.second),
            "invalid args `path` for command `list_dir`: the argument text is 16777217 bytes long; the largest "
            "accepted is 16777216 bytes");

  boost::asio::thread_pool pool(1);
  std::map<std::string, d::Handler, std::less<>> handlers;
  handlers["generate"] = [&](const d::Arguments& a, const d::Managed&) -> d::Outcome {
    ZELV_TRY(auto render, (a.get<std::map<std::string, nlohmann::json>>("render")));
    return std::to_string(render.size());
  };
  d::Dispatcher disp(d::Managed{}, pool.get_executor(), handlers);
  Replies r;
  std::string wide = "{\"render\": {";
  for (int i = 0; i < 100000; ++i) wide += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":1";
  ASSERT_TRUE(disp.dispatch(d::Call{"generate", d::Payload::json(wide + "}}"), r.make(0)}));
  ASSERT_TRUE(disp.dispatch(d::Call{"generate", d::Payload::json(wide + ",\"k99999\":2}}"), r.make(1)}));
  ASSERT_TRUE(r.wait_for(2));
  pool.join();
  EXPECT_EQ(r.of(0)[0], std::make_pair(true, std::string("100000")));
  EXPECT_EQ(error_text(r.of(1)[0].second), "invalid args `render` for command `generate`: duplicate field `k99999`");
}

TEST_F(Dispatch, ArgumentTextThatIsNotJsonOrNotUtf8) {
  for (const std::string& bad : {std::string("{\"path\": \"\xFF\"}"), std::string("{\"path\": "), std::string("{'path': 1}")}) {
    auto [ok, json] = call("list_dir", bad);
    EXPECT_FALSE(ok);
    EXPECT_EQ(error_text(json).rfind("invalid args `path` for command `list_dir`: ", 0), 0u) << error_text(json);
  }
}

}  // namespace
