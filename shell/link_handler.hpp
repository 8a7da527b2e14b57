// Registration of the program as the desktop's handler of its link scheme:
// a user desktop entry "<identifier>.desktop" under the user's applications
// folder, made the default for x-scheme-handler/<scheme>.
//
// Main thread (GIO's application registry).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace zelv_shell {

// The desktop entry text that runs `exe` with the link; nothing when the
// path holds a control character.
std::optional<std::string> handler_entry(std::string_view name, std::string_view exe, std::string_view scheme);

zelv::Status register_link_handler(std::string_view identifier, std::string_view name, std::string_view scheme);
zelv::Status unregister_link_handler(std::string_view identifier, std::string_view scheme);
bool link_handler_registered(std::string_view identifier, std::string_view scheme);

}  // namespace zelv_shell
