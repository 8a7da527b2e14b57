// Fuzzes the shard index of a diffusers folder: the input is the text of
// "transformer/diffusion_pytorch_model.safetensors.index.json" in a Hub
// cache that holds no shards under the fixed names, only a few plainly named
// ones (s1 holds "a" and "b", s2 "c", s3 "a" again, s4 is not a safetensors
// file). Whatever the index says, every shard fetched lies inside the
// repository's folder and is one the index names, each once; the store over
// them either refuses them (a tensor in two shards, a damaged shard) or
// answers every tensor the index lists, or reports it missing by name.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "diffusion/zimage/weights.hpp"
#include "hub/client.hpp"
#include "tensor/tensor.hpp"
#include "tensor/safetensors.hpp"

namespace {

namespace fs = std::filesystem;
namespace zt = zelv_tensor;

void require(bool ok) {
  if (!ok) std::abort();
}

const std::string kRepo = "pub/fuzz";
const std::string kMissing = "Transformer weights not found";

struct Cache {
  fs::path root;
  fs::path folder;  // the snapshot's transformer folder
  zelv_hub::Client hub{zelv_hub::ClientOptions{}};
};

zt::Tensor values(std::int64_t n) {
  std::vector<float> v(static_cast<std::size_t>(n), 1.0f);
  auto t = zt::from_host(std::span<const float>(v), zt::Shape{n});
  require(t.ok());
  return *t;
}

const Cache& cache() {
  static const Cache c = [] {
    // the fetch prints each name it tries
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) ::dup2(null, STDOUT_FILENO);
    Cache made;
    char tmpl[] = "/tmp/zelv-shard-index-fuzz-XXXXXX";
    require(::mkdtemp(tmpl) != nullptr);
    made.root = tmpl;
    const fs::path repo = made.root / "models--pub--fuzz";
    const std::string commit(40, 'f');
    fs::create_directories(repo / "refs");
    std::ofstream(repo / "refs" / "main") << commit;
    made.folder = repo / "snapshots" / commit / "transformer";
    fs::create_directories(made.folder);
    require(zt::write_safetensors(made.folder / "s1.safetensors", {{"a", values(2)}, {"b", values(3)}}).ok());
    require(zt::write_safetensors(made.folder / "s2.safetensors", {{"c", values(1)}}).ok());
    require(zt::write_safetensors(made.folder / "s3.safetensors", {{"a", values(2)}}).ok());
    std::ofstream(made.folder / "s4.safetensors") << "not a weight file";
    zelv_hub::ClientOptions o;
    o.endpoint = "http://127.0.0.1:9";  // nothing listens: only the cache answers
    o.cache_dir = made.root.string();
    made.hub = zelv_hub::Client(o);
    return made;
  }();
  return c;
}

bool inside(const fs::path& folder, const fs::path& p) {
  const fs::path rel = p.lexically_normal().lexically_relative(folder);
  return !rel.empty() && rel.begin() != rel.end() && *rel.begin() != ".." && rel.has_filename() &&
         std::distance(rel.begin(), rel.end()) == 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Cache& c = cache();
  const fs::path index = c.folder / "diffusion_pytorch_model.safetensors.index.json";
  {
    std::ofstream out(index, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  auto shards = zelv_diffusion::zimage::fetch_shards(c.hub, kRepo, "transformer", "diffusion_pytorch_model", 2, kMissing);
  if (!shards.ok()) {
    require(shards.error().rfind(kMissing, 0) == 0);
    return 0;
  }
  // accepted: the index is an object whose weight map names files by plain names
  const auto j = nlohmann::json::parse(data, data + size, nullptr, false);
  require(!j.is_discarded() && j.is_object() && j.contains("weight_map") && j["weight_map"].is_object());
  std::set<std::string> named;
  std::map<std::string, std::string> map;
  for (const auto& [tensor, file] : j["weight_map"].items()) {
    require(file.is_string());
    named.insert(file.get<std::string>());
    map[tensor] = file.get<std::string>();
  }
  require(!shards->empty() && shards->size() == named.size());
  std::set<std::string> seen;
  std::vector<fs::path> paths;
  for (const auto& s : *shards) {
    const fs::path p(s);
    require(inside(c.folder, p));
    require(named.count(p.filename().string()) == 1);
    require(seen.insert(p.filename().string()).second);
    require(fs::is_regular_file(p));
    paths.push_back(p);
  }
  auto store = zt::WeightStore::open(paths, zt::DType::F32);
  if (!store.ok()) return 0;  // a tensor in two shards, or a shard that is no weight file
  for (const auto& [tensor, file] : map) {
    auto t = store->get_unchecked(tensor);
    if (store->contains(tensor)) {
      require(t.ok());
    } else {
      require(!t.ok() && t.error() == "cannot find tensor " + tensor);
    }
  }
  return 0;
}
