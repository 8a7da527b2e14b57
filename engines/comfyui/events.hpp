// The messages a ComfyUI server pushes over its WebSocket, as typed events,
// and the decoding of one received text into one of them.
//
// Reading rules: the text is parsed as a whole first (a key given twice in
// one object keeps its later value); a record then reads from a JSON object,
// keys matched exactly, unknown keys ignored (except in `ExecutedOutput`,
// which keeps them in `others`); a missing required field or a value of the
// wrong type makes the whole message `Unknown`. Integers are unsigned 64-bit
// JSON integers (no sign, fraction or exponent). A file entry may name its
// file under "filename" or "name"; when both appear, "filename" is used.
//
// Pure functions on values; any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace zelv_engines::comfyui {

using Json = nlohmann::json;

enum class FileType { Input, Temp, Output };
const char* file_type_word(FileType t);

struct FileInfo {
  std::string filename;
  std::string subfolder;
  FileType type = FileType::Output;
  bool operator==(const FileInfo&) const = default;
};

struct ExecInfo {
  std::uint64_t queue_remaining = 0;
};
struct StatusEventData {
  ExecInfo exec_info;
  std::optional<std::string> sid;
};
struct ProgressEventData {
  std::uint64_t value = 0;
  std::uint64_t max = 0;
  // Sent by current servers beside value and max; used to ignore the
  // progress of other prompts.
  std::optional<std::string> prompt_id;
};
struct ProgressStateEventData {
  std::string prompt_id;
  std::map<std::string, Json> nodes;
};
struct ExecutedOutput {
  std::optional<std::vector<FileInfo>> images;
  std::map<std::string, Json> others;
};
struct ExecutedEventData {
  std::string node;
  std::string prompt_id;
  std::optional<ExecutedOutput> output;
};
struct ExecutingEventData {
  std::optional<std::string> node;
  std::optional<std::string> display_node;
  std::string prompt_id;
};
struct ExecutionStartEventData {
  std::string prompt_id;
  std::uint64_t timestamp = 0;
};
struct ExecutionErrorEventData {
  std::string prompt_id;
  std::string node_id;
  std::string node_type;
  std::vector<std::string> executed;
  std::string exception_message;
  std::string exception_type;
  std::vector<std::string> traceback;
  std::map<std::string, Json> current_inputs;
  std::map<std::string, Json> current_outputs;
};
struct ExecutionCachedEventData {
  std::vector<std::string> nodes;
  std::string prompt_id;
  std::uint64_t timestamp = 0;
};
struct ExecutionInterruptedEventData {
  std::string prompt_id;
  std::string node_id;
  std::string node_type;
  std::vector<std::string> executed;
};
struct ExecutionSuccessEventData {
  std::string prompt_id;
};
// A text message of no known kind: the whole parsed value.
struct UnknownEvent {
  Json value;
};

using ComfyEvent = std::variant<StatusEventData, ProgressEventData, ProgressStateEventData, ExecutedEventData,
                                ExecutingEventData, ExecutionStartEventData, ExecutionErrorEventData,
                                ExecutionCachedEventData, ExecutionInterruptedEventData,
                                ExecutionSuccessEventData, UnknownEvent>;

// Reads a parsed message; `Unknown` when it is none of the ten kinds.
ComfyEvent read_event(const Json& message);

// Reads one file entry; nothing when it is not one.
std::optional<FileInfo> read_file_info(const Json& v);

// Printed forms for the console: "ProgressEventData { value: 3, max: 20 }".
std::string debug_text(const ComfyEvent& e);

}  // namespace zelv_engines::comfyui
