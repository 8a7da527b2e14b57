// The records of one chat request: its arguments (`ChatArgs`), the model
// family (`ModelType`), one streamed message (`IpcChannelMessage`) and the
// channel the generators send messages over; plus the two file resolvers
// (the GGUF weights and the tokenizer, local or from the Hub cache).
//
// JSON form of ChatArgs: an object with the snake_case field names (other
// keys ignored; the five optional fields may be absent or null), or an array
// of exactly 18 values in field order. A missing required field fails with
// "missing field `name`" (the first in field order).
//
// Threads: plain values; the resolvers block on the Hub and may run on any
// thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/result.hpp"
#include "hub/client.hpp"
#include "records/json/codec.hpp"
#include "tokenizer/tokenizer.hpp"

namespace zelv_chat {

enum class ModelType { GoogleGemma3, DeepSeekR1, Qwen2_5, Qwen3_0Q };
constexpr auto json_description(const ModelType*) {
  return zelv_records::json::enum_words<ModelType>({"GoogleGemma3", "DeepSeekR1", "Qwen2_5", "Qwen3_0Q"});
}
std::string_view model_type_name(ModelType t);

struct ChatArgs {
  std::optional<std::string> model;
  std::optional<std::string> prompt;
  std::uint64_t sample_len = 0;
  std::optional<std::string> tokenizer;
  double temperature = 0;
  std::optional<double> top_p;
  std::optional<std::uint64_t> top_k;
  std::uint64_t seed = 0;
  bool tracing = false;
  bool split_prompt = false;
  bool cpu = false;
  float repeat_penalty = 1.0f;
  std::uint64_t repeat_last_n = 0;
  std::string repo;
  std::string filename;
  std::string tokenizer_repo;
  ModelType model_type = ModelType::Qwen2_5;
  std::string system;
};
constexpr auto json_description(const ChatArgs*) {
  using zelv_records::json::field;
  return zelv_records::json::record<ChatArgs>(
      "ChatArgs", field("model", &ChatArgs::model), field("prompt", &ChatArgs::prompt),
      field("sample_len", &ChatArgs::sample_len), field("tokenizer", &ChatArgs::tokenizer),
      field("temperature", &ChatArgs::temperature), field("top_p", &ChatArgs::top_p),
      field("top_k", &ChatArgs::top_k), field("seed", &ChatArgs::seed), field("tracing", &ChatArgs::tracing),
      field("split_prompt", &ChatArgs::split_prompt), field("cpu", &ChatArgs::cpu),
      field("repeat_penalty", &ChatArgs::repeat_penalty), field("repeat_last_n", &ChatArgs::repeat_last_n),
      field("repo", &ChatArgs::repo), field("filename", &ChatArgs::filename),
      field("tokenizer_repo", &ChatArgs::tokenizer_repo), field("model_type", &ChatArgs::model_type),
      field("system", &ChatArgs::system));
}

// One message of the reply stream; on the wire {"msg":…,"status":…}.
struct IpcChannelMessage {
  std::string msg;
  std::string status;
};
constexpr auto json_description(const IpcChannelMessage*) {
  using zelv_records::json::field;
  return zelv_records::json::record<IpcChannelMessage>("IpcChannelMessage", field("msg", &IpcChannelMessage::msg),
                                                       field("status", &IpcChannelMessage::status));
}

// The command's channel as the generators see it: one message per call, in
// order; an error once the receiving page is gone.
using Channel = std::function<zelv::Status(const IpcChannelMessage&)>;

// Where the resolvers find the Hub: absent means this user's Hub cache and
// token (ClientOptions::from_environment).
struct HubAccess {
  std::optional<zelv_hub::ClientOptions> options;
};

// The GGUF weights: `model` as given (a regular file), else `filename` of
// `repo` at "main" through the Hub cache.
zelv::Result<std::string> model_file(const ChatArgs& args, const HubAccess& hub);
// The tokenizer: the file `tokenizer` (a regular file), else "tokenizer.json"
// of `tokenizer_repo` at "main"; loaded.
zelv::Result<zelv_tokenizer::Tokenizer> load_tokenizer(const ChatArgs& args, const HubAccess& hub);

}  // namespace zelv_chat

ZELV_JSON_EXTERN(zelv_chat::ChatArgs);
ZELV_JSON_EXTERN(zelv_chat::IpcChannelMessage);
