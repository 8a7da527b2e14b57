#include "chat/args.hpp"

#include <filesystem>
#include <iostream>
#include <system_error>

ZELV_JSON_INSTANTIATE(zelv_chat::ChatArgs);
ZELV_JSON_INSTANTIATE(zelv_chat::IpcChannelMessage);

namespace zelv_chat {

std::string_view model_type_name(ModelType t) {
  switch (t) {
    case ModelType::GoogleGemma3: return "GoogleGemma3";
    case ModelType::DeepSeekR1: return "DeepSeekR1";
    case ModelType::Qwen2_5: return "Qwen2_5";
    case ModelType::Qwen3_0Q: return "Qwen3_0Q";
  }
  return "?";
}

namespace {

zelv::Result<zelv_hub::Client> client(const HubAccess& hub) {
  if (hub.options) return zelv_hub::Client(*hub.options);
  auto options = zelv_hub::ClientOptions::from_environment();
  if (!options) return zelv::err(std::move(options).error());
  return zelv_hub::Client(std::move(*options));
}

// A local file named by the request must be a regular file: a FIFO or a
// device would block the reader forever.
zelv::Status regular_file(const std::string& path, std::string_view what) {
  std::error_code ec;
  const auto st = std::filesystem::status(path, ec);
  if (ec || !std::filesystem::exists(st))
    return zelv::err(std::string(what) + " " + path + " does not exist");
  if (!std::filesystem::is_regular_file(st)) return zelv::err(std::string(what) + " " + path + " is not a regular file");
  return {};
}

}  // namespace

zelv::Result<std::string> model_file(const ChatArgs& args, const HubAccess& hub) {
  if (args.model) {
    ZELV_CHECK(regular_file(*args.model, "model file"));
    return *args.model;
  }
  std::cout << "Repo: " << args.repo << ", File: " << args.filename << "\n\n";
  ZELV_TRY(zelv_hub::Client c, client(hub));
  return c.get(args.repo, args.filename, "main");
}

zelv::Result<zelv_tokenizer::Tokenizer> load_tokenizer(const ChatArgs& args, const HubAccess& hub) {
  std::string path;
  if (args.tokenizer) {
    ZELV_CHECK(regular_file(*args.tokenizer, "tokenizer file"));
    path = *args.tokenizer;
  } else {
    ZELV_TRY(zelv_hub::Client c, client(hub));
    ZELV_TRY(path, c.get(args.tokenizer_repo, "tokenizer.json", "main"));
  }
  return zelv_tokenizer::Tokenizer::from_file(path);
}

}  // namespace zelv_chat
