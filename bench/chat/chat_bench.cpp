// Chat generation speed on the CPU.
//
//   BM_Decode/<model>/<format>/ctx<n>  one token through the network at a
//       context of n to n + 63 positions (tokens per second), beside the
//       bound set by memory bandwidth: the read bandwidth measured on as many
//       threads / bytes read per token (every weight once, the tied head
//       included, plus the KV cache), and the ratio to it (of_bound). Context 2048 for the tiny
//       model and 1.7B Q4_K only (that row takes a few minutes).
//   BM_PromptPass/<model>/<format>     512 prompt tokens in one pass.
//   BM_PromptSpeed/0.6B/q8_0/<n>  n prompt tokens (512, 4096) in one call on
//       the processor (tok/s; repeated, with median and spread).
//   BM_PromptMemory/<cpu|cuda>/<n>  the memory one prompt pass of n tokens
//       (1k, 4k, 16k, 32k) takes beyond the weights, on the processor
//       (peak_MiB: the peak resident memory above the resident size before
//       the pass, the C allocator made to return every freed block of 128
//       KiB or more at once, so that reused memory is counted) or on CUDA device 0 (the pool's peak above what it held
//       before the pass); kv_MiB: the attention cache's share of it (f32 keys
//       and values of every layer and position), beyond_kv_KiB/token: the
//       rest per prompt token, growth_KiB/token: the peak's growth per token
//       from the row before, estimate_MiB: what the chat's fit check counts
//       for it. On the emulated device the rows run sampled (run with
//       ZELV_EMU_COUNTERS=<file> ZELV_EMU_COUNTERS_SAMPLE=1: one block of
//       each grid, the library calls' arithmetic skipped), so the values are
//       meaningless but every allocation is made; without sampling there
//       they are skipped.
//   BM_TokenStream/<ids>               one next_token call on a stream that
//       already holds that many ids (the decode window stays short).
//   BM_DecodeProfile/<model>/<format>/ctx200  where one decode step's time
//       goes, in milliseconds per step over 64 steps after a 200-id prompt:
//       the layers' products, attention over the cache, RMS norms, rope, the
//       head, the rest (embedding, adds, activations, layout), and the
//       greedy choice over the logits (copied to the host) as sampling_ms.
//   BM_FileChat  (only with ZELV_BENCH_GGUF=<file.gguf>) a chat run on that
//       file: a 200-id prompt in one pass, then 64 greedy steps, each id fed
//       back; prompt_tok/s and decode_tok/s, the parts of a step as in
//       BM_DecodeProfile, and the bound as in BM_Decode (weights only:
//       bound_tok/s, of_bound). bench/chat/compare_llama_cpp.py
//       runs it beside llama.cpp on the same files.
//   BM_FileReplies  (only with ZELV_BENCH_GGUF and
//       ZELV_BENCH_REPLIES=<out.json>) greedy replies on that file for
//       compare_llama_cpp.py --replies: the prompt ids of
//       ZELV_BENCH_PROMPT_IDS (a text file of ids) in one call, then
//       ZELV_BENCH_STEPS (default 32, at most 4096) greedy steps, each id fed
//       back; writes the logits of the last prompt position and the top five
//       (id, logit) of every step as JSON.
//
// Models: "tiny" is the test fixture tests/fixtures/chat/qwen3.gguf; "0.6B"
// has the widths of Qwen3-0.6B with its first 2 layers (the cache stays
// small at 32k positions); "1.7B" and "4B" have the Qwen3-1.7B and Qwen3-4B
// shapes (qwen3_shape below) with
// random Q4_K or Q8_0 blocks made in memory (1.7B: about 1 GB / 1.8 GB; 4B:
// about 2.3 GB / 4.3 GB). Rows of the large models also report the peak
// resident memory since their model was built (peak_rss_MiB).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <malloc.h>
#include <map>
#include <memory>
#include <numeric>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/peak_rss.hpp"
#include "chat/sampling.hpp"
#include "chat/token_stream.hpp"
#include "nets/llm/causal_lm.hpp"
#include "tensor/gguf.hpp"
#include "tensor/tensor.hpp"

namespace {

namespace zt = zelv_tensor;
namespace llm = zelv_nets::llm;

template <class T>
T must(zelv::Result<T> r) {
  if (!r) {
    std::fprintf(stderr, "%s\n", r.error().c_str());
    std::abort();
  }
  return std::move(*r);
}

// The published Qwen3 shapes: 1.7B (28 layers, width 2048, 16/8 heads of
// 128, ff 6144) and 4B (36 layers, width 2560, 32/8 heads of 128, ff 9728),
// both with vocabulary 151936 and a tied head.
llm::Config qwen3_shape(const std::string& name) {
  llm::Config c;
  c.arch = llm::Arch::Qwen3;
  c.kv_heads = 8;
  c.head_dim = 128;
  c.vocab = 151936;
  c.tied_output = true;
  c.rope_base = 1000000.0;
  if (name == "0.6B") {
    // Qwen3-0.6B: width 1024, 16/8 heads of 128, ff 3072 (28 layers published)
    c.layers = 2;
    c.width = 1024;
    c.ff = 3072;
    c.heads = 16;
    return c;
  }
  const bool four = name == "4B";
  c.layers = four ? 36 : 28;
  c.width = four ? 2560 : 2048;
  c.ff = four ? 9728 : 6144;
  c.heads = four ? 32 : 16;
  return c;
}

// Random blocks with a small fixed scale (the values only need to be finite).
zt::Tensor random_blocks(const zt::Shape& shape, zt::DType dt, std::uint64_t seed) {
  const std::size_t bytes = *zt::dtype_storage_bytes(dt, static_cast<std::uint64_t>(shape.numel()));
  std::vector<std::uint8_t> data(bytes);
  std::mt19937_64 gen(seed);
  for (std::size_t i = 0; i + 8 <= bytes; i += 8) {
    const std::uint64_t v = gen();
    std::memcpy(&data[i], &v, 8);
  }
  const bool k4 = dt == zt::DType::Q4K;
  const std::size_t block = k4 ? 144 : 34;
  for (std::size_t b = 0; b + block <= bytes; b += block) {
    const std::uint16_t d = k4 ? 0x0840 : 0x0CEB;  // f16 1.3e-4 / 3.0e-4
    std::memcpy(&data[b], &d, 2);
    if (k4) {
      const std::uint16_t dmin = 0x1400;  // f16 9.8e-4
      std::memcpy(&data[b + 2], &dmin, 2);
    }
  }
  return must(zt::from_bytes(data.data(), data.size(), dt, shape));
}

// Starts a new peak for VmHWM (the model built next and what runs on it).
void reset_peak_rss() {
  std::ofstream f("/proc/self/clear_refs");
  f << "5";
}

struct Model {
  llm::CausalLm net;
  std::uint64_t weight_bytes = 0;
};

Model build(const std::string& name, zt::DType dt, zt::Device device = zt::Device::cpu()) {
  if (name == "tiny") {
    auto store = must(zt::GgufStore::open(std::filesystem::path(ZELV_SOURCE_DIR) / "tests/fixtures/chat/qwen3.gguf"));
    Model m{must(llm::CausalLm::from_gguf(store, llm::Arch::Qwen3)), store.file().total_tensor_bytes()};
    return m;
  }
  const llm::Config c = qwen3_shape(name);
  std::uint64_t bytes = 0, seed = 1;
  auto source = [&](const std::string& n, const zt::Shape& shape) -> zelv::Result<zt::Tensor> {
    zt::Tensor t = shape.rank() == 1 ? must(zt::ones(shape, zt::DType::F32)) : random_blocks(shape, dt, seed++);
    bytes += *zt::dtype_storage_bytes(t.dtype(), static_cast<std::uint64_t>(shape.numel()));
    (void)n;
    return device.is_cpu() ? t : zt::to_device(t, device);
  };
  Model m{must(llm::CausalLm::load(c, source)), 0};
  m.weight_bytes = bytes;
  return m;
}

Model& cached(const std::string& name, zt::DType dt) {
  static std::map<std::pair<std::string, int>, std::unique_ptr<Model>> models;
  auto& slot = models[{name, static_cast<int>(dt)}];
  if (!slot) {
    models.clear();  // one large model in memory at a time
    zt::release_cached_memory();
    reset_peak_rss();
    auto& again = models[{name, static_cast<int>(dt)}];
    again = std::make_unique<Model>(build(name, dt));
    return *again;
  }
  return *slot;
}

// Bytes per second at which as many threads as the network uses read a
// 1 GiB buffer, each summing its own slice (the best of five reads): the
// rate that bounds a decode step, which reads every weight once.
double read_bandwidth() {
  static const double bw = [] {
    const int threads = std::max(1, zt::num_threads());
    const std::size_t n = (std::size_t{1} << 30) / sizeof(std::uint64_t);
    std::vector<std::uint64_t> buf(n);
    for (std::size_t i = 0; i < n; ++i) buf[i] = i;
    std::vector<std::uint64_t> sums(static_cast<std::size_t>(threads));
    auto read_slice = [&](int k) {
      const std::size_t lo = n * static_cast<std::size_t>(k) / static_cast<std::size_t>(threads);
      const std::size_t hi = n * static_cast<std::size_t>(k + 1) / static_cast<std::size_t>(threads);
      std::uint64_t a = 0, b = 0, c = 0, d = 0;
      std::size_t i = lo;
      for (; i + 4 <= hi; i += 4) {
        a += buf[i];
        b += buf[i + 1];
        c += buf[i + 2];
        d += buf[i + 3];
      }
      for (; i < hi; ++i) a += buf[i];
      sums[static_cast<std::size_t>(k)] = a + b + c + d;
    };
    double best = 0;
    for (int r = 0; r < 5; ++r) {
      const auto t0 = std::chrono::steady_clock::now();
      std::vector<std::thread> team;
      for (int k = 1; k < threads; ++k) team.emplace_back(read_slice, k);
      read_slice(0);
      for (auto& th : team) th.join();
      const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      best = std::max(best, static_cast<double>(n * sizeof(std::uint64_t)) / s);
      benchmark::DoNotOptimize(sums.data());
    }
    return best;
  }();
  return bw;
}

zt::Tensor ids(std::int64_t n, std::uint32_t vocab) {
  std::vector<std::uint32_t> v(static_cast<std::size_t>(n));
  for (std::int64_t i = 0; i < n; ++i) v[static_cast<std::size_t>(i)] = static_cast<std::uint32_t>((i * 7919) % vocab);
  return must(zt::from_host(std::span<const std::uint32_t>(v), zt::Shape{1, n}));
}

// The tiny model runs on one thread (its kernels are too small for a team);
// the large ones on every core, or on ZELV_BENCH_THREADS threads when set.
void pick_threads(const std::string& name) {
  const char* t = std::getenv("ZELV_BENCH_THREADS");
  zt::set_num_threads(name == "tiny" ? 1 : t ? std::atoi(t) : 0);
}

void BM_Decode(benchmark::State& state, std::string name, zt::DType dt, std::int64_t context) {
  pick_threads(name);
  const double bandwidth = read_bandwidth();  // before the model: its buffers count in no row's peak
  Model& m = cached(name, dt);
  const auto& c = m.net.config();
  const auto prompt = ids(context, static_cast<std::uint32_t>(c.vocab));
  const auto one = ids(1, static_cast<std::uint32_t>(c.vocab));
  // Tokens follow each other on one cache; after 64 of them the context is
  // built again (untimed), so every timed step sees context..context+63.
  const std::int64_t run = 64;
  std::int64_t pos = context + run;
  double seconds = 0;  // timed steps only, for the ratio to the bound
  for (auto _ : state) {
    if (pos == context + run) {
      state.PauseTiming();
      must(m.net.forward(prompt, 0));
      pos = context;
      state.ResumeTiming();
    }
    const auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(must(m.net.forward(one, pos++)));
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  const double kv_bytes = 2.0 * static_cast<double>(c.layers * c.kv_heads * c.head_dim * (context + run / 2)) * 4.0;
  const double bytes_per_token = static_cast<double>(m.weight_bytes) + kv_bytes;
  const double bound = bandwidth / bytes_per_token;
  state.counters["tok/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["bound_tok/s"] = bound;
  if (seconds > 0) state.counters["of_bound"] = static_cast<double>(state.iterations()) / seconds / bound;
  state.counters["weights_MB"] = static_cast<double>(m.weight_bytes) / 1e6;
  state.counters["peak_rss_MiB"] = static_cast<double>(zelv_bench::peak_rss_mib());
}

void BM_PromptPass(benchmark::State& state, std::string name, zt::DType dt) {
  pick_threads(name);
  Model& m = cached(name, dt);
  const std::int64_t n = 512;
  const auto prompt = ids(n, static_cast<std::uint32_t>(m.net.config().vocab));
  for (auto _ : state) benchmark::DoNotOptimize(must(m.net.forward(prompt, 0)));
  state.counters["tok/s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * n), benchmark::Counter::kIsRate);
  state.counters["peak_rss_MiB"] = static_cast<double>(zelv_bench::peak_rss_mib());
}

void BM_PromptSpeed(benchmark::State& state, std::int64_t n) {
  pick_threads("0.6B");
  Model& m = cached("0.6B", zt::DType::Q8_0);
  const auto prompt = ids(n, static_cast<std::uint32_t>(m.net.config().vocab));
  m.net.set_expected_positions(n);
  for (auto _ : state) benchmark::DoNotOptimize(must(m.net.forward(prompt, 0)));
  state.counters["tok/s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * n), benchmark::Counter::kIsRate);
}

void BM_PromptMemory(benchmark::State& state, bool on_device, std::int64_t n) {
  static std::optional<Model> model;  // on the row's device, kept across its rows
  static bool model_on_device = false;
  static std::int64_t last_n = 0;
  static double last_peak = 0;
  zt::Device device = zt::Device::cpu();
  if (on_device) {
    auto d = zt::Device::cuda(0);
    if (!d.ok()) {
      state.SkipWithError(("no CUDA device: " + d.error()).c_str());
      return;
    }
    device = *d;
    const auto memory = must(zt::device_memory(device));
    if (memory.name == "ZELV emulated CUDA device" && !std::getenv("ZELV_EMU_COUNTERS_SAMPLE")) {
      state.SkipWithError("the emulated device runs these rows sampled: set ZELV_EMU_COUNTERS and ZELV_EMU_COUNTERS_SAMPLE=1");
      return;
    }
  }
  pick_threads("0.6B");
  // Fixed thresholds: every freed block of 128 KiB or more goes back to the
  // system, so that what a pass allocates is resident anew and counts in its
  // peak (by default the C allocator keeps freed blocks for reuse).
  static const bool fixed_thresholds = mallopt(M_MMAP_THRESHOLD, 128 << 10) == 1 && mallopt(M_TRIM_THRESHOLD, 128 << 10) == 1;
  (void)fixed_thresholds;
  if (!model || model_on_device != on_device) {
    model.reset();
    zt::release_cached_memory();
    model.emplace(build("0.6B", zt::DType::Q8_0, device));
    model_on_device = on_device;
    last_n = 0;
  }
  llm::CausalLm& net = model->net;
  const auto& c = net.config();
  const auto prompt = ids(n, static_cast<std::uint32_t>(c.vocab));
  double peak = 0;
  for (auto _ : state) {
    state.PauseTiming();
    net.release_cache();
    zt::release_cached_memory();
    net.set_expected_positions(n);
    double base = 0;
    if (on_device) {
      base = static_cast<double>(must(zt::device_memory(device)).in_use);
      zt::reset_device_memory_peak(device);
    } else {
      base = static_cast<double>(zelv_bench::reset_peak_rss()) * 1024.0;
    }
    state.ResumeTiming();
    benchmark::DoNotOptimize(must(net.forward(prompt, 0)));
    state.PauseTiming();
    const double top = on_device ? static_cast<double>(must(zt::device_memory(device)).peak)
                                 : static_cast<double>(zelv_bench::peak_rss_kib()) * 1024.0;
    peak = std::max(peak, top - base);
    state.ResumeTiming();
  }
  const double kv = 2.0 * 4.0 * static_cast<double>(c.layers * c.kv_heads * c.head_dim * n);
  state.counters["peak_MiB"] = peak / (1 << 20);
  state.counters["kv_MiB"] = kv / (1 << 20);
  state.counters["beyond_kv_KiB/token"] = (peak - kv) / 1024.0 / static_cast<double>(n);
  if (last_n > 0 && n > last_n) state.counters["growth_KiB/token"] = (peak - last_peak) / 1024.0 / static_cast<double>(n - last_n);
  state.counters["estimate_MiB"] = static_cast<double>(net.working_bytes(n, n)) / (1 << 20);
  last_n = n;
  last_peak = peak;
}

// The greedy id of logits (1, vocabulary), copied to the host as a chat run does.
std::uint32_t greedy_id(const zt::Tensor& logits) {
  zelv_chat::LogitsSampler sampler(0, zelv_chat::SamplingMode{});
  const auto host = must(zt::to_vector_f32(logits));
  return must(sampler.sample(host));
}

// Milliseconds per step of each part of `times` over `steps` steps, with
// `sampling` seconds spent choosing ids.
void report_step_times(benchmark::State& state, const llm::StepTimes& times, double sampling, std::int64_t steps) {
  const double per = 1e3 / static_cast<double>(std::max<std::int64_t>(steps, 1));
  state.counters["step_ms"] = (times.total + sampling) * per;
  state.counters["products_ms"] = times.products * per;
  state.counters["attention_ms"] = times.attention * per;
  state.counters["norm_ms"] = times.norm * per;
  state.counters["rope_ms"] = times.rope * per;
  state.counters["head_ms"] = times.head * per;
  state.counters["other_ms"] = times.other * per;
  state.counters["sampling_ms"] = sampling * per;
}

void BM_DecodeProfile(benchmark::State& state, std::string name, zt::DType dt) {
  pick_threads(name);
  Model& m = cached(name, dt);
  const auto& c = m.net.config();
  const std::int64_t context = 200, steps = 64;
  llm::StepTimes times;
  double sampling = 0;
  std::int64_t done = 0;
  for (auto _ : state) {
    must(m.net.forward(ids(context, static_cast<std::uint32_t>(c.vocab)), 0));
    std::uint32_t next = 1;
    m.net.set_step_times(&times);
    for (std::int64_t i = 0; i < steps; ++i) {
      const auto one = must(zt::from_host(std::span<const std::uint32_t>(&next, 1), zt::Shape{1, 1}));
      const auto logits = must(m.net.forward(one, context + i));
      const auto t0 = std::chrono::steady_clock::now();
      next = greedy_id(logits);
      sampling += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    m.net.set_step_times(nullptr);
    done += steps;
  }
  report_step_times(state, times, sampling, done);
}

// The network family of a GGUF file by its "general.architecture" word.
zelv::Result<llm::Arch> file_arch(const zt::GgufStore& store) {
  const zt::GgufValue* key = store.file().find_value("general.architecture");
  const std::string word = key ? key->s : "";
  if (word == "qwen2") return llm::Arch::Qwen2;
  if (word == "qwen3") return llm::Arch::Qwen3;
  if (word == "gemma3") return llm::Arch::Gemma3;
  return zelv::err("unsupported architecture '" + word + "'");
}

void BM_FileChat(benchmark::State& state, std::string path) {
  const char* t = std::getenv("ZELV_BENCH_THREADS");
  zt::set_num_threads(t ? std::atoi(t) : 0);
  auto store = must(zt::GgufStore::open(path));
  const auto arch = file_arch(store);
  if (!arch) {
    state.SkipWithError(arch.error().c_str());
    return;
  }
  const double bandwidth = read_bandwidth();
  double weight_bytes = 0;  // every matrix once; the embedding table is also the head when tied
  for (const auto& info : store.file().tensors())
    if (info.shape.rank() == 2) weight_bytes += static_cast<double>(info.bytes);
  auto net = must(llm::CausalLm::from_gguf(store, *arch));
  const std::int64_t context = 200, steps = 64;
  net.set_expected_positions(context + steps);
  const auto prompt = ids(context, static_cast<std::uint32_t>(net.config().vocab));
  // Untimed first pass: the weights are read in from the file.
  must(net.forward(prompt, 0));
  double prompt_s = 0, decode_s = 0;
  llm::StepTimes times;  // of the steps, beside their total
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    std::uint32_t next = greedy_id(must(net.forward(prompt, 0)));
    const auto t1 = std::chrono::steady_clock::now();
    net.set_step_times(&times);
    for (std::int64_t i = 0; i < steps; ++i) {
      const auto one = must(zt::from_host(std::span<const std::uint32_t>(&next, 1), zt::Shape{1, 1}));
      next = greedy_id(must(net.forward(one, context + i)));
    }
    net.set_step_times(nullptr);
    const auto t2 = std::chrono::steady_clock::now();
    prompt_s += std::chrono::duration<double>(t1 - t0).count();
    decode_s += std::chrono::duration<double>(t2 - t1).count();
  }
  const double runs = static_cast<double>(state.iterations());
  const std::int64_t all_steps = state.iterations() * steps;
  report_step_times(state, times, decode_s - times.total, all_steps);
  state.counters["prompt_tok/s"] = runs * static_cast<double>(context) / prompt_s;
  state.counters["decode_tok/s"] = runs * static_cast<double>(steps) / decode_s;
  const double bound = bandwidth / weight_bytes;
  state.counters["bound_tok/s"] = bound;
  state.counters["of_bound"] = runs * static_cast<double>(steps) / decode_s / bound;
}

// The prompt ids of a text file (decimal ids separated by white space), each
// below `vocab`.
zelv::Result<std::vector<std::uint32_t>> read_ids(const std::string& path, std::int64_t vocab) {
  std::ifstream in(path);
  if (!in) return zelv::err("cannot read prompt ids from '" + path + "'");
  std::vector<std::uint32_t> ids;
  std::string word;
  while (in >> word) {
    char* end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(word.c_str(), &end, 10);
    if (word[0] == '-' || *end != '\0' || errno != 0 || v >= static_cast<unsigned long long>(vocab))
      return zelv::err("'" + path + "': '" + word + "' is not an id below the vocabulary of " + std::to_string(vocab));
    ids.push_back(static_cast<std::uint32_t>(v));
  }
  if (ids.empty()) return zelv::err("'" + path + "' holds no prompt ids");
  return ids;
}

void BM_FileReplies(benchmark::State& state, std::string path, std::string out_path) {
  const char* t = std::getenv("ZELV_BENCH_THREADS");
  zt::set_num_threads(t ? std::atoi(t) : 0);
  const char* ids_path = std::getenv("ZELV_BENCH_PROMPT_IDS");
  const char* steps_word = std::getenv("ZELV_BENCH_STEPS");
  const std::int64_t steps = steps_word ? std::atoll(steps_word) : 32;
  if (!ids_path || steps < 1 || steps > 4096) {
    state.SkipWithError("BM_FileReplies needs ZELV_BENCH_PROMPT_IDS and ZELV_BENCH_STEPS of 1 to 4096");
    return;
  }
  auto store = must(zt::GgufStore::open(path));
  const auto arch = file_arch(store);
  if (!arch) {
    state.SkipWithError(arch.error().c_str());
    return;
  }
  auto net = must(llm::CausalLm::from_gguf(store, *arch));
  const auto prompt = read_ids(ids_path, net.config().vocab);
  if (!prompt) {
    state.SkipWithError(prompt.error().c_str());
    return;
  }
  const auto n = static_cast<std::int64_t>(prompt->size());
  net.set_expected_positions(n + steps);
  std::string json = "{\"prompt_logits\": [";
  for (auto _ : state) {
    auto logits = must(zt::to_vector_f32(must(net.forward(must(zt::from_host(std::span<const std::uint32_t>(*prompt),
                                                                                   zt::Shape{1, n})),
                                                          0))));
    for (std::size_t i = 0; i < logits.size(); ++i) json += (i ? ", " : "") + fmt::format("{:.9g}", logits[i]);
    json += "], \"steps\": [";
    std::vector<std::uint32_t> order(logits.size());
    for (std::int64_t s = 0; s < steps; ++s) {
      std::iota(order.begin(), order.end(), 0u);
      std::partial_sort(order.begin(), order.begin() + 5, order.end(),
                        [&](std::uint32_t a, std::uint32_t b) { return logits[a] > logits[b] || (logits[a] == logits[b] && a < b); });
      json += s ? ", [" : "[";
      for (int k = 0; k < 5; ++k) json += fmt::format("{}[{}, {:.9g}]", k ? ", " : "", order[k], logits[order[k]]);
      json += "]";
      const std::uint32_t next = order[0];
      if (s + 1 < steps)
        logits = must(zt::to_vector_f32(
            must(net.forward(must(zt::from_host(std::span<const std::uint32_t>(&next, 1), zt::Shape{1, 1})), n + s))));
    }
    json += "]}\n";
  }
  std::ofstream out(out_path, std::ios::trunc);
  out << json;
  if (!out.flush()) state.SkipWithError(("cannot write '" + out_path + "'").c_str());
}

void BM_TokenStream(benchmark::State& state) {
  auto tok = must(zelv_tokenizer::Tokenizer::from_file(std::filesystem::path(ZELV_SOURCE_DIR) /
                                                       "tests/fixtures/tokenizer/qwen.tokenizer.json"));
  const auto enc = must(tok.encode("The quick brown fox jumps over the lazy dog, again and again. ", false));
  zelv_chat::TokenOutputStream stream(tok);
  std::size_t i = 0;
  for (std::int64_t k = 0; k < state.range(0); ++k) must(stream.next_token(enc.ids[i++ % enc.ids.size()]));
  for (auto _ : state) benchmark::DoNotOptimize(must(stream.next_token(enc.ids[i++ % enc.ids.size()])));
}

const int registered = [] {
  for (const auto& [label, dt] : std::vector<std::pair<std::string, zt::DType>>{{"q4_k", zt::DType::Q4K},
                                                                               {"q8_0", zt::DType::Q8_0}}) {
    for (const std::string model : {"tiny", "1.7B", "4B"}) {
      if (model == "tiny" && dt != zt::DType::Q4K) continue;  // the fixture's own mix
      for (const std::int64_t context : {std::int64_t{64}, std::int64_t{2048}}) {
        // At 2048 positions the larger models spend minutes on the untimed
        // prompt pass: one such row, 1.7B Q4_K.
        if (context > 64 && model != "tiny" && (model != "1.7B" || dt != zt::DType::Q4K)) continue;
        auto* b = benchmark::RegisterBenchmark(
                      ("BM_Decode/" + model + "/" + label + "/ctx" + std::to_string(context)).c_str(), BM_Decode,
                      model, dt, context)
                      ->Unit(benchmark::kMillisecond)
                      ->UseRealTime();
        // A long context on a large model: half a run of steps after one
        // prompt pass, not the first step alone.
        if (model != "tiny" && context > 64) b->Iterations(32);
        else b->MinTime(model == "tiny" ? 0.5 : 3.0);
      }
      benchmark::RegisterBenchmark(("BM_PromptPass/" + model + "/" + label).c_str(), BM_PromptPass, model, dt)
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime()
          ->Iterations(model == "tiny" ? 20 : 1);
    }
  }
  for (const auto& [label, dt] : std::vector<std::pair<std::string, zt::DType>>{{"q4_k", zt::DType::Q4K},
                                                                               {"q8_0", zt::DType::Q8_0}})
    benchmark::RegisterBenchmark(("BM_DecodeProfile/1.7B/" + label + "/ctx200").c_str(), BM_DecodeProfile, "1.7B", dt)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->Iterations(1);
  for (const std::int64_t n : {512, 4096})
    benchmark::RegisterBenchmark(("BM_PromptSpeed/0.6B/q8_0/" + std::to_string(n)).c_str(), BM_PromptSpeed, n)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->Iterations(n > 512 ? 2 : 8)
        ->Repetitions(5);
  for (const bool on_device : {false, true})
    for (const std::int64_t n : {1024, 4096, 16384, 32768})
      benchmark::RegisterBenchmark(
          ("BM_PromptMemory/" + std::string(on_device ? "cuda" : "cpu") + "/" + std::to_string(n)).c_str(),
          BM_PromptMemory, on_device, n)
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime()
          ->Iterations(1);
  if (const char* path = std::getenv("ZELV_BENCH_GGUF"))
    benchmark::RegisterBenchmark("BM_FileChat", BM_FileChat, std::string(path))
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->Iterations(1);
  if (const char* path = std::getenv("ZELV_BENCH_GGUF"))
    if (const char* out = std::getenv("ZELV_BENCH_REPLIES"))
      benchmark::RegisterBenchmark("BM_FileReplies", BM_FileReplies, std::string(path), std::string(out))
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime()
          ->Iterations(1);
  benchmark::RegisterBenchmark("BM_TokenStream", BM_TokenStream)->Arg(100)->Arg(10000)->Unit(benchmark::kMicrosecond);
  return 0;
}();

}  // namespace
