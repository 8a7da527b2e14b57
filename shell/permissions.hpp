// The shell operations the page may call ("plugin:<plug-in>|<operation>"),
// as data: every name not in the list is refused. The grants apply to the
// main window's page at the shell's own origin only (the bridge checks that
// before it looks here).
//
// Pure data; any thread.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace zelv_shell {

// The granted operation names, 138 in all, in plug-in order.
std::span<const std::string_view> granted_operations();

bool is_granted(std::string_view operation);

// The refusal text of an operation that is not granted.
std::string refusal_text(std::string_view operation);

}  // namespace zelv_shell
