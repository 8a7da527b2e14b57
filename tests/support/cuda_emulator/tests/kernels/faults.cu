// Kernels with one fault each, for the sanitizer checks' tests.

extern "C" __global__ void oob_write(int* out, int n) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  out[i + n] = i;  // writes past the end
}

extern "C" __global__ void misaligned_read(const char* in, int* out) {
  out[threadIdx.x] = *reinterpret_cast<const int*>(in + 1);
}

// Missing __syncthreads between the write and the read of another warp's slot.
extern "C" __global__ void missing_sync(int* out) {
  __shared__ int s[64];
  s[threadIdx.x] = threadIdx.x;
  out[threadIdx.x] = s[63 - threadIdx.x];
}

// __syncthreads inside a branch that only part of a warp takes.
extern "C" __global__ void divergent_barrier(int* out) {
  __shared__ int s[64];
  s[threadIdx.x] = threadIdx.x;
  if (threadIdx.x % 2 == 0) __syncthreads();
  out[threadIdx.x] = s[threadIdx.x];
}

extern "C" __global__ void uninit_read(const int* in, int* out) {
  out[threadIdx.x] = in[threadIdx.x] + 1;
}

// A shuffle whose member mask leaves out lanes that execute it.
extern "C" __global__ void bad_shfl_mask(int* out) {
  int v = threadIdx.x;
  v += __shfl_down_sync(0x0000ffffu, v, 1);
  out[threadIdx.x] = v;
}

extern "C" __global__ void use_after_free(int* p) { p[threadIdx.x] = 1; }

// Never ends while n > 0 (the volatile store keeps the loop).
extern "C" __global__ void endless(unsigned* out, int n) {
  unsigned i = 0;
  while (n > 0) {
    i += static_cast<unsigned>(n);
    *static_cast<volatile unsigned*>(out) = i;
  }
  out[0] = i;
}
