// Operations of the tensor library. Include "tensor/tensor.hpp" rather than
// this file. See tensor.hpp for the conventions (errors, broadcasting,
// dtypes, strides).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace zelv_tensor {

class Tensor;

// ---------------------------------------------------------------------------
// Settings

// Threads used by the CPU kernels (OpenMP) and by OpenBLAS. 0 means the
// default: OMP_NUM_THREADS where it is set to a count, else the number of
// cores the process may use. Takes effect for the next operation.
void set_num_threads(int n);
int num_threads();

// Large freed tensor buffers are kept for reuse (fresh memory costs a page
// fault per 4 KiB on first touch). The cache holds at most `bytes` (default
// 512 MiB); 0 disables it. release_cached_memory() returns every kept
// buffer to the system, e.g. after dropping a model between stages.
void set_memory_cache_limit(std::size_t bytes);
void release_cached_memory();

// Floating-point operations (a multiply-add counts two) of the matrix
// products, convolutions and fused attention the processor has run since
// the start, counted from their shapes: benchmarks read it around a pass.
// Convolution kernels the processor keeps reordered, or widened to f32 and
// packed for its 1x1 product (see cpu/conv_dnnl.hpp), take
// processor_kept_kernel_bytes().
std::uint64_t processor_flops();
std::size_t processor_kept_kernel_bytes();

// ---------------------------------------------------------------------------
// Creation

Result<Tensor> empty(const Shape& shape, DType dtype, Device device = Device::cpu());  // contents unspecified
Result<Tensor> zeros(const Shape& shape, DType dtype, Device device = Device::cpu());
Result<Tensor> ones(const Shape& shape, DType dtype, Device device = Device::cpu());
// Every element is `value` rounded to dtype (float to integer drops the
// fraction).
Result<Tensor> full(const Shape& shape, double value, DType dtype, Device device = Device::cpu());
Result<Tensor> zeros_like(const Tensor& t);
Result<Tensor> ones_like(const Tensor& t);
Result<Tensor> full_like(const Tensor& t, double value);
// start, start + step, ... while < end (> end for a negative step), as a
// rank-1 tensor. Element i is computed as start + i * step in f64.
Result<Tensor> arange(double start, double end, double step, DType dtype, Device device = Device::cpu());

// A tensor copied from host memory, `shape.numel()` elements of `dtype`
// (little-endian, the layout of `dtype_storage_bytes`).
Result<Tensor> from_bytes(const void* data, std::size_t bytes, DType dtype, const Shape& shape,
                          Device device = Device::cpu());
// Typed forms: float -> f32, double -> f64, uint8_t -> u8, uint32_t -> u32,
// int64_t -> i64. For f16/bf16 from host floats, use from_host then to_dtype.
Result<Tensor> from_host(std::span<const float> v, const Shape& shape, Device device = Device::cpu());
Result<Tensor> from_host(std::span<const double> v, const Shape& shape, Device device = Device::cpu());
Result<Tensor> from_host(std::span<const std::uint8_t> v, const Shape& shape, Device device = Device::cpu());
Result<Tensor> from_host(std::span<const std::uint32_t> v, const Shape& shape, Device device = Device::cpu());
Result<Tensor> from_host(std::span<const std::int64_t> v, const Shape& shape, Device device = Device::cpu());
// A rank-0 tensor.
Result<Tensor> scalar(double value, DType dtype, Device device = Device::cpu());

// ---------------------------------------------------------------------------
// Reading back to the host

// The single element of a tensor with one element (any rank), as f64.
Result<double> to_scalar(const Tensor& t);
// All elements in row-major order, converted to the requested host type with
// the rules of to_dtype (f32 for float, f64 for double, ...).
Result<std::vector<float>> to_vector_f32(const Tensor& t);
Result<std::vector<double>> to_vector_f64(const Tensor& t);
Result<std::vector<std::int64_t>> to_vector_i64(const Tensor& t);
Result<std::vector<std::uint8_t>> to_vector_u8(const Tensor& t);
// The raw bytes of the tensor's elements in row-major order, in its dtype.
Result<std::vector<std::uint8_t>> to_bytes(const Tensor& t);

// ---------------------------------------------------------------------------
// Conversion and placement

// Element type conversion into a new contiguous tensor; a contiguous input
// that already has `dtype` is returned as it is.
// Float to f16/bf16 rounds to nearest even; float to integer drops the
// fraction and saturates at the integer type's range (NaN gives 0).
// Block-quantized dtypes convert to float dtypes (dequantize) and float
// dtypes to block dtypes (quantize, round to nearest; the last extent must be
// whole blocks); see tensor/quant.hpp.
Result<Tensor> to_dtype(const Tensor& t, DType dtype);
Result<Tensor> to_device(const Tensor& t, Device device);
// The input itself when contiguous, else a row-major copy.
Result<Tensor> contiguous(const Tensor& t);
// A contiguous copy with its own storage, always.
Result<Tensor> copy(const Tensor& t);

// ---------------------------------------------------------------------------
// Views and layout

// New shape of the same element count; one extent may be -1 (inferred).
// A view when the layout allows, otherwise a contiguous copy.
Result<Tensor> reshape(const Tensor& t, std::span<const std::int64_t> shape);
Result<Tensor> reshape(const Tensor& t, std::initializer_list<std::int64_t> shape);
// Merges dimensions start_dim..end_dim (inclusive) into one.
Result<Tensor> flatten(const Tensor& t, int start_dim = 0, int end_dim = -1);
Result<Tensor> transpose(const Tensor& t, int dim0, int dim1);
// `dims` is a permutation of 0..rank-1 (negative entries allowed).
Result<Tensor> permute(const Tensor& t, std::span<const int> dims);
Result<Tensor> permute(const Tensor& t, std::initializer_list<int> dims);
// Elements start..start+length-1 of dimension `dim`.
Result<Tensor> narrow(const Tensor& t, int dim, std::int64_t start, std::int64_t length);
// Index `index` of dimension `dim`; the dimension is removed.
Result<Tensor> select(const Tensor& t, int dim, std::int64_t index);
// Removes dimension `dim`, which must have extent 1.
Result<Tensor> squeeze(const Tensor& t, int dim);
// Inserts an extent-1 dimension at `dim` (0..rank; negative counts from
// rank, so -1 appends).
Result<Tensor> unsqueeze(const Tensor& t, int dim);
// Broadcast view to `shape` (numpy rules; stretched dimensions get stride 0).
Result<Tensor> broadcast_to(const Tensor& t, const Shape& shape);
// The broadcast shape of two shapes, or an error naming both.
Result<Shape> broadcast_shapes(const Shape& a, const Shape& b);

// Joins tensors of one dtype and device whose shapes agree except along
// `dim`.
Result<Tensor> cat(std::span<const Tensor> ts, int dim);
Result<Tensor> cat(std::initializer_list<Tensor> ts, int dim);
// Joins tensors of one shape along a new dimension `dim` (0..rank).
Result<Tensor> stack(std::span<const Tensor> ts, int dim);
Result<Tensor> stack(std::initializer_list<Tensor> ts, int dim);
// Splits `dim` into `chunks` pieces of ceil(extent / chunks) elements, the
// last one smaller (fewer pieces when the extent runs out), as views.
Result<std::vector<Tensor>> chunk(const Tensor& t, int chunks, int dim);
// Tiles the tensor `repeats[i]` times along dimension i. `repeats` may be
// longer than the rank (leading extent-1 dimensions are added first).
Result<Tensor> repeat(const Tensor& t, std::span<const std::int64_t> repeats);
Result<Tensor> repeat(const Tensor& t, std::initializer_list<std::int64_t> repeats);
// Zero padding of `before` elements in front and `after` behind along `dim`.
Result<Tensor> pad_zeros(const Tensor& t, int dim, std::int64_t before, std::int64_t after);
// Zero padding of the last two dimensions (height, width) of a tensor of
// rank >= 2: `left`/`right` columns, `top`/`bottom` rows. Right/bottom-only
// padding is left = top = 0.
Result<Tensor> pad2d(const Tensor& t, std::int64_t left, std::int64_t right, std::int64_t top,
                     std::int64_t bottom);

// ---------------------------------------------------------------------------
// Elementwise arithmetic (broadcasting, equal dtypes)

Result<Tensor> add(const Tensor& a, const Tensor& b);
Result<Tensor> sub(const Tensor& a, const Tensor& b);
Result<Tensor> mul(const Tensor& a, const Tensor& b);
Result<Tensor> div(const Tensor& a, const Tensor& b);
// Elementwise minimum / maximum (NaN propagates).
Result<Tensor> minimum(const Tensor& a, const Tensor& b);
Result<Tensor> maximum(const Tensor& a, const Tensor& b);

// Tensor with a scalar; the scalar is converted to the compute type of the
// tensor (f32 for f32/f16/bf16, f64 for f64, i64 for integer dtypes).
Result<Tensor> add(const Tensor& a, double s);
Result<Tensor> sub(const Tensor& a, double s);  // a - s
Result<Tensor> mul(const Tensor& a, double s);
Result<Tensor> div(const Tensor& a, double s);  // a / s
// a * mul + add, one rounding.
Result<Tensor> affine(const Tensor& a, double mul, double add);
// min(max(a, lo), hi); NaN stays NaN.
Result<Tensor> clamp(const Tensor& a, double lo, double hi);
// a raised to the scalar power p.
Result<Tensor> powf(const Tensor& a, double p);

// Unary math (float dtypes; abs and neg also for i64).
Result<Tensor> neg(const Tensor& a);
Result<Tensor> abs(const Tensor& a);
Result<Tensor> exp(const Tensor& a);
Result<Tensor> log(const Tensor& a);
Result<Tensor> sqrt(const Tensor& a);
Result<Tensor> sqr(const Tensor& a);
Result<Tensor> recip(const Tensor& a);
Result<Tensor> sin(const Tensor& a);
Result<Tensor> cos(const Tensor& a);
Result<Tensor> tanh(const Tensor& a);
Result<Tensor> sigmoid(const Tensor& a);
Result<Tensor> relu(const Tensor& a);
Result<Tensor> silu(const Tensor& a);        // x * sigmoid(x)
Result<Tensor> gelu_erf(const Tensor& a);    // 0.5 x (1 + erf(x / sqrt 2))
Result<Tensor> gelu_tanh(const Tensor& a);   // 0.5 x (1 + tanh(sqrt(2/pi) (x + 0.044715 x^3)))
Result<Tensor> quick_gelu(const Tensor& a);  // x * sigmoid(1.702 x)

// ---------------------------------------------------------------------------
// Reductions. Sums and means of float tensors accumulate in f64 and give
// the input's dtype; the sum of an integer tensor is i64. max/min propagate NaN. argmax gives i64 (first index of the
// maximum).

Result<Tensor> sum_all(const Tensor& t);  // rank 0
Result<Tensor> mean_all(const Tensor& t);
Result<Tensor> max_all(const Tensor& t);
Result<Tensor> min_all(const Tensor& t);
Result<Tensor> argmax_all(const Tensor& t);  // flat row-major index
Result<Tensor> sum(const Tensor& t, int dim, bool keepdim = false);
Result<Tensor> mean(const Tensor& t, int dim, bool keepdim = false);
Result<Tensor> max(const Tensor& t, int dim, bool keepdim = false);
Result<Tensor> min(const Tensor& t, int dim, bool keepdim = false);
Result<Tensor> argmax(const Tensor& t, int dim, bool keepdim = false);

// ---------------------------------------------------------------------------
// Neural network operations

// Matrix product over the last two dimensions, (..., m, k) x (..., k, n) ->
// (..., m, n); leading dimensions broadcast. f32 and f64 (BLAS); f16 and
// bf16 with f32 accumulation (operands widened exactly, result rounded once).
// A block-quantized b is a weight stored (n, k), as GGUF weights are: the
// product is linear(a, b) (f32 a of any leading shape).
Result<Tensor> matmul(const Tensor& a, const Tensor& b);
// x (..., in) times weight (out, in) transposed, plus bias (out) when given.
// Dtypes equal, or f32 x with an f16/bf16 weight (and bias in either dtype):
// the weight is widened to f32 panel by panel inside the product, so the
// result equals converting the weight first, without a whole f32 copy.
// A block-quantized weight takes the quantized product of tensor/quant.hpp:
// f32 input and bias, f32 result; errors name both shapes and dtypes.
Result<Tensor> linear(const Tensor& x, const Tensor& weight, const Tensor* bias = nullptr);

struct Conv2dParams {
  std::int64_t stride_h = 1, stride_w = 1;
  // Zero padding per side; torch's symmetric padding p is all four = p.
  std::int64_t pad_top = 0, pad_bottom = 0, pad_left = 0, pad_right = 0;
  std::int64_t dilation_h = 1, dilation_w = 1;
  std::int64_t groups = 1;
  static Conv2dParams symmetric(std::int64_t stride, std::int64_t pad) {
    Conv2dParams p;
    p.stride_h = p.stride_w = stride;
    p.pad_top = p.pad_bottom = p.pad_left = p.pad_right = pad;
    return p;
  }
};
// x (n, c_in, h, w), weight (c_out, c_in / groups, kh, kw), bias (c_out);
// f32, f16 and bf16 (f32 accumulation). On the processor an f32 x also
// takes an f16/bf16 weight (bias in either dtype): the kernel is widened
// inside the call, one layer at a time, equal to converting it first.
// Output (n, c_out, (h + pt + pb - dh (kh - 1) - 1) / sh + 1, likewise w).
Result<Tensor> conv2d(const Tensor& x, const Tensor& weight, const Tensor* bias, const Conv2dParams& p);
// residual + conv2d(x, weight, bias, p), residual of the output's shape and
// x's dtype (a residual block's closing sum). The processor writes the sum
// into the convolution's output in its last pass (f32: oneDNN's reorder out of
// its blocked layout adds it, the bits of the two calls; f16/bf16: added in
// f32 while the output is narrowed, rounded once instead of twice); CUDA runs
// the two calls.
Result<Tensor> conv2d_add(const Tensor& x, const Tensor& weight, const Tensor* bias, const Tensor& residual,
                          const Conv2dParams& p);
// conv2d(upsample_nearest2d(x, 2h, 2w), weight, bias, p): a decoder's
// upsampling. The processor computes a 3x3 kernel of stride 1 and padding 1
// as four 2x2 kernels on x itself, one per position in a doubled pixel
// (nearest doubling repeats each pixel, so the taps that read one source
// pixel are summed in the kernel): no input of the doubled size and 4/9 of
// the multiply-adds, results within rounding of the two calls. Other kernels
// and devices make the two calls. The flops counted are the layer's.
Result<Tensor> upsample2x_conv2d(const Tensor& x, const Tensor& weight, const Tensor* bias, const Conv2dParams& p);

// Group normalisation of x (n, c, ...) in `groups` groups over the channels
// and every later dimension, then weight (c) and bias (c) when given.
// Statistics in f32 (f64 for f64), biased variance.
Result<Tensor> group_norm(const Tensor& x, std::int64_t groups, const Tensor* weight, const Tensor* bias,
                          double eps);
// silu(group_norm(...)) with the bits of the two calls, in one pass over the
// data where the back end fuses them (the processor's does).
Result<Tensor> group_norm_silu(const Tensor& x, std::int64_t groups, const Tensor* weight, const Tensor* bias,
                               double eps);
// Normalisation over the last dimension: (x - mean) / sqrt(var + eps), then
// times weight and plus bias (each of the last extent) when given.
Result<Tensor> layer_norm(const Tensor& x, const Tensor* weight, const Tensor* bias, double eps);
// x / sqrt(mean(x^2) + eps) over the last dimension, times weight when given.
Result<Tensor> rms_norm(const Tensor& x, const Tensor* weight, double eps);

// The gated GELU of a projection that holds both halves: x (..., 2 n) ->
// (..., n), the first half times GELU of the second, in one pass (no
// intermediate tensor). Float dtypes; f16/bf16 computed in f32 and rounded
// once. The f32 result has the bits of mul(first, gelu_erf/gelu_tanh(second)).
enum class GeluForm { Erf, Tanh };
Result<Tensor> geglu(const Tensor& x, GeluForm form);

struct SoftmaxOptions {
  double scale = 1.0;          // the logits are x * scale
  const Tensor* bias = nullptr;  // added to the scaled logits; broadcasts to x
  // Position (.., i, j) with j > i + (cols - rows) is masked (the causal mask
  // aligned at the bottom-right corner, as used when keys outnumber queries).
  bool causal = false;
};
// Softmax over the last dimension, in the input's dtype (computed in f32, or
// f64 for f64). A row whose entries are all masked gives zeros.
Result<Tensor> softmax(const Tensor& x, const SoftmaxOptions& opts = {});
Result<Tensor> log_softmax(const Tensor& x);

// Nearest-neighbour resize of the last two dimensions of x (n, c, h, w) to
// (out_h, out_w): source index floor(dst * in / out), as torch's "nearest".
Result<Tensor> upsample_nearest2d(const Tensor& x, std::int64_t out_h, std::int64_t out_w);

// Rows of `table` (vocab, dim) picked by integer ids of any shape (u8, u32 or
// i64): output shape ids.shape + (dim). An id out of range is an error. A
// block-quantized table gives f32 rows, dequantizing only the rows asked for.
Result<Tensor> embedding(const Tensor& ids, const Tensor& table);
// Rows of `t` along `dim` picked by the rank-1 integer tensor `ids`.
Result<Tensor> index_select(const Tensor& t, const Tensor& ids, int dim);

// Rotary embeddings on x (b, h, t, d) with cos and sin of shape (t, d/2), or
// broadcastable to (b, h, t, d/2).
// Adjacent pairs: (x[2i], x[2i+1]) -> (x0 cos - x1 sin, x0 sin + x1 cos).
Result<Tensor> rope_interleaved(const Tensor& x, const Tensor& cos, const Tensor& sin);
// Half split: (x[i], x[i + d/2]) rotated the same way.
Result<Tensor> rope_half(const Tensor& x, const Tensor& cos, const Tensor& sin);

// Scaled dot-product attention with materialised scores.
// q (..., tq, d), k (..., tk, d), v (..., tk, dv); leading dims broadcast.
// Scores = q k^T * scale (+ bias, broadcast to (..., tq, tk)), causal mask as
// in SoftmaxOptions, softmax over keys, times v. Scores are computed in the
// inputs' dtype and softmax in f32 (compute dtype), result in q's dtype.
// `f32_arithmetic`: f16 or bf16 q, k and v are attended as the f32 values
// they hold (exactly), and the result is f32: on a CUDA device, unmasked and
// without a bias, the scores are tensor-core products with f32 sums and
// output, and the probabilities are split into 16-bit parts whose products
// with v are summed in f32 (within a few f32 roundings of the f32 result);
// elsewhere the operands are widened to f32 first. f32 inputs are unaffected.
struct AttentionOptions {
  double scale = 1.0;
  bool causal = false;
  const Tensor* bias = nullptr;
  bool f32_arithmetic = false;
};
Result<Tensor> attention(const Tensor& q, const Tensor& k, const Tensor& v, const AttentionOptions& opts);

// Fused attention: q (b, tq, h, d), k and v (b, tk, h, d) (tk may differ from
// tq), f16 (bf16 too on CUDA devices); the result (b, tq, h, d) in that dtype.
// Online softmax over tiles of keys, f32 accumulation; the (tq, tk) scores are
// never formed. `causal` masks keys after the query's position aligned at the
// bottom-right corner. Agrees with `attention` on the same inputs within 2e-3
// absolute plus 1e-2 relative in f16, 1e-2 plus 2e-2 in bf16.
Result<Tensor> flash_attention(const Tensor& q, const Tensor& k, const Tensor& v, float scale, bool causal);

// The same tiles and online softmax for queries at the end of a sequence of
// keys (a prompt's chunk against the cache it was appended to): q (b, tq, h,
// d) in f32, k and v (b, tk, hk, d) with tq <= tk and h a multiple of hk,
// query head i reading key/value head i / (h / hk). Query i stands at
// position i + (tk - tq) and sees the keys at or before it; with `window` > 0
// only those fewer than `window` positions behind it. The result (b, tq, h,
// d) in f32; memory beyond it is linear in tk (the processor widens one
// head's keys and values into tiles), never (tq, tk).
Result<Tensor> causal_attention(const Tensor& q, const Tensor& k, const Tensor& v, float scale,
                                std::int64_t window = 0);

}  // namespace zelv_tensor
