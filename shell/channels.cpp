/*
 * Reads channel references out of a call's arguments and builds the script that delivers one
 * message to the page.
 */
#include "shell/channels.hpp"

#include <algorithm>
#include <charconv>

#include <nlohmann/json.hpp>

namespace zelv_shell {

std::optional<std::uint64_t> channel_id(std::string_view reference) {
  if (!reference.starts_with(kChannelPrefix)) return std::nullopt;
  std::string_view digits = reference.substr(kChannelPrefix.size());
  if (digits.empty() || digits.size() > 20) return std::nullopt;
  std::uint64_t id = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
  // Both overflow and trailing text are refused, so "__CHANNEL__:12x" is no reference.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return id;
}

std::vector<std::uint64_t> channels_in(std::string_view json_body) {
  std::vector<std::uint64_t> ids;
  auto value = nlohmann::json::parse(json_body, nullptr, false);
  // With exceptions off, bad JSON parses to a discarded value, which is not an object either.
  if (!value.is_object()) return ids;
  for (const auto& [key, v] : value.items()) {
    if (!v.is_string()) continue;
    auto id = channel_id(v.get_ref<const std::string&>());
    if (id && std::find(ids.begin(), ids.end(), *id) == ids.end()) ids.push_back(*id);
  }
  return ids;
}

std::string channel_script(std::uint64_t id, std::uint64_t index, std::string_view json) {
  std::string script = "window.__ZELV_CHANNEL__ && window.__ZELV_CHANNEL__(";
  script += std::to_string(id);
  script += ", ";
  script += std::to_string(index);
  script += ", ";
  // The message is inserted unquoted, so the page function receives a JavaScript value and not a
  // text; json must be one complete JSON value.
  script += json;
  script += ");";
  return script;
}

}  // namespace zelv_shell
