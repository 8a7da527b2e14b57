// A module built for compute_80 one of whose kernels uses stmatrix, an sm_90
// form (through inline asm, which nvcc passes on unchecked): the driver's
// JIT refuses the whole module, the kernel beside it too.
#include "tests/support/cuda_emulator/tests/kernels.hpp"

namespace {
__global__ void emu_above_target(unsigned* out) {
  __shared__ unsigned tile[64];
  const unsigned at = static_cast<unsigned>(__cvta_generic_to_shared(tile + threadIdx.x % 8 * 8));
  asm volatile("stmatrix.sync.aligned.m8n8.x1.shared.b16 [%0], {%1};" ::"r"(at), "r"(threadIdx.x));
  __syncwarp();
  out[threadIdx.x] = tile[threadIdx.x];
}
__global__ void emu_beside_above_target(unsigned* out) { out[0] = 43; }
}  // namespace

namespace emu_test {

cudaError_t above_target(unsigned* out) {
  emu_above_target<<<1, 32>>>(out);
  return cudaGetLastError();
}

cudaError_t beside_above_target(unsigned* out) {
  emu_beside_above_target<<<1, 1>>>(out);
  return cudaGetLastError();
}

}  // namespace emu_test
