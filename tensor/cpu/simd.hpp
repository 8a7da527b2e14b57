// Kernels compiled for AVX2 + FMA + F16C (avx2.cpp is built with those
// flags); callers check has_avx2() first.
#pragma once

#include <cstdint>

namespace zelv_tensor::cpu {

bool has_avx2();

namespace avx2 {
void f16_to_f32(const std::uint16_t* src, float* dst, std::int64_t n);
void f32_to_f16(const float* src, std::uint16_t* dst, std::int64_t n);
void bf16_to_f32(const std::uint16_t* src, float* dst, std::int64_t n);
void f32_to_bf16(const float* src, std::uint16_t* dst, std::int64_t n);
// dst[i] = exp(src[i] - shift), returns the sum (f32 accumulation).
float exp_shift_sum(const float* src, float* dst, std::int64_t n, float shift);
// dst[i] = exp(src[i] * a - b), returns the sum.
float exp_affine_sum(const float* src, float* dst, std::int64_t n, float a, float b);
// y[i] = exp(x[i]) for a run, same accuracy as exp_shift_sum.
void exp_array(const float* x, float* y, std::int64_t n);
// Dot product of two f32 runs.
float dot(const float* a, const float* b, std::int64_t n);
// out[r] = sum over i of w[i] x[r * ldx + i] for r < m: one weight row of
// f32, f16 or bf16 (widened exactly) against m f32 rows, each row summed in
// the same order whatever m is.
enum class Wide { F32, F16, BF16 };
void wide_dots(Wide kind, const void* w, const float* x, std::int64_t ldx, int m, std::int64_t n, float* out);
// y += a * x
void axpy(float a, const float* x, float* y, std::int64_t n);
// y *= a
void scale(float a, float* y, std::int64_t n);
// Activations, y[i] = f(x[i]) (y may be x): v = x / (1 + exp(-k g(x))) with
// g(x) = x (SiLU: k = 1; quick GELU: k = 1.702) or, for GELU (tanh form),
// g(x) = sqrt(2/pi) (x + 0.044715 x^3) and k = 2, which equals
// 0.5 x (1 + tanh(g(x))) without its cancellation; -inf gives -0. GeluErf:
// x Phi(x) within 4 ulp (see gelu_erf8). Each element's result depends on
// its value alone, never on the run it is in.
enum class Gate { Silu, QuickGelu, GeluTanh, GeluErf, Sigmoid };
void gate(Gate kind, const float* x, float* y, std::int64_t n);
// y[i] = a[i] * f(g[i]), the product rounded once after f.
void glu(Gate kind, const float* a, const float* g, float* y, std::int64_t n);
// Maximum of a run (NaN if any element is NaN; -inf for n = 0).
float max_array(const float* x, std::int64_t n);
// Sum of (x - shift) and of (x - shift)^2 over a run, f32 lanes added into
// f64 totals every 1024 elements.
void sum_sumsq_shifted(const float* x, std::int64_t n, float shift, double* sum, double* sumsq);
// y[i] = (x[i] - mean) * rstd * w[i] + b[i]; w and b may be null.
void norm_affine(const float* x, float* y, std::int64_t n, float mean, float rstd, const float* w, const float* b);
// y = x * a + b
void scale_shift(const float* x, float* y, std::int64_t n, float a, float b);
// Attention blocks. s (mq, nk; row stride lds) = q (mq, d; ldq) times
// kt (d, nk; ldk), the keys stored transposed.
void attn_scores(const float* q, std::int64_t ldq, std::int64_t mq, const float* kt, std::int64_t ldk,
                 std::int64_t nk, std::int64_t d, float* s, std::int64_t lds);
// o (mq, d; ldo) += p (mq, nk; ldp) times v (nk, d; ldv).
void attn_pv(const float* p, std::int64_t ldp, std::int64_t mq, std::int64_t nk, const float* v, std::int64_t ldv,
             std::int64_t d, float* o, std::int64_t ldo);
// The f32 product's pieces (gemm_avx2.cpp). A panel holds `width` lines
// (rows of A, columns of B) over kc depth values, value q of line l at
// dst[q * width + l]; lines past `lines` are zeros. The source is f32, or
// f16/bf16 widened exactly.
enum class PanelSource { F32, F16, BF16 };
// Line l's depth values lie contiguously at p + l * ld (elements). A panel
// narrower than 8 lines may write up to 8 floats past its end.
void pack_depth_major(PanelSource src, const void* p, std::int64_t ld, std::int64_t lines, std::int64_t kc,
                      int width, float* dst);
// Depth value q of every line lies at p + q * ld, the lines side by side.
void pack_line_major(PanelSource src, const void* p, std::int64_t ld, std::int64_t lines, std::int64_t kc, int width,
                     float* dst);
// c (6 x 16, row stride ldc) = first (16 values, the same for every row),
// else row_first (6 values, one for each row), else c itself, plus a (a
// 6-row panel) times b (a 16-column panel) over kc: each output one chain
// of fused multiply-adds in depth order. `next`: the outputs of the block
// that follows (same row stride), fetched meanwhile. `add` (or null; same
// row stride): added to the finished sums as they are stored.
void gemm_block_6x16(std::int64_t kc, const float* a, const float* b, float* c, std::int64_t ldc, const float* first,
                     const float* row_first, const float* next, const float* add = nullptr);
}  // namespace avx2

}  // namespace zelv_tensor::cpu
