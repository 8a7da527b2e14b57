// The single-instance guard on the user's session bus. The first desktop
// launch owns the application's bus name and serves one method that later
// launches call with their argument list and working directory; a later
// launch hands itself over that way and ends.
//
// `claim_instance` is called once, on the main thread, before the GTK loop
// runs; `on_handover` then runs on the main thread while the loop runs.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelv_shell {

enum class InstanceRole {
  First,       // this process owns the name; hand-overs reach `on_handover`
  HandedOver,  // another instance owns it and took this launch's arguments
  NoBus,       // no session bus, or the bus refused: `error` tells why
};

struct InstanceClaim {
  InstanceRole role;
  std::string error;
};

using HandOver = std::function<void(std::vector<std::string> args, std::string cwd)>;

InstanceClaim claim_instance(std::string_view bus_name, const std::vector<std::string>& args, const std::string& cwd,
                             HandOver on_handover);

// The deep link a launch carries: the only argument after the program path,
// when it reads as an address of `scheme` (compared without case, as
// address schemes are).
std::optional<std::string> deep_link_of(const std::vector<std::string>& args, std::string_view scheme);

}  // namespace zelv_shell
