// Host entry points of the test kernels (kernels.cu, plain_kernels.cu,
// partial_kernels.cu, target_kernels.cu, no_ptx_kernels.cu), each a real <<<>>> launch compiled by nvcc.
#pragma once

#include <cuda_runtime_api.h>

#include <string>

namespace emu_test {

struct Mixed {
  char c;
  double d;
  int i[3];
  short s;
};

// a[i] += b[i] for i < n, in `blocks` blocks of `threads`.
cudaError_t add(float* a, const float* b, int n, dim3 blocks, dim3 threads, cudaStream_t s = nullptr);
// out[0..6] = the fields of m, and out[7] = x: arguments of mixed sizes and alignments.
cudaError_t mixed(Mixed m, float x, double* out);
// out[i] = i reversed through `shared` bytes of dynamic shared memory (one float per thread).
cudaError_t reverse_dynamic(float* out, unsigned threads, std::size_t shared);
// The same through 32 KiB of static shared memory, with `shared` dynamic bytes beside it.
cudaError_t reverse_static(float* out, unsigned threads, std::size_t shared);
// Writes a[n + thread]: past the end of an allocation of n floats.
cudaError_t write_past(float* a, int n);
// The same launch, its error read by the CUDA back end's launch check: the
// text the failing tensor operation would give.
std::string write_past_through_back_end(float* a, int n);
// out[0] = 1 in a module whose fat binary images are not compressed.
cudaError_t plain(int* out);
// A kernel of a module with no PTX (sm_80 code only).
cudaError_t no_ptx(int* out);
// A kernel using an instruction form the interpreter lacks, and one beside
// it in the same module (out[0] = 41).
cudaError_t lacking(unsigned* out);
cudaError_t beside_lacking(unsigned* out);
// A kernel using an sm_90 form in a module built for compute_80, and one
// beside it in the same module (out[0] = 43).
cudaError_t above_target(unsigned* out);
cudaError_t beside_above_target(unsigned* out);

const void* add_kernel();
const void* reverse_dynamic_kernel();
const void* reverse_static_kernel();
const void* plain_kernel();
const void* no_ptx_kernel();

}  // namespace emu_test
