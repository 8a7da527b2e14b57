// The chat command through the dispatcher: tiny GGUF models and tokenizers
// served by a fake Hub on 127.0.0.1, the call's channel collecting the
// streamed messages.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/thread_pool.hpp>
#include <future>
#include <mutex>
#include <regex>
#include <set>
#include <nlohmann/json.hpp>

#include "app/dispatcher.hpp"
#include "app/handlers/chat.hpp"
#include "tensor/tensor.hpp"
#include "test_util.hpp"
#include "tests/support/cuda_device.hpp"
#include "tests/support/fake_hub.hpp"
#include "tests/support/must.hpp"
#include "tests/support/quiet_stdout.hpp"

namespace {

namespace d = zelv_app::dispatcher;
namespace fs = std::filesystem;
using zelv_test::read_file;
using zelv_test::TempDir;
using zelv_test::write_file;

std::string source_file(const std::string& rel) { return read_file(std::string(ZELV_SOURCE_DIR) + "/" + rel); }

struct Message {
  std::string msg, status;
};

struct Outcome {
  bool ok = false;
  std::string text;  // the result string, or the rejection
  std::vector<Message> messages;
  std::vector<std::string> raw;
};

class ChatCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* threads = std::getenv("ZELV_TEST_THREADS");
    zelv_tensor::set_num_threads(threads ? std::atoi(threads) : 1);
    hub_.add("tiny/qwen2", "main", "model.gguf", source_file("tests/fixtures/chat/qwen2.gguf"), true);
    hub_.add("tiny/qwen3", "main", "model.gguf", source_file("tests/fixtures/chat/qwen3.gguf"), true);
    hub_.add("tiny/gemma3", "main", "model.gguf", source_file("tests/fixtures/chat/gemma3.gguf"), true);
    hub_.add("tiny/qwen-tok", "main", "tokenizer.json", source_file("tests/fixtures/tokenizer/qwen.tokenizer.json"));
    hub_.add("tiny/gemma-tok", "main", "tokenizer.json",
             source_file("tests/fixtures/tokenizer/gemma.tokenizer.json"));
    zelv_hub::ClientOptions o;
    o.endpoint = hub_.url();
    o.cache_dir = cache_ / "hub";
    env_.hub.options = o;
    env_.trace_folder = traces_.path();
    env_.read_line = [this]() -> zelv::Result<std::optional<std::string>> {
      ++lines_read_;
      return std::optional<std::string>(line_);
    };
  }

  static nlohmann::json args(const std::string& type, const std::string& repo, const std::string& tok_repo) {
    return {{"sample_len", 8},     {"temperature", 0.0},     {"seed", 1},          {"tracing", false},
            {"split_prompt", false}, {"cpu", true},            {"repeat_penalty", 1.1}, {"repeat_last_n", 64},
            {"repo", repo},        {"filename", "model.gguf"}, {"tokenizer_repo", tok_repo},
            {"model_type", type},  {"system", "be brief"},    {"prompt", "hi there"}};
  }

  // One call; `fail_after`: the channel's sends fail from that many on.
  Outcome call(const std::string& payload, std::optional<std::size_t> fail_after = std::nullopt) {
    auto done = std::make_shared<std::promise<std::pair<bool, std::string>>>();
    d::Reply reply([done](bool ok, std::string json) { done->set_value({ok, std::move(json)}); });
    auto out = std::make_shared<Outcome>();
    auto lock = std::make_shared<std::mutex>();
    d::Call c{"chat", d::Payload::json(payload), reply};
    c.channels = [out, lock, fail_after](std::uint64_t id) -> zelv::Result<zelv_app::channel::Sender> {
      if (id != 7) return zelv::err(std::string("no channel ") + std::to_string(id));
      return zelv_app::channel::Sender([out, lock, fail_after](std::string json) -> zelv::Status {
        std::lock_guard g(*lock);
        if (fail_after && out->raw.size() >= *fail_after) return zelv::err("the page is gone");
        out->raw.push_back(json);
        auto j = nlohmann::json::parse(json);
        out->messages.push_back({j.at("msg").get<std::string>(), j.at("status").get<std::string>()});
        return {};
      });
    };
    zelv_test::QuietStdout quiet;
    EXPECT_TRUE(dispatcher_.dispatch(std::move(c)));
    auto f = done->get_future();
    EXPECT_EQ(f.wait_for(std::chrono::minutes(3)), std::future_status::ready);
    auto [ok, json] = f.get();
    out->ok = ok;
    out->text = nlohmann::json::parse(json).get<std::string>();
    std::lock_guard g(*lock);
    return *out;
  }
  Outcome call(const nlohmann::json& a, std::optional<std::size_t> fail_after = std::nullopt) {
    return call(nlohmann::json{{"args", a}, {"reader", "__CHANNEL__:7"}}.dump(), fail_after);
  }

  static std::vector<std::string> statuses(const Outcome& o) {
    std::vector<std::string> s;
    for (const auto& m : o.messages) s.push_back(m.status);
    return s;
  }

  zelv_test::FakeHub hub_;
  TempDir cache_, traces_;
  zelv_chat::ChatEnv env_;
  std::string line_ = "tell me\r\n";
  int lines_read_ = 0;
  boost::asio::thread_pool pool_{2};
  d::Dispatcher dispatcher_{d::Managed{}, pool_.get_executor(),
                            {{"chat", [this](const d::Arguments& a, const d::Managed& m) {
                                return zelv_app::handlers::chat::chat_handler(env_)(a, m);
                              }}}};
};

TEST_F(ChatCommand, EachFamilyStreamsItsSequenceEndingInReady) {
  struct Case {
    std::string type, repo, tok;
    std::vector<std::string> head;
    std::string piece, closing;
    bool returns_reply;
  };
  const std::vector<Case> cases = {
      {"Qwen2_5", "tiny/qwen2", "tiny/qwen-tok", {"Loading", "Downloading model", "Loading Model", "Thinking"},
       "Thinking", "Finished", true},
      {"Qwen3_0Q", "tiny/qwen3", "tiny/qwen-tok", {"Downloading model", "Loading Model", "Thinking"}, "Thinking",
       "Finished", true},
      {"GoogleGemma3", "tiny/gemma3", "tiny/gemma-tok",
       {"Loading", "Downloading Model", "Loading Model", "Thinking"}, "Working", "Ready", false},
  };
  for (const auto& c : cases) {
    auto a = args(c.type, c.repo, c.tok);
    a["topP"] = 0.01;  // not a field name: ignored
    const Outcome o = call(a);
    ASSERT_TRUE(o.ok) << c.type << ": " << o.text;
    auto s = statuses(o);
    ASSERT_GE(s.size(), c.head.size() + 2) << c.type;
    EXPECT_EQ(std::vector<std::string>(s.begin(), s.begin() + c.head.size()), c.head) << c.type;
    EXPECT_EQ(s[s.size() - 2], c.closing) << c.type;
    EXPECT_EQ(s.back(), "Ready") << c.type;
    std::string joined;
    std::size_t pieces = 0;
    for (std::size_t i = c.head.size(); i + 2 < o.messages.size(); ++i) {
      EXPECT_EQ(o.messages[i].status, c.piece) << c.type;
      EXPECT_FALSE(o.messages[i].msg.empty()) << c.type;
      joined += o.messages[i].msg;
      ++pieces;
    }
    EXPECT_GT(pieces, 0u) << c.type;
    EXPECT_EQ(o.text, c.returns_reply ? joined : "") << c.type;
    EXPECT_EQ(o.raw.back(), R"({"msg":"","status":"Ready"})");
  }
}

TEST_F(ChatCommand, SameSeedSameReplyAndTheArrayForm) {
  auto a = args("Qwen2_5", "tiny/qwen2", "tiny/qwen-tok");
  a["temperature"] = 0.9;
  a["seed"] = 5;
  const Outcome one = call(a);
  ASSERT_TRUE(one.ok) << one.text;
  const auto requests = hub_.requests().size();
  // The array form: 18 values in field order.
  nlohmann::json arr = {nullptr, "hi there", 8,    nullptr, 0.9,      nullptr,      nullptr, 5,         false,
                        false,   true,       1.1,  64,      "tiny/qwen2", "model.gguf", "tiny/qwen-tok", "Qwen2_5",
                        "be brief"};
  const Outcome two = call(arr);
  ASSERT_TRUE(two.ok) << two.text;
  EXPECT_EQ(one.text, two.text);
  // The second call found both files in the cache.
  EXPECT_EQ(hub_.requests().size(), requests);
}

// On CUDA device 0 (skipped where there is none): greedy replies of every
// family equal the CPU's token for token, and the same pieces stream in the
// same order.
TEST_F(ChatCommand, GreedyRepliesOnTheGpuEqualTheCpus) {
  ZELV_NEED_CUDA();
  struct Case {
    const char *type, *repo, *tok;
  };
  for (const Case c : {Case{"Qwen2_5", "tiny/qwen2", "tiny/qwen-tok"}, Case{"Qwen3_0Q", "tiny/qwen3", "tiny/qwen-tok"},
                       Case{"GoogleGemma3", "tiny/gemma3", "tiny/gemma-tok"}}) {
    SCOPED_TRACE(c.type);
    auto a = args(c.type, c.repo, c.tok);
    a["sample_len"] = 24;
    const Outcome cpu = call(a);
    a["cpu"] = false;
    const Outcome gpu = call(a);
    ASSERT_TRUE(cpu.ok) << cpu.text;
    ASSERT_TRUE(gpu.ok) << gpu.text;
    EXPECT_EQ(gpu.text, cpu.text);
    EXPECT_EQ(gpu.raw, cpu.raw);
  }
}

// A conversation too long for the device: the run ends before its prompt
// pass with one line (the prompt's tokens, the MiB needed and free, what
// would help), sent as the error status; the device holds what it held
// before, and the next message runs there. CTest gives this test an
// emulated device of 64 MiB (ZELV_CUDA_EMULATOR_MEMORY); on a larger device
// it is skipped.
TEST_F(ChatCommand, APromptTooLongForTheDeviceEndsWithOneLineAndTheNextRuns) {
  ZELV_NEED_CUDA();
  const zelv_tensor::Device gpu = *zelv_tensor::Device::cuda(0);
  const auto before = zelv_test::must(zelv_tensor::device_memory(gpu));
  if (before.total > (std::uint64_t{96} << 20)) GTEST_SKIP() << "needs a device of at most 96 MiB";
  auto a = args("Qwen3_0Q", "tiny/qwen3", "tiny/qwen-tok");
  a["cpu"] = false;
  std::string conversation;
  for (int i = 0; i < 14000; ++i) conversation += "hi there, ";  // 5 ids each
  a["prompt"] = conversation;
  const Outcome o = call(a);
  ASSERT_FALSE(o.ok);
  const std::regex line(
      "the prompt of [0-9]+ tokens does not fit on cuda:0 \\(ZELV emulated CUDA device\\): its attention cache and "
      "prompt pass need [0-9]+ MiB, [0-9]+ MiB free; a shorter conversation, the processor \\(CPU\\) or a smaller "
      "model would help");
  EXPECT_TRUE(std::regex_match(o.text, line)) << o.text;
  EXPECT_EQ(o.messages.back().status, "Error: " + o.text);
  for (const auto& m : o.messages) EXPECT_TRUE(m.msg.empty()) << "a piece streamed: " << m.msg;
  EXPECT_EQ(zelv_test::must(zelv_tensor::device_memory(gpu)).in_use, before.in_use);

  a["prompt"] = "hi there";
  const Outcome next = call(a);
  EXPECT_TRUE(next.ok) << next.text;
  const auto seen = statuses(next);
  EXPECT_NE(std::find(seen.begin(), seen.end(), "Finished"), seen.end());
}

TEST_F(ChatCommand, ArgumentErrorsRejectBeforeAnythingIsSent) {
  auto base = args("Qwen2_5", "tiny/qwen2", "tiny/qwen-tok");
  auto lacking_system = base;
  lacking_system.erase("system");
  auto wrong_case = base;
  wrong_case["model_type"] = "qwen2_5";
  nlohmann::json arr17 = nlohmann::json::array(), arr19;
  for (const char* k : {"model", "prompt", "sample_len", "tokenizer", "temperature", "top_p", "top_k", "seed",
                        "tracing", "split_prompt", "cpu", "repeat_penalty", "repeat_last_n", "repo", "filename",
                        "tokenizer_repo", "model_type", "system"})
    arr17.push_back(base.contains(k) ? base[k] : nlohmann::json());
  arr19 = arr17;
  arr19.push_back(1);
  arr17.erase(arr17.size() - 1);
  struct Case {
    std::string what, payload, expect;
  };
  auto with_reader = [](const nlohmann::json& a) {
    return nlohmann::json{{"args", a}, {"reader", "__CHANNEL__:7"}}.dump();
  };
  const std::vector<Case> cases = {
      {"empty object", with_reader(nlohmann::json::object()),
       "invalid args `args` for command `chat`: missing field `sample_len`"},
      {"no system", with_reader(lacking_system), "invalid args `args` for command `chat`: missing field `system`"},
      {"wrong-case family", with_reader(wrong_case), "unknown variant `qwen2_5`"},
      {"17 values", with_reader(arr17), "invalid length 17"},
      {"19 values", with_reader(arr19), "invalid args `args` for command `chat`"},
      {"no args", R"({"reader":"__CHANNEL__:7"})", "command chat missing required key args"},
      {"no reader", nlohmann::json{{"args", base}}.dump(), "command chat missing required key reader"},
      {"bad reader", nlohmann::json{{"args", base}, {"reader", "7"}}.dump(),
       "invalid channel value `\"7\"`, expected a string in the `__CHANNEL__:ID` format"},
      {"unknown channel", nlohmann::json{{"args", base}, {"reader", "__CHANNEL__:8"}}.dump(), "no channel 8"},
  };
  for (const auto& c : cases) {
    const Outcome o = call(c.payload);
    EXPECT_FALSE(o.ok) << c.what;
    EXPECT_NE(o.text.find(c.expect), std::string::npos) << c.what << ": " << o.text;
    EXPECT_TRUE(o.messages.empty()) << c.what;
  }
  EXPECT_TRUE(hub_.requests().empty());
}

TEST_F(ChatCommand, FailuresSendTheErrorStatusAndRejectWithTheMessage) {
  auto missing = args("Qwen2_5", "tiny/qwen2", "tiny/qwen-tok");
  missing["filename"] = "absent.gguf";
  // DeepSeek's end token is not in the Qwen-layout tokenizer: the run fails
  // before the prompt pass, so no piece streams.
  auto no_end = args("DeepSeekR1", "tiny/qwen2", "tiny/qwen-tok");
  auto wrong_family = args("Qwen3_0Q", "tiny/qwen2", "tiny/qwen-tok");
  auto fifo = args("Qwen2_5", "tiny/qwen2", "tiny/qwen-tok");
  const std::string fifo_path = cache_ / "model.fifo";
  ASSERT_EQ(::mkfifo(fifo_path.c_str(), 0600), 0);
  fifo["model"] = fifo_path;
  auto not_gguf = args("Qwen2_5", "tiny/qwen2", "tiny/qwen-tok");
  write_file(cache_ / "junk.gguf", "GGUF but not really");
  not_gguf["model"] = cache_ / "junk.gguf";
  auto bad_tok = args("Qwen2_5", "tiny/qwen2", "tiny/qwen-tok");
  write_file(cache_ / "tokenizer.json", "{\"model\": 3}");
  bad_tok["tokenizer"] = cache_ / "tokenizer.json";
  struct Case {
    std::string what;
    nlohmann::json a;
    std::string expect;
    std::string last_before_error;
  };
  const std::vector<Case> cases = {
      {"missing file", missing, "absent.gguf", "Downloading model"},
      {"missing end token", no_end, "no end token <\uFF5Cend\u2581of\u2581sentence\uFF5C>", "Thinking"},
      {"wrong family", wrong_family, "holds a qwen2 model, expected qwen3", "Loading Model"},
      {"fifo as model", fifo, "is not a regular file", "Downloading model"},
      {"not a gguf file", not_gguf, "junk.gguf", "Loading Model"},
      {"bad tokenizer", bad_tok, "tokenizer", "Thinking"},
  };
  for (const auto& c : cases) {
    const Outcome o = call(c.a);
    ASSERT_FALSE(o.ok) << c.what;
    EXPECT_NE(o.text.find(c.expect), std::string::npos) << c.what << ": " << o.text;
    ASSERT_GE(o.messages.size(), 2u) << c.what;
    EXPECT_EQ(o.messages.back().status, "Error: " + o.text) << c.what;
    EXPECT_EQ(o.messages[o.messages.size() - 2].status, c.last_before_error) << c.what;
  }
}

// A chat model that is not on this machine: the error opens with a
// paragraph naming the model and the file, whether the Hub cannot be reached
// or has no such file, and what to do; the technical text follows after a
// blank line, in the rejection and in the last status alike.
TEST_F(ChatCommand, AModelThatIsNotHereSaysWhatIsMissing) {
  struct Case {
    std::string what;
    bool offline;
    std::string file;
    std::string says;
  } cases[] = {
      {"offline", true, "model.gguf",
       "The model tiny/qwen2 is not fully on this machine: model.gguf is missing, and the Hub (huggingface.co) cannot "
       "be reached to download it. Connect to the internet and send the message again"},
      {"not on the Hub", false, "absent.gguf",
       "The model tiny/qwen2 cannot be used: absent.gguf is not in the local model cache, and the Hub has no such "
       "file or repository."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.offline) env_.hub.options->endpoint = "http://127.0.0.1:9";  // nothing listens
    auto a = args("Qwen2_5", "tiny/qwen2", "tiny/qwen-tok");
    a["filename"] = c.file;
    const Outcome o = call(a);
    ASSERT_FALSE(o.ok);
    EXPECT_EQ(o.text.rfind(c.says, 0), 0u) << o.text;
    const auto gap = o.text.find("\n\n");
    ASSERT_NE(gap, std::string::npos) << o.text;
    EXPECT_NE(o.text.find(c.file, gap), std::string::npos) << o.text;  // the technical text
    ASSERT_FALSE(o.messages.empty());
    EXPECT_EQ(o.messages.back().status, "Error: " + o.text);
    env_.hub.options->endpoint = hub_.url();
  }
}

TEST_F(ChatCommand, AChannelFailingMidReplyEndsTheRun) {
  const Outcome o = call(args("Qwen2_5", "tiny/qwen2", "tiny/qwen-tok"), 5);
  EXPECT_FALSE(o.ok);
  EXPECT_EQ(o.text, "the page is gone");
  EXPECT_EQ(o.messages.size(), 5u);
}

TEST_F(ChatCommand, SampleLengthZeroAndOneProduceOneToken) {
  std::vector<std::string> replies;
  for (int len : {0, 1}) {
    auto a = args("Qwen3_0Q", "tiny/qwen3", "tiny/qwen-tok");
    a["sample_len"] = len;
    a["split_prompt"] = len == 1;
    const Outcome o = call(a);
    ASSERT_TRUE(o.ok) << o.text;
    // Head, at most one piece plus the rest, "Finished", "Ready".
    EXPECT_LE(o.messages.size(), 3u + 2u + 2u);
    replies.push_back(o.text);
  }
  EXPECT_EQ(replies[0], replies[1]);
}

TEST_F(ChatCommand, GemmaReadsOneLineForChatOrInteractive) {
  for (const auto& [prompt, reads] : std::vector<std::pair<std::string, int>>{
           {"chat", 1}, {"interactive", 1}, {"Chat", 0}, {"chat ", 0}}) {
    lines_read_ = 0;
    auto a = args("GoogleGemma3", "tiny/gemma3", "tiny/gemma-tok");
    a["prompt"] = prompt;
    const Outcome o = call(a);
    ASSERT_TRUE(o.ok) << prompt << ": " << o.text;
    EXPECT_EQ(lines_read_, reads) << prompt;
    EXPECT_EQ(o.text, "");
  }
}

TEST_F(ChatCommand, EveryTracedRunWritesItsOwnProfile) {
  auto a = args("Qwen3_0Q", "tiny/qwen3", "tiny/qwen-tok");
  a["tracing"] = true;
  a["sample_len"] = 3;
  for (int i = 0; i < 2; ++i) {
    const Outcome o = call(a);
    ASSERT_TRUE(o.ok) << o.text;
  }
  std::vector<std::string> files;
  for (const auto& e : fs::directory_iterator(traces_.path())) files.push_back(e.path().string());
  ASSERT_EQ(files.size(), 2u);
  for (const auto& f : files) {
    auto events = nlohmann::json::parse(read_file(f));
    ASSERT_TRUE(events.is_array());
    std::set<std::string> names;
    for (const auto& e : events) names.insert(e.at("name").get<std::string>());
    EXPECT_TRUE(names.count("prompt") && names.count("forward") && names.count("load model")) << f;
  }
}

}  // namespace
