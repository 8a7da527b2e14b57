#include "diffusion/zimage/weights.hpp"

#include <fmt/core.h>

#include <fstream>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

namespace zelv_diffusion::zimage {

namespace {

bool plain_shard_file(const std::string& name) {
  return !name.empty() && name.find('/') == std::string::npos && name.find('\\') == std::string::npos &&
         name != "." && name != ".." && name.size() > 12 && name.ends_with(".safetensors");
}

}  // namespace

std::string shard_name(std::string_view folder, std::string_view base, int index, int count) {
  return fmt::format("{}/{}-{:05}-of-{:05}.safetensors", folder, base, index, count);
}

zelv::Result<std::vector<std::string>> fetch_shards(const zelv_hub::Client& hub, std::string_view repo,
                                                    std::string_view folder, std::string_view base, int count,
                                                    const std::string& not_found) {
  std::vector<std::string> paths;
  for (int k = 1; k <= count; ++k) {
    const std::string name = shard_name(folder, base, k, count);
    fmt::print("{}\n", name);
    auto p = hub.get(repo, name);
    if (p.ok()) paths.push_back(std::move(p).value());
  }
  if (!paths.empty()) return paths;

  auto index_path = hub.get(repo, fmt::format("{}/{}.safetensors.index.json", folder, base));
  if (!index_path.ok()) return zelv::err(not_found);
  std::ifstream f(index_path.value(), std::ios::binary);
  std::ostringstream text;
  text << f.rdbuf();
  const auto index = nlohmann::json::parse(text.str(), nullptr, false);
  if (index.is_discarded() || !index.is_object() || !index.contains("weight_map") || !index["weight_map"].is_object())
    return zelv::err(not_found + ": the shard index is not readable");
  std::set<std::string> files;
  for (const auto& [tensor, file] : index["weight_map"].items()) {
    if (!file.is_string() || !plain_shard_file(file.get_ref<const std::string&>()))
      return zelv::err(fmt::format("{}: the shard index names an unusable file for {}", not_found, tensor));
    files.insert(file.get<std::string>());
  }
  if (files.empty()) return zelv::err(not_found);
  for (const auto& file : files) {
    const std::string name = fmt::format("{}/{}", folder, file);
    fmt::print("{}\n", name);
    auto p = hub.get(repo, name);
    if (!p.ok()) return zelv::err(fmt::format("{}: {}: {}", not_found, name, p.error()));
    paths.push_back(std::move(p).value());
  }
  return paths;
}

}  // namespace zelv_diffusion::zimage
