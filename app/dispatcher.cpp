#include "app/dispatcher.hpp"

#include <boost/asio/post.hpp>

#include <nlohmann/json.hpp>

#include <exception>

#include "app/handlers/files.hpp"

namespace zelv_lib::dispatcher {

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

namespace {
constexpr auto kReplace = nlohmann::json::error_handler_t::replace;
}

std::string json_null() { return "null"; }

std::string json_string(std::string_view s) {
  return nlohmann::json(std::string(s)).dump(-1, ' ', false, kReplace);
}

std::string json_strings(const std::vector<std::string>& items) {
  return nlohmann::json(items).dump(-1, ' ', false, kReplace);
}

// ---- Arguments ------------------------------------------------------------

struct Arguments::Parsed {
  nlohmann::json value;
  bool is_object = false;
};

Arguments::Arguments(std::string_view command, const Payload& payload)
    : command_(command), payload_(payload), parsed_(std::make_unique<Parsed>()) {
  if (payload.kind == Payload::Kind::Json) {
    parsed_->value = nlohmann::json::parse(payload.text, nullptr, /*allow_exceptions=*/false);
    parsed_->is_object = parsed_->value.is_object();
  }
}

Arguments::~Arguments() = default;

std::string Arguments::error(std::string_view key, const std::string& reason) const {
  return "invalid args `" + std::string(key) + "` for command `" + command_ + "`: " + reason;
}

namespace {

std::string describe(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return std::string("boolean `") + (v.get_ref<const bool&>() ? "true" : "false") + "`";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned: return "integer `" + v.dump() + "`";
    case nlohmann::json::value_t::number_float: return "floating point `" + v.dump() + "`";
    case nlohmann::json::value_t::string: return "string " + v.dump(-1, ' ', false, kReplace);
    case nlohmann::json::value_t::array: return "sequence";
    case nlohmann::json::value_t::object: return "map";
    default: return "value";
  }
}

}  // namespace

zelv::Result<std::string> Arguments::raw(std::string_view key) const {
  if (payload_.kind == Payload::Kind::Bytes)
    return zelv::err(error(key, "command " + command_ + " expected a value for key " + std::string(key) +
                                    " but the IPC call used a bytes payload"));
  const nlohmann::json* v = nullptr;
  if (parsed_->is_object) {
    auto it = parsed_->value.find(std::string(key));
    if (it != parsed_->value.end()) v = &*it;
  }
  if (!v) return zelv::err(error(key, "command " + command_ + " missing required key " + std::string(key)));
  return v->dump(-1, ' ', false, kReplace);
}

zelv::Result<std::optional<std::string>> Arguments::optional_text(std::string_view key) const {
  if (payload_.kind == Payload::Kind::Bytes) return zelv::err(raw(key).error());
  if (!parsed_->is_object) return std::optional<std::string>();
  auto it = parsed_->value.find(std::string(key));
  if (it == parsed_->value.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) return zelv::err(error(key, "invalid type: " + describe(*it) + ", expected a string"));
  return std::optional<std::string>(it->get_ref<const std::string&>());
}

zelv::Result<std::string> Arguments::text(std::string_view key) const {
  ZELV_TRY(auto present, raw(key));
  (void)present;
  const auto& v = parsed_->value[std::string(key)];
  if (!v.is_string()) return zelv::err(error(key, "invalid type: " + describe(v) + ", expected a string"));
  return v.get_ref<const std::string&>();
}

zelv::Result<bool> Arguments::flag(std::string_view key) const {
  ZELV_TRY(auto present, raw(key));
  (void)present;
  const auto& v = parsed_->value[std::string(key)];
  if (!v.is_boolean()) return zelv::err(error(key, "invalid type: " + describe(v) + ", expected a boolean"));
  return v.get_ref<const bool&>();
}

// ---- Dispatcher -----------------------------------------------------------

Dispatcher::Dispatcher(Managed state, boost::asio::any_io_executor executor,
                       std::map<std::string, Handler, std::less<>> handlers)
    : state_(std::move(state)), executor_(std::move(executor)) {
  for (const auto& info : commands::full_table()) {
    auto it = handlers.find(info.name);
    if (it != handlers.end()) entries_.push_back({&info, std::move(it->second)});
  }
}

std::vector<std::string_view> Dispatcher::offered() const {
  std::vector<std::string_view> names;
  for (const auto& e : entries_) names.push_back(e.info->name);
  return names;
}

void Dispatcher::run(const Entry& entry, Call& call) const {
  Outcome outcome = zelv::err(std::string("the command failed"));
  try {
    Arguments args(entry.info->name, call.args);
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
  boost::asio::post(executor_, [this, found, owned] { run(*found, *owned); });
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
  h["reset_venv"] = [](const Arguments&, const Managed&) -> Outcome {
    files::reset_venv();
    return json_null();
  };
  return h;
}

std::map<std::string, Handler, std::less<>> all_handlers() { return file_handlers(); }

}  // namespace zelv_lib::dispatcher
