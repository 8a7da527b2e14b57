/*
 * Runs the Hub client against a fake Hub and checks both what it returns and what it leaves on
 * disk. The fixture fills the fake Hub before each test; a test then asks for a file, follows the
 * returned path through its snapshot link to the blob, and counts the requests the fake Hub
 * recorded. Tests of failure compare the cache with an empty list, so a leftover partial file
 * counts as a failure too. The last test follows the record that a failed get leaves behind;
 * reading that record takes it away, so its steps depend on their order.
 */
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "hub/client.hpp"
#include "hub/names.hpp"
#include "tests/support/fake_hub.hpp"
#include "tests/hub/hub_test_util.hpp"
#include "tests/support/must.hpp"

namespace {

namespace fs = std::filesystem;
using zelv_test::FakeHub;
using zelv_test::random_bytes;
using zelv_test::must;
using zelv_test::slurp;



// Every regular file and link under `dir`, relative, without the lock files.
std::vector<std::string> written(const fs::path& dir) {
  // A missing directory gives an empty list, because the iterator below would throw on it. That
  // lets a test compare with an empty list whether or not the client had created the cache.
  std::vector<std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    // is_directory looks through a link, so the second test is needed to keep a link to a
    // directory in the list. Plain directories are dropped: empty ones may stay behind after a
    // refusal.
    if (e.is_directory() && !e.is_symlink()) continue;
    std::string rel = fs::relative(e.path(), dir).string();
    // Lock files may outlive a failed get, so they do not count as written. Partial files in tmp
    // are not left out and do show up.
    if (rel.starts_with(".locks/")) continue;
    out.push_back(rel);
  }
  // Directory iteration has no fixed order; sorting makes the result comparable.
  std::sort(out.begin(), out.end());
  return out;
}

// Fixture with small files that the Hub serves itself and large ones, added with a last argument
// of true, that come through the redirect to the file host.
class HubClient : public zelv_test::FakeHubTest {
 protected:
  void SetUp() override {
    // Overriding SetUp replaces the base one, so it has to be called by hand, and before hub_ is
    // filled.
    FakeHubTest::SetUp();
    hub_.add("acme/small", "main", "tokenizer.json", "{\"model\":{}}\n");
    hub_.add("acme/small", "main", "unet/config.json", "{\"in_channels\":4}");
    big_ = random_bytes(300000, 7);
    hub_.add("acme/small", "main", "unet/diffusion_pytorch_model.safetensors", big_, true);
    hub_.add("acme/sd3", "refs/pr/2", "text_encoder_3/model.safetensors", "pr content", true);
    // The same bytes as on main, so both revisions must end at one blob.
    hub_.add("acme/small", "v2", "unet/diffusion_pytorch_model.safetensors", big_, true);
    hub_.add("acme/small", "main", "empty/__init__.py", "");
  }
  fs::path repo_dir(const std::string& repo) const { return cache_ / zelv_hub::repo_folder(repo); }

  std::string big_;
};

// Checks the layout piece by piece: the file's bytes in blobs under the etag, a relative link in
// snapshots under the commit, and the commit in refs under the revision's name.
TEST_F(HubClient, SmallFileLandsInTheSharedLayout) {
  zelv_hub::Client client(options());
  std::string path = must(client.get("acme/small", "unet/config.json"));
  std::string commit = FakeHub::commit_of("acme/small", "main");
  std::string etag = FakeHub::etag_of("{\"in_channels\":4}", false);
  fs::path dir = repo_dir("acme/small");
  EXPECT_EQ(path, (dir / "snapshots" / commit / "unet/config.json").string());
  // The link is relative to its own directory, snapshots/<commit>/unet, so three steps up reach
  // the repository directory. A file at the top of the repository needs two, as checked for
  // tokenizer.json below.
  EXPECT_EQ(fs::read_symlink(path).string(), "../../../blobs/" + etag);
  EXPECT_EQ(slurp(dir / "blobs" / etag), "{\"in_channels\":4}");
  EXPECT_EQ(slurp(dir / "refs/main"), commit);  // no line end
  EXPECT_TRUE(fs::exists(cache_ / ".locks" / "models--acme--small" / (etag + ".lock")));

  std::string top = must(client.get("acme/small", "tokenizer.json"));
  EXPECT_EQ(fs::read_symlink(top).string(), "../../blobs/" + FakeHub::etag_of("{\"model\":{}}\n", false));
  // is_empty throws on a missing path, so this also relies on tmp having been created.
  EXPECT_TRUE(fs::is_empty(cache_ / "tmp"));
  // Neither file was added as a large one, so the file host must not be asked for a body.
  EXPECT_EQ(hub_.count("lfs", "GET"), 0u);
}

TEST_F(HubClient, EmptyFileAndBlobSharedByRevisions) {
  zelv_hub::Client client(options());
  std::string empty = must(client.get("acme/small", "empty/__init__.py"));
  EXPECT_EQ(fs::file_size(empty), 0u);
  EXPECT_EQ(fs::read_symlink(empty).string(), "../../../blobs/e69de29bb2d1d6434b8b29ae775ad8c2e48c5391");

  // The same content at another revision links the blob already there.
  std::string main = must(client.get("acme/small", "unet/diffusion_pytorch_model.safetensors"));
  std::string v2 = must(client.get("acme/small", "unet/diffusion_pytorch_model.safetensors", "v2"));
  EXPECT_NE(main, v2);
  // canonical resolves the links: the two snapshot paths differ by commit but end at the same
  // blob.
  EXPECT_EQ(fs::canonical(main), fs::canonical(v2));
  // The second get learns the blob's name from the Hub and finds it on disk, so the body is
  // transferred once for the two revisions.
  EXPECT_EQ(hub_.count("lfs", "GET"), 1u);
  // The ref is written even when no body had to be fetched.
  EXPECT_EQ(slurp(repo_dir("acme/small") / "refs/v2"), FakeHub::commit_of("acme/small", "v2"));
}

// The token belongs to the Hub alone. The request that follows the redirect goes to another server
// and must carry no Authorization header, while the blob is still named by the SHA-256 of its
// content.
TEST_F(HubClient, LfsFileFollowsTheRedirectWithoutTheToken) {
  hub_.require_token("hf_secret_token");
  zelv_hub::Client client(options("hf_secret_token"));
  std::string path = must(client.get("acme/small", "unet/diffusion_pytorch_model.safetensors"));
  EXPECT_EQ(slurp(path), big_);
  std::string sha = zelv_test::sha256_hex(big_);
  EXPECT_EQ(fs::read_symlink(path).string(), "../../../blobs/" + sha);
  EXPECT_EQ(hub_.token_leaks(), 0);
  EXPECT_EQ(hub_.count("lfs", "GET"), 1u);
  // Goes through the recorded requests one by one, so a token sent on any of them, not just on the
  // body's GET, fails the test with its target.
  for (const auto& r : hub_.requests()) {
    if (r.server == "hub") EXPECT_EQ(r.authorization, "Bearer hf_secret_token") << r.target;
    else EXPECT_EQ(r.authorization, "") << r.target;
  }
}

TEST_F(HubClient, CachedFileCostsNoRequest) {
  {
    // This client is gone at the end of the block, so the next one can find the files only on
    // disk, not in the first one's memory.
    zelv_hub::Client client(options());
    must(client.get("acme/small", "tokenizer.json"));
    must(client.get("acme/small", "unet/diffusion_pytorch_model.safetensors"));
  }
  // Taken after the two downloads; the count must stay at this value through the cached calls that
  // follow.
  std::size_t before = hub_.requests().size();
  zelv_hub::Client again(options());
  std::string path = must(again.get("acme/small", "unet/diffusion_pytorch_model.safetensors"));
  EXPECT_EQ(slurp(path), big_);
  EXPECT_TRUE(must(again.cached("acme/small", "tokenizer.json")).has_value());
  // By commit too, and with no Hub at all.
  auto offline = options();
  // Nothing answers at this endpoint, so a get that succeeds through it must have come from the
  // cache.
  offline.endpoint = "http://127.0.0.1:9";
  zelv_hub::Client cut_off(offline);
  // A commit names its snapshot directory directly, without going through refs.
  EXPECT_TRUE(cut_off.get("acme/small", "tokenizer.json", FakeHub::commit_of("acme/small", "main")).ok());
  EXPECT_EQ(hub_.requests().size(), before);
  // A file not yet cached needs the Hub.
  EXPECT_FALSE(must(cut_off.cached("acme/small", "unet/config.json")).has_value());
  // cached reports a missing file as a success without a value, whereas get has to ask the Hub and
  // fails.
  EXPECT_FALSE(cut_off.get("acme/small", "unet/config.json").ok());
}

TEST_F(HubClient, PullRequestRevision) {
  zelv_hub::Client client(options());
  std::string path = must(client.get("acme/sd3", "text_encoder_3/model.safetensors", "refs/pr/2"));
  EXPECT_EQ(slurp(path), "pr content");
  std::string commit = FakeHub::commit_of("acme/sd3", "refs/pr/2");
  // The revision's full name goes under refs, so refs/pr/2 becomes refs/refs/pr/2.
  EXPECT_EQ(slurp(repo_dir("acme/sd3") / "refs/refs/pr/2"), commit);
  // The slashes of the revision are sent as %2F to keep it one path segment. Sent plain, the
  // revision would run into the file's path and the Hub could not tell where it ends.
  EXPECT_NE(hub_.requests().front().target.find("/acme/sd3/resolve/refs%2Fpr%2F2/text_encoder_3/model.safetensors"),
            std::string::npos);
  std::size_t before = hub_.requests().size();
  EXPECT_EQ(must(client.get("acme/sd3", "text_encoder_3/model.safetensors", "refs/pr/2")), path);
  EXPECT_EQ(hub_.requests().size(), before);
}

// Each refusal must name its cause, must not repeat the token, and must leave the cache without
// files.
TEST_F(HubClient, RefusalsWriteNothing) {
  hub_.require_token("hf_right");
  struct Case {
    std::optional<std::string> token;
    std::string repo, file, revision, says;
  } cases[] = {
      {std::nullopt, "acme/small", "tokenizer.json", "main", "HTTP 401"},
      {"hf_wrong_token_123", "acme/small", "tokenizer.json", "main", "HTTP 401"},
      {"hf_right", "acme/none", "tokenizer.json", "main", "repository acme/none not found"},
      {"hf_right", "acme/small", "missing.json", "main", "missing.json of acme/small not found"},
      {"hf_right", "acme/small", "tokenizer.json", "v9", "revision v9 not found"},
  };
  for (const auto& c : cases) {
    // The token is part of the options, so each case needs a client of its own.
    zelv_hub::Client client(options(c.token));
    auto r = client.get(c.repo, c.file, c.revision);
    ASSERT_FALSE(r.ok()) << c.says;
    EXPECT_NE(r.error().find(c.says), std::string::npos) << r.error();
    // Both tokens used here start with this prefix, so the check also catches a shortened token in
    // the message.
    EXPECT_EQ(r.error().find("hf_"), std::string::npos) << r.error();
    // The cases share one cache, so a file left by an earlier case would show here as well.
    EXPECT_EQ(written(cache_), std::vector<std::string>{}) << c.says;
  }
}

TEST_F(HubClient, DroppedBodyLeavesNoBlob) {
  zelv_hub::Client client(options());
  for (const char* file : {"unet/diffusion_pytorch_model.safetensors", "tokenizer.json"}) {
    // Armed again for each file, since it applies to the next body. The two files cover both ways
    // a body arrives, from the file host and from the Hub itself.
    hub_.cut_next_body(5);
    auto r = client.get("acme/small", file);
    ASSERT_FALSE(r.ok()) << file;
    // The list includes tmp, so get must also remove the partial file it was writing.
    EXPECT_EQ(written(cache_), std::vector<std::string>{}) << r.error();
  }
  // The next try fetches it whole.
  std::string path = must(client.get("acme/small", "unet/diffusion_pytorch_model.safetensors"));
  EXPECT_EQ(slurp(path), big_);
}

TEST_F(HubClient, StalledBodyEndsAtTheStallLimit) {
  // The delay of 1500 ms is longer than the stall limit of 1000 ms set below, so the client must
  // give up instead of waiting for the rest.
  hub_.slow_bodies(std::chrono::milliseconds(1500));
  auto o = options();
  o.limits.stall = std::chrono::milliseconds(1000);
  zelv_hub::Client client(o);
  auto r = client.get("acme/small", "unet/diffusion_pytorch_model.safetensors");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("the download of unet/diffusion_pytorch_model.safetensors failed"), std::string::npos)
      << r.error();
  EXPECT_EQ(written(cache_), std::vector<std::string>{});
}

TEST_F(HubClient, ConcurrentGetsDownloadOnce) {
  // A short delay keeps the first transfer running while the other threads arrive; otherwise they
  // might simply find a finished blob.
  hub_.slow_bodies(std::chrono::milliseconds(2));
  zelv_hub::Client client(options());
  // Both vectors get their full size before the threads start. Each thread writes its own slot and
  // the slots are read after the join, so no lock is needed.
  std::vector<std::string> paths(4);
  std::vector<std::string> errors(4);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      auto r = client.get("acme/small", "unet/diffusion_pytorch_model.safetensors");
      if (r) paths[i] = *r;
      else errors[i] = r.error();
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(errors[i], "");
    EXPECT_EQ(paths[i], paths[0]);
  }
  // Four callers but one transfer: the others must wait for the blob and then use it.
  EXPECT_EQ(hub_.count("lfs", "GET"), 1u);
  EXPECT_EQ(slurp(paths[0]), big_);
}

// The names become both a URL and a path in the cache, so they are checked before either is built.
// The cases cover parent steps, absolute paths, backslashes, empty segments, a space and a query
// mark; an empty revision is refused rather than taken as the default.
TEST_F(HubClient, HostileNamesAreRefusedBeforeAnyRequest) {
  zelv_hub::Client client(options());
  struct Case {
    std::string repo, file, revision;
  } cases[] = {
      {"../../etc", "passwd", "main"},
      {"acme/small/../x", "tokenizer.json", "main"},
      {"acme/sm all", "tokenizer.json", "main"},
      {"acme/small", "../../../../etc/passwd", "main"},
      {"acme/small", "/etc/passwd", "main"},
      {"acme/small", "unet\\..\\x", "main"},
      {"acme/small", "unet//x", "main"},
      {"acme/small", "tokenizer.json", "../../refs"},
      {"acme/small", "tokenizer.json", "main?x=1"},
      {"acme/small", "tokenizer.json", ""},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(client.get(c.repo, c.file, c.revision).ok()) << c.repo << " " << c.file << " " << c.revision;
  }
  EXPECT_EQ(hub_.requests().size(), 0u);
  // Not even the cache directory may have been created, which is stricter than an empty list of
  // files.
  EXPECT_FALSE(fs::exists(cache_));
}

// Changes one header or the redirect of an otherwise good answer per case. Sizes are checked
// against the body: the file has 300000 bytes, so both 1000 and 99999999 must fail. A well-formed
// but wrong SHA-256 can be noticed only by hashing what arrived.
TEST_F(HubClient, HostileAnswersAreRefusedWithNothingWritten) {
  const std::string lfs_file = "unet/diffusion_pytorch_model.safetensors";
  struct Case {
    const char* what;
    std::string file;
    std::function<void(httplib::Response&)> change;
  } cases[] = {
      {"commit is a path", "tokenizer.json", [](auto& r) { r.set_header("X-Repo-Commit", "../../../../tmp/zelv-hub-commit-escape-check"); }},
      {"commit not hex", "tokenizer.json", [](auto& r) { r.set_header("X-Repo-Commit", std::string(40, 'z')); }},
      {"etag is a path", "tokenizer.json", [](auto& r) { r.set_header("ETag", "\"../../x\""); }},
      {"linked etag is a path", lfs_file, [](auto& r) { r.set_header("X-Linked-Etag", "\"../../../x\""); }},
      {"size not a number", lfs_file, [](auto& r) { r.set_header("X-Linked-Size", "12ab"); }},
      {"size too large", lfs_file, [](auto& r) { r.set_header("X-Linked-Size", "99999999"); }},
      {"size too small", lfs_file, [](auto& r) { r.set_header("X-Linked-Size", "1000"); }},
      {"wrong sha-256", lfs_file, [](auto& r) { r.set_header("X-Linked-Etag", std::string(64, 'a')); }},
      {"redirect to a file", lfs_file, [](auto& r) { r.set_header("Location", "file:///etc/passwd"); }},
      {"redirect without commit loops", "tokenizer.json",
       [](auto& r) {
         // The answer sends the client back to the same path, where it is changed in the same way
         // again. The client has to stop following at some point for this case to end.
         r.status = 302;
         r.headers.erase("X-Repo-Commit");
         r.set_header("Location", "/acme/small/resolve/main/tokenizer.json");
       }},
  };
  for (const auto& c : cases) {
    hub_.tamper([&](const httplib::Request&, httplib::Response& res) {
      // Error answers pass unchanged, so a case fails for its own change.
      if (res.status < 400) c.change(res);
    });
    zelv_hub::Client client(options("hf_secret"));
    auto r = client.get("acme/small", c.file);
    EXPECT_FALSE(r.ok()) << c.what;
    if (!r.ok()) {
      EXPECT_EQ(r.error().find("hf_secret"), std::string::npos) << r.error();
    }
    EXPECT_EQ(written(cache_), std::vector<std::string>{}) << c.what;
    // written sees only what lies below the cache, so the place named by the first case is checked
    // separately.
    EXPECT_FALSE(fs::exists("/tmp/zelv-hub-commit-escape-check"));
  }
  // The hook refers to the cases of this test, which end with it, so it is removed before the test
  // returns.
  hub_.tamper({});
  EXPECT_EQ(hub_.token_leaks(), 0);
}

// A link that resolves is not enough to be served: it must also stay inside the cache. The target
// used here exists, so a mere check for existence would accept it.
TEST_F(HubClient, CacheLinkLeadingOutsideIsNotServed) {
  zelv_hub::Client client(options());
  std::string path = must(client.get("acme/small", "tokenizer.json"));
  // Removes the link only; the blob it pointed to stays.
  fs::remove(path);
  fs::create_symlink("/etc/passwd", path);
  EXPECT_FALSE(must(client.cached("acme/small", "tokenizer.json")).has_value());
  // get fetches it again and puts the link right.
  EXPECT_EQ(must(client.get("acme/small", "tokenizer.json")), path);
  EXPECT_EQ(slurp(path), "{\"model\":{}}\n");
}

}  // namespace

namespace {

// What `get` leaves for the caller when a file cannot be had: why, and the
// size where the Hub gave it before (kept in `sizes_dir`).
class HubMissingFile : public zelv_test::FakeHubTest {};

// The steps build on each other: first no size is known, then a cut transfer stores one, and then
// an offline client finds it.
TEST_F(HubMissingFile, WhyAndTheSizeTheHubGaveBefore) {
  const std::string big = random_bytes(250000, 3);
  hub_.add("acme/small", "main", "unet/model.safetensors", big, true);
  hub_.add("acme/gated", "main", "model.safetensors", "x", true);
  using Why = zelv_hub::MissingFile::Why;
  auto sized = options();
  sized.sizes_dir = (root_ / "sizes").string();
  // Copied after sizes_dir is set, so both clients share the stored sizes although this one never
  // reaches the Hub.
  auto offline = sized;
  offline.endpoint = "http://127.0.0.1:9";  // the discard port: nothing listens

  // The record is kept outside any client, so one left by an earlier failure has to go first.
  zelv_hub::clear_missing_file();
  // Unknown size before the Hub ever answered.
  ASSERT_FALSE(zelv_hub::Client(offline).get("acme/small", "unet/model.safetensors").ok());
  auto m = zelv_hub::take_missing_file();
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->why, Why::Unreachable);
  EXPECT_EQ(m->repo, "acme/small");
  EXPECT_EQ(m->file, "unet/model.safetensors");
  EXPECT_FALSE(m->size.has_value());
  EXPECT_FALSE(zelv_hub::take_missing_file().has_value());  // taken

  // A cut transfer: the size comes with this answer and is kept.
  hub_.cut_next_body(100);
  ASSERT_FALSE(zelv_hub::Client(sized).get("acme/small", "unet/model.safetensors").ok());
  m = zelv_hub::take_missing_file();
  ASSERT_TRUE(m.has_value());
  // The Hub did answer, yet a transfer cut on the way counts as Unreachable, not as NotFound or
  // Refused.
  EXPECT_EQ(m->why, Why::Unreachable);
  EXPECT_EQ(m->size, big.size());
  EXPECT_EQ(zelv_hub::remembered_size(sized, "acme/small", "unet/model.safetensors"), big.size());

  // Offline later: the size the Hub gave before.
  ASSERT_FALSE(zelv_hub::Client(offline).get("acme/small", "unet/model.safetensors").ok());
  m = zelv_hub::take_missing_file();
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->size, big.size());

  struct Case {
    std::string repo, file;
    Why why;
  } cases[] = {{"acme/none", "model.safetensors", Why::NotFound}, {"acme/small", "absent.json", Why::NotFound}};
  for (const auto& c : cases) {
    ASSERT_FALSE(zelv_hub::Client(sized).get(c.repo, c.file).ok());
    m = zelv_hub::take_missing_file();
    ASSERT_TRUE(m.has_value()) << c.file;
    EXPECT_EQ(m->why, c.why) << c.file;
  }
  // Set only now, because the steps above use clients without a token. The same kind of client is
  // turned away from here on.
  hub_.require_token("hf_right");
  ASSERT_FALSE(zelv_hub::Client(sized).get("acme/gated", "model.safetensors").ok());
  m = zelv_hub::take_missing_file();
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->why, Why::Refused);

  // A successful get leaves nothing behind, and the cached file needs no Hub.
  ASSERT_TRUE(zelv_hub::Client(options("hf_right")).get("acme/small", "unet/model.safetensors").ok());
  // The previous record was taken above, so a value here could come only from the successful get.
  EXPECT_FALSE(zelv_hub::take_missing_file().has_value());
}

}  // namespace
