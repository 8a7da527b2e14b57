// The device generator: the Philox4x32-10 stream of tensor/random.hpp, so
// that a seed gives the same numbers on the CPU and on the device.
//
// Uniform draws are computed on the device: the Philox words, the 53-bit
// fraction and lo + (hi - lo) x are exact integer and correctly rounded f64
// operations there as on the CPU. Normal draws need log, sqrt, cos and sin
// in f64, whose last bits differ between the C library and CUDA's math
// library; they are computed by the CPU back end's code for the reserved
// blocks and copied up, so that the bits are the same by construction. A
// draw is one noise tensor per run, small beside the work on it.
#include "tensor/cpu/cpu_backend.hpp"
#include "tensor/cuda/common.hpp"

namespace zelv_tensor::cuda {

namespace {

__device__ __forceinline__ void philox(std::uint64_t seed, std::uint64_t ctr, std::uint32_t out[4]) {
  std::uint32_t k0 = static_cast<std::uint32_t>(seed), k1 = static_cast<std::uint32_t>(seed >> 32);
  std::uint32_t c0 = static_cast<std::uint32_t>(ctr), c1 = static_cast<std::uint32_t>(ctr >> 32), c2 = 0, c3 = 0;
  for (int r = 0; r < 10; ++r) {
    if (r) {
      k0 += 0x9E3779B9u;
      k1 += 0xBB67AE85u;
    }
    const std::uint32_t hi0 = __umulhi(0xD2511F53u, c0), lo0 = 0xD2511F53u * c0;
    const std::uint32_t hi1 = __umulhi(0xCD9E8D57u, c2), lo1 = 0xCD9E8D57u * c2;
    const std::uint32_t n0 = hi1 ^ c1 ^ k0;
    const std::uint32_t n2 = hi0 ^ c3 ^ k1;
    c1 = lo1;
    c3 = lo0;
    c0 = n0;
    c2 = n2;
  }
  out[0] = c0;
  out[1] = c1;
  out[2] = c2;
  out[3] = c3;
}

__device__ __forceinline__ std::uint64_t u53(std::uint32_t lo, std::uint32_t hi) {
  return (static_cast<std::uint64_t>(hi) << 21) | (lo >> 11);
}

__global__ void uniform_kernel(DType dt, void* out, std::int64_t n, std::uint64_t seed, std::uint64_t off0, double lo,
                               double hi, double below_hi) {
  const std::int64_t blocks = (n + 1) / 2;
  const double span = __dsub_rn(hi, lo);
  for (std::int64_t j = blockIdx.x * std::int64_t{blockDim.x} + threadIdx.x; j < blocks;
       j += std::int64_t{gridDim.x} * blockDim.x) {
    std::uint32_t w[4];
    philox(seed, off0 + static_cast<std::uint64_t>(j), w);
    const double k2Pow53Inv = 1.0 / 9007199254740992.0;
    const double x[2] = {__dmul_rn(static_cast<double>(u53(w[0], w[1])), k2Pow53Inv),
                         __dmul_rn(static_cast<double>(u53(w[2], w[3])), k2Pow53Inv)};
    for (int t = 0; t < 2; ++t) {
      const std::int64_t i = 2 * j + t;
      if (i >= n) break;
      st_f64(dt, out, i, __dadd_rn(lo, __dmul_rn(span, x[t])));
      // a value that rounded up to hi becomes the largest one below it
      if (hi > lo && ld_f64(dt, out, i) >= hi) st_f64(dt, out, i, below_hi);
    }
  }
}

}  // namespace

Result<Tensor> CudaBackend::random_normal_at(const Shape& shape, DType dtype, double mean, double std,
                                             std::uint64_t seed, std::uint64_t offset) {
  ZELV_TRY(Tensor host, cpu::cpu_backend().random_normal_at(shape, dtype, mean, std, seed, offset));
  return to_device(host, device());
}

Result<Tensor> CudaBackend::random_uniform(const Shape& shape, DType dtype, double lo, double hi) {
  ZELV_TRY(Tensor out, new_tensor(shape, dtype));
  const std::int64_t n = shape.numel();
  const auto reserved = stream_.reserve(static_cast<std::uint64_t>((n + 1) / 2));
  if (n == 0) return out;
  const double below_hi = cpu::uniform_below_hi(dtype, lo, hi);
  uniform_kernel<<<grid_for((n + 1) / 2, 256), 256, 0, stream()>>>(dtype, out.storage()->data(), n, reserved.first,
                                                                    reserved.second, lo, hi, below_hi);
  ZELV_CHECK(launched("rand_uniform"));
  return out;
}

}  // namespace zelv_tensor::cuda
