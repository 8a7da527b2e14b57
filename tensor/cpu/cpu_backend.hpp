// The CPU back end.
#pragma once

#include <mutex>

#include "tensor/backend.hpp"

namespace zelv_tensor::cpu {

class CpuBackend final : public Backend {
 public:
  CpuBackend();
  Device device() const override { return Device::cpu(); }

  Result<std::shared_ptr<Storage>> allocate(std::size_t bytes) override;
  Status upload(Storage& dst, std::size_t offset, const void* src, std::size_t bytes) override;
  Status download(const Storage& src, std::size_t offset, void* dst, std::size_t bytes) override;

  Status copy_into(const Tensor& dst, const Tensor& src) override;
  Result<Tensor> cast(const Tensor& src, DType dtype) override;
  Result<Tensor> fill(const Shape& shape, DType dtype, double value) override;
  Result<Tensor> arange(std::int64_t count, double start, double step, DType dtype) override;

  Result<Tensor> unary(UnaryOp op, const Tensor& x, double p0, double p1) override;
  Result<Tensor> geglu(const Tensor& a, const Tensor& g, UnaryOp gelu) override;
  Result<Tensor> binary(BinaryOp op, const Tensor& a, const Tensor& b) override;
  Result<Tensor> reduce(ReduceOp op, const Tensor& x, int dim) override;

  Result<Tensor> matmul(const Tensor& a, const Tensor& b, const Tensor* bias) override;
  Result<Tensor> quantized_linear(const Tensor& x, const Tensor& w, const Tensor* bias) override;
  Result<Tensor> dequantize_rows(const Tensor& table, std::span<const std::int64_t> rows) override;
  Result<Tensor> conv2d(const Tensor& x, const Tensor& w, const Tensor* bias, const Conv2dParams& p) override;
  Result<Tensor> upsample2x_conv2d(const Tensor& x, const Tensor& w, const Tensor* bias, const Conv2dParams& p) override;
  Result<Tensor> conv2d_add(const Tensor& x, const Tensor& w, const Tensor* bias, const Tensor& residual,
                            const Conv2dParams& p) override;
  Result<Tensor> group_norm(const Tensor& x, const Tensor* w, const Tensor* b, const NormParams& p) override;
  Result<Tensor> layer_norm(const Tensor& x, const Tensor* w, const Tensor* b, double eps, bool rms) override;
  Result<Tensor> softmax(const Tensor& x, const SoftmaxOptions& opts, bool log) override;
  Result<Tensor> upsample_nearest2d(const Tensor& x, std::int64_t out_h, std::int64_t out_w) override;
  Result<Tensor> index_select(const Tensor& t, const Tensor& ids, int dim) override;
  Result<Tensor> rope(const Tensor& x, const Tensor& cos, const Tensor& sin, bool interleaved) override;
  Result<Tensor> flash_attention(const Tensor& q, const Tensor& k, const Tensor& v, float scale, bool causal,
                                 std::int64_t window) override;
  Result<std::optional<Tensor>> few_query_attention(const Tensor& q, const Tensor& k, const Tensor& v,
                                                    double scale) override;

  Result<Tensor> random_normal_at(const Shape& shape, DType dtype, double mean, double std, std::uint64_t seed,
                                  std::uint64_t offset) override;
  Result<Tensor> random_uniform(const Shape& shape, DType dtype, double lo, double hi) override;

};

CpuBackend& cpu_backend();
// The largest value of `dtype` below hi (toward lo), for uniform draws that
// round up to hi; shared with the CUDA generator.
double uniform_below_hi(DType dtype, double lo, double hi);
void block_cache_limit(std::size_t bytes);
void block_cache_release();

// Matrix product kernels (gemm.cpp). a (batch, m, k), b (batch, k, n).
Result<Tensor> matmul_impl(const Tensor& a, const Tensor& b, const Tensor* bias);

// Row-major products with the same bits at every thread count (gemm.cpp):
// c = op(a) op(b) + beta c for `batches` products whose operands lie
// a_step, b_step and c_step elements apart (0: shared); with row_first (m
// values) in place of beta c, row i of every batch starts from value i (a
// convolution's bias, one for each output channel). f32 with beta 0 or
// 1 on AVX2: the packed product, whose outputs do not depend on its cut.
// Otherwise OpenBLAS, single-threaded (its threaded and serial drivers
// split the depth into different blocks, and it picks one by size and
// thread count): the outputs are cut into tiles that depend on the shape
// alone, each tile one serial OpenBLAS call, and the team computes the
// tiles. Call outside any parallel region.
template <class T>
struct Gemm {
  bool ta = false, tb = false;
  std::int64_t m = 0, n = 0, k = 0;
  const T* a = nullptr;
  std::int64_t lda = 0, a_step = 0;
  const T* b = nullptr;
  std::int64_t ldb = 0, b_step = 0;
  T beta = 0;
  T* c = nullptr;
  std::int64_t ldc = 0, c_step = 0;
  std::int64_t batches = 1;
  const T* row_first = nullptr;
  // Or null: added to every finished output (in c's layout: ldc, c_step),
  // the product rounded first, as the product then a sum would (a
  // convolution's residual, in the pass that writes the output).
  const T* addend = nullptr;
  // f32 only, or null: A (m, k) packed whole by pack_rows, read by every
  // batch in place of packing A at each call (a convolution's kept kernel);
  // `a` may then be null and ta is ignored.
  const T* a_kept = nullptr;
};
void gemm(const Gemm<float>& g);
void gemm(const Gemm<double>& g);

// The floats of an (m, k) A packed whole for Gemm::a_kept, and the packing:
// a (row stride lda) as the f32 product on AVX2 reads it, 6-row panels one
// after another, each the depth's values of its rows side by side (zeros
// past row m). Only where has_avx2().
std::int64_t packed_rows_floats(std::int64_t m, std::int64_t k);
void pack_rows(const float* a, std::int64_t lda, std::int64_t m, std::int64_t k, float* dst);

}  // namespace zelv_tensor::cpu
