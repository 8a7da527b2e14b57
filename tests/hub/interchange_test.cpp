// The cache as huggingface_hub lays it out, written by an independent script
// (tests/reference/hf_cache.py), read by the client without a Hub; and the
// client's own writes checked by the same script.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "hub/client.hpp"
#include "tests/support/fake_hub.hpp"
#include "tests/hub/hub_test_util.hpp"
#include "tests/support/must.hpp"

namespace {

namespace fs = std::filesystem;
using zelv_test::must;
using zelv_test::slurp;

std::string script() { return std::string(ZELV_SOURCE_DIR) + "/tests/reference/hf_cache.py"; }


std::string unhex(const std::string& h) {
  std::string out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) out += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
  return out;
}

class HubCacheInterchange : public zelv_test::TempCacheTest {
 protected:
  void SetUp() override {
    TempCacheTest::SetUp();
    fs::create_directories(cache_);
  }

  int run(const std::string& mode, const fs::path& out) const {
    std::string cmd = "/usr/bin/python3 " + script() + " " + mode + " " + cache_.string() + " > " + out.string();
    return WEXITSTATUS(std::system(cmd.c_str()));
  }
  zelv_hub::ClientOptions offline() const {
    zelv_hub::ClientOptions o;
    o.endpoint = "http://127.0.0.1:9";  // nothing listens there
    o.cache_dir = cache_.string();
    o.limits.connect = std::chrono::milliseconds(500);
    return o;
  }
};

TEST_F(HubCacheInterchange, ReadsACacheLaidOutByTheReferenceScript) {
  ASSERT_EQ(run("write", root_ / "files.jsonl"), 0);
  zelv_hub::Client client(offline());
  std::ifstream lines(root_ / "files.jsonl");
  int files = 0;
  for (std::string line; std::getline(lines, line); ++files) {
    auto j = nlohmann::json::parse(line);
    std::string repo = j["repo"], file = j["file"], revision = j["revision"], commit = j["commit"];
    std::string want = unhex(j["content_hex"]);
    std::string by_revision = must(client.get(repo, file, revision));
    EXPECT_EQ(slurp(by_revision), want) << repo << " " << file << " @" << revision;
    EXPECT_EQ(by_revision, (cache_ / ("models--" + std::string(repo == "solo" ? "solo" : "acme--offline")) / "snapshots" /
                            commit / file).string());
    EXPECT_EQ(must(client.get(repo, file, commit)), by_revision);
  }
  EXPECT_EQ(files, 5);
  // Known to be missing, not cached: the Hub would be asked, and it is away.
  EXPECT_FALSE(must(client.cached("acme/offline", "missing.json")).has_value());
  EXPECT_FALSE(client.get("acme/offline", "missing.json").ok());
}

TEST_F(HubCacheInterchange, ClientWritesPassTheReferenceCheck) {
  ASSERT_EQ(run("write", root_ / "files.jsonl"), 0);
  zelv_test::FakeHub hub;
  hub.add("acme/offline", "main", "vae/diffusion_pytorch_model.safetensors", std::string(5000, 'v'), true);
  hub.add("acme/fresh", "main", "tokenizer.json", "{}", false);
  hub.add("acme/fresh", "main", "a/b/c.bin", std::string(3000, 'c'), true);
  hub.add("acme/fresh", "refs/pr/2", "a/b/c.bin", std::string(3000, 'd'), true);
  auto o = offline();
  o.endpoint = hub.url();
  zelv_hub::Client client(o);
  // The script's snapshot lacks this file: it is fetched, and refs/main moves
  // to the fake Hub's commit.
  must(client.get("acme/offline", "vae/diffusion_pytorch_model.safetensors"));
  must(client.get("acme/fresh", "tokenizer.json"));
  must(client.get("acme/fresh", "a/b/c.bin"));
  must(client.get("acme/fresh", "a/b/c.bin", "refs/pr/2"));
  // The chunked download writes the same layout.
  hub.add("acme/fresh", "main", "x/y/z.bin", std::string(3500, 'z'), true);
  hub.add("acme/chunked", "main", "config.json", "{\"chunked\":true}", false);
  zelv_hub::DownloadOptions small_chunks;
  small_chunks.chunk_bytes = 1000;
  must(client.download("acme/fresh", "x/y/z.bin", small_chunks));
  must(client.download("acme/chunked", "config.json", small_chunks));
  EXPECT_EQ(run("check", root_ / "check.txt"), 0) << slurp(root_ / "check.txt");

  // The check does catch a blob that does not match its name.
  auto blob = cache_ / "models--acme--fresh" / "blobs" / zelv_test::sha256_hex(std::string(3000, 'c'));
  fs::permissions(blob, fs::perms::owner_write, fs::perm_options::add);
  std::ofstream(blob, std::ios::binary | std::ios::trunc) << "changed";
  EXPECT_EQ(run("check", root_ / "check.txt"), 1);
}

}  // namespace
