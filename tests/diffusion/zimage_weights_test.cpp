// Fetching Z-Image weight shards from a fake Hub on 127.0.0.1: the fixed
// shard names, the publisher's index when they are missing, and refusals.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "diffusion/zimage/weights.hpp"
#include "tests/support/fake_hub.hpp"
#include "tests/support/temp_home.hpp"

namespace zz = zelv_diffusion::zimage;

namespace {

const std::string kMissing = "Transformer weights not found";

zelv_hub::Client client_for(const std::string& url, const std::string& cache) {
  zelv_hub::ClientOptions o;
  o.endpoint = url;
  o.cache_dir = cache;
  return zelv_hub::Client(o);
}

std::string index_json(const std::vector<std::pair<std::string, std::string>>& map) {
  nlohmann::json j;
  j["metadata"] = {{"total_size", 1}};
  for (const auto& [t, f] : map) j["weight_map"][t] = f;
  return j.dump();
}

std::string file_name(const std::string& path) { return std::filesystem::path(path).filename().string(); }

}  // namespace

TEST(ZImageWeights, FixedNamesThenTheIndexThenTheCache) {
  zelv_test::TempHome home;
  auto hub = std::make_unique<zelv_test::FakeHub>();
  hub->add("pub/fixed", "main", "transformer/diffusion_pytorch_model-00002-of-00002.safetensors", "two");
  hub->add("pub/fixed", "main", "transformer/diffusion_pytorch_model-00001-of-00002.safetensors", "one");
  hub->add("pub/gap", "main", "transformer/diffusion_pytorch_model-00002-of-00002.safetensors", "two");
  for (int k = 1; k <= 3; ++k)
    hub->add("pub/three", "main", zz::shard_name("transformer", "diffusion_pytorch_model", k, 3), std::to_string(k));
  hub->add("pub/three", "main", "transformer/diffusion_pytorch_model.safetensors.index.json",
           index_json({{"b", "diffusion_pytorch_model-00002-of-00003.safetensors"},
                       {"a", "diffusion_pytorch_model-00001-of-00003.safetensors"},
                       {"c", "diffusion_pytorch_model-00003-of-00003.safetensors"},
                       {"d", "diffusion_pytorch_model-00001-of-00003.safetensors"}}));
  auto client = client_for(hub->url(), home.path() + "/cache");

  auto fixed = zz::fetch_shards(client, "pub/fixed", "transformer", "diffusion_pytorch_model", 2, kMissing);
  ASSERT_TRUE(fixed.ok()) << fixed.error();
  ASSERT_EQ(fixed->size(), 2u);
  EXPECT_EQ(file_name((*fixed)[0]), "diffusion_pytorch_model-00001-of-00002.safetensors");

  auto gap = zz::fetch_shards(client, "pub/gap", "transformer", "diffusion_pytorch_model", 2, kMissing);
  ASSERT_TRUE(gap.ok()) << gap.error();  // a failed shard is skipped
  EXPECT_EQ(gap->size(), 1u);

  auto three = zz::fetch_shards(client, "pub/three", "transformer", "diffusion_pytorch_model", 2, kMissing);
  ASSERT_TRUE(three.ok()) << three.error();
  ASSERT_EQ(three->size(), 3u);  // each file once, in order
  for (int k = 0; k < 3; ++k)
    EXPECT_EQ(file_name((*three)[static_cast<std::size_t>(k)]),
              file_name(zz::shard_name("t", "diffusion_pytorch_model", k + 1, 3)));

  hub.reset();  // the second run works from the cache alone
  auto again = zz::fetch_shards(client, "pub/three", "transformer", "diffusion_pytorch_model", 2, kMissing);
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(*again, *three);
}

TEST(ZImageWeights, MissingShardsAndBadIndexesAreRefused) {
  zelv_test::TempHome home;
  zelv_test::FakeHub hub;
  hub.add("pub/none", "main", "transformer/config.json", "{}");
  hub.add("pub/escape", "main", "transformer/diffusion_pytorch_model.safetensors.index.json",
          index_json({{"a", "../../escape.safetensors"}}));
  hub.add("pub/notjson", "main", "transformer/diffusion_pytorch_model.safetensors.index.json", "{weight_map");
  hub.add("pub/lost", "main", "transformer/diffusion_pytorch_model.safetensors.index.json",
          index_json({{"a", "part-1.safetensors"}}));
  hub.add("pub/empty", "main", "transformer/diffusion_pytorch_model.safetensors.index.json", index_json({}));
  auto client = client_for(hub.url(), home.path() + "/cache");
  const std::pair<const char*, const char*> cases[] = {
      {"pub/none", ""},
      {"pub/escape", "unusable file for a"},
      {"pub/notjson", "not readable"},
      {"pub/lost", "transformer/part-1.safetensors"},
      {"pub/empty", "not readable"},
  };
  for (const auto& [repo, detail] : cases) {
    auto r = zz::fetch_shards(client, repo, "transformer", "diffusion_pytorch_model", 2, kMissing);
    ASSERT_FALSE(r.ok()) << repo;
    EXPECT_EQ(r.error().rfind(kMissing, 0), 0u) << r.error();
    EXPECT_NE(r.error().find(detail), std::string::npos) << r.error();
  }
}
