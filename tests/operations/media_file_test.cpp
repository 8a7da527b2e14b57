// Media files: request description, file names, free destinations and the
// streamed write with its failures, permissions and cancellation.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "operations/access.hpp"
#include "operations/media_file.hpp"
#include "tests/service_client/service_test_util.hpp"

namespace ops = zelv_operations;
namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// A body delivered step by step: a chunk after a pause, then the end or a
// transport error.
class ScriptedBody : public ops::BodySource {
 public:
  // One call to next() consumes one step: the pause comes first, then either the error or the
  // data. An error step never delivers its data, because the error is tested before the data is
  // returned.
  struct Step {
    std::chrono::milliseconds pause{0};
    std::string data;
    bool error = false;
  };
  explicit ScriptedBody(std::vector<Step> steps) : steps_(std::move(steps)) {}
  asio::awaitable<zelv::Result<std::optional<std::string>>> next() override {
    // Past the last step every further call yields an empty optional, which marks the end of the
    // body. An empty step list is therefore a valid empty body.
    if (at_ >= steps_.size()) co_return std::optional<std::string>();
    // The step is copied and the index moved on before the wait, so a read abandoned during its
    // pause is not delivered again by a later call.
    Step s = steps_[at_++];
    if (s.pause.count() > 0) {
      asio::steady_timer t(co_await asio::this_coro::executor, s.pause);
      co_await t.async_wait(asio::use_awaitable);
    }
    if (s.error) co_return zelv::err(std::string("connection reset"));
    co_return std::optional<std::string>(s.data);
  }

 private:
  std::vector<Step> steps_;
  std::size_t at_ = 0;
};

// The declared length and the steps are independent on purpose: a test can announce 10 bytes and
// deliver 8 or 12.
ops::MediaResponse response(long status, std::optional<std::uint64_t> length, std::vector<ScriptedBody::Step> steps) {
  return {status, length, std::make_unique<ScriptedBody>(std::move(steps))};
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Directory iteration has no defined order, so the names are sorted. Without that, two listings of
// an unchanged folder could compare unequal.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

class MediaFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep folders apart when several tests or test processes run
    // at the same time.
    dir_ = fs::path(::testing::TempDir()) / ("media-" + std::to_string(::getpid()) + "-" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A crashed run with the same process id may have left files here, and the tests below compare
    // complete folder listings.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

// The base path ends in two slashes, and both must go before the route is appended. In the ID the
// space becomes "+" and the slash "%2F", so the ID stays a single path segment.
TEST(MediaRequest, FileRequestAndExtendedFilename) {
  auto c = ops::default_configuration(std::string("key-1"));
  c.base_path = "http://svc.example//";
  auto r = ops::file_request(c, "a b/c");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->url, "http://svc.example/network_renders_file/a+b%2Fc");
  EXPECT_EQ(r->headers, (std::map<std::string, std::string>{{"Cache-Control", "no-store"}, {"X-API-Key", "key-1"}}));
  // The length limit is inclusive: 256 characters pass, 257 fail, and an empty ID fails with the
  // same message.
  EXPECT_TRUE(ops::file_request(c, std::string(256, 'a')));
  EXPECT_EQ(ops::file_request(c, std::string(257, 'a')).error().message, "Invalid output file ID");
  EXPECT_EQ(ops::file_request(c, "").error().message, "Invalid output file ID");
  // A missing key is reported as status 401 while the request is being built; no server takes part
  // in this test.
  EXPECT_EQ(ops::file_request(ops::default_configuration(std::nullopt), "a").error().status, 401);

  // Only a "filename*" parameter with the charset utf-8 gives a name; parameter name and charset
  // ignore case, and a language tag is skipped. The value is percent-decoded and must then be
  // valid UTF-8, so "%FF" gives nothing. The first "filename*" decides: after "%ZZ" the
  // well-formed second one is not tried. A decoded slash stays in the result, as "a/b" shows.
  struct Case {
    std::string value;
    std::optional<std::string> name;
  } cases[] = {
      {"attachment; filename*=UTF-8''na%C3%AFve%20file.png", "na\xC3\xAFve file.png"},
      {"attachment; FILENAME*=utf-8'en'a.png", "a.png"},
      {"attachment; filename=a.png", std::nullopt},
      {"attachment; filename*=utf-8''a%2Fb", "a/b"},
      {"filename*=iso-8859-1''a.png", std::nullopt},
      {"filename* =utf-8''a.png", std::nullopt},
      {"filename*=utf-8''", std::nullopt},
      {"filename*=utf-8''%G1", std::nullopt},
      {"filename*=utf-8''%ZZ; filename*=utf-8''b.png", std::nullopt},
      {"filename*=utf-8''%FF", std::nullopt},
      {"filename*=utf-8''%4", std::nullopt},
      {"filename*=\"utf-8''a.png\"", std::nullopt},
  };
  for (const auto& k : cases) EXPECT_EQ(ops::extended_filename(k.value), k.name) << k.value;
}

TEST_F(MediaFiles, AvailableDestinations) {
  auto touch = [&](const std::string& n) { std::ofstream(dir_ / n) << "x"; };
  const std::string d = dir_.string();
  EXPECT_EQ(*ops::available_destination(d, "a.png"), (dir_ / "a.png").string());
  touch("a.png");
  EXPECT_EQ(*ops::available_destination(d, "a.png"), (dir_ / "a (1).png").string());
  // With "a.png" and the numbers 1 to 4 taken, the first free number is 5.
  for (int i = 1; i <= 4; ++i) touch("a (" + std::to_string(i) + ").png");
  EXPECT_EQ(*ops::available_destination(d, "a.png"), (dir_ / "a (5).png").string());
  touch("archive.tar.gz");
  // The number goes before the last dot only, so "archive.tar.gz" keeps "archive.tar" as its stem.
  EXPECT_EQ(*ops::available_destination(d, "archive.tar.gz"), (dir_ / "archive.tar (1).gz").string());
  touch(".hidden");
  // A leading dot does not start an extension, so the number goes at the end of the whole name.
  EXPECT_EQ(*ops::available_destination(d, ".hidden"), (dir_ / ".hidden (1)").string());
  touch("name.");
  // A trailing dot counts as an empty extension: the number goes before it and the dot is kept.
  EXPECT_EQ(*ops::available_destination(d, "name."), (dir_ / "name (1).").string());
}

TEST_F(MediaFiles, WriteFailuresLeaveNoTemporaryFileAndTheTargetUntouched) {
  const fs::path target = dir_ / "out.bin";
  std::ofstream(dir_ / "keep.bin") << "old";
  using S = ScriptedBody::Step;
  // Runs one write that must fail, then checks the message, the folder listing and the content of
  // keep.bin. The ASSERT inside returns from this lambda only, so the later cases still run after
  // a failed one.
  auto expect_failure = [&](const std::string& label, ops::MediaResponse r, const fs::path& where, bool replace,
                            const std::string& message, ops::CommitCheck commit = nullptr) {
    // The listing is taken before the write starts, so any leftover file, whatever its name, makes
    // the comparison below fail.
    const auto before = names_in(dir_);
    ops::WriteOptions o;
    o.replace = replace;
    o.commit = std::move(commit);
    // The limit is short so that the 1000 ms pause of the "stall" case exceeds it without slowing
    // the test much.
    o.stall = 200ms;
    auto got = zelv_test::run_call(ops::write(std::move(r), where.string(), o));
    ASSERT_FALSE(got) << label;
    EXPECT_EQ(got.error().message, message) << label;
    EXPECT_EQ(names_in(dir_), before) << label;
    EXPECT_EQ(slurp(dir_ / "keep.bin"), "old") << label;
  };
  // Both statuses lie in the 2xx range and are still refused. The 206 case even has a body that
  // matches its length, so the status alone causes the failure.
  expect_failure("204", response(204, std::nullopt, {}), target, false, "Media request failed");
  expect_failure("206", response(206, 3, {S{0ms, "abc"}}), target, false, "Media request failed");
  // The declared length must be met exactly: 8 of 10 bytes fail here, and 12 of 10 fail in the
  // next case with the same message.
  expect_failure("short", response(200, 10, {S{0ms, "12345678"}}), target, false, "Incomplete media download");
  expect_failure("long", response(200, 10, {S{0ms, "123456789012"}}), target, false, "Incomplete media download");
  expect_failure("stall", response(200, std::nullopt, {S{0ms, "a"}, S{1000ms, "b"}}), target, false,
                 "Media download stalled");
  expect_failure("reset", response(200, std::nullopt, {S{0ms, "a"}, S{0ms, "", true}}), target, false,
                 "connection reset");
  // The body is complete and its length right, so the existing target is the only reason to fail
  // while replace is off.
  expect_failure("exists", response(200, 3, {S{0ms, "new"}}), dir_ / "keep.bin", false, "File exists");
  // Replace is on here, so only the failing commit check keeps "old" in place, and the check's own
  // message becomes the error.
  expect_failure("commit", response(200, 3, {S{0ms, "new"}}), dir_ / "keep.bin", true, "account changed",
                 [] { return zelv::Result<void, ops::ApiError>(zelv::err(ops::ApiError::boundary("account changed"))); });
  // A missing parent folder is an error; the write does not create it.
  expect_failure("no folder", response(200, 3, {S{0ms, "new"}}), dir_ / "missing" / "x.bin", false,
                 "No such file or directory");
  // The root path has no file name part, so it cannot name a destination.
  auto root = zelv_test::run_call(ops::write(response(200, 0, {}), "/", {}));
  EXPECT_EQ(root.error().message, "Invalid destination");

  // Pauses below the limit never stall; the file is private.
  ops::WriteOptions o;
  // The three pauses add up to 300 ms, more than the 200 ms limit, yet the write succeeds: the
  // limit applies to each wait for a chunk, not to the whole body.
  o.stall = 200ms;
  auto ok = zelv_test::run_call(ops::write(response(200, std::nullopt, {S{100ms, "ab"}, S{100ms, "cd"}, S{100ms, "ef"}}),
                                           target.string(), o));
  ASSERT_TRUE(ok) << ok.error().debug();
  EXPECT_EQ(slurp(target), "abcdef");
  struct stat st;
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // The mask leaves only the permission bits, which must allow reading and writing to the owner
  // alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Empty bodies without a length are fine; replacing replaces.
  ASSERT_TRUE(zelv_test::run_call(ops::write(response(200, std::nullopt, {}), (dir_ / "empty").string(), {})));
  EXPECT_EQ(fs::file_size(dir_ / "empty"), 0u);
  ops::WriteOptions replace;
  replace.replace = true;
  // The target still holds "old" from the failed cases above, so this really tests the replacement
  // of existing content.
  ASSERT_TRUE(zelv_test::run_call(ops::write(response(200, 3, {S{0ms, "new"}}), (dir_ / "keep.bin").string(), replace)));
  EXPECT_EQ(slurp(dir_ / "keep.bin"), "new");
}

TEST_F(MediaFiles, SaveRacesTheCancellation) {
  using S = ScriptedBody::Step;
  const fs::path target = dir_ / "a.bin";
  // Ready at once, with the whole body also ready: the cancellation wins.
  auto ready = []() -> ops::Cancellation { co_return; };
  // Length and body are correct, so without the cancellation this save would succeed. That makes
  // the result depend on which side is preferred when both are ready.
  auto r = zelv_test::run_call(ops::save(response(200, 2, {S{0ms, "ab"}}), target.string(), ready()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Media download canceled");
  EXPECT_TRUE(names_in(dir_).empty());
  // Due while the body still streams.
  auto soon = []() -> ops::Cancellation {
    // The 50 ms timer fires after the first chunk was available and well before the second, due at
    // 500 ms, so the cancellation meets a download in progress and has to leave the folder empty.
    asio::steady_timer t(co_await asio::this_coro::executor, 50ms);
    co_await t.async_wait(asio::use_awaitable);
  };
  r = zelv_test::run_call(ops::save(response(200, std::nullopt, {S{0ms, "a"}, S{500ms, "b"}}), target.string(), soon()));
  EXPECT_EQ(r.error().message, "Media download canceled");
  EXPECT_TRUE(names_in(dir_).empty());
  // Never due: the write's own result.
  r = zelv_test::run_call(ops::save(response(200, 2, {S{0ms, "ab"}}), target.string(), ops::never_cancelled()));
  ASSERT_TRUE(r) << r.error().debug();
  EXPECT_EQ(slurp(target), "ab");
  // The target now exists, and a plain save does not replace it: an Io error comes back and "ab"
  // stays.
  r = zelv_test::run_call(ops::save(response(200, 2, {S{0ms, "cd"}}), target.string(), ops::never_cancelled()));
  EXPECT_EQ(r.error().kind, ops::ErrorKind::Io);
  EXPECT_EQ(slurp(target), "ab");
  // The same body gets through once replacing is allowed and the check returns an empty, that is
  // successful, result.
  r = zelv_test::run_call(ops::save_replacing(response(200, 2, {S{0ms, "cd"}}), target.string(), ops::never_cancelled(),
                                              [] { return zelv::Result<void, ops::ApiError>{}; }));
  ASSERT_TRUE(r);
  EXPECT_EQ(slurp(target), "cd");
}

}  // namespace
