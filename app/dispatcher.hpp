// The command dispatcher: routes a named call of the front end to its
// handler, synchronously or as a task, and makes sure every call it takes
// gets exactly one reply.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/channel.hpp"
#include "app/command_table.hpp"
#include "app/store.hpp"
#include "records/json/codec.hpp"
#include "core/result.hpp"

namespace zelv_app::dispatcher {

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
  // The shell's channels of this call (empty: the call has none).
  channel::Opener channels = {};
};

// The managed state handed to the handlers by type.
struct Managed {
  store::SystemDb system;
  store::QueueDb queue;
};

// The largest argument text a call may carry (16 MiB). A longer one is not
// parsed: every argument read from it fails with
// "the argument text is {n} bytes long; the largest accepted is 16777216 bytes".
inline constexpr std::size_t kMaxArgumentTextBytes = std::size_t{16} << 20;

// The argument object of one call, read with the record codec. Every error
// is the full reply text:
//   invalid args `{key}` for command `{command}`: {reason}
// A record argument in which a key is given twice fails with
// "duplicate field `{}`"; a repeated top-level key keeps its later value.
// Reading the text takes time linear in its length.
class Arguments {
 public:
  Arguments(std::string_view command, const Payload& payload, channel::Opener channels = {});

  // T decides whether the argument is optional (std::optional<X>: absent or
  // null is empty) or required.
  template <class T>
  zelv::Result<T> get(std::string_view key) const {
    if (auto dup = duplicate_in(key)) return zelv::err(zelv_records::json::invalid_args(command_, key, *dup));
    if (parse_error_) return zelv::err(zelv_records::json::invalid_args(command_, key, *parse_error_));
    return zelv_records::json::read_command_argument<T>(command_, key, bytes_ ? nullptr : &value_);
  }

  zelv::Result<std::string> text(std::string_view key) const { return get<std::string>(key); }
  zelv::Result<std::optional<std::string>> optional_text(std::string_view key) const {
    return get<std::optional<std::string>>(key);
  }
  zelv::Result<bool> flag(std::string_view key) const { return get<bool>(key); }
  // The channel whose reference the argument `key` holds, opened for this
  // call. Errors are full reply texts ("invalid args `{key}` for command
  // `{command}`: {reason}"), the reason being the missing key, the reference
  // format (app/channel.hpp) or the shell's refusal.
  zelv::Result<channel::Sender> channel(std::string_view key) const;

  std::string_view command() const { return command_; }

  // For handlers that read the argument object themselves: whether the call
  // carries a readable argument object (a byte payload, unreadable JSON or a
  // repeated record field fails as the first key would), and the object.
  zelv::Status usable(std::string_view first_key) const;
  const nlohmann::json& object() const { return value_; }

 private:
  std::optional<std::string> duplicate_in(std::string_view key) const;

  std::string command_;
  channel::Opener channels_;
  bool bytes_ = false;
  nlohmann::json value_;
  std::optional<std::string> parse_error_;
  // For each top-level key: the first key repeated inside its value.
  std::map<std::string, std::string, std::less<>> duplicates_;
};

// What a handler gives: the JSON text of its value, or its error text.
using Outcome = zelv::Result<std::string, std::string>;
using Handler = std::function<Outcome(const Arguments&, const Managed&)>;
// A handler that awaits its work (a service call) without holding a runtime
// thread; the dispatcher runs it as a coroutine on its executor.
using AsyncHandler = std::function<boost::asio::awaitable<Outcome>(std::shared_ptr<const Arguments>, Managed)>;
using AsyncHandlers = std::map<std::string, AsyncHandler, std::less<>>;

// JSON texts of the plain result kinds.
std::string json_null();
std::string json_string(std::string_view s);
std::string json_strings(const std::vector<std::string>& items);

class Dispatcher {
 public:
  // handlers: the commands that have a handler in this build; a table entry
  // without one is not offered.
  Dispatcher(Managed state, boost::asio::any_io_executor executor, std::map<std::string, Handler, std::less<>> handlers,
             AsyncHandlers async_handlers = {});

  // Takes the call when its name is in the table (true: the call is moved
  // into its handler, which replies exactly once). Otherwise returns false
  // and leaves the call untouched, unanswered.
  bool dispatch(Call&& call);

  // The names this dispatcher offers, in table order.
  std::vector<std::string_view> offered() const;

  // Calls of these commands run on `pool` (the pool of blocking threads)
  // instead of the dispatcher's executor, so a long transfer never holds a
  // thread the other commands answer on. Call before the first dispatch;
  // later calls add names (the pool is the last one given).
  void run_on_blocking_pool(boost::asio::any_io_executor pool, const std::vector<std::string>& names);

 private:
  struct Entry {
    const commands::CommandInfo* info;
    Handler handler;
    AsyncHandler async;
  };
  void run(const Entry& entry, Call& call) const;

  Managed state_;
  boost::asio::any_io_executor executor_;
  std::optional<boost::asio::any_io_executor> blocking_;
  std::vector<std::string> blocking_names_;
  std::vector<Entry> entries_;
};

// The handlers of the file and directory commands, the settings commands and
// the image commands.
std::map<std::string, Handler, std::less<>> file_handlers();
std::map<std::string, Handler, std::less<>> settings_handlers();
std::map<std::string, Handler, std::less<>> image_handlers();
// Every handler this build has.
std::map<std::string, Handler, std::less<>> all_handlers();
// Every coroutine handler this build has (the service-backed commands).
AsyncHandlers all_async_handlers();

}  // namespace zelv_app::dispatcher
