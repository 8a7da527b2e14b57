// Compiled for sm_80 code only: the fat binary holds no PTX.
#include "tests/support/cuda_emulator/tests/kernels.hpp"

namespace {
__global__ void emu_no_ptx(int* out) { out[0] = 1; }
}  // namespace

namespace emu_test {

cudaError_t no_ptx(int* out) {
  emu_no_ptx<<<1, 1>>>(out);
  return cudaGetLastError();
}

const void* no_ptx_kernel() { return reinterpret_cast<const void*>(&emu_no_ptx); }

}  // namespace emu_test
