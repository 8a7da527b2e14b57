// Basic layers shared by the networks: linear, 2-D convolution, group and
// layer normalisation. Each reads its tensors "<prefix>.weight" and
// "<prefix>.bias" from a weight store with the shape its arguments imply, so
// a missing or misshapen tensor fails the load with the store's error naming
// it ("cannot find tensor ...", "shape mismatch for ...").
//
// Layers hold weights only and never change after loading; forward passes
// are pure and may run on any thread (the tensors are immutable). Weights
// keep the store's dtype. A layer runs in its input's dtype: small vectors
// (biases, norm scales) are converted to it when they differ, and a linear
// layer multiplies f32 activations with f16/bf16 weights directly.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tensor/safetensors.hpp"
#include "tensor/tensor.hpp"

namespace zelv_nets {

namespace zt = zelv_tensor;
using zt::DType;
using zt::Shape;
using zt::Tensor;
using zt::WeightStore;
using zelv::Status;
template <class T>
using Result = zelv::Result<T>;

// "<prefix>.<name>", or `name` when the prefix is empty.
std::string join(std::string_view prefix, std::string_view name);
std::string join(std::string_view prefix, std::string_view name, std::int64_t index);

// A tensor in dtype `dt` (a no-op when it already is).
Result<Tensor> as_dtype(const Tensor& t, DType dt);

// Score elements one attention pass may hold (64 Mi: 256 MiB of f32
// scores); longer sequences attend a few heads at a time.
inline constexpr std::int64_t k_score_budget = std::int64_t{1} << 26;

// Attention over many heads: queries (b, kv, g, S, d) against keys and values
// (b, kv, 1, S', d), scores scaled by `scale`, softmax over keys; (b, kv, g,
// S, d). On CUDA in f16 / bf16 (heads of 8k <= 256) the fused kernel runs; else
// plain attention (materialised scores) takes as many KV heads at a time as
// keep the scores within `score_budget` elements (at least one), so that a
// long sequence never holds the scores of every head at once.
Result<Tensor> grouped_attention(const Tensor& q, const Tensor& k, const Tensor& v, double scale,
                                 std::int64_t score_budget = k_score_budget);

struct Linear {
  Tensor weight;  // (out, in)
  Tensor bias;    // (out), undefined without bias

  static Result<Linear> load(const WeightStore& ws, std::string_view prefix, std::int64_t in, std::int64_t out,
                             bool with_bias = true);
  Result<Tensor> forward(const Tensor& x) const;
};

struct Conv2d {
  Tensor weight;  // (out, in, k, k)
  Tensor bias;    // (out)
  zt::Conv2dParams params;

  static Result<Conv2d> load(const WeightStore& ws, std::string_view prefix, std::int64_t in, std::int64_t out,
                             std::int64_t kernel, std::int64_t stride, std::int64_t padding);
  Result<Tensor> forward(const Tensor& x) const;
  // residual + forward(x), the sum written with the convolution's output.
  Result<Tensor> forward_add(const Tensor& x, const Tensor& residual) const;
  // forward() of x doubled by nearest upsampling, without forming the
  // doubled input where the back end can.
  Result<Tensor> forward_doubled(const Tensor& x) const;
};

struct GroupNorm {
  Tensor weight, bias;  // (channels)
  std::int64_t groups = 32;
  double eps = 1e-5;

  static Result<GroupNorm> load(const WeightStore& ws, std::string_view prefix, std::int64_t channels,
                                std::int64_t groups, double eps);
  Result<Tensor> forward(const Tensor& x) const;
  // silu(forward(x)), in one pass where the back end fuses them.
  Result<Tensor> forward_silu(const Tensor& x) const;
};

// Group statistics shared by the tiles of a tiled pass (a tiled decode).
// While a `GroupNormStats` is installed on the calling thread (`Use`), each
// GroupNorm forward of a tile's pass is matched by its order in the pass:
// when recording, it adds the sums of its input over the part of the image
// the tile owns (`own`, in the tile's input units, scaled to the layer's
// resolution) and normalises with the tile's own statistics; when applying,
// it normalises with the statistics of the whole image gathered by the
// previous pass. One thread, one tile at a time.
struct GroupNormStats {
  struct Region {
    std::int64_t tile_h = 1, tile_w = 1;  // the tile's input size
    std::int64_t y0 = 0, y1 = 1, x0 = 0, x1 = 1;  // the part it owns
  };
  // Per call of a pass: sums over (batch, group).
  struct Sums {
    std::vector<double> sum, sq;
    double count = 0;
  };
  bool recording = true;
  Region own;
  std::vector<Sums> recorded;  // filled while recording
  std::vector<Sums> applied;   // used while applying
  std::size_t next = 0;        // the call of the current tile's pass

  // Starts a tile's pass.
  void begin_tile(const Region& r) {
    own = r;
    next = 0;
  }
  Result<Tensor> forward(const GroupNorm& norm, const Tensor& x);

  // Installs `stats` for the calling thread while it lives.
  class Use {
   public:
    explicit Use(GroupNormStats& stats);
    ~Use();
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;

   private:
    GroupNormStats* previous_;
  };
  static GroupNormStats* current();
};

struct LayerNorm {
  Tensor weight, bias;  // (width)
  double eps = 1e-5;

  static Result<LayerNorm> load(const WeightStore& ws, std::string_view prefix, std::int64_t width, double eps);
  Result<Tensor> forward(const Tensor& x) const;
};

}  // namespace zelv_nets
