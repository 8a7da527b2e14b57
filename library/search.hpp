// The Hub's public model listing (GET {base}/api/models), the model
// manager's search: no token, no time limit, the present parameters
// form-encoded, the reply read into ModelListInfo entries.
//
// Any thread; blocking. Errors are the command's texts:
// "HTTP error: {}" (transport, or a reply that is not a list of models) and
// "API error: API request failed with status: {code} {reason}".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/result.hpp"
#include "records/json/codec.hpp"

namespace zelv_library {

inline constexpr std::string_view k_hub_base = "https://huggingface.co";

struct ModelsListParams {
  std::optional<std::string> search;
  std::optional<std::string> author;
  std::optional<std::string> filter;
  std::optional<std::string> sort;
  std::optional<std::string> direction;
  std::optional<std::uint32_t> limit;
  std::optional<bool> full;
  std::optional<bool> config;
};
constexpr auto json_description(const ModelsListParams*) {
  using zelv_records::json::field;
  return zelv_records::json::record<ModelsListParams>(
      "ModelsListParams", field("search", &ModelsListParams::search),
      field("author", &ModelsListParams::author), field("filter", &ModelsListParams::filter),
      field("sort", &ModelsListParams::sort),
      field("direction", &ModelsListParams::direction),
      field("limit", &ModelsListParams::limit), field("full", &ModelsListParams::full),
      field("config", &ModelsListParams::config));
}

// The query of a listing: "key=value" pairs of the present parameters,
// form-encoded (a space as "+"), joined by "&"; empty when none is present.
std::string list_query(const ModelsListParams& params);

// One entry of the reply as the page gets it: the 13 keys in order, absent
// as null; fails when `id` is missing or a key holds the wrong kind.
zelv::Result<nlohmann::ordered_json> read_model_list_info(const nlohmann::json& entry);

// The listing; `base` without a trailing slash.
zelv::Result<nlohmann::ordered_json> list_models(const ModelsListParams& params,
                                                 std::string_view base = k_hub_base);

}  // namespace zelv_library
