// Compiled with the fat binary's images left uncompressed.
#include "tests/support/cuda_emulator/tests/kernels.hpp"

namespace {
__global__ void emu_plain(int* out) { out[0] = 1; }
}  // namespace

namespace emu_test {

cudaError_t plain(int* out) {
  emu_plain<<<1, 1>>>(out);
  return cudaGetLastError();
}

const void* plain_kernel() { return reinterpret_cast<const void*>(&emu_plain); }

}  // namespace emu_test
