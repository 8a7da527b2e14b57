// The CUDA math library's code as nvcc emits it (calls of its internal
// .func helpers, local arrays for the argument reduction, carry chains):
// each thread evaluates the functions at its own argument.
extern "C" __global__ void math_f64(const double* x, double* out, int n) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= n) return;
  const double v = x[i];
  out[i * 6 + 0] = sin(v);
  out[i * 6 + 1] = cos(v);
  out[i * 6 + 2] = pow(fabs(v) + 0.5, 1.75);
  out[i * 6 + 3] = exp(v / 64);
  out[i * 6 + 4] = log(fabs(v) + 1e-3);
  out[i * 6 + 5] = tanh(v / 100);
}

extern "C" __global__ void math_f32(const float* x, float* out, int n) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= n) return;
  const float v = x[i];
  out[i * 6 + 0] = sinf(v);
  out[i * 6 + 1] = cosf(v);
  out[i * 6 + 2] = expf(v / 64);
  out[i * 6 + 3] = logf(fabsf(v) + 1e-3f);
  out[i * 6 + 4] = __expf(v / 64);
  out[i * 6 + 5] = sqrtf(fabsf(v)) / (1.0f + fabsf(v));
}
