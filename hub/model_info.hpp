// The Hub's model information answer (GET /api/models/{repo}/revision/{rev})
// read into ZELV's model record: 28 keys in a fixed order, absent values as
// null, the Hub's camel-case names ("modelId", "createdAt", "lastModified",
// "downloadsAllTime", "cardData", "widgetData", "model-index",
// "transformersInfo", "trendingScore") accepted beside the snake-case ones.
//
// Pure functions; any thread. An error names the key of the wrong kind.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.hpp"

namespace zelv_hub {

// The 28-key record; `gated` false becomes the text "false"; `card_data` and
// `transformers_info` are {} when the Hub sent one. Fails when `id` is
// missing or a key holds the wrong kind.
zelv::Result<nlohmann::ordered_json> read_model_info(const nlohmann::json& answer);

// The `rfilename` of each entry of the record's `siblings`, in order.
std::vector<std::string> sibling_names(const nlohmann::ordered_json& record);

}  // namespace zelv_hub
