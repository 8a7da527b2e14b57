// The model library's commands through the dispatcher, against the fake Hub
// and a cache under a temporary HOME.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <boost/asio/thread_pool.hpp>
#include <httplib.h>
#include <openssl/evp.h>

#include <future>
#include <random>

#include <nlohmann/json.hpp>

#include "app/dispatcher.hpp"
#include "app/handlers/library.hpp"
#include "hub/names.hpp"
#include "test_util.hpp"
#include "tests/support/fake_hub.hpp"

namespace d = zelv_app::dispatcher;
using zelv_test::FakeHub;
using zelv_test::random_bytes;
using zelv_test::TempDir;
using json = nlohmann::json;
namespace fs = std::filesystem;

namespace {


// What a command replied: json is the reply text as it came. text() unwraps a reply that is a JSON
// string and throws for other kinds, so a null or object reply has to be compared through json.
struct Answer {
  bool ok = false;
  std::string json;
  std::string text() const { return json::parse(json).get<std::string>(); }
};

// Members are built in the order they are declared, and dispatcher_ takes its Hub address from
// hub_ and its executor from pool_, so it has to stay last. Commands run on pool threads and find
// the cache through HOME, which SetUp points at the temporary folder before the first call.
class LibraryCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    old_home_ = std::getenv("HOME") ? std::getenv("HOME") : "";
    ::setenv("HOME", home_.path().c_str(), 1);
    ::unsetenv("HF_HOME");
    big_ = random_bytes(3000000, 5);
    hub_.add("acme/big", "main", "unet/model.safetensors", big_, true);
    hub_.add("acme/big", "main", "config.json", "{\"a\":1}");
    hub_.add("acme/big", "main", "empty.txt", "");
    hub_.add("gpt2", "main", "config.json", "{}");
  }
  void TearDown() override {
    // join waits for commands still running, so none of them reads HOME while it is being put back
    // or uses members about to be destroyed.
    pool_.join();
    ::setenv("HOME", old_home_.c_str(), 1);
  }

  std::future<Answer> start(const std::string& name, const std::string& args) {
    // The callback shares ownership of the promise, which therefore outlives this function and is
    // there when a pool thread replies. A promise takes one value: a second reply to the same call
    // would throw.
    auto promise = std::make_shared<std::promise<Answer>>();
    auto fut = promise->get_future();
    d::Reply reply([promise](bool ok, std::string text) { promise->set_value({ok, std::move(text)}); });
    EXPECT_TRUE(dispatcher_.dispatch(d::Call{name, d::Payload::json(args), reply})) << name;
    return fut;
  }
  Answer call(const std::string& name, const std::string& args = "{}") { return start(name, args).get(); }

  std::string cache() const { return home_ / ".cache/huggingface/hub"; }

  std::string old_home_;
  TempDir home_;
  FakeHub hub_;
  std::string big_;
  boost::asio::thread_pool pool_{4};
  // The library path names nothing that exists, so the GPU part of system_info does not depend on
  // the machine running the tests.
  d::Dispatcher dispatcher_{d::Managed{}, pool_.get_executor(),
                            zelv_app::handlers::library::library_handlers({hub_.url(), "/nonexistent/libnvml.so"})};
};

// The shown form is four stars and the last four characters, taken after surrounding whitespace is
// cut: "  hf_x9z7  " gives ****x9z7. A token of four characters or fewer is shown as stars alone,
// since its tail would be the whole token. Blank content counts as no token, the same as a missing
// file.
TEST_F(LibraryCommands, TokenIsStoredAndOnlyShownMasked) {
  EXPECT_EQ(call("get_huggingface_token").text(), "No Token");
  std::string file = home_ / ".cache/huggingface/token";
  struct Case {
    std::string stored;
    std::string shown;
  } cases[] = {
      {"hf_abcdefgh1234\n", "****1234"}, {"  hf_x9z7  ", "****x9z7"}, {"abcd", "****"},
      {"ab", "****"},                     {"\n \t", "No Token"},       {"", "No Token"},
  };
  fs::create_directories(home_ / ".cache/huggingface");
  for (const auto& c : cases) {
    zelv_test::write_file(file, c.stored);
    EXPECT_EQ(call("get_huggingface_token").text(), c.shown) << c.stored;
  }
  // An empty token writes nothing.
  zelv_test::write_file(file, "hf_keep_5678");
  // The reply is the same null as for a stored token, so the file itself has to be read to see
  // that the old one was kept.
  EXPECT_EQ(call("set_huggingface_token", R"({"token":""})").json, "null");
  EXPECT_EQ(zelv_test::read_file(file), "hf_keep_5678");
  EXPECT_EQ(call("set_huggingface_token", R"({"token":"hf_new_token_9999"})").json, "null");
  EXPECT_EQ(zelv_test::read_file(file), "hf_new_token_9999");
  EXPECT_EQ(call("get_huggingface_token").text(), "****9999");
}

TEST_F(LibraryCommands, FileInfoDownloadAndTheCacheCommands) {
  auto info = call("hf_file_info", R"({"reponame":"acme/big","filename":"config.json"})");
  ASSERT_TRUE(info.ok) << info.json;
  // Compared as text, which fixes the key order as well as the values. The size is the byte count
  // of {"a":1}, which is 7.
  EXPECT_EQ(info.json, "{\"commit_hash\":\"" + FakeHub::commit_of("acme/big", "main") + "\",\"etag\":\"" +
                           FakeHub::etag_of("{\"a\":1}", false) + "\",\"size\":7}");
  auto lfs = json::parse(call("hf_file_info", R"({"reponame":"acme/big","filename":"unet/model.safetensors"})").json);
  EXPECT_EQ(lfs["etag"], zelv_test::sha256_hex(big_));
  EXPECT_EQ(lfs["size"], 3000000);
  EXPECT_EQ(json::parse(call("hf_file_info", R"({"reponame":"acme/big","filename":"empty.txt"})").json)["size"], 0);

  // Not downloaded yet: nothing to find, and looking creates nothing.
  EXPECT_EQ(call("hf_repo_to_local_folder", R"({"reponame":"acme/big"})").text(), "not found");
  EXPECT_EQ(call("list_huggingface_cache").json, "[]");
  EXPECT_FALSE(fs::exists(home_ / ".cache"));

  testing::internal::CaptureStdout();
  auto got = call("hf_download_file", R"({"reponame":"acme/big","filename":"unet/model.safetensors"})");
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(got.ok) << got.json;
  EXPECT_EQ(got.json, "null");
  // The cache folder name is models-- followed by the id with its slash turned into --, and the
  // snapshot is named after the commit of main.
  std::string snapshot = cache() + "/models--acme--big/snapshots/" + FakeHub::commit_of("acme/big", "main");
  std::string path = snapshot + "/unet/model.safetensors";
  EXPECT_EQ(out, "Downloaded to your HF .cache folder\n \"" + path + "\"\n");
  EXPECT_EQ(zelv_test::read_file(path), big_);

  EXPECT_EQ(call("hf_repo_to_local_folder", R"({"reponame":"acme/big"})").text(), snapshot);
  // The listing keeps every visible folder, the transfers' "tmp" among them.
  auto listed = json::parse(call("list_huggingface_cache").json).get<std::vector<std::string>>();
  // One download made both folders at nearly the same time, so the test sorts them instead of
  // relying on the order of the listing.
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, (std::vector<std::string>{cache() + "/models--acme--big", cache() + "/tmp"}));
}

TEST_F(LibraryCommands, NewestSnapshotAndCacheListing) {
  std::string repo = cache() + "/models--acme--two";
  for (const char* s : {"1111111111111111111111111111111111111111", "2222222222222222222222222222222222222222"})
    fs::create_directories(repo + "/snapshots/" + s);
  fs::create_directories(cache() + "/.locks");
  fs::create_directories(cache() + "/models--acme--old");
  // Sets a folder's modification time the given number of seconds into the past. It has to run
  // after the folder's contents are made, because adding an entry renews the time.
  auto age = [](const std::string& p, int seconds) {
    struct utimbuf t;
    t.actime = t.modtime = ::time(nullptr) - seconds;
    ::utime(p.c_str(), &t);
  };
  // The snapshot with the lower name is made the newer one, 10 seconds old against 100, so
  // choosing the last by name would give the wrong folder.
  age(repo + "/snapshots/1111111111111111111111111111111111111111", 10);
  age(repo + "/snapshots/2222222222222222222222222222222222222222", 100);
  age(cache() + "/models--acme--old", 1000);
  EXPECT_EQ(call("hf_repo_to_local_folder", R"({"reponame":"acme/two"})").text(),
            repo + "/snapshots/1111111111111111111111111111111111111111");
  // The repository folder was made moments ago and the other is set 1000 seconds back, so the
  // newer comes first. The folder .locks is left out because it is hidden.
  EXPECT_EQ(call("list_huggingface_cache").json, d::json_strings({repo, cache() + "/models--acme--old"}));
  // Made after the listing so that it does not disturb the expected result there. A repository
  // with no snapshot inside is answered like an absent one, not with its snapshots folder.
  fs::create_directories(cache() + "/models--acme--empty/snapshots");
  EXPECT_EQ(call("hf_repo_to_local_folder", R"({"reponame":"acme/empty"})").text(), "not found");
}

TEST_F(LibraryCommands, ModelInformationAndRepositorySummary) {
  auto info = call("hf_model_info", R"({"reponame":"acme/big"})");
  ASSERT_TRUE(info.ok) << info.json;
  // ordered_json keeps keys as they stand in the text, where plain json would sort them, so the
  // comparison below checks the order on the wire too.
  auto record = nlohmann::ordered_json::parse(info.json);
  std::vector<std::string> keys;
  for (auto it = record.begin(); it != record.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"_id", "model_id", "id", "author", "sha", "created_at", "last_modified",
                                            "private", "disabled", "downloads", "downloads_all_time", "gated", "gguf",
                                            "inference", "likes", "library_name", "tags", "pipeline_tag",
                                            "mask_token", "card_data", "widget_data", "model_index", "config",
                                            "transformers_info", "trending_score", "siblings", "spaces",
                                            "safetensors"}));
  EXPECT_EQ(record["model_id"], "acme/big");
  EXPECT_EQ(record["last_modified"], "2024-01-02T03:04:05.000Z");
  EXPECT_EQ(record["gated"], "false");
  EXPECT_EQ(record["card_data"], nlohmann::ordered_json::object());
  EXPECT_TRUE(record["model_index"].is_null());
  EXPECT_EQ(record["siblings"][0].dump(), R"({"rfilename":"config.json","size":null,"blob_id":null,"lfs":null})");

  EXPECT_EQ(call("hf_repo_files", R"({"reponame":"acme/big"})").json,
            R"(["config.json","empty.txt","unet/model.safetensors"])");
  // One file's metadata fails: it is left out of the sum.
  hub_.tamper([](const httplib::Request& req, httplib::Response& res) {
    // The match is on the path, so config.json alone gets an error. The total is then 3000000 for
    // the model plus 0 for empty.txt; with config.json counted it would be 3000007.
    if (req.path.find("/config.json") != std::string::npos) res.status = 500;
  });
  EXPECT_EQ(call("hf_repo_info", R"({"reponame":"acme/big"})").json,
            R"({"organization":"acme","model":"big","size":3000000})");
  hub_.tamper({});
  testing::internal::CaptureStdout();
  // The Hub does hold gpt2, but its id has no organization part, so the summary fails. The printed
  // line and the error reply are worded differently, hence the two checks.
  auto gpt2 = call("hf_repo_info", R"({"reponame":"gpt2"})");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), " no repo found\n");
  EXPECT_FALSE(gpt2.ok);
  EXPECT_EQ(gpt2.text(), "No Repo Found");

  testing::internal::CaptureStdout();
  auto missing = call("hf_model_info", R"({"reponame":"acme/none"})");
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(out, "error getting model info " + missing.text() + "\n");
  // Valid JSON with a wrong type is a failure too: a text for downloads is not passed through. The
  // second body is not JSON at all.
  hub_.set_model_info("acme/bad", R"({"id":"acme/bad","downloads":"many"})");
  EXPECT_FALSE(call("hf_model_info", R"({"reponame":"acme/bad"})").ok);
  hub_.set_model_info("acme/bad", "not json");
  EXPECT_FALSE(call("hf_repo_files", R"({"reponame":"acme/bad"})").ok);
}

// Ids and file names end up in URLs and in folder names, so they are checked before either use.
// The rule also covers the local folder lookup, which needs no Hub.
TEST_F(LibraryCommands, HostileIdsAndNamesAreRefusedWithNothingWritten) {
  struct Case {
    const char* command;
    std::string args;
  } cases[] = {
      {"hf_file_info", R"({"reponame":"../../etc","filename":"passwd"})"},
      {"hf_file_info", R"({"reponame":"acme/big","filename":"../../../x"})"},
      {"hf_download_file", R"({"reponame":"acme/big","filename":"/etc/passwd"})"},
      {"hf_download_file", R"({"reponame":"acme/big","filename":"a\\b"})"},
      {"hf_download_file", R"({"reponame":"acme/big","filename":"a//b"})"},
      {"hf_download_file", R"({"reponame":"acme/big","filename":"a\u0000b"})"},
      {"hf_download_file", R"({"reponame":"acme--x/big","filename":"config.json"})"},
      {"hf_model_info", R"({"reponame":"acme/big?x=1"})"},
      {"hf_model_info", R"({"reponame":"acme/)" + std::string(97, 'a') + R"("})"},
      {"hf_repo_files", R"({"reponame":"acme/.."})"},
      {"hf_repo_info", R"({"reponame":"acme/b g"})"},
      {"hf_repo_to_local_folder", R"({"reponame":"../../x"})"},
      {"hf_repo_to_local_folder", R"({"reponame":"acme/.."})"},
  };
  for (const auto& c : cases) {
    auto a = call(c.command, c.args);
    EXPECT_FALSE(a.ok) << c.command << " " << c.args;
  }
  EXPECT_EQ(hub_.requests().size(), 0u);
  EXPECT_FALSE(fs::exists(home_ / ".cache"));
}

TEST_F(LibraryCommands, TokenStaysWithTheHub) {
  hub_.require_token("hf_secret_token_1");
  fs::create_directories(home_ / ".cache/huggingface");
  // The stored token ends in a newline while the Hub's does not, so the whitespace has to be cut
  // before the token is sent.
  zelv_test::write_file(home_ / ".cache/huggingface/token", "hf_secret_token_1\n");
  testing::internal::CaptureStdout();
  auto got = call("hf_download_file", R"({"reponame":"acme/big","filename":"unet/model.safetensors"})");
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(got.ok) << got.json;
  EXPECT_EQ(hub_.token_leaks(), 0);
  EXPECT_EQ(out.find("hf_secret"), std::string::npos);
  // The same dispatcher has to pick up the changed file: had it kept the first token, the next
  // call would succeed instead of being refused.
  zelv_test::write_file(home_ / ".cache/huggingface/token", "hf_wrong_token_2\n");
  auto refused = call("hf_file_info", R"({"reponame":"acme/big","filename":"config.json"})");
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.json.find("hf_"), std::string::npos) << refused.json;
}

TEST_F(LibraryCommands, SearchParameters) {
  hub_.set_list(200, R"([{"id":"acme/one"}])");
  // Null parameters are left out of the query altogether. In cats & dogs the spaces become + and
  // the ampersand %26, as a bare one would start a new parameter.
  auto ok = call("hf_list_models", R"({"params":{"search":"cats & dogs","sort":"downloads","direction":"-1",
      "author":null,"limit":null,"full":null}})");
  ASSERT_TRUE(ok.ok) << ok.json;
  EXPECT_EQ(hub_.requests().back().target, "/api/models?search=cats+%26+dogs&sort=downloads&direction=-1");
  EXPECT_EQ(json::parse(ok.json)[0]["id"], "acme/one");
  const std::string prefix = "invalid args `params` for command `hf_list_models`: ";
  // Parameters may also come as an array, matched by position, and then all eight places are
  // needed: six are too few, nine too many. Values are not converted: -1 is refused for an
  // unsigned number and 1 for a boolean.
  struct Case {
    std::string params;
    std::string error;
  } cases[] = {
      {"[null,null,null,null,null,20]", "invalid length 6, expected struct ModelsListParams with 8 elements"},
      {"[null,null,null,null,null,20,true,false,1]", "invalid length 9, expected fewer elements in array"},
      {R"({"limit":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"full":1})", "invalid type: integer `1`, expected a boolean"},
  };
  for (const auto& c : cases) {
    auto a = call("hf_list_models", R"({"params":)" + c.params + "}");
    ASSERT_FALSE(a.ok) << c.params;
    EXPECT_EQ(a.text(), prefix + c.error);
  }
  // The sixth place is limit and the seventh full. A false is sent as full=false, unlike a null,
  // which leaves the parameter out.
  auto arr = call("hf_list_models", R"({"params":["x",null,null,null,null,5,false,null]})");
  EXPECT_TRUE(arr.ok) << arr.json;
  EXPECT_EQ(hub_.requests().back().target, "/api/models?search=x&limit=5&full=false");
  // The body is empty, so the message is made from the status code and its standard phrase. The
  // empty params object shows that no parameter is required.
  hub_.set_list(429, "");
  EXPECT_EQ(call("hf_list_models", R"({"params":{}})").text(),
            "API error: API request failed with status: 429 Too Many Requests");
}

TEST_F(LibraryCommands, SystemInfoAnswersDuringASlowDownload) {
  // One thread answers the commands; the transfers go to the blocking pool.
  boost::asio::thread_pool one{1};
  boost::asio::thread_pool blocking{2};
  d::Dispatcher dispatcher{d::Managed{}, one.get_executor(),
                           zelv_app::handlers::library::library_handlers({hub_.url(), "/nonexistent/libnvml.so"})};
  // Without this the download would hold the single worker, system_info would be answered after
  // it, and the check for a pending download further down would fail.
  dispatcher.run_on_blocking_pool(blocking.get_executor(), zelv_app::handlers::library::network_commands());
  auto ask = [&](const std::string& name, const std::string& args) {
    auto p = std::make_shared<std::promise<Answer>>();
    auto f = p->get_future();
    dispatcher.dispatch(
        d::Call{name, d::Payload::json(args), d::Reply([p](bool ok, std::string t) { p->set_value({ok, std::move(t)}); })});
    return f;
  };
  hub_.slow_bodies(std::chrono::milliseconds(2));
  testing::internal::CaptureStdout();
  auto download = ask("hf_download_file", R"({"reponame":"acme/big","filename":"unet/model.safetensors"})");
  // Gives the download time to get going, so that system_info is asked while it is under way. The
  // slowed body keeps it from finishing in the meantime.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto info = ask("system_info", "{}").get();
  // A wait of zero seconds just asks for the state: the download must still be pending after
  // system_info was answered. The delay is then lifted so that the rest does not hold up the test.
  EXPECT_EQ(download.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  hub_.slow_bodies(std::chrono::milliseconds(0));
  EXPECT_TRUE(download.get().ok);
  testing::internal::GetCapturedStdout();
  // Asserted after the capture has ended, because a failed assertion returns at once and would
  // leave standard output captured.
  ASSERT_TRUE(info.ok);
  auto j = nlohmann::ordered_json::parse(info.json);
  EXPECT_EQ(j["zelv_version"], "0.12.1");
  EXPECT_EQ(j["gpu"].dump(), R"({"name":null,"memory_info":{"free":0,"total":0,"used":0}})");
  one.join();
  blocking.join();
}

}  // namespace

namespace {

// A cache laid out by tests/reference/hf_cache.py is found by the commands
// with no Hub at all.
TEST(LibraryCommandsInterchange, ForeignCacheIsFoundWithoutAHub) {
  TempDir home;
  std::string old_home = std::getenv("HOME") ? std::getenv("HOME") : "";
  ::setenv("HOME", home.path().c_str(), 1);
  ::unsetenv("HF_HOME");
  std::string cache = home / ".cache/huggingface/hub";
  fs::create_directories(cache);
  // Run through the shell for the redirect: the script fills the cache and prints JSON lines
  // describing its files, which the loop below reads back.
  std::string cmd = "/usr/bin/python3 " + std::string(ZELV_SOURCE_DIR) + "/tests/reference/hf_cache.py write " +
                    cache + " > " + (home / "files.jsonl");
  ASSERT_EQ(WEXITSTATUS(std::system(cmd.c_str())), 0);
  // The pull request's snapshot is the older one: main's is answered.
  std::string pr = cache + "/models--acme--offline/snapshots/" + zelv_test::hex_digest(EVP_sha1(), "acme/offline@refs/pr/2");
  struct utimbuf old_time;
  old_time.actime = old_time.modtime = ::time(nullptr) - 100;
  // The folder is named by the SHA-1 of id and revision. Asserting on utime also proves that name:
  // a wrong one would fail here instead of leaving the ages of the snapshots to chance.
  ASSERT_EQ(::utime(pr.c_str(), &old_time), 0);
  {
    boost::asio::thread_pool pool{2};
    d::Dispatcher dispatcher{d::Managed{}, pool.get_executor(),
                             zelv_app::handlers::library::library_handlers({"http://127.0.0.1:9", "/none"})};
    auto ask = [&](const std::string& name, const std::string& args) {
      std::promise<Answer> p;
      auto f = p.get_future();
      dispatcher.dispatch(d::Call{name, d::Payload::json(args),
                                  d::Reply([&p](bool ok, std::string t) { p.set_value({ok, std::move(t)}); })});
      return f.get();
    };
    std::ifstream lines(home / "files.jsonl");
    int checked = 0;
    for (std::string line; std::getline(lines, line);) {
      auto j = json::parse(line);
      // Rows of other revisions are skipped, as the folder answered is main's and need not hold
      // their files.
      if (j["repo"] != "acme/offline" || j["revision"] != "main") continue;
      auto folder = ask("hf_repo_to_local_folder", R"({"reponame":"acme/offline"})");
      ASSERT_TRUE(folder.ok) << folder.json;
      std::string path = folder.text() + "/" + j["file"].get<std::string>();
      std::string content = zelv_test::read_file(path);
      std::string hex;
      // unsigned char matters: a signed byte from 0x80 up would turn negative and index outside
      // the digits. The byte 0xA3 splits into 10 and 3, giving a3.
      for (unsigned char c : content) {
        static const char* digits = "0123456789abcdef";
        hex += digits[c >> 4];
        hex += digits[c & 15];
      }
      EXPECT_EQ(hex, j["content_hex"]) << path;
      ++checked;
    }
    // Without this, a list with no row for main would pass with nothing compared.
    EXPECT_GT(checked, 0);
    auto listed = ask("list_huggingface_cache", "{}");
    EXPECT_NE(listed.json.find(cache + "/models--acme--offline"), std::string::npos) << listed.json;
    pool.join();
  }
  ::setenv("HOME", old_home.c_str(), 1);
}

}  // namespace

#include "tests/support/fake_service.hpp"

namespace {

// The service catalogue command against the fake service.
TEST(ModelListCommand, ContentTypesStatusesAndNoKey) {
  zelv_test::FakeService service;
  boost::asio::thread_pool pool{2};
  zelv_app::handlers::library::Options o;
  o.service_base = service.url();
  d::Dispatcher dispatcher{d::Managed{}, pool.get_executor(), zelv_app::handlers::library::library_handlers(o)};
  auto ask = [&]() {
    auto p = std::make_shared<std::promise<Answer>>();
    auto f = p->get_future();
    dispatcher.dispatch(d::Call{"model_list", d::Payload::json("{}"),
                                d::Reply([p](bool ok, std::string t) { p->set_value({ok, std::move(t)}); })});
    return f.get();
  };
  // This is both the expected reply and the body of the first row below, so that row fails on its
  // content type alone.
  const std::string catalogue =
      R"({"schema_version":1,"pipelines":[],"models":[],"lora_groups":{},"lora_groups_by_pipeline":{}})";
  service.answer({200, R"({"schema_version":1,"extra":true,"pipelines":[],"models":[],"lora_groups":{},"lora_groups_by_pipeline":{}})"});
  auto ok = ask();
  ASSERT_TRUE(ok.ok) << ok.json;
  EXPECT_EQ(ok.json, catalogue);  // unknown keys dropped
  ASSERT_FALSE(service.requests().empty());
  EXPECT_EQ(service.requests().back().path, "/models");
  EXPECT_FALSE(service.requests().back().has_header("X-API-Key"));

  // A null status marks a failure that is not about the HTTP status, such as a 200 whose body
  // cannot be used. An empty message_has matches any message, because find returns 0 for an empty
  // string.
  struct Case {
    zelv_test::FakeService::Answer answer;
    std::string kind;
    json status;
    std::string message_has;
  } cases[] = {
      {{200, catalogue, "application/xml"}, "json", nullptr,
       "Received `application/xml` content type response that cannot be converted to `models::AvailableModels`"},
      {{200, "text", "text/plain"}, "json", nullptr,
       "Received `text/plain` content type response that cannot be converted to `models::AvailableModels`"},
      {{503, "busy", "text/plain"}, "http", 503, ""},
      {{200, "{\"schema_version\":", "application/json"}, "json", nullptr, ""},
  };
  for (const auto& c : cases) {
    service.answer(c.answer);
    auto a = ask();
    ASSERT_FALSE(a.ok);
    // The error is parsed twice: the reply is a JSON string, and its content is itself a JSON
    // object.
    auto wire = json::parse(a.text());
    std::vector<std::string> keys;
    for (auto it = wire.begin(); it != wire.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(wire["kind"], c.kind) << a.text();
    EXPECT_EQ(wire["status"], c.status) << a.text();
    EXPECT_NE(wire["message"].get<std::string>().find(c.message_has), std::string::npos) << a.text();
  }
  // The order of the wire keys.
  auto raw = ask().text();
  // Checked on the raw text, because parsing into json sorts the keys and loses the order sent.
  EXPECT_EQ(raw.find("{\"kind\":"), 0u) << raw;
  EXPECT_LT(raw.find("\"status\":"), raw.find("\"message\":"));

  // Nothing listens: a network failure.
  o.service_base = "http://127.0.0.1:1";
  d::Dispatcher down{d::Managed{}, pool.get_executor(), zelv_app::handlers::library::library_handlers(o)};
  auto p = std::make_shared<std::promise<Answer>>();
  auto f = p->get_future();
  down.dispatch(d::Call{"model_list", d::Payload::json("{}"),
                        d::Reply([p](bool ok, std::string t) { p->set_value({ok, std::move(t)}); })});
  // With no connection there is no HTTP status to report, so the kind is network and not http.
  EXPECT_EQ(json::parse(f.get().text())["kind"], "network");
  pool.join();
}

}  // namespace
