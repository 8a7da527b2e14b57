#include "chat/generate.hpp"

#include <chrono>
#include <iostream>

#include <fmt/format.h>

#include "chat/profile.hpp"
#include "chat/sampling.hpp"
#include "chat/token_stream.hpp"
#include "tensor/gguf.hpp"
#include "tensor/quant.hpp"
#include "tensor/tensor.hpp"

namespace zelv_chat {

namespace zt = zelv_tensor;
namespace llm = zelv_nets::llm;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kQwenSystem = "<|im_start|>system\n{}<|im_end|>\n";
constexpr std::string_view kQwenUser = "<|im_start|>user\n{}<|im_end|>\n<|im_start|>assistant\n";

const Member kMembers[] = {
    {ModelType::GoogleGemma3, llm::Arch::Gemma3, "Gemma3 {}\n", false, true, "Downloading Model", true, true,
     "<start_of_turn>system\n\n{}<end_of_turn>\n\n", "<start_of_turn> user\n{}<end_of_turn>\n<start_of_turn> model\n",
     true, "{}\n", "<end_of_turn>", "Write a function to calculate fibonacci num", true, "Working", "Ready", false},
    {ModelType::DeepSeekR1, llm::Arch::Qwen2, "Qwen2.5 {}\n", true, true, "Downloading model", false, false,
     "<\uFF5CSystem\uFF5C>{}", "<\uFF5CUser\uFF5C>{}<\uFF5CAssistant\uFF5C>", false, "formatted instruct prompt: {}",
     "<\uFF5Cend\u2581of\u2581sentence\uFF5C>", "Write a function to count prime numbers up to N. ", false, "Thinking",
     "Finished", true},
    {ModelType::Qwen2_5, llm::Arch::Qwen2, "Qwen2.5 {}\n", true, true, "Downloading model", false, false, kQwenSystem,
     kQwenUser, false, "formatted instruct prompt: {}", "<|im_end|>", "Write a function to count prime numbers up to N. ",
     false, "Thinking", "Finished", true},
    {ModelType::Qwen3_0Q, llm::Arch::Qwen3, "", false, false, "Downloading model", false, false, kQwenSystem, kQwenUser,
     false, "formatted prompt: {}", "<|im_end|>", "Write a function that calculates the factorial of a given number n.",
     false, "Thinking", "Finished", true},
};

// The template with its one "{}" replaced by `text` (no escaping).
std::string fill(std::string_view tmpl, std::string_view text) {
  const auto at = tmpl.find("{}");
  if (at == std::string_view::npos) return std::string(tmpl);
  std::string out(tmpl.substr(0, at));
  out += text;
  out += tmpl.substr(at + 2);
  return out;
}

zelv::Status flush_stdout() {
  std::cout.flush();
  if (!std::cout) return zelv::err("failed to flush standard output");
  return {};
}

zelv::Result<std::optional<std::string>> stdin_line() {
  std::string line;
  if (!std::getline(std::cin, line)) {
    if (std::cin.bad()) return zelv::err("failed to read standard input");
    if (line.empty()) return std::optional<std::string>();
    return std::optional<std::string>(std::move(line));  // last line without a line end
  }
  line += '\n';
  return std::optional<std::string>(std::move(line));
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

}  // namespace

const Member& member_of(ModelType type) {
  for (const auto& m : kMembers)
    if (m.type == type) return m;
  return kMembers[2];
}

std::size_t gemma_keep_from(std::size_t n, std::size_t to_sample) {
  if (n + to_sample <= kGemmaContext) return 0;
  const std::size_t e = n + to_sample - kGemmaContext;
  return e >= n ? 0 : n - e;
}

std::string size_text(std::uint64_t bytes) {
  const double b = static_cast<double>(bytes);
  if (bytes < 1000) return fmt::format("{}B", bytes);
  if (bytes < 1000000) return fmt::format("{:.2f}KB", b / 1e3);
  if (bytes < 1000000000) return fmt::format("{:.2f}MB", b / 1e6);
  return fmt::format("{:.2f}GB", b / 1e9);
}

zelv::Status check_prompt_fits(const llm::CausalLm& net, zt::Device device, std::size_t prompt_ids,
                               std::size_t positions, bool split_prompt) {
  const std::uint64_t need = net.working_bytes(split_prompt ? 1 : static_cast<std::int64_t>(prompt_ids),
                                               static_cast<std::int64_t>(positions));
  std::uint64_t room = 0;
  std::string where, help;
  if (device.is_cuda()) {
    auto m = zt::device_memory(device);
    if (!m.ok() || !m->known) return {};
    room = m->free;
    where = "on " + device.to_string() + (m->name.empty() ? std::string() : " (" + m->name + ")");
    help = "a shorter conversation, the processor (CPU) or a smaller model would help";
  } else {
    const auto available = zt::host_available_memory();
    if (!available) return {};
    room = *available;
    where = "in the processor's memory";
    help = "a shorter conversation or a smaller model would help";
  }
  if (need <= room) return {};
  constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
  return zelv::err(fmt::format(
      "the prompt of {} tokens does not fit {}: its attention cache and prompt pass need {} MiB, {} MiB free; {}",
      prompt_ids, where, (need + kMiB - 1) / kMiB, room / kMiB, help));
}

zelv::Result<std::string> generate_chat(ChatArgs args, const Channel& channel, const ChatEnv& env) {
  const Member& m = member_of(args.model_type);
  auto send = [&](std::string_view msg, std::string_view status) {
    return channel(IpcChannelMessage{std::string(msg), std::string(status)});
  };
  const std::string type_name(model_type_name(args.model_type));

  // 1. Opening.
  if (m.sends_loading && m.loading_before_first_line) ZELV_CHECK(send("", "Loading"));
  if (!m.first_line.empty()) std::cout << fill(m.first_line, type_name);
  if (m.sends_loading && !m.loading_before_first_line) ZELV_CHECK(send("", "Loading"));

  // 2. Profile.
  std::unique_ptr<Profile> profile;
  if (args.tracing) {
    ZELV_TRY(profile, Profile::start(env.trace_folder));
  }
  auto span = [&](std::string_view name, Clock::time_point begin) {
    if (profile) profile->span(name, begin, Clock::now());
  };

  // 3. Diagnostics.
  // The device is chosen here so that the feature line can name the GPU.
  const zt::Device device = zt::device_for_run(args.cpu);
  const auto features = zt::cpu_features();
  std::string gpu;
  if (device.is_cuda()) {
    auto memory = zt::device_memory(device);
    gpu = fmt::format(", {}: {}", device.to_string(),
                      memory.ok() && !memory->name.empty() ? memory->name : std::string("GPU"));
  }
  std::cout << fmt::format("avx: {}, neon: {}, simd128: {}, f16c: {}{}\n", features.avx, features.neon, false,
                           features.f16c, gpu);
  std::cout << fmt::format("temp: {:.2f} repeat-penalty: {:.2f} repeat-last-n: {}\n", args.temperature,
                           args.repeat_penalty, args.repeat_last_n);

  // 4. Model file.
  ZELV_CHECK(send("", m.download_status));
  const auto fetch_begin = Clock::now();
  ZELV_TRY(const std::string model_path, model_file(args, env.hub));
  span("fetch model", fetch_begin);
  if (m.prints_saved_locally) {
    std::string quoted;
    zelv_records::json::append_json_string(quoted, model_path);
    std::cout << "Model is saved locally: " << quoted << "\n";
  }

  // 5. Load.
  ZELV_CHECK(send("", "Loading Model"));
  const auto load_begin = Clock::now();
  ZELV_TRY(std::shared_ptr<zt::GgufFile> file, zt::GgufFile::open(model_path));

  // 6. Size line.
  std::cout << fmt::format("loaded {} tensors ({}) in {:.2f}s\n", file->tensors().size(),
                           size_text(file->total_tensor_bytes()), seconds_since(load_begin));

  // 7. Network: its blocks stay in their GGUF form on the device, and its
  // attention cache grows there.
  ZELV_CHECK(zt::check_fits(device, "language model", file->total_tensor_bytes()));
  ZELV_TRY(zt::GgufStore store, zt::GgufStore::from_file(file, device));
  ZELV_TRY(llm::CausalLm net, llm::CausalLm::from_gguf(store, m.arch));
  span("load model", load_begin);
  std::cout << "model built\n";

  // 8. Tokenizer and stream.
  if (!m.thinking_after_tokenizer) ZELV_CHECK(send("", "Thinking"));
  ZELV_TRY(zelv_tokenizer::Tokenizer tokenizer, load_tokenizer(args, env.hub));
  if (m.thinking_after_tokenizer) {
    std::cout << fmt::format("DEBUG: Tokenizer vocabulary size: {}\n", tokenizer.vocab_size());
    ZELV_CHECK(send("", "Thinking"));
  }
  TokenOutputStream stream(std::move(tokenizer));

  // 9. Prompt ids.
  const std::string system_part = fill(m.system_template, args.system);
  std::cout << "System Prompt " << system_part << "\n";
  ZELV_TRY(auto system_enc, stream.tokenizer().encode(system_part, true));
  const std::string user_text = args.prompt ? *args.prompt : std::string(m.default_prompt);
  std::string user_part;
  if (!m.user_template_only_for_stdin) {
    user_part = fill(m.user_template, user_text);
  } else if (user_text == "chat" || user_text == "interactive") {
    std::cout << "> ";
    ZELV_CHECK(flush_stdout());
    ZELV_TRY(auto line, env.read_line ? env.read_line() : stdin_line());
    std::string text = line.value_or("");
    if (!text.empty() && text.back() == '\n') {
      text.pop_back();
      if (!text.empty() && text.back() == '\r') text.pop_back();
    }
    user_part = fill(m.user_template, text);
  } else {
    user_part = user_text;
  }
  std::cout << fill(m.prompt_line, user_part);
  ZELV_TRY(auto user_enc, stream.tokenizer().encode(user_part, true));
  std::vector<std::uint32_t> prompt = std::move(system_enc.ids);
  prompt.insert(prompt.end(), user_enc.ids.begin(), user_enc.ids.end());

  const std::size_t to_sample = args.sample_len == 0 ? 0 : static_cast<std::size_t>(args.sample_len - 1);
  // 10. Gemma's context limit.
  if (m.context_limit) prompt.erase(prompt.begin(), prompt.begin() + gemma_keep_from(prompt.size(), to_sample));
  if (prompt.empty()) return zelv::err("the prompt encodes to no tokens");

  // 11. Sampler.
  LogitsSampler sampler(args.seed, SamplingMode{args.temperature, args.top_k, args.top_p});

  // The end token is needed before anything streams.
  const auto end_token = stream.tokenizer().token_to_id(m.end_token);
  if (!end_token) return zelv::err(fmt::format("the tokenizer has no end token {}", m.end_token));

  auto forward = [&](std::span<const std::uint32_t> ids, std::size_t pos) -> zelv::Result<std::vector<float>> {
    const auto begin = Clock::now();
    ZELV_TRY(zt::Tensor t, zt::from_host(ids, zt::Shape{1, static_cast<std::int64_t>(ids.size())}));
    ZELV_TRY(zt::Tensor logits, net.forward(t, static_cast<std::int64_t>(pos)));
    auto v = zt::to_vector_f32(logits);
    span("forward", begin);
    return v;
  };

  // The cache and the prompt pass must fit beside the weights before the
  // pass starts, rather than the pass ending the program.
  ZELV_CHECK(check_prompt_fits(net, device, prompt.size(), prompt.size() + to_sample, args.split_prompt));
  // The cache reserves room for what this run can reach, no more.
  net.set_expected_positions(static_cast<std::int64_t>(prompt.size() + to_sample));

  // 12. Prompt pass.
  const auto prompt_begin = Clock::now();
  std::uint32_t next = 0;
  if (args.split_prompt) {
    for (std::size_t i = 0; i < prompt.size(); ++i) {
      ZELV_TRY(auto logits, forward(std::span(prompt).subspan(i, 1), i));
      ZELV_TRY(next, sampler.sample(logits));
    }
  } else {
    ZELV_TRY(auto logits, forward(prompt, 0));
    ZELV_TRY(next, sampler.sample(logits));
  }
  const double prompt_seconds = seconds_since(prompt_begin);
  span("prompt", prompt_begin);

  std::vector<std::uint32_t> all_tokens;
  std::string reply;
  auto stream_piece = [&](const std::optional<std::string>& piece) -> zelv::Status {
    if (!piece) return {};
    std::cout << *piece;
    if (m.returns_reply) reply += *piece;
    ZELV_CHECK(send(*piece, m.piece_status));
    return flush_stdout();
  };

  // 13. First piece.
  all_tokens.push_back(next);
  ZELV_TRY(auto first_piece, stream.next_token(next));
  ZELV_CHECK(stream_piece(first_piece));

  // 15. Generation.
  const auto gen_begin = Clock::now();
  std::int32_t generated = 0;
  if (next != *end_token) {
    for (std::size_t index = 0; index < to_sample; ++index) {
      ZELV_TRY(auto logits, forward(std::span(&next, 1), prompt.size() + index));
      if (args.repeat_penalty != 1.0f) {
        const std::size_t n = std::min<std::size_t>(all_tokens.size(), args.repeat_last_n);
        apply_repeat_penalty(logits, args.repeat_penalty, std::span(all_tokens).last(n));
      }
      ZELV_TRY(next, sampler.sample(logits));
      all_tokens.push_back(next);
      ZELV_TRY(auto piece, stream.next_token(next));
      ZELV_CHECK(stream_piece(piece));
      ++generated;
      if (next == *end_token) break;
    }
  }
  const double gen_seconds = seconds_since(gen_begin);
  span("generate", gen_begin);

  // 16. Rest.
  ZELV_TRY(auto rest, stream.decode_rest());
  if (rest) {
    std::cout << *rest;
    if (m.returns_reply) reply += *rest;
    ZELV_CHECK(send(*rest, m.piece_status));
  }
  ZELV_CHECK(flush_stdout());

  // 17. Figures.
  std::cout << fmt::format("\n\n{:4} prompt tokens processed: {:.2f} token/s\n", prompt.size(),
                           static_cast<double>(prompt.size()) / prompt_seconds);
  std::cout << fmt::format("{:4} tokens generated: {:.2f} token/s\n", generated,
                           gen_seconds > 0 ? generated / gen_seconds : 0.0);

  // 18. Close.
  ZELV_CHECK(send("", m.closing_status));
  return m.returns_reply ? reply : std::string();
}

}  // namespace zelv_chat
