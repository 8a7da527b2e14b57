#include "app/handlers/chat.hpp"

#include <iostream>

#include "app/generation.hpp"
#include "hub/client.hpp"

namespace zelv_app::handlers::chat {

using dispatcher::Arguments;
using dispatcher::Managed;
using dispatcher::Outcome;

dispatcher::Handler chat_handler(zelv_chat::ChatEnv env) {
  return [env = std::move(env)](const Arguments& a, const Managed&) -> Outcome {
    ZELV_TRY(zelv_chat::ChatArgs args, a.get<zelv_chat::ChatArgs>("args"));
    ZELV_TRY(channel::Sender sender, a.channel("reader"));
    std::cout << "chat args" << zelv_records::json::debug_text(args) << "\n";
    const zelv_chat::Channel send = [&sender](const zelv_chat::IpcChannelMessage& m) {
      return sender(zelv_records::json::write_text(m));
    };
    const std::string model = args.repo;
    zelv_hub::clear_missing_file();
    auto result = zelv_chat::generate_chat(std::move(args), send, env);
    if (result) {
      (void)send({"", "Ready"});  // a page that is gone still gets its answer
      return dispatcher::json_string(*result);
    }
    // A model that is not on this machine says so first (the technical
    // text follows after a blank line).
    std::string text = result.error();
    auto missing = zelv_hub::take_missing_file();
    if (missing && (text.find(missing->file) != std::string::npos || text.find(missing->repo) != std::string::npos))
      text = zelv_app::generation::explain_missing(*missing, model, text, "send the message again");
    (void)send({"", "Error: " + text});
    return zelv::err(std::move(text));
  };
}

std::map<std::string, dispatcher::Handler, std::less<>> chat_handlers() {
  std::map<std::string, dispatcher::Handler, std::less<>> h;
  h["chat"] = chat_handler();
  return h;
}

}  // namespace zelv_app::handlers::chat
