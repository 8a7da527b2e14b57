// Small kernels for the interpreter's tests: memory, arithmetic, branches.
#include <cstdint>

extern "C" __global__ void vec_add(const float* a, const float* b, float* c, int n) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < n) c[i] = a[i] + b[i];
}

// Each thread takes a different path by its index, then all meet again and
// write how many steps they took.
extern "C" __global__ void diverge(int* out, int n) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= n) return;
  int v = 0;
  if (i % 3 == 0) {
    for (int k = 0; k < i % 7; ++k) v += k;
  } else if (i % 3 == 1) {
    v = -i;
  } else {
    v = i * i;
  }
  // after the branches: every lane must be back in step for the shuffle
  v += __shfl_xor_sync(0xffffffffu, i, 1);
  out[i] = v;
}

// One warp per row: the sum of a row by shuffles.
extern "C" __global__ void warp_sum(const float* in, float* out, int cols) {
  const int row = blockIdx.x;
  float s = 0;
  for (int c = threadIdx.x; c < cols; c += 32) s += in[row * cols + c];
  for (int off = 16; off > 0; off /= 2) s += __shfl_down_sync(0xffffffffu, s, off);
  if (threadIdx.x == 0) out[row] = s;
}

// A block-wide sum through shared memory with barriers.
extern "C" __global__ void block_sum(const int* in, int* out, int n) {
  __shared__ int part[256];
  const int t = threadIdx.x;
  int s = 0;
  for (int i = t; i < n; i += blockDim.x) s += in[i];
  part[t] = s;
  __syncthreads();
  for (int step = blockDim.x / 2; step > 0; step /= 2) {
    if (t < step) part[t] += part[t + step];
    __syncthreads();
  }
  if (t == 0) out[blockIdx.x] = part[0];
}

// Dynamic shared memory: reverses a block's slice.
extern "C" __global__ void reverse_dyn(const int* in, int* out) {
  extern __shared__ int buf[];
  const int t = threadIdx.x, n = blockDim.x, base = blockIdx.x * n;
  buf[t] = in[base + t];
  __syncthreads();
  out[base + t] = buf[n - 1 - t];
}

__device__ __noinline__ double twice_plus(double x, int k) { return 2.0 * x + k; }

// A real call with .param passing, and per-thread local memory.
extern "C" __global__ void calls_and_local(const double* in, double* out, int n) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= n) return;
  volatile double tmp[4];
  for (int k = 0; k < 4; ++k) tmp[k] = in[i] + k;
  double s = 0;
  for (int k = 0; k < 4; ++k) s += twice_plus(tmp[k], k);
  out[i] = s;
}

// 2-D grid and block indices.
extern "C" __global__ void index2d(int* out, int width) {
  const int x = blockIdx.x * blockDim.x + threadIdx.x;
  const int y = blockIdx.y * blockDim.y + threadIdx.y;
  out[y * width + x] = y * 1000 + x;
}

// A device table with an initialiser.
__device__ int table[8] = {3, 1, 4, 1, 5, 9, 2, 6};
extern "C" __global__ void lookup(const int* idx, int* out, int n) {
  const int i = threadIdx.x;
  if (i < n) out[i] = table[idx[i] & 7];
}

// Lanes of one warp swap values through shared memory, ordered by
// __syncwarp: no race for the checker.
extern "C" __global__ void syncwarp_exchange(int* out) {
  __shared__ int s[64];
  const int t = threadIdx.x;
  s[t] = t * 10;
  __syncwarp();
  const int v = s[t ^ 1];
  __syncwarp();
  s[t] = v + 1;
  __syncwarp();
  out[t] = s[t ^ 31 & 31 | (t & 32)];
}

// Votes and ballots, shfl up and idx within segments of 8 lanes.
extern "C" __global__ void votes_and_shuffles(unsigned* out) {
  const unsigned t = threadIdx.x;
  const unsigned ballot = __ballot_sync(0xffffffffu, t % 3 == 0);
  const int all = __all_sync(0xffffffffu, t < 32);
  const int any = __any_sync(0xffffffffu, t == 5);
  const int up = __shfl_up_sync(0xffffffffu, static_cast<int>(t), 2, 8);
  const int idx = __shfl_sync(0xffffffffu, static_cast<int>(t * 100), 3, 8);
  out[t * 5 + 0] = ballot;
  out[t * 5 + 1] = all;
  out[t * 5 + 2] = any;
  out[t * 5 + 3] = up;
  out[t * 5 + 4] = idx;
}

// A pointer that is shared or global memory by the thread: generic loads
// and stores through cvta.
extern "C" __global__ void generic_pointers(int* g, int* out) {
  __shared__ int s[32];
  const int t = threadIdx.x;
  int* p = (t & 1) ? &s[t] : &g[t];
  *p = t + 7;
  __syncthreads();
  out[t] = (t & 1) ? s[t] : g[t];
}

// A __constant__ table read through ld.const.
__constant__ float weights[4] = {0.5f, -1.0f, 2.0f, 0.25f};
extern "C" __global__ void const_table(const float* in, float* out) {
  const int t = threadIdx.x;
  out[t] = in[t] * weights[t & 3];
}
