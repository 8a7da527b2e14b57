// Weight shards of a Z-Image network fetched through the Hub client.
//
// `fetch_shards` first tries the fixed names "{folder}/{base}-0000k-of-0000n
// .safetensors" for k = 1..n, skipping failed fetches. When none could be
// fetched it reads "{folder}/{base}.safetensors.index.json" and fetches the
// files its "weight_map" names (publishers split differently from the fixed
// count). Names from the index must be plain file names ending in
// ".safetensors" (no folders, no ".."). Nothing found: the error is
// `not_found` ("Transformer weights not found"); a shard the index lists
// that cannot be fetched fails with its name.
//
// Blocking (network); any thread. Returns local paths in shard order.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "hub/client.hpp"

namespace zelv_diffusion::zimage {

std::string shard_name(std::string_view folder, std::string_view base, int index, int count);

zelv::Result<std::vector<std::string>> fetch_shards(const zelv_hub::Client& hub, std::string_view repo,
                                                    std::string_view folder, std::string_view base, int count,
                                                    const std::string& not_found);

}  // namespace zelv_diffusion::zimage
