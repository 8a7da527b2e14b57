// A command call's channel: the page opens a channel for one call and passes
// its reference among the call's arguments; the handler sends messages over
// it while the call is still open.
//
// The reference is the text "__CHANNEL__:" followed by the channel's id
// (decimal digits). The shell resolves an id to a `Sender` through the
// call's `Opener`; a call without an opener (command line, tests that do not
// stream) has no channels.
//
// Sender contract (the shell implements it): one JSON message text per
// call, delivered to the page in the order sent; once the page is gone (the
// window closed or navigated) every send fails with an error text and
// delivers nothing. Any thread may send; sends of one call come from one
// thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/result.hpp"

namespace zelv_app::channel {

using Sender = std::function<zelv::Status(std::string json_message)>;
using Opener = std::function<zelv::Result<Sender>(std::uint64_t id)>;

// The id of a channel reference (read as the shell reads it). Error (the reason alone):
// "invalid channel value `{value}`, expected a string in the `__CHANNEL__:ID` format".
zelv::Result<std::uint64_t> parse_reference(const nlohmann::json& value);

}  // namespace zelv_app::channel
