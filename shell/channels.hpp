// Channels of the page: a page-side object that a call's arguments carry as
// its reference, the text "__CHANNEL__:<id>", over which the back end sends
// messages while the call is open. Messages reach the page in the order they
// were sent, each once, and all of a call's messages before its reply. A
// sender fails (returns false) once the page that made the channel is gone:
// reloaded, navigated away, or the window closed.
//
// Any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelv_shell {

// Sends one message (a JSON text) to a channel; false once its page is gone.
using ChannelSend = std::function<bool(std::string json)>;
// Turns a channel reference of the call's arguments into its sender; nothing
// when the text is not one of the call's channels.
using ChannelOpener = std::function<std::optional<ChannelSend>(std::string_view reference)>;

inline constexpr std::string_view kChannelPrefix = "__CHANNEL__:";

// The id of a channel reference "__CHANNEL__:<decimal id>".
std::optional<std::uint64_t> channel_id(std::string_view reference);

// The channels a call's JSON argument object names among its top-level
// values, in key order, each once. Not an object: none.
std::vector<std::uint64_t> channels_in(std::string_view json_body);

// The script that hands message `index` of channel `id` to the page.
std::string channel_script(std::uint64_t id, std::uint64_t index, std::string_view json);

}  // namespace zelv_shell
