// The network-render commands through the dispatcher against the stateful
// fake service, on real databases under a temporary HOME: the edge tables of
// the in-memory file fetch, the record commands signed out, submission and
// reference upload, the reference fetch into the render's own folder, and
// media streams with their release.
#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>

#include <filesystem>
#include <fstream>
#include <future>

#include <nlohmann/json.hpp>

#include "app/dispatcher.hpp"
#include "app/handlers/network.hpp"
#include "app/store.hpp"
#include "render_network/media_download.hpp"
#include "service_client/api_config.hpp"
#include "store/db_system.hpp"
#include "tests/support/fake_render_service.hpp"
#include "tests/support/temp_home.hpp"

namespace d = zelv_app::dispatcher;
namespace fs = std::filesystem;
using nlohmann::json;
using Fault = zelv_test::FakeRenderService::Fault;

namespace {

// Holds one signed-in account on the fake service and databases that are opened anew for a test.
// The service address and TMPDIR are set before anything is loaded, so requests go to fake_ and
// preview folders land in the temporary home.
class NetworkCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv(zelv_service_client::kTestBasePathVariable, fake_.url().c_str(), 1);
    ::setenv("TMPDIR", home_.path().c_str(), 1);
    fake_.add_account("k1", "u1");
    sys_ = *zelv_app::store::load_system();
    auto q = zelv_app::store::load_queue();
    ASSERT_TRUE(q);
    sign_in("k1");
    // Built here and not with the other members because it needs the two databases, which are
    // opened in SetUp; hence the optional.
    dispatcher_.emplace(d::Managed{sys_, *q}, pool_.get_executor(), d::all_handlers(),
                        zelv_app::handlers::network::handlers());
  }
  void TearDown() override {
    // The pool is joined first, as commands still running on it may use the dispatcher that is
    // dropped next.
    pool_.join();
    dispatcher_.reset();
    ::unsetenv(zelv_service_client::kTestBasePathVariable);
    ::unsetenv("TMPDIR");
  }
  // Sends a command and waits for its reply. A success is handed back as raw JSON, while an error
  // is unwrapped from its JSON string, so tests can compare it directly with wire() or plain text.
  // After 20 seconds without a reply the result is a failure reading "no reply"; the shared
  // promise still lets a late answer arrive.
  std::pair<bool, std::string> call(const std::string& name, const json& args) {
    auto got = std::make_shared<std::promise<std::pair<bool, std::string>>>();
    auto fut = got->get_future();
    bool taken = dispatcher_->dispatch(d::Call{name, d::Payload::json(args.dump()),
                                               d::Reply([got](bool ok, std::string j) { got->set_value({ok, std::move(j)}); })});
    EXPECT_TRUE(taken) << name;
    if (fut.wait_for(std::chrono::seconds(20)) != std::future_status::ready) return {false, "no reply"};
    auto [ok, text] = fut.get();
    if (!ok) text = json::parse(text).get<std::string>();
    return {ok, text};
  }
  // Changes the stored key directly, without a command. An empty key means signed out.
  void sign_in(const std::string& key) {
    (void)zelv_store::db_system::modify_settings(sys_, [&](auto& s) { s.divadur_settings.api_key = key; });
  }
  // The render belongs to u1, the user behind key k1, so the signed-in account can reach it and
  // its file.
  void add_render_with_file(const std::string& id, const std::string& file_id, const std::string& name,
                            const std::string& bytes) {
    fake_.add_render({{"id", id}, {"created_at", 1}, {"updated_at", 1}, {"status", "FINISHED"}, {"user_id", "u1"},
                      {"render", {{"status", "QUEUED"}, {"img2imgstrength", 0.5}}}});
    fake_.add_file(id, file_id, {name, bytes, false});
  }
  std::string app(const std::string& sub) { return home_.app_dir() + sub; }

  zelv_test::TempHome home_;
  zelv_test::FakeRenderService fake_;
  zelv_app::store::SystemDb sys_;
  boost::asio::thread_pool pool_{4};
  std::optional<d::Dispatcher> dispatcher_;
};

// Builds the error text by hand so that the key order is part of the comparison. Dumping the
// message through json adds its quotes and escapes; a missing status becomes null.
std::string wire(const std::string& kind, std::optional<int> status, const std::string& message) {
  return "{\"kind\":\"" + kind + "\",\"status\":" + (status ? std::to_string(*status) : "null") + ",\"message\":" +
         json(message).dump() + "}";
}

}  // namespace

TEST_F(NetworkCommands, FileIntoMemoryEdges) {
  add_render_with_file("nr1", "f1", "out.png", "12345");
  // requests is how many calls the service must see: 0 where the arguments are refused beforehand,
  // 1 where the answer decides. An empty reply means that the text is not compared.
  struct Case {
    json args;
    bool ok;
    std::string reply;
    int requests;
  };
  // The limit may run from 1 to 268435456 bytes, which is 256 MiB; one more is refused with no
  // request. The file holds 5 bytes, so a limit of 5 passes and 4 fails, after the request has
  // been made. The data 49 to 53 are the character codes of 12345.
  const std::vector<Case> cases = {
      {{{"id", "f1"}, {"maxBytes", 0}}, false, wire("boundary", std::nullopt, "Invalid media size limit"), 0},
      {{{"id", "f1"}, {"maxBytes", 268435457}}, false, wire("boundary", std::nullopt, "Invalid media size limit"), 0},
      {{{"id", ""}, {"maxBytes", 10}}, false, wire("boundary", std::nullopt, "Invalid output file ID"), 0},
      {{{"id", "f1"}, {"maxBytes", 5}}, true,
       R"({"data":[49,50,51,52,53],"contentType":"application/octet-stream","contentDisposition":"attachment; filename=\"out.png\""})", 1},
      {{{"id", "f1"}, {"maxBytes", 4}}, false, wire("boundary", std::nullopt, "Media exceeds the download size limit"), 1},
      {{{"id", "f1"}, {"maxBytes", 268435456}}, true, "", 1},
      {{{"id", "nope"}, {"maxBytes", 10}}, false, wire("http", 404, "Media request failed"), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    // The service keeps its record of requests across the rows, so the difference is counted and
    // not the total.
    auto before = fake_.seen().size();
    auto [ok, reply] = call("network_render_file", c.args);
    EXPECT_EQ(ok, c.ok) << reply;
    if (!c.reply.empty()) { EXPECT_EQ(reply, c.reply); }
    EXPECT_EQ(static_cast<int>(fake_.seen().size() - before), c.requests);
  }
  // A redirect is a failure and its target is never asked.
  fake_.fault({"GET", "/network_renders_file/f1", Fault::Kind::Redirect, 302, fake_.url() + "/elsewhere"});
  EXPECT_EQ(call("network_render_file", {{"id", "f1"}, {"maxBytes", 10}}).second, wire("http", 302, "Media request failed"));
  EXPECT_TRUE(fake_.seen("GET", "/elsewhere").empty());
  // A body that stops is a network failure.
  fake_.fault({"GET", "/network_renders_file/f1", Fault::Kind::BodyStops});
  auto stopped = json::parse(call("network_render_file", {{"id", "f1"}, {"maxBytes", 10}}).second);
  EXPECT_EQ(stopped["kind"], "network");
  // Signed out: no request at all.
  sign_in("");
  auto before = fake_.seen().size();
  EXPECT_EQ(call("network_render_file", {{"id", "f1"}, {"maxBytes", 10}}).second, wire("http", 401, "Sign in to continue"));
  EXPECT_EQ(call("network_render_get_by_id", {{"id", "nr1"}}).second, wire("http", 401, "Sign in to continue"));
  EXPECT_EQ(fake_.seen().size(), before);
  // The other record commands send with an empty key and answer the display text.
  EXPECT_EQ(call("network_render_get_all", json::object()).second, "error in response: status code 401 Unauthorized");
  EXPECT_EQ(fake_.seen().back().key, "");
}

TEST_F(NetworkCommands, RecordCommands) {
  add_render_with_file("nr1", "f1", "out.png", "x");
  auto [ok, list] = call("network_render_get_all", {{"limit", 5}, {"sortDirection", "DESC"}});
  ASSERT_TRUE(ok) << list;
  EXPECT_EQ(json::parse(list)[0]["id"], "nr1");
  EXPECT_EQ(fake_.seen().back().query, "limit=5&sort_direction=DESC");
  (void)call("network_render_get_all_ids",
             {{"limit", -1}, {"searches", {"FINISHED", "ERROR"}}, {"searchFields", {"status", "status"}}});
  // Lists are sent as one parameter per entry, in order and with duplicates kept: the repeated
  // status belongs to the second search term. The limit of -1 is passed on as it is.
  EXPECT_EQ(fake_.seen().back().query, "limit=-1&searches=FINISHED&searches=ERROR&search_fields=status&search_fields=status");
  auto [got, one] = call("network_render_get_by_id", {{"id", "nr1"}});
  EXPECT_TRUE(got) << one;
  EXPECT_EQ(fake_.seen().back().key, "k1");
  EXPECT_EQ(call("network_render_update", {{"id", "nr1"}, {"input", json::object()}}), std::make_pair(true, std::string("null")));
  EXPECT_EQ(fake_.seen().back().body, "{}");
  EXPECT_EQ(call("network_render_delete", {{"id", "nr1"}}), std::make_pair(true, std::string("null")));
  // The service remembers the first delete, so the same call now fails with its 404.
  EXPECT_EQ(call("network_render_delete", {{"id", "nr1"}}).second, "error in response: status code 404 Not Found");
  // The direction is case-sensitive: DESC was accepted above and desc is refused.
  EXPECT_FALSE(call("network_render_get_all", {{"sortDirection", "desc"}}).first);
}

TEST_F(NetworkCommands, SubmissionAndReferences) {
  auto [ok, made] = call("network_render_create", {{"input", {{"render", {{"status", "QUEUED"}, {"img2imgstrength", 0.5}, {"pos", "p"}}}}}});
  ASSERT_TRUE(ok) << made;
  const std::string id = json::parse(made)["id"];
  const std::string source = home_.path() + "/source.png";
  std::ofstream(source) << "SOURCE1";
  // 0 and 3 lie just outside the two valid slots.
  for (int slot : {0, 3})
    EXPECT_EQ(call("network_render_upload_reference", {{"id", id}, {"slot", slot}, {"path", source}}).second,
              wire("boundary", std::nullopt, "Reference slot must be 1 or 2"));
  // A path ending in .. leads to a folder and gives no file name to upload under.
  EXPECT_EQ(call("network_render_upload_reference", {{"id", id}, {"slot", 1}, {"path", home_.path() + "/.."}}).second,
            wire("boundary", std::nullopt, "Reference must have a valid filename"));
  EXPECT_EQ(call("network_render_upload_reference", {{"id", id}, {"slot", 2}, {"path", source}}),
            std::make_pair(true, std::string("null")));
  auto uploads = fake_.seen("POST", "/network_renders_img2img2");
  ASSERT_EQ(uploads.size(), 1u);
  // A part reads as field, file name and content. The middle is empty for the two plain fields,
  // and the name sent is source.png without its folder.
  EXPECT_EQ(uploads[0].parts, (std::vector<std::string>{"file|source.png|SOURCE1", "name||source.png", "network_render_id||" + id}));

  // Fetched back into img2img/{id}/2, over an older file of that name.
  fs::create_directories(app("img2img/" + id + "/2"));
  std::ofstream(app("img2img/" + id + "/2/source.png")) << "OLD";
  auto [fetched, path] = call("network_render_retry_reference", {{"id", id}, {"slot", 2}});
  ASSERT_TRUE(fetched) << path;
  EXPECT_EQ(json::parse(path), app("img2img/" + id + "/2/source.png"));
  std::ifstream in(app("img2img/" + id + "/2/source.png"));
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "SOURCE1");
  // The id becomes a folder name under img2img, and ../x would lead out of it. This error is plain
  // text, unlike the slot error after it, which is in the wire form.
  EXPECT_EQ(call("network_render_retry_reference", {{"id", "../x"}, {"slot", 1}}).second,
            "Invalid cloud render ID for reference download");
  EXPECT_EQ(call("network_render_retry_reference", {{"id", id}, {"slot", 3}}).second,
            wire("boundary", std::nullopt, "Reference slot must be 1 or 2"));
  // Slot 1 is valid but nothing was uploaded to it, so the 404 comes from the service.
  auto missing = json::parse(call("network_render_retry_reference", {{"id", id}, {"slot", 1}}).second);
  EXPECT_EQ(missing["status"], 404);
}

TEST_F(NetworkCommands, MediaStreamsAndRelease) {
  add_render_with_file("nr1", "f1", "out.png", "BYTES");
  // Makes request ids in the 8-4-4-4-12 form with the number in the first group: 3 gives
  // 00000003-AAAA-bbbb-cccc-dddddddddddd. That is 36 characters and a terminator, which fits the
  // buffer of 40.
  auto rid = [](int n) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%08d-AAAA-bbbb-cccc-dddddddddddd", n);
    return std::string(buf);
  };
  // Dropping the first digit leaves 35 characters, which is not a valid id. The next call has a
  // good id but a wrongly cased purpose. Neither uses the id up, as the download after them
  // succeeds with it.
  EXPECT_EQ(call("network_render_stream", {{"id", "f1"}, {"requestId", rid(1).substr(1)}, {"purpose", "download"}}).second,
            "Invalid media request");
  EXPECT_EQ(call("network_render_stream", {{"id", "f1"}, {"requestId", rid(1)}, {"purpose", "Download"}}).second,
            "Invalid media request");
  auto [ok, saved] = call("network_render_stream", {{"id", "f1"}, {"requestId", rid(1)}, {"purpose", "download"}});
  ASSERT_TRUE(ok) << saved;
  EXPECT_EQ(json::parse(saved), json({{"path", app("renders/out.png")}, {"filename", "out.png"},
                                      {"mime", "application/octet-stream"}, {"saved", true}}));
  // A second download of the same file gets a numbered name, so the first copy is not overwritten.
  auto again = json::parse(call("network_render_stream", {{"id", "f1"}, {"requestId", rid(2)}, {"purpose", "download"}}).second);
  EXPECT_EQ(again["filename"], "out (1).png");
  // A finished download's id is released: it cannot be used again.
  EXPECT_EQ(call("network_render_stream", {{"id", "f1"}, {"requestId", rid(1)}, {"purpose", "download"}}).second,
            "Media request canceled or limit reached");

  // Previews: eight held, the ninth refused until one is released.
  std::vector<std::string> folders;
  // The numbers 3 to 10 make eight previews. Their folders are kept in the same order, so
  // folders[0] belongs to request 3.
  for (int n = 3; n < 11; ++n) {
    auto [pok, p] = call("network_render_stream", {{"id", "f1"}, {"requestId", rid(n)}, {"purpose", "preview"}});
    ASSERT_TRUE(pok) << p;
    EXPECT_FALSE(json::parse(p)["saved"].get<bool>());
    folders.push_back(fs::path(json::parse(p)["path"].get<std::string>()).parent_path().string());
    EXPECT_EQ(fs::path(folders.back()).filename().string().rfind("zelv-media-preview-", 0), 0u);
  }
  // Replacing the last character keeps the id at 36 characters and valid, so the refusal comes
  // from the limit and not from the id check.
  EXPECT_EQ(call("network_render_stream", {{"id", "f1"}, {"requestId", rid(11).substr(0, 35) + "e"}, {"purpose", "preview"}}).second,
            "Media request canceled or limit reached");
  EXPECT_EQ(call("network_render_stream_release", {{"requestId", rid(3)}}), std::make_pair(true, std::string("null")));
  EXPECT_FALSE(fs::exists(folders[0]));
  EXPECT_TRUE(fs::exists(folders[1]));
  // A release before its stream refuses the stream.
  (void)call("network_render_stream_release", {{"requestId", rid(12).substr(0, 35) + "f"}});
  // Seven previews are held by now, one below the limit, so this refusal is due to the earlier
  // release of the same id.
  EXPECT_EQ(call("network_render_stream", {{"id", "f1"}, {"requestId", rid(12).substr(0, 35) + "f"}, {"purpose", "preview"}}).second,
            "Media request canceled or limit reached");
  // Signing out releases the held previews.
  sign_in("");
  // A release drops the request from the table first and removes its folder
  // right after, outside the table's lock: wait for both.
  auto any_left = [&] {
    if (zelv_render_network::media_download::open_count() > 0) return true;
    for (const auto& f : folders)
      if (fs::exists(f)) return true;
    return false;
  };
  // Polls for up to 500 times 20 ms, about 10 seconds, and stops as soon as nothing is left. The
  // checks after it then report which folder remained, if one did.
  for (int i = 0; i < 500 && any_left(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  for (const auto& f : folders) EXPECT_FALSE(fs::exists(f)) << f;
  EXPECT_EQ(zelv_render_network::media_download::open_count(), 0u);
}
