/*
 * Turns a JSON value into a channel id: text goes to the shell's own reader, and whatever that
 * refuses shares one error with non-text.
 */
#include "app/channel.hpp"

#include "shell/channels.hpp"

namespace zelv_app::channel {

zelv::Result<std::uint64_t> parse_reference(const nlohmann::json& value) {
  const auto* text = value.get_ptr<const std::string*>();
  if (text != nullptr)
    if (auto id = zelv_shell::channel_id(*text)) return *id;
  return zelv::err("invalid channel value `" + value.dump() + "`, expected a string in the `" +
                   std::string(zelv_shell::kChannelPrefix) + "ID` format");
}

}  // namespace zelv_app::channel
