// Internal entry points of the quantized CPU kernels (quant.cpp portable,
// quant_avx2.cpp for AVX2). See quant_impl.hpp for the unpacked form.
#pragma once

#include <immintrin.h>

#include <cstdint>
#include <span>

#include "tensor/tensor.hpp"

namespace zelv_tensor::cpu {

namespace avx2q {
void unpack(DType dt, const std::uint8_t* src, std::int8_t* q, float* sc, float* mn, std::int64_t n);
void dequant(DType dt, const std::uint8_t* src, float* dst, std::int64_t n);
// 8-bit input form with one step per `block` (32 or 256) elements; see
// quantize_act_run in quant_impl.hpp.
void quantize_act(const float* x, std::int64_t n, std::int8_t* q, float* d, std::int32_t* sums, int block);
// Sum over i of (sc[i/16] q[i] - mn[i/16]) * xd[i/32] xq[i], with the
// minimum terms taken from the per-16 input sums xs (has_min false: mn is 0).
float qdot(const std::int8_t* wq, const float* wsc, const float* wmn, bool has_min, const std::int8_t* xq,
           const float* xd, const std::int32_t* xs, std::int64_t n);
// The same sum straight from the blocks of one weight row of dt against
// `rows` (1 to 4) input rows at once, each weight block decoded once
// for all of them: input row r at xq + r k, xd + r k / 32, xs + r k / 16, its
// result to out[r out_stride]. A row's result has the same bits whatever `rows` is.
// The input of a 256-element block format has one step per 256 elements
// (act_block). False: dt has no such kernel (use unpack + qdot).
bool fused_dot(DType dt, const std::uint8_t* w, const std::int8_t* xq, const float* xd, const std::int32_t* xs,
               std::int64_t k, int rows, float* out, std::int64_t out_stride);
// Tile product for many input rows: `rows` weight rows of k 8-bit values
// (signed, or unsigned below 128) with lane-expanded scales e (per row k / 4 floats: for
// each 32-element chunk its two group scales, each repeated 4 times) times
// one 8-bit input row: out[r] = sum over chunks of xd[c] * sum e * q x.
void dot_rows(bool is_signed, const std::uint8_t* w, const float* e, int rows, std::int64_t k, const std::int8_t* xq,
              const float* xd, float* out);
// The 8 x 8 transpose of 32-bit lanes: v[s] lane r = the old v[r] lane s
// (AVX2; also packs the AVX-VNNI panels).
void transpose_lanes8(__m256i v[8]);
// Many input rows against panels of 8 weight rows (lanes are output rows;
// layouts in quant_avx2.cpp) for Q8_0 and the 256-element formats.
// Bytes of one panel of depth k; 0: dt has no panel kernel.
std::int64_t panel_bytes(DType dt, std::int64_t k);
// Packs `rows` (1 to 8; the rest of the panel is zero) weight rows of
// row_bytes each, starting at w, into a 32-byte aligned panel.
void pack_panel(DType dt, const std::uint8_t* w, std::size_t row_bytes, int rows, std::int64_t k, std::uint8_t* panel);
// mr (1 to 4) input rows against a panel: row i at xq + i k, its steps at
// xd + i k / 32, its per-16 sums as int16 at xs + i k / 16 (read for the
// 256-element formats); out[i os + r] for the 8 rows r. A row's result has
// the same bits whatever mr is.
void panel_product(DType dt, int mr, const std::uint8_t* panel, std::int64_t k, const std::int8_t* xq, const float* xd,
                   const std::int16_t* xs, float* out, std::int64_t os);
}  // namespace avx2q

// Many input rows on processors with AVX-VNNI (quant_vnni.cpp). A panel holds
// 8 weight rows of depth k in groups of `group` elements (32 where the
// format's scale and minimum cover 32 elements, else 16); per group, its
// values four by four for each of the 8 rows (8 x group bytes), then 8 int32
// starts (-128 times the sum of each row's values) and 8 f32 scales, and 8 f32
// minimums when the format has them. Panels are 32-byte aligned.
namespace vnni {
bool available();  // AVX2 kernels in use and the processor has AVX-VNNI
std::int64_t panel_group_bytes(int group, bool with_min);
// Packs `rows` (up to 8; the rest of the panel is zero) unpacked weight rows
// (quant_impl.hpp's form: q rows * k, sc and mn rows * k / 16).
void pack_panel(int group, bool with_min, const std::int8_t* q, const float* sc, const float* mn, int rows,
                std::int64_t k, std::uint8_t* panel);
// mr (1 to 6) input rows against a panel: row i's values plus 128 at xu + i k,
// its steps at xd + i k / 32, its group sums times the step at
// xw + i k / group (read only with minimums); out[i os + j] for the 8 rows j.
void panel_product(int group, bool with_min, int mr, const std::uint8_t* panel, std::int64_t k, const std::uint8_t* xu,
                   const float* xd, const float* xw, float* out, std::int64_t os);
}  // namespace vnni

// x (m, k) f32 contiguous times the weight (n, k) transposed, plus bias (n)
// f32 when given. The weight is block-quantized or f32/f16/bf16, contiguous.
Result<Tensor> quantized_linear(const Tensor& x, const Tensor& w, const Tensor* bias);
// Rows `rows` (checked in range) of the contiguous rank-2 table, as f32.
Result<Tensor> dequantize_rows(const Tensor& table, std::span<const std::int64_t> rows);
// Conversions between block dtypes and float dtypes (contiguous results).
Result<Tensor> cast_quantized(const Tensor& src, DType dtype);

}  // namespace zelv_tensor::cpu
