#include "tests/support/cuda_emulator/tests/kernels.hpp"

#include "tensor/cuda/common.hpp"

namespace {

__global__ void emu_add(float* a, const float* b, int n) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < n) a[i] += b[i];
}

__global__ void emu_mixed(emu_test::Mixed m, float x, double* out) {
  out[0] = m.c;
  out[1] = m.d;
  out[2] = m.i[0];
  out[3] = m.i[1];
  out[4] = m.i[2];
  out[5] = m.s;
  out[6] = sizeof(m);
  out[7] = x;
}

__global__ void emu_reverse_dynamic(float* out) {
  extern __shared__ float s[];
  s[threadIdx.x] = static_cast<float>(threadIdx.x);
  __syncthreads();
  out[threadIdx.x] = s[blockDim.x - 1 - threadIdx.x];
}

__global__ void emu_reverse_static(float* out) {
  __shared__ float s[8192];
  s[threadIdx.x] = static_cast<float>(threadIdx.x);
  __syncthreads();
  out[threadIdx.x] = s[blockDim.x - 1 - threadIdx.x];
}

__global__ void emu_write_past(float* a, int n) { a[n + threadIdx.x] = 1.0f; }

}  // namespace

namespace emu_test {

cudaError_t add(float* a, const float* b, int n, dim3 blocks, dim3 threads, cudaStream_t s) {
  emu_add<<<blocks, threads, 0, s>>>(a, b, n);
  return cudaGetLastError();
}

cudaError_t mixed(Mixed m, float x, double* out) {
  emu_mixed<<<1, 1>>>(m, x, out);
  return cudaGetLastError();
}

cudaError_t reverse_dynamic(float* out, unsigned threads, std::size_t shared) {
  emu_reverse_dynamic<<<1, threads, shared>>>(out);
  return cudaGetLastError();
}

cudaError_t reverse_static(float* out, unsigned threads, std::size_t shared) {
  emu_reverse_static<<<1, threads, shared>>>(out);
  return cudaGetLastError();
}

cudaError_t write_past(float* a, int n) {
  emu_write_past<<<1, 4>>>(a, n);
  return cudaGetLastError();
}

std::string write_past_through_back_end(float* a, int n) {
  emu_write_past<<<1, 4>>>(a, n);
  const auto status = zelv_tensor::cuda::launched("emu_write_past");
  return status.ok() ? std::string() : status.error();
}

const void* add_kernel() { return reinterpret_cast<const void*>(&emu_add); }
const void* reverse_dynamic_kernel() { return reinterpret_cast<const void*>(&emu_reverse_dynamic); }
const void* reverse_static_kernel() { return reinterpret_cast<const void*>(&emu_reverse_static); }

}  // namespace emu_test
