// A call in a branch only some lanes take, to a function whose body comes
// after the kernel in the PTX; the lanes meet again for a shuffle.
__device__ __noinline__ int slow_path(int x);

extern "C" __global__ void call_in_branch(int* out) {
  const int t = threadIdx.x;
  int v = t;
  if (t % 4 == 1) v = slow_path(t);
  v += __shfl_xor_sync(0xffffffffu, v, 2);
  out[t] = v;
}

__device__ __noinline__ int slow_path(int x) {
  int s = 0;
  for (int k = 0; k < x % 5; ++k) s += k * x;
  return s + 1000;
}
