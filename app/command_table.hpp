// The front end's named commands, as data: for each, the JSON keys of its
// argument object in parameter order, the managed state it receives, whether
// it runs synchronously on the delivering thread or as a task, the module
// that owns its handler, and the form of its error reply.
#pragma once

#include <array>
#include <span>
#include <string_view>

namespace zelv_app::commands {

enum class Run { Sync, Async };
enum class Owner { RenderQueue, Chat, Account, NetworkRender, ModelLibrary, Settings, Files };
// Text: a plain message; Wire: the service error's JSON text; Message: the
// service error's message alone; Display: the service error's display text
// ("error in response: status code 404 Not Found"); Never: the command does
// not fail.
enum class Fails { Text, Wire, Message, Display, Never };

struct CommandInfo {
  std::string_view name;
  std::span<const std::string_view> keys;
  std::span<const std::string_view> state;
  Run run;
  Owner owner;
  Fails fails;
};

// Every command the front end may call (85 entries).
std::span<const CommandInfo> full_table();

// The entry of a name (compared byte for byte), or nullptr.
const CommandInfo* find_in_full_table(std::string_view name);

}  // namespace zelv_app::commands
