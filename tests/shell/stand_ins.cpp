// Stand-ins the window tests' program puts in place of real handlers.
#include "app/desktop.hpp"

#include <nlohmann/json.hpp>

namespace zelv_app::desktop {

// "chat": streams `count` numbered messages over its "reader" channel, then
// "Ready", and answers "done".
std::map<std::string, dispatcher::Handler, std::less<>> window_stand_ins() {
  std::map<std::string, dispatcher::Handler, std::less<>> stand_ins;
  stand_ins["chat"] = [](const dispatcher::Arguments& args, const dispatcher::Managed&) -> dispatcher::Outcome {
    auto send = args.channel("reader");
    if (!send) return zelv::err(send.error());
    int count = args.object().value("count", 0);
    for (int i = 0; i < count; ++i)
      if (auto sent = (*send)(nlohmann::json({{"msg", std::to_string(i)}, {"status", "Working"}}).dump()); !sent)
        return zelv::err(sent.error());
    if (auto sent = (*send)(R"({"msg":"","status":"Ready"})"); !sent) return zelv::err(sent.error());
    return dispatcher::json_string("done");
  };
  return stand_ins;
}

}  // namespace zelv_app::desktop
