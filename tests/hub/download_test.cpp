// The chunked, resumable download and the file metadata of the Hub client
// against the fake Hub and its file host.
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "hub/client.hpp"
#include "hub/names.hpp"
#include "hub/progress.hpp"
#include "tests/hub/hub_test_util.hpp"
#include "tests/support/fake_hub.hpp"
#include "tests/support/must.hpp"
#include "tests/support/raw_http.hpp"

namespace {

namespace fs = std::filesystem;
using zelv_test::FakeHub;
using zelv_test::random_bytes;
using zelv_test::must;
using zelv_test::slurp;


const std::string k_big = "unet/diffusion_pytorch_model.safetensors";

// Fixture with a file of 25000000 bytes, which the client splits into chunks of 10000000: two full
// ones and a last one of 5000000.
class HubDownload : public zelv_test::FakeHubTest {
 protected:
  void SetUp() override {
    FakeHubTest::SetUp();
    big_ = random_bytes(25000000, 11);
    hub_.add("acme/big", "main", k_big, big_, true);
    hub_.add("acme/big", "main", "config.json", "{\"a\":1}");
    hub_.add("acme/big", "main", "empty.txt", "");
  }
  // The ranges one server was asked for, sorted because chunks may be requested in any order. The
  // request for bytes=0-0, which asks for the metadata, is left out so that the list holds chunks
  // only.
  std::vector<std::string> ranges(const std::string& server) const {
    std::vector<std::string> out;
    for (const auto& r : hub_.requests())
      if (r.server == server && r.range != "bytes=0-0") out.push_back(r.range);
    std::sort(out.begin(), out.end());
    return out;
  }
  fs::path repo_dir() const { return cache_ / "models--acme--big"; }

  std::string big_;
};

// Few attempts keep the tests that must fail short; the other options keep their defaults.
zelv_hub::DownloadOptions quick() {
  zelv_hub::DownloadOptions how;
  how.attempts = 2;
  return how;
}

TEST_F(HubDownload, MetadataComesFromTheHubAndSizeFromTheLastAnswer) {
  zelv_hub::Client client(options());
  auto small = must(client.file_metadata("acme/big", "config.json"));
  EXPECT_EQ(small.etag, FakeHub::etag_of("{\"a\":1}", false));  // sent quoted
  // The answer to a one-byte request has a body of one byte, so the size has to come from the
  // total in its Content-Range, as in bytes 0-0/7.
  EXPECT_EQ(small.size, 7u);
  EXPECT_EQ(small.commit, FakeHub::commit_of("acme/big", "main"));

  // Behind the redirect the file host sends its own ETag: not the blob name.
  auto big = must(client.file_metadata("acme/big", k_big));
  EXPECT_EQ(big.etag, zelv_test::sha256_hex(big_));
  EXPECT_EQ(big.commit, FakeHub::commit_of("acme/big", "main"));
  EXPECT_EQ(big.size, 25000000u);
  // rfind from position 0 tests for a prefix: the location must be the file host's, where the
  // redirect ended.
  EXPECT_EQ(big.location.rfind(hub_.lfs_url(), 0), 0u);

  auto empty = must(client.file_metadata("acme/big", "empty.txt"));
  // An empty file has no byte 0 to ask for, yet its metadata must come back with size 0 and not as
  // an error.
  EXPECT_EQ(empty.size, 0u);
}

TEST_F(HubDownload, ThreeChunksIntoTheSharedLayout) {
  hub_.require_token("hf_secret_token");
  zelv_hub::Client client(options("hf_secret_token"));
  std::string path = must(client.download("acme/big", k_big, quick()));
  std::string sha = zelv_test::sha256_hex(big_);
  EXPECT_EQ(fs::read_symlink(path).string(), "../../../blobs/" + sha);
  EXPECT_EQ(slurp(repo_dir() / "blobs" / sha), big_);
  EXPECT_EQ(slurp(repo_dir() / "refs/main"), FakeHub::commit_of("acme/big", "main"));
  // Both ends of a range are inclusive, so a chunk ends one byte before the next begins and the
  // last one ends at 24999999, the size less one.
  EXPECT_EQ(ranges("lfs"), (std::vector<std::string>{"bytes=0-9999999", "bytes=10000000-19999999",
                                                       "bytes=20000000-24999999"}));
  EXPECT_EQ(hub_.token_leaks(), 0);
  EXPECT_TRUE(fs::is_empty(cache_ / "tmp"));

  // Small and empty files go the same way.
  EXPECT_EQ(slurp(must(client.download("acme/big", "config.json", quick()))), "{\"a\":1}");
  EXPECT_EQ(fs::file_size(must(client.download("acme/big", "empty.txt", quick()))), 0u);
}

// A failed download keeps its finished chunks for the next call, but shows neither a blob nor a
// snapshot until the file is whole.
TEST_F(HubDownload, CutDownloadResumesWithTheMissingChunksOnly) {
  zelv_hub::Client client(options());
  // The cut at 12000000 lies in the second chunk: 0-9999999 arrives whole, 10000000-19999999
  // breaks off, and the third lies beyond the cut.
  hub_.cut_at(12000000);
  auto failed = client.download("acme/big", k_big, quick());
  ASSERT_FALSE(failed.ok());
  EXPECT_FALSE(fs::exists(repo_dir() / "snapshots"));
  EXPECT_TRUE(fs::is_empty(repo_dir() / "blobs"));
  hub_.cut_at(std::nullopt);
  // The failed call asked for chunks too; counting from here leaves its requests out, which ranges
  // could not do.
  std::size_t before = hub_.requests().size();

  std::string path = must(client.download("acme/big", k_big, quick()));
  EXPECT_EQ(slurp(path), big_);
  std::vector<std::string> again;
  auto all = hub_.requests();
  for (std::size_t i = before; i < all.size(); ++i)
    if (all[i].server == "lfs" && all[i].range != "bytes=0-0") again.push_back(all[i].range);
  std::sort(again.begin(), again.end());
  // A chunk is the unit of resuming: the second one is asked for again from its start, including
  // the part that came before the cut.
  EXPECT_EQ(again, (std::vector<std::string>{"bytes=10000000-19999999", "bytes=20000000-24999999"}));
}

// The damage lies in a chunk already marked as done, so resuming does not fetch it again and only
// the hash of the whole file can show it. The same call must then drop the partial file and start
// over.
TEST_F(HubDownload, CorruptedPartialFileIsDiscardedAndFetchedAgain) {
  zelv_hub::Client client(options());
  hub_.cut_at(12000000);
  ASSERT_FALSE(client.download("acme/big", k_big, quick()).ok());
  hub_.cut_at(std::nullopt);
  std::string sha = zelv_test::sha256_hex(big_);
  // The partial file is named by the hash of the full content, which is how a later call finds it.
  fs::path part = cache_ / "tmp" / (sha + ".part");
  ASSERT_TRUE(fs::exists(part));
  {
    // Opened for reading and writing, since writing alone would truncate the file. The block
    // closes it, so the bytes are on disk before the download reads them.
    std::fstream f(part, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(100);
    f.write("garbage", 7);
  }
  std::string path = must(client.download("acme/big", k_big, quick()));
  EXPECT_EQ(slurp(path), big_);
  EXPECT_FALSE(fs::exists(part));
}

TEST_F(HubDownload, TwoConcurrentDownloadsFetchOneBlob) {
  hub_.slow_bodies(std::chrono::milliseconds(1));
  zelv_hub::Client client(options());
  std::string a, b;
  std::thread t1([&] { a = must(client.download("acme/big", k_big, quick())); });
  std::thread t2([&] { b = must(client.download("acme/big", k_big, quick())); });
  t1.join();
  t2.join();
  EXPECT_EQ(a, b);
  // Three chunks in all, not six: the second caller waits and uses the first one's blob.
  EXPECT_EQ(ranges("lfs").size(), 3u);
  EXPECT_EQ(slurp(a), big_);
}

TEST_F(HubDownload, LyingAnswersLeaveNoBlobOrLink) {
  // The Hub sends the file to a host whose answers lie (served raw).
  std::string reply;
  // The host reads reply when a request arrives, so assigning to it changes the answers without a
  // new host.
  zelv_test::RawHttp host([&](const std::string&) { return reply; });
  // Builds a complete answer whose Content-Length fits its body, so only the status, header or
  // body given by the case is wrong. The cases with broken framing are written out by hand
  // instead.
  auto answer = [](const std::string& status, const std::string& headers, const std::string& body) {
    return "HTTP/1.1 " + status + "\r\n" + headers + "Content-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
  };
  struct Case {
    const char* what;
    std::string reply;
  } cases[] = {
      {"range ignored, whole file", answer("200 OK", "", "{\"a\":1}")},
      {"no content range", answer("206 Partial Content", "", "{")},
      {"content range not a number", answer("206 Partial Content", "Content-Range: bytes 0-0/x\r\n", "{")},
      {"content range of another file", answer("206 Partial Content", "Content-Range: bytes 5-5/3\r\n", "{")},
      {"more bytes than asked for", answer("206 Partial Content", "Content-Range: bytes 0-0/7\r\n", "{\"a\":1}")},
      {"not http", "SSH-2.0-OpenSSH\r\n\r\n"},
      {"cut body", "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-0/7\r\nContent-Length: 1\r\n\r\n"},
  };
  for (const auto& c : cases) {
    reply = c.reply;
    // Turns each good answer of the Hub into a redirect to the lying host. The Hub's other headers
    // stay, so the commit and etag are still right and the fault lies with the file host.
    hub_.tamper([&](const httplib::Request&, httplib::Response& res) {
      if (res.status >= 400) return;
      res.status = 302;
      res.set_header("Location", host.url() + "/file");
      res.set_content("", "text/plain");
    });
    // Each case starts without a cache; otherwise a partial file or blob of an earlier case could
    // decide this one.
    fs::remove_all(cache_);
    zelv_hub::Client client(options("hf_secret"));
    auto r = client.download("acme/big", "config.json", quick());
    EXPECT_FALSE(r.ok()) << c.what;
    if (!r.ok()) {
      EXPECT_EQ(r.error().find("hf_secret"), std::string::npos) << r.error();
    }
    EXPECT_FALSE(fs::exists(repo_dir() / "snapshots")) << c.what;
    // A case may fail before blobs is created, and is_empty would throw on a missing path, so
    // existence is tested first.
    EXPECT_TRUE(!fs::exists(repo_dir() / "blobs") || fs::is_empty(repo_dir() / "blobs")) << c.what;
  }
  // The file host never saw the token.
  for (const auto& head : host.heads()) EXPECT_EQ(head.find("hf_secret"), std::string::npos);

  // Names the Hub sends are refused before they name a file.
  struct Named {
    const char* what;
    std::string file;
    std::function<void(httplib::Response&)> change;
  } named[] = {
      {"commit is a path", "config.json", [](auto& r) { r.set_header("X-Repo-Commit", "../../../../tmp/zelv-hub-commit-escape-check"); }},
      {"etag is a path", k_big, [](auto& r) { r.set_header("X-Linked-Etag", "\"../../../x\""); }},
      {"etag empty", "config.json", [](auto& r) { r.set_header("ETag", "\"\""); }},
  };
  // Here the Hub's own headers are wrong. An etag of two quotes is empty once they are stripped
  // and would leave the blob without a file name.
  for (const auto& c : named) {
    hub_.tamper([&](const httplib::Request&, httplib::Response& res) {
      if (res.status < 400) c.change(res);
    });
    fs::remove_all(cache_);
    zelv_hub::Client client(options());
    EXPECT_FALSE(client.download("acme/big", c.file, quick()).ok()) << c.what;
    EXPECT_FALSE(fs::exists(repo_dir() / "snapshots")) << c.what;
    EXPECT_FALSE(fs::exists("/tmp/zelv-hub-commit-escape-check"));
  }
  // The hook refers to locals of this test and must not outlive them.
  hub_.tamper({});
}

TEST(HubProgress, MessageAndLine) {
  EXPECT_EQ(zelv_hub::bar_message("model.safetensors"), "model.safetensors");
  std::string long_name = "text_encoder_2/model.fp16.safetensors";  // 37 bytes
  // A long name keeps its last 30 bytes behind two dots: 37 - 30 = 7 bytes are dropped from the
  // front. A name of exactly 30 bytes stays as it is.
  EXPECT_EQ(zelv_hub::bar_message(long_name), ".." + long_name.substr(7));
  EXPECT_EQ(zelv_hub::bar_message(std::string(30, 'a')), std::string(30, 'a'));
  // A cut inside a character moves to the next character.
  std::string accents = "dir/" + std::string(14, 'x') + "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9";
  std::string msg = zelv_hub::bar_message(accents.substr(0, accents.size() - 1) + "\xa9");
  EXPECT_EQ(msg.substr(0, 2), "..");
  // The mask keeps the top two bits; 10 there marks a UTF-8 continuation byte, with which the kept
  // part must not begin.
  EXPECT_NE(static_cast<unsigned char>(msg[2]) & 0xC0, 0x80);
  // 65 seconds are shown as 00:01:05, and 1048576 of 2097152 bytes as 1.00 MiB of 2.00 MiB.
  std::string line = zelv_hub::bar_line("f.bin", 65.0, 1048576, 2097152, 100);
  EXPECT_EQ(line.rfind("f.bin [00:01:05] [", 0), 0u) << line;
  EXPECT_NE(line.find("1.00 MiB/2.00 MiB"), std::string::npos) << line;
}

}  // namespace
