// One chat reply on a local GGUF model: resolve and load the model and its
// tokenizer, build the prompt from the family's templates, run the prompt
// through the network, then sample token by token (repeat penalty, seeded
// sampler) and stream each finished piece over the channel; diagnostics
// and speed figures go to standard output.
//
// The three generators (Qwen 2 for Qwen 2.5 and DeepSeek-R1, Qwen 3,
// Gemma 3) are one algorithm over a table of members that holds their
// texts, statuses and small differences (`member_of`).
//
// Channel sequence: Qwen 2: "Loading", "Downloading model", "Loading
// Model", "Thinking", pieces with "Thinking", "Finished". Qwen 3: the same
// without "Loading". Gemma 3: "Loading", "Downloading Model", "Loading
// Model", "Thinking", pieces with "Working", "Ready". A failed run stops
// its sequence at the failing step and returns that step's error (a failed
// send included).
//
// Result: the reply (all pieces joined) for the Qwen members, an empty text
// for Gemma 3.
//
// The end-token id is looked up before the prompt pass, so a tokenizer
// without it fails before any piece streams; a first sampled token equal to
// it ends the reply.
//
// Threads: a blocking call that occupies its thread until the reply is
// complete; run it on the blocking pool. Concurrent runs are independent
// (each loads its own model and tokenizer).
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "chat/args.hpp"
#include "core/result.hpp"
#include "nets/llm/causal_lm.hpp"

namespace zelv_chat {

struct Member {
  ModelType type;
  zelv_nets::llm::Arch arch;
  std::string_view first_line;       // "{}" takes the ModelType name; empty: none
  bool loading_before_first_line;    // send "Loading" before printing the first line
  bool sends_loading;
  std::string_view download_status;
  bool prints_saved_locally;
  bool thinking_after_tokenizer;
  std::string_view system_template;  // "{}" takes the text
  std::string_view user_template;
  bool user_template_only_for_stdin;
  std::string_view prompt_line;      // "{}" takes the user part
  std::string_view end_token;
  std::string_view default_prompt;
  bool context_limit;
  std::string_view piece_status;
  std::string_view closing_status;
  bool returns_reply;
};
const Member& member_of(ModelType type);

// Gemma 3 cuts its prompt so that prompt + sampled tokens fit this many
// positions.
inline constexpr std::size_t kGemmaContext = 8182;

struct ChatEnv {
  HubAccess hub;
  // One line of standard input with its line end, for Gemma 3's "chat" and
  // "interactive" prompts; none at end of input. Absent: std::cin.
  std::function<zelv::Result<std::optional<std::string>>()> read_line;
  // Where a traced run writes its profile.
  std::filesystem::path trace_folder = ".";
};

zelv::Result<std::string> generate_chat(ChatArgs args, const Channel& channel, const ChatEnv& env = {});

// Ok when the attention cache for `positions` and the prompt pass of
// `prompt_ids` (one id at a time with `split_prompt`) fit the free memory
// of `device` beside the loaded `net` (the processor's available memory on
// the CPU; always where it is unknown); otherwise the one-line error "the
// prompt of N tokens does not fit on cuda:0 (GPU): its attention cache and
// prompt pass need X MiB, Y MiB free; ... would help".
zelv::Status check_prompt_fits(const zelv_nets::llm::CausalLm& net, zelv_tensor::Device device,
                               std::size_t prompt_ids, std::size_t positions, bool split_prompt);

// The prompt ids that Gemma 3 keeps for `n` prompt ids and `to_sample` more:
// the last e = n + to_sample - 8182 of them when e > 0 (all when e >= n),
// else all.
std::size_t gemma_keep_from(std::size_t n, std::size_t to_sample);

// "{}B", "{:.2}KB", "{:.2}MB", "{:.2}GB" (powers of 1000).
std::string size_text(std::uint64_t bytes);

}  // namespace zelv_chat
