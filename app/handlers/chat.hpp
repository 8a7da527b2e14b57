// The `chat` command: reads the chat arguments ("args") and the call's
// channel ("reader"), runs the generator of the request's model family,
// sends the closing status over the channel ("Ready", or "Error: {message}")
// and answers with the reply text as a JSON string, or with the message
// alone as the rejection.
//
// Argument errors (unreadable "args", a missing or malformed "reader")
// reject the call before anything is sent. A closing status that cannot be
// sent (the page is gone) does not change the answer.
//
// Threads: the handler blocks until the reply is complete; the desktop runs
// "chat" calls on the blocking pool (Dispatcher::run_on_blocking_pool).
#pragma once

#include <map>
#include <string>

#include "app/dispatcher.hpp"
#include "chat/generate.hpp"

namespace zelv_app::handlers::chat {

// The handler with its environment (Hub access, standard-input source).
dispatcher::Handler chat_handler(zelv_chat::ChatEnv env = {});

std::map<std::string, dispatcher::Handler, std::less<>> chat_handlers();

}  // namespace zelv_app::handlers::chat
