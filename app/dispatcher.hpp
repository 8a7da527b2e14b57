// The command dispatcher: routes a named call of the front end to its
// handler, synchronously or as a task, and makes sure every call it takes
// gets exactly one reply.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/command_table.hpp"
#include "app/store.hpp"
#include "core/result.hpp"

namespace zelv_lib::dispatcher {

// Where a call's outcome goes: ok with the JSON text of the value, or not ok
// with the JSON text of the error (always a JSON string).
using ReplyFn = std::function<void(bool ok, std::string json)>;

// The reply path of one call. Copies share it; the first outcome is
// delivered, later ones are ignored, and a call whose last copy goes away
// unanswered is answered with an error.
class Reply {
 public:
  explicit Reply(ReplyFn fn);
  void success(std::string json_text) const;
  void failure(const std::string& text) const;
  bool sent() const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

// The argument payload of a call: a JSON text (normally an object), a raw
// byte payload, or nothing.
struct Payload {
  enum class Kind { Json, Bytes, None };
  Kind kind = Kind::None;
  std::string text;

  static Payload json(std::string text) { return {Kind::Json, std::move(text)}; }
  static Payload bytes(std::string data) { return {Kind::Bytes, std::move(data)}; }
};

struct Call {
  std::string name;
  Payload args;
  Reply reply;
};

// The managed state handed to the handlers by type.
struct Managed {
  store::SystemDb system;
  store::QueueDb queue;
};

// The argument object of one call, with the extraction rules every handler
// shares. Errors are the full reply text:
//   invalid args `{key}` for command `{command}`: {reason}
class Arguments {
 public:
  Arguments(std::string_view command, const Payload& payload);
  ~Arguments();
  Arguments(const Arguments&) = delete;
  Arguments& operator=(const Arguments&) = delete;

  zelv::Result<std::string> text(std::string_view key) const;
  zelv::Result<std::optional<std::string>> optional_text(std::string_view key) const;
  zelv::Result<bool> flag(std::string_view key) const;

  // The raw JSON text of one present value (for record readers), or the
  // extraction error when the key is missing.
  zelv::Result<std::string> raw(std::string_view key) const;

  std::string_view command() const { return command_; }
  std::string error(std::string_view key, const std::string& reason) const;

 private:
  struct Parsed;
  std::string command_;
  const Payload& payload_;
  std::unique_ptr<Parsed> parsed_;
};

// What a handler gives: the JSON text of its value, or its error text.
using Outcome = zelv::Result<std::string, std::string>;
using Handler = std::function<Outcome(const Arguments&, const Managed&)>;

// JSON texts of the plain result kinds.
std::string json_null();
std::string json_string(std::string_view s);
std::string json_strings(const std::vector<std::string>& items);

class Dispatcher {
 public:
  // handlers: the commands that have a handler in this build; a table entry
  // without one is not offered.
  Dispatcher(Managed state, boost::asio::any_io_executor executor, std::map<std::string, Handler, std::less<>> handlers);

  // Takes the call when its name is in the table (true: the call is moved
  // into its handler, which replies exactly once). Otherwise returns false
  // and leaves the call untouched, unanswered.
  bool dispatch(Call&& call);

  // The names this dispatcher offers, in table order.
  std::vector<std::string_view> offered() const;

 private:
  struct Entry {
    const commands::CommandInfo* info;
    Handler handler;
  };
  void run(const Entry& entry, Call& call) const;

  Managed state_;
  boost::asio::any_io_executor executor_;
  std::vector<Entry> entries_;
};

// The handlers of the file and directory commands.
std::map<std::string, Handler, std::less<>> file_handlers();
// Every handler this build has.
std::map<std::string, Handler, std::less<>> all_handlers();

}  // namespace zelv_lib::dispatcher
