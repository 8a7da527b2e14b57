#include "engines/comfyui/events.hpp"

#include <fmt/format.h>

namespace zelv_engines::comfyui {

namespace {

// A typed read that failed: the message becomes Unknown.
struct Bad {};

const Json& field(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) throw Bad{};
  return *it;
}

const Json* optional_field(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

std::string text(const Json& v) {
  if (!v.is_string()) throw Bad{};
  return v.get<std::string>();
}

std::uint64_t u64(const Json& v) {
  if (!v.is_number_unsigned()) throw Bad{};
  return v.get<std::uint64_t>();
}

std::vector<std::string> texts(const Json& v) {
  if (!v.is_array()) throw Bad{};
  std::vector<std::string> out;
  for (const auto& e : v) out.push_back(text(e));
  return out;
}

std::map<std::string, Json> object_map(const Json& v) {
  if (!v.is_object()) throw Bad{};
  std::map<std::string, Json> out;
  for (auto it = v.begin(); it != v.end(); ++it) out.emplace(it.key(), it.value());
  return out;
}

const Json& object(const Json& v) {
  if (!v.is_object()) throw Bad{};
  return v;
}

std::optional<std::string> opt_text(const Json& obj, const char* key) {
  const Json* v = optional_field(obj, key);
  if (!v) return std::nullopt;
  return text(*v);
}

FileType file_type(const Json& v) {
  std::string w = text(v);
  if (w == "input") return FileType::Input;
  if (w == "temp") return FileType::Temp;
  if (w == "output") return FileType::Output;
  throw Bad{};
}

FileInfo file_info(const Json& v) {
  object(v);
  FileInfo f;
  if (v.contains("filename")) f.filename = text(v["filename"]);
  else f.filename = text(field(v, "name"));
  f.subfolder = text(field(v, "subfolder"));
  f.type = file_type(field(v, "type"));
  return f;
}

ExecutedOutput executed_output(const Json& v) {
  object(v);
  ExecutedOutput o;
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (it.key() == "images") {
      if (it->is_null()) continue;
      if (!it->is_array()) throw Bad{};
      std::vector<FileInfo> files;
      for (const auto& e : *it) files.push_back(file_info(e));
      o.images = std::move(files);
    } else {
      o.others.emplace(it.key(), it.value());
    }
  }
  return o;
}

ComfyEvent read_typed(const Json& m) {
  object(m);
  std::string type = text(field(m, "type"));
  const Json& d = object(field(m, "data"));
  if (type == "status") {
    StatusEventData s;
    const Json& st = object(field(d, "status"));
    const Json& ei = object(field(st, "exec_info"));
    s.exec_info.queue_remaining = u64(field(ei, "queue_remaining"));
    s.sid = opt_text(m, "sid");
    return s;
  }
  if (type == "progress") {
    ProgressEventData p;
    p.value = u64(field(d, "value"));
    p.max = u64(field(d, "max"));
    p.prompt_id = opt_text(d, "prompt_id");
    return p;
  }
  if (type == "progress_state") {
    return ProgressStateEventData{text(field(d, "prompt_id")), object_map(field(d, "nodes"))};
  }
  if (type == "executed") {
    ExecutedEventData e;
    e.node = text(field(d, "node"));
    e.prompt_id = text(field(d, "prompt_id"));
    if (const Json* o = optional_field(d, "output")) e.output = executed_output(*o);
    return e;
  }
  if (type == "executing") {
    ExecutingEventData e;
    e.node = opt_text(d, "node");
    e.display_node = opt_text(d, "display_node");
    e.prompt_id = text(field(d, "prompt_id"));
    return e;
  }
  if (type == "execution_start") {
    return ExecutionStartEventData{text(field(d, "prompt_id")), u64(field(d, "timestamp"))};
  }
  if (type == "execution_error") {
    ExecutionErrorEventData e;
    e.prompt_id = text(field(d, "prompt_id"));
    e.node_id = text(field(d, "node_id"));
    e.node_type = text(field(d, "node_type"));
    e.executed = texts(field(d, "executed"));
    e.exception_message = text(field(d, "exception_message"));
    e.exception_type = text(field(d, "exception_type"));
    e.traceback = texts(field(d, "traceback"));
    e.current_inputs = object_map(field(d, "current_inputs"));
    e.current_outputs = object_map(field(d, "current_outputs"));
    return e;
  }
  if (type == "execution_cached") {
    return ExecutionCachedEventData{texts(field(d, "nodes")), text(field(d, "prompt_id")), u64(field(d, "timestamp"))};
  }
  if (type == "execution_interrupted") {
    return ExecutionInterruptedEventData{text(field(d, "prompt_id")), text(field(d, "node_id")),
                                         text(field(d, "node_type")), texts(field(d, "executed"))};
  }
  if (type == "execution_success") return ExecutionSuccessEventData{text(field(d, "prompt_id"))};
  throw Bad{};
}

std::string opt(const std::optional<std::string>& s) { return s ? fmt::format("Some({:?})", *s) : "None"; }

std::string list(const std::vector<std::string>& v) {
  std::string out = "[";
  for (std::size_t i = 0; i < v.size(); ++i) out += (i ? ", " : "") + fmt::format("{:?}", v[i]);
  return out + "]";
}

std::string jmap(const std::map<std::string, Json>& m) {
  Json j = Json::object();
  for (const auto& [k, v] : m) j[k] = v;
  return j.dump();
}

std::string files(const std::vector<FileInfo>& v) {
  std::string out = "[";
  for (std::size_t i = 0; i < v.size(); ++i) {
    out += (i ? ", " : "") + fmt::format("FileInfo {{ filename: {:?}, subfolder: {:?}, type: {} }}", v[i].filename,
                                         v[i].subfolder, file_type_word(v[i].type));
  }
  return out + "]";
}

}  // namespace

const char* file_type_word(FileType t) {
  switch (t) {
    case FileType::Input: return "input";
    case FileType::Temp: return "temp";
    case FileType::Output: return "output";
  }
  return "output";
}

std::optional<FileInfo> read_file_info(const Json& v) {
  try {
    return file_info(v);
  } catch (const Bad&) {
    return std::nullopt;
  } catch (const Json::exception&) {
    return std::nullopt;
  }
}

ComfyEvent read_event(const Json& message) {
  try {
    return read_typed(message);
  } catch (const Bad&) {
  } catch (const Json::exception&) {
  }
  return UnknownEvent{message};
}

std::string debug_text(const ComfyEvent& e) {
  struct V {
    std::string operator()(const StatusEventData& s) const {
      return fmt::format("StatusEventData {{ status: StatusEventStatus {{ exec_info: ExecInfo {{ queue_remaining: {} }} }}, sid: {} }}",
                         s.exec_info.queue_remaining, opt(s.sid));
    }
    std::string operator()(const ProgressEventData& p) const {
      return fmt::format("ProgressEventData {{ value: {}, max: {} }}", p.value, p.max);
    }
    std::string operator()(const ProgressStateEventData& p) const {
      return fmt::format("ProgressStateEventData {{ prompt_id: {:?}, nodes: {} }}", p.prompt_id, jmap(p.nodes));
    }
    std::string operator()(const ExecutedEventData& x) const {
      std::string out = "None";
      if (x.output) {
        out = fmt::format("Some(ExecutedOutput {{ images: {}, others: {} }})",
                          x.output->images ? "Some(" + files(*x.output->images) + ")" : std::string("None"),
                          jmap(x.output->others));
      }
      return fmt::format("ExecutedEventData {{ node: {:?}, prompt_id: {:?}, output: {} }}", x.node, x.prompt_id, out);
    }
    std::string operator()(const ExecutingEventData& x) const {
      return fmt::format("ExecutingEventData {{ node: {}, display_node: {}, prompt_id: {:?} }}", opt(x.node),
                         opt(x.display_node), x.prompt_id);
    }
    std::string operator()(const ExecutionStartEventData& x) const {
      return fmt::format("ExecutionStartEventData {{ prompt_id: {:?}, timestamp: {} }}", x.prompt_id, x.timestamp);
    }
    std::string operator()(const ExecutionErrorEventData& x) const {
      return fmt::format(
          "ExecutionErrorEventData {{ prompt_id: {:?}, node_id: {:?}, node_type: {:?}, executed: {}, exception_message: "
          "{:?}, exception_type: {:?}, traceback: {}, current_inputs: {}, current_outputs: {} }}",
          x.prompt_id, x.node_id, x.node_type, list(x.executed), x.exception_message, x.exception_type,
          list(x.traceback), jmap(x.current_inputs), jmap(x.current_outputs));
    }
    std::string operator()(const ExecutionCachedEventData& x) const {
      return fmt::format("ExecutionCachedEventData {{ nodes: {}, prompt_id: {:?}, timestamp: {} }}", list(x.nodes),
                         x.prompt_id, x.timestamp);
    }
    std::string operator()(const ExecutionInterruptedEventData& x) const {
      return fmt::format("ExecutionInterruptedEventData {{ prompt_id: {:?}, node_id: {:?}, node_type: {:?}, executed: {} }}",
                         x.prompt_id, x.node_id, x.node_type, list(x.executed));
    }
    std::string operator()(const ExecutionSuccessEventData& x) const {
      return fmt::format("ExecutionSuccessEventData {{ prompt_id: {:?} }}", x.prompt_id);
    }
    std::string operator()(const UnknownEvent& u) const { return "Unknown(" + u.value.dump() + ")"; }
  };
  return std::visit(V{}, e);
}

}  // namespace zelv_engines::comfyui
