// Decoder-only language models of the Qwen 2, Qwen 3 and Gemma 3 families,
// one network with per-family switches, over weights that may be quantized
// blocks or dense floats (`zelv_tensor::linear` takes either).
//
// API
//   config_from_gguf(file, arch)   reads "{arch}.*" metadata and checks it
//       against the tensor table (names, shapes, counts) before anything is
//       loaded; the error names the key or tensor at fault.
//   CausalLm::load(config, source) builds the network from a tensor source in
//       GGUF naming ("token_embd", "blk.N.attn_q", ...; ".weight"/".bias").
//       A later loader for other namings wraps its store in a source that
//       maps these names.
//   CausalLm::from_gguf(store, arch)  both steps over one GGUF store.
//   forward(ids, start)  ids: u32 tensor (1, n) at positions start..start+n-1;
//       returns the f32 logits (1, vocabulary) of the last position. The
//       network keeps its attention cache: a call must start where the last
//       one ended (start 0 clears the cache). A multi-id call is causal; its
//       ids go through the layers kPromptChunk at a time, and attention
//       runs in tiles with an online softmax, so its memory grows with the
//       ids, not with their square.
//       The cache reserves room ahead (twice what is needed) and takes each step's keys
//       and values in place, so a step does not copy what is cached.
//
// Family differences: Qwen 2 has biases on the q, k, v projections; Qwen 3
// and Gemma 3 normalise q and k per head; Gemma 3 scales embeddings by
// sqrt(width), normalises the attention and feed-forward outputs again,
// uses GELU (tanh form), and makes every sixth layer global while the others
// see only the last `sliding_window` positions (their own included) with
// RoPE base 10000; linear RoPE scaling applies on global layers only. Norm
// weights are used as stored (Gemma files hold 1 + w). RoPE rotates the two
// halves of each head (no interleaving).
//
// Threads: one network belongs to one caller at a time (forward mutates the
// cache). Weights are views of the store and stay valid while it lives.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "tensor/gguf.hpp"
#include "tensor/growing.hpp"
#include "tensor/tensor.hpp"

namespace zelv_nets::llm {

namespace zt = zelv_tensor;
using zt::Shape;
using zt::Tensor;
template <class T>
using Result = zelv::Result<T>;

enum class Arch { Qwen2, Qwen3, Gemma3 };
// The "general.architecture" word: "qwen2", "qwen3", "gemma3".
std::string_view arch_name(Arch arch);

struct Config {
  Arch arch = Arch::Qwen2;
  std::int64_t layers = 0;
  std::int64_t width = 0;
  std::int64_t ff = 0;
  std::int64_t heads = 0;
  std::int64_t kv_heads = 0;
  std::int64_t head_dim = 0;
  std::int64_t vocab = 0;
  bool tied_output = false;  // no "output" tensor: the head is the embedding table
  double eps = 1e-6;
  double rope_base = 10000.0;
  // Gemma 3 only.
  std::int64_t sliding_window = 0;
  double rope_scale = 1.0;          // linear scaling of global layers' positions
  double local_rope_base = 10000.0;

  bool global_layer(std::int64_t i) const { return arch != Arch::Gemma3 || (i + 1) % 6 == 0; }
};

// Largest sizes accepted from a file's metadata (far above any published model).
inline constexpr std::int64_t kMaxLayers = 1024;
inline constexpr std::int64_t kMaxWidth = std::int64_t{1} << 17;
inline constexpr std::int64_t kMaxHeads = 4096;

// Ids a forward call runs through the layers at once (a longer prompt goes
// through the cache in chunks of this many).
inline constexpr std::int64_t kPromptChunk = 512;

Result<Config> config_from_gguf(const zt::GgufFile& file, Arch arch);

// name (GGUF naming, with ".weight"/".bias"), expected shape -> tensor.
using TensorSource = std::function<Result<Tensor>(const std::string& name, const Shape& shape)>;

// Where the time of forward calls goes, in seconds by kind of operation,
// added up over the calls made while it is attached (set_step_times). Each
// part runs from the end of the one before: on a device that queues its
// work a part includes what it waited for. For profiling only.
struct StepTimes {
  double products = 0;   // the layers' projections and feed-forward products
  double attention = 0;  // cache append, scores, softmax, weighted values
  double norm = 0;       // RMS norms (including the per-head q/k norms)
  double rope = 0;       // rotary tables and rotation
  double head = 0;       // last position's norm and the output product
  double other = 0;      // embedding, residual adds, activations, layout
  double total = 0;      // whole forward calls
};

class CausalLm {
 public:
  static Result<CausalLm> load(const Config& config, const TensorSource& source);
  // Only the embedding and the first `layers` decoder layers (0 <= layers <=
  // config.layers): a feature extractor. The later layers, the output norm
  // and the head are neither read nor required; `forward` is refused.
  static Result<CausalLm> load_leading_layers(const Config& config, const TensorSource& source,
                                              std::int64_t layers);
  static Result<CausalLm> from_gguf(const zt::GgufStore& store, Arch arch);

  Result<Tensor> forward(const Tensor& ids, std::int64_t start);
  // One causal pass over ids (1, n) from position 0 through the loaded
  // layers (in chunks through the cache, as `forward`), no cache kept: the
  // f32 hidden states (1, n, width) leaving the last loaded layer.
  Result<Tensor> hidden_states(const Tensor& ids);
  // Empties the attention cache; its memory is kept for the next run.
  void clear_cache();
  // Empties the attention cache and gives its memory back.
  void release_cache();
  // The most positions a run will reach (prompt and generated ids): the
  // cache reserves no room past it. 0 (the default): no limit is known.
  void set_expected_positions(std::int64_t positions);
  const Config& config() const { return config_; }
  std::int64_t cached_positions() const { return cached_; }
  // The most ids one pass through the layers takes: `forward` cuts longer
  // calls into chunks of this many (at least 1; kPromptChunk by default).
  void set_prompt_chunk(std::int64_t ids);
  // Bytes beyond the weights that a run needs: the attention cache for
  // `positions` and the working memory of a forward call of `pass_ids` ids.
  std::uint64_t working_bytes(std::int64_t pass_ids, std::int64_t positions) const;
  // Times each forward call into `times` (null: no timing, the default).
  void set_step_times(StepTimes* times) { times_ = times; }

 private:
  struct Layer {
    Tensor attn_norm, wq, wk, wv, wo, bq, bk, bv, q_norm, k_norm, post_attn_norm;
    Tensor ffn_norm, gate, up, down, post_ffw_norm;
    // (1, kv_heads, cached, head_dim), appended in place along the positions
    zt::GrowingTensor cache_k{2}, cache_v{2};
  };
  Result<Tensor> layer_forward(Layer& l, std::int64_t index, const Tensor& x, std::int64_t start);
  Result<Tensor> run_layers(const Tensor& ids, std::int64_t start);
  static Result<CausalLm> load_parts(const Config& config, const TensorSource& source, std::int64_t layers,
                                     bool head);

  Config config_;
  Tensor embed_, out_norm_, output_;
  std::vector<Layer> layers_;
  std::int64_t cached_ = 0;
  std::int64_t expected_positions_ = 0;
  std::int64_t prompt_chunk_ = kPromptChunk;
  bool has_head_ = true;
  StepTimes* times_ = nullptr;
};

}  // namespace zelv_nets::llm
