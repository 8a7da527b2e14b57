#include "app/dispatcher.hpp"

#include "app/handlers/network.hpp"
#include "app/handlers/library.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <exception>
#include <unordered_set>

#include <fmt/format.h>

#include "app/handlers/chat.hpp"
#include "app/handlers/files.hpp"
#include "app/handlers/image.hpp"
#include "app/handlers/queue.hpp"
#include "app/handlers/service.hpp"
#include "app/handlers/settings.hpp"
#include "app/machine.hpp"
#include "app/huggingface.hpp"
#include "records/entities/queue.hpp"
#include "records/entities/settings.hpp"
#include "media/files.hpp"

namespace zelv_app::dispatcher {

// ---- Reply ----------------------------------------------------------------

struct Reply::Shared {
  explicit Shared(ReplyFn f) : fn(std::move(f)) {}
  ~Shared() {
    if (!sent.exchange(true) && fn) fn(false, json_string("the command ended without a reply"));
  }
  void deliver(bool ok, std::string json) {
    if (sent.exchange(true)) return;
    if (fn) fn(ok, std::move(json));
  }
  ReplyFn fn;
  std::atomic<bool> sent{false};
};

Reply::Reply(ReplyFn fn) : shared_(std::make_shared<Shared>(std::move(fn))) {}
void Reply::success(std::string json_text) const { shared_->deliver(true, std::move(json_text)); }
void Reply::failure(const std::string& text) const { shared_->deliver(false, json_string(text)); }
bool Reply::sent() const { return shared_->sent.load(); }

// ---- JSON texts -----------------------------------------------------------

std::string json_null() { return "null"; }

std::string json_string(std::string_view s) {
  std::string out;
  zelv_records::json::append_json_string(out, s);
  return out;
}

std::string json_strings(const std::vector<std::string>& items) { return zelv_records::json::write_text(items); }

// ---- Arguments ------------------------------------------------------------

namespace {

// Walks a JSON text and notes, for each key of the top-level object, the
// first key that appears twice in one object inside its value.
class DuplicateFinder : public nlohmann::json_sax<nlohmann::json> {
 public:
  std::map<std::string, std::string, std::less<>> found;

  bool null() override { return value_done(); }
  bool boolean(bool) override { return value_done(); }
  bool number_integer(number_integer_t) override { return value_done(); }
  bool number_unsigned(number_unsigned_t) override { return value_done(); }
  bool number_float(number_float_t, const string_t&) override { return value_done(); }
  bool string(string_t&) override { return value_done(); }
  bool binary(binary_t&) override { return value_done(); }
  bool start_object(std::size_t) override {
    keys_.emplace_back();
    is_object_.push_back(true);
    return true;
  }
  bool key(string_t& k) override {
    if (keys_.size() == 1) top_key_ = k;
    // One hash set per open object: each key is checked in constant time.
    if (!keys_.back().insert(k).second && keys_.size() >= 2 && !found.count(top_key_)) found[top_key_] = k;
    return true;
  }
  bool end_object() override {
    keys_.pop_back();
    is_object_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override {
    is_object_.push_back(false);
    return true;
  }
  bool end_array() override {
    is_object_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  bool value_done() { return true; }
  std::vector<std::unordered_set<std::string>> keys_;
  std::vector<bool> is_object_;
  std::string top_key_;
};

}  // namespace

Arguments::Arguments(std::string_view command, const Payload& payload, channel::Opener channels)
    : command_(command), channels_(std::move(channels)) {
  switch (payload.kind) {
    case Payload::Kind::Bytes:
      bytes_ = true;
      break;
    case Payload::Kind::None:
      break;
    case Payload::Kind::Json: {
      if (payload.text.size() > kMaxArgumentTextBytes) {
        parse_error_ = fmt::format("the argument text is {} bytes long; the largest accepted is {} bytes",
                                   payload.text.size(), kMaxArgumentTextBytes);
        break;
      }
      auto parsed = zelv_records::json::parse_text(payload.text);
      if (!parsed) {
        parse_error_ = parsed.error();
        break;
      }
      value_ = std::move(*parsed);
      if (value_.is_object()) {
        DuplicateFinder finder;
        nlohmann::json::sax_parse(payload.text, &finder, nlohmann::json::input_format_t::json, false);
        duplicates_ = std::move(finder.found);
      }
      break;
    }
  }
}

zelv::Result<channel::Sender> Arguments::channel(std::string_view key) const {
  ZELV_TRY(const nlohmann::json reference, get<nlohmann::json>(key));
  auto id = channel::parse_reference(reference);
  if (!id) return zelv::err(zelv_records::json::invalid_args(command_, key, id.error()));
  if (!channels_)
    return zelv::err(zelv_records::json::invalid_args(command_, key, "this call carries no channels"));
  auto sender = channels_(*id);
  if (!sender) return zelv::err(zelv_records::json::invalid_args(command_, key, sender.error()));
  return std::move(*sender);
}

zelv::Status Arguments::usable(std::string_view first_key) const {
  if (bytes_)
    return zelv::err(zelv_records::json::invalid_args(
        command_, first_key,
        "command " + command_ + " expected a value for key " + std::string(first_key) +
            " but the IPC call used a bytes payload"));
  if (parse_error_) return zelv::err(zelv_records::json::invalid_args(command_, first_key, *parse_error_));
  if (!duplicates_.empty()) {
    const auto& [key, field] = *duplicates_.begin();
    return zelv::err(zelv_records::json::invalid_args(command_, key, zelv_records::json::duplicate_field(field)));
  }
  return {};
}

std::optional<std::string> Arguments::duplicate_in(std::string_view key) const {
  auto it = duplicates_.find(key);
  if (it == duplicates_.end()) return std::nullopt;
  return zelv_records::json::duplicate_field(it->second);
}

// ---- Dispatcher -----------------------------------------------------------

Dispatcher::Dispatcher(Managed state, boost::asio::any_io_executor executor,
                       std::map<std::string, Handler, std::less<>> handlers, AsyncHandlers async_handlers)
    : state_(std::move(state)), executor_(std::move(executor)) {
  for (const auto& info : commands::full_table()) {
    if (auto a = async_handlers.find(info.name); a != async_handlers.end()) {
      entries_.push_back({&info, nullptr, std::move(a->second)});
      continue;
    }
    auto it = handlers.find(info.name);
    if (it != handlers.end()) entries_.push_back({&info, std::move(it->second), nullptr});
  }
}

void Dispatcher::run_on_blocking_pool(boost::asio::any_io_executor pool, const std::vector<std::string>& names) {
  blocking_ = std::move(pool);
  blocking_names_.insert(blocking_names_.end(), names.begin(), names.end());
}

std::vector<std::string_view> Dispatcher::offered() const {
  std::vector<std::string_view> names;
  for (const auto& e : entries_) names.push_back(e.info->name);
  return names;
}

namespace {

boost::asio::awaitable<void> run_async(AsyncHandler handler, std::shared_ptr<const Arguments> args, Managed state,
                                       Reply reply) {
  Outcome outcome = zelv::err(std::string("the command failed"));
  try {
    outcome = co_await handler(std::move(args), std::move(state));
  } catch (const std::exception& e) {
    outcome = zelv::err("the command failed: " + std::string(e.what()));
  } catch (...) {
    outcome = zelv::err(std::string("the command failed"));
  }
  if (outcome)
    reply.success(std::move(*outcome));
  else
    reply.failure(outcome.error());
}

}  // namespace

void Dispatcher::run(const Entry& entry, Call& call) const {
  if (entry.async) {
    std::shared_ptr<const Arguments> args;
    try {
      args = std::make_shared<const Arguments>(entry.info->name, call.args, call.channels);
    } catch (const std::exception& e) {
      call.reply.failure("the command failed: " + std::string(e.what()));
      return;
    }
    boost::asio::co_spawn(executor_, run_async(entry.async, std::move(args), state_, call.reply),
                          boost::asio::detached);
    return;
  }
  Outcome outcome = zelv::err(std::string("the command failed"));
  try {
    Arguments args(entry.info->name, call.args, call.channels);
    outcome = entry.handler(args, state_);
  } catch (const std::exception& e) {
    outcome = zelv::err("the command failed: " + std::string(e.what()));
  } catch (...) {
    outcome = zelv::err(std::string("the command failed"));
  }
  if (outcome)
    call.reply.success(std::move(*outcome));
  else
    call.reply.failure(outcome.error());
}

bool Dispatcher::dispatch(Call&& call) {
  const Entry* found = nullptr;
  for (const auto& e : entries_)
    if (e.info->name == call.name) {
      found = &e;
      break;
    }
  if (!found) return false;
  if (found->info->run == commands::Run::Sync) {
    run(*found, call);
    return true;
  }
  auto owned = std::make_shared<Call>(std::move(call));
  bool blocking = blocking_ && std::find(blocking_names_.begin(), blocking_names_.end(), owned->name) !=
                                   blocking_names_.end();
  boost::asio::post(blocking ? *blocking_ : executor_, [this, found, owned] { run(*found, *owned); });
  return true;
}

// ---- Handlers -------------------------------------------------------------

namespace {

namespace files = handlers::files;

Outcome strings_or_error(const zelv::Result<std::vector<std::string>>& r) {
  if (!r) return zelv::err(r.error());
  return json_strings(*r);
}

Outcome null_or_error(const zelv::Status& s) {
  if (!s) return zelv::err(s.error());
  return json_null();
}

Outcome string_or_error(const zelv::Result<std::string>& r) {
  if (!r) return zelv::err(r.error());
  return json_string(*r);
}

}  // namespace

std::map<std::string, Handler, std::less<>> file_handlers() {
  std::map<std::string, Handler, std::less<>> h;
  h["app_dir"] = [](const Arguments&, const Managed&) -> Outcome { return json_string(files::app_dir()); };
  h["list_dir"] = [](const Arguments& a, const Managed&) -> Outcome {
    ZELV_TRY(auto path, a.text("path"));
    return strings_or_error(files::list_dir(path));
  };
  h["list_directories"] = [](const Arguments& a, const Managed&) -> Outcome {
    ZELV_TRY(auto path, a.text("path"));
    return strings_or_error(files::list_directories(path));
  };
  h["list_app_sub_dir"] = [](const Arguments& a, const Managed&) -> Outcome {
    ZELV_TRY(auto dir, a.text("dir"));
    ZELV_TRY(auto sub, a.optional_text("subDir"));
    return strings_or_error(files::list_app_sub_dir(dir, sub));
  };
  h["list_render_dir"] = [](const Arguments& a, const Managed&) -> Outcome {
    ZELV_TRY(auto sub, a.optional_text("subDir"));
    return strings_or_error(files::list_render_dir(sub));
  };
  h["list_loras_dir"] = [](const Arguments& a, const Managed&) -> Outcome {
    ZELV_TRY(auto sub, a.optional_text("subDir"));
    return strings_or_error(files::list_loras_dir(sub));
  };
  h["list_render_directories"] = [](const Arguments& a, const Managed&) -> Outcome {
    ZELV_TRY(auto full, a.flag("full"));
    return strings_or_error(files::list_render_directories(full));
  };
  h["create_render_project"] = [](const Arguments& a, const Managed&) -> Outcome {
    ZELV_TRY(auto project, a.text("project"));
    return string_or_error(files::create_render_project(project));
  };
  h["move_to_project"] = [](const Arguments& a, const Managed&) -> Outcome {
    ZELV_TRY(auto file, a.text("file"));
    ZELV_TRY(auto project, a.text("project"));
    return string_or_error(files::move_to_project(file, project));
  };
  h["delete_render_file"] = [](const Arguments& a, const Managed&) -> Outcome {
    ZELV_TRY(auto file, a.text("file"));
    files::delete_render_file(file);
    return json_null();
  };
  h["delete_file"] = [](const Arguments& a, const Managed&) -> Outcome {
    ZELV_TRY(auto path, a.text("path"));
    return null_or_error(files::delete_file(path));
  };
  h["delete_directory"] = [](const Arguments& a, const Managed&) -> Outcome {
    ZELV_TRY(auto path, a.text("path"));
    return null_or_error(files::delete_directory(path));
  };
  h["file_metadata"] = [](const Arguments& a, const Managed&) -> Outcome {
    ZELV_TRY(auto path, a.text("path"));
    auto size = files::file_metadata(path);
    if (!size) return zelv::err(size.error());
    return "{\"size\":" + std::to_string(*size) + "}";
  };
  h["open_file_in_app"] = [](const Arguments& a, const Managed&) -> Outcome {
    ZELV_TRY(auto path, a.text("path"));
    return null_or_error(files::open_file_in_app(path));
  };
  h["open_finder"] = [](const Arguments& a, const Managed&) -> Outcome {
    ZELV_TRY(auto path, a.text("path"));
    return null_or_error(files::open_finder(path));
  };
  h["png_load_metadata"] = [](const Arguments& a, const Managed&) -> Outcome {
    ZELV_TRY(auto path, a.text("path"));
    auto r = zelv_media::files::load_metadata(path);
    if (!r) return zelv::err(r.error() + " error getting png no metadata");
    if (!*r) return zelv::err(std::string("no metadata"));
    return zelv_records::json::write_text(**r);
  };
  h["reset_venv"] = [](const Arguments&, const Managed&) -> Outcome {
    files::reset_venv();
    return json_null();
  };
  return h;
}

std::map<std::string, Handler, std::less<>> settings_handlers() {
  std::map<std::string, Handler, std::less<>> h;
  h["get_zelv_settings"] = [](const Arguments&, const Managed& m) -> Outcome {
    auto s = handlers::settings::get_zelv_settings(m.system);
    if (!s) return zelv::err(s.error());
    return zelv_records::entities::settings::to_json(*s);
  };
  h["update_zelv_settings"] = [](const Arguments& a, const Managed& m) -> Outcome {
    ZELV_TRY(auto incoming, a.get<zelv_records::entities::settings::ZelvSettings>("newSettings"));
    return null_or_error(handlers::settings::update_zelv_settings(m.system, incoming));
  };
  return h;
}

std::map<std::string, Handler, std::less<>> all_handlers() {
  auto all = file_handlers();
  all.merge(settings_handlers());
  all.merge(zelv_app::handlers::image::image_handlers());
  all.merge(zelv_app::handlers::queue::queue_handlers());
  all.merge(zelv_app::handlers::library::library_handlers());
  all.merge(zelv_app::handlers::chat::chat_handlers());
  return all;
}

AsyncHandlers all_async_handlers() {
  auto all = handlers::service::handlers(
      std::make_shared<const zelv_operations::worker::Machine>(machine::this_machine()));
  all.merge(handlers::network::handlers());
  return all;
}

}  // namespace zelv_app::dispatcher
