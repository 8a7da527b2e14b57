// The emulated device's cuBLASLt: matrix products D = alpha op(A) op(B) +
// beta C (+ bias) on column-major matrices with leading dimensions, strided
// batches and transposes, computed in the calling thread.
//
// The subset: compute types 32F (with 16F, 16BF or 32F data, f32 scale; 16F
// or 16BF A and B may meet 32F C and D) and 64F (64F data and scale); TRANSA/TRANSB N or T; epilogue DEFAULT or BIAS
// (bias of D's type, one value per row of D, the same for every batch);
// layouts in column order with BATCH_COUNT and STRIDED_BATCH_OFFSET;
// preferences MAX_WORKSPACE_BYTES and MIN_ALIGNMENT_{A,B,C,D}_BYTES; host
// pointers to alpha and beta. The heuristic returns one algorithm, which
// needs no workspace and remembers the alignments it was chosen for: a
// product run with it on a pointer less aligned than promised, or on
// layouts whose steps are less aligned than the heuristic saw them, is
// refused.
#include <cublasLt.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/cuda_emulator/counters.hpp"
#include "tests/support/cuda_emulator/libs/common.hpp"

struct cublasLtContext {
  int unused = 0;
};

namespace zelv_cuda_emulator::libs {
namespace {

struct MatmulDesc {
  cublasComputeType_t compute = CUBLAS_COMPUTE_32F;
  cudaDataType_t scale = CUDA_R_32F;
  cublasOperation_t trans_a = CUBLAS_OP_N, trans_b = CUBLAS_OP_N;
  cublasLtEpilogue_t epilogue = CUBLASLT_EPILOGUE_DEFAULT;
  const void* bias = nullptr;
};

struct Layout {
  cudaDataType_t type = CUDA_R_32F;
  std::uint64_t rows = 0, cols = 0;
  std::int64_t ld = 0;
  std::int32_t batch = 1;
  std::int64_t batch_stride = 0;
};

struct Preference {
  std::uint64_t max_workspace = 0;
  std::uint32_t align[4] = {256, 256, 256, 256};  // A, B, C, D
};

Live<cublasLtContext>& handles() { return live_table<cublasLtContext>(); }
Live<MatmulDesc>& descs() { return live_table<MatmulDesc>(); }
Live<Layout>& layouts() { return live_table<Layout>(); }
Live<Preference>& prefs() { return live_table<Preference>(); }

// Marks an algorithm that this heuristic handed out.
constexpr std::uint64_t kAlgoMark = 0x5a454c56'4c54414cull;

std::string desc_attr_name(cublasLtMatmulDescAttributes_t a) {
  switch (a) {
    case CUBLASLT_MATMUL_DESC_COMPUTE_TYPE: return "CUBLASLT_MATMUL_DESC_COMPUTE_TYPE";
    case CUBLASLT_MATMUL_DESC_SCALE_TYPE: return "CUBLASLT_MATMUL_DESC_SCALE_TYPE";
    case CUBLASLT_MATMUL_DESC_POINTER_MODE: return "CUBLASLT_MATMUL_DESC_POINTER_MODE";
    case CUBLASLT_MATMUL_DESC_TRANSA: return "CUBLASLT_MATMUL_DESC_TRANSA";
    case CUBLASLT_MATMUL_DESC_TRANSB: return "CUBLASLT_MATMUL_DESC_TRANSB";
    case CUBLASLT_MATMUL_DESC_TRANSC: return "CUBLASLT_MATMUL_DESC_TRANSC";
    case CUBLASLT_MATMUL_DESC_FILL_MODE: return "CUBLASLT_MATMUL_DESC_FILL_MODE";
    case CUBLASLT_MATMUL_DESC_EPILOGUE: return "CUBLASLT_MATMUL_DESC_EPILOGUE";
    case CUBLASLT_MATMUL_DESC_BIAS_POINTER: return "CUBLASLT_MATMUL_DESC_BIAS_POINTER";
    case CUBLASLT_MATMUL_DESC_BIAS_BATCH_STRIDE: return "CUBLASLT_MATMUL_DESC_BIAS_BATCH_STRIDE";
    case CUBLASLT_MATMUL_DESC_EPILOGUE_AUX_POINTER: return "CUBLASLT_MATMUL_DESC_EPILOGUE_AUX_POINTER";
    case CUBLASLT_MATMUL_DESC_EPILOGUE_AUX_LD: return "CUBLASLT_MATMUL_DESC_EPILOGUE_AUX_LD";
    case CUBLASLT_MATMUL_DESC_EPILOGUE_AUX_BATCH_STRIDE: return "CUBLASLT_MATMUL_DESC_EPILOGUE_AUX_BATCH_STRIDE";
    case CUBLASLT_MATMUL_DESC_ALPHA_VECTOR_BATCH_STRIDE: return "CUBLASLT_MATMUL_DESC_ALPHA_VECTOR_BATCH_STRIDE";
    case CUBLASLT_MATMUL_DESC_SM_COUNT_TARGET: return "CUBLASLT_MATMUL_DESC_SM_COUNT_TARGET";
    case CUBLASLT_MATMUL_DESC_A_SCALE_POINTER: return "CUBLASLT_MATMUL_DESC_A_SCALE_POINTER";
    case CUBLASLT_MATMUL_DESC_B_SCALE_POINTER: return "CUBLASLT_MATMUL_DESC_B_SCALE_POINTER";
    case CUBLASLT_MATMUL_DESC_C_SCALE_POINTER: return "CUBLASLT_MATMUL_DESC_C_SCALE_POINTER";
    case CUBLASLT_MATMUL_DESC_D_SCALE_POINTER: return "CUBLASLT_MATMUL_DESC_D_SCALE_POINTER";
    case CUBLASLT_MATMUL_DESC_AMAX_D_POINTER: return "CUBLASLT_MATMUL_DESC_AMAX_D_POINTER";
    case CUBLASLT_MATMUL_DESC_EPILOGUE_AUX_DATA_TYPE: return "CUBLASLT_MATMUL_DESC_EPILOGUE_AUX_DATA_TYPE";
    case CUBLASLT_MATMUL_DESC_EPILOGUE_AUX_SCALE_POINTER: return "CUBLASLT_MATMUL_DESC_EPILOGUE_AUX_SCALE_POINTER";
    case CUBLASLT_MATMUL_DESC_EPILOGUE_AUX_AMAX_POINTER: return "CUBLASLT_MATMUL_DESC_EPILOGUE_AUX_AMAX_POINTER";
    case CUBLASLT_MATMUL_DESC_FAST_ACCUM: return "CUBLASLT_MATMUL_DESC_FAST_ACCUM";
    case CUBLASLT_MATMUL_DESC_BIAS_DATA_TYPE: return "CUBLASLT_MATMUL_DESC_BIAS_DATA_TYPE";
    case CUBLASLT_MATMUL_DESC_A_SCALE_MODE: return "CUBLASLT_MATMUL_DESC_A_SCALE_MODE";
    case CUBLASLT_MATMUL_DESC_B_SCALE_MODE: return "CUBLASLT_MATMUL_DESC_B_SCALE_MODE";
    case CUBLASLT_MATMUL_DESC_C_SCALE_MODE: return "CUBLASLT_MATMUL_DESC_C_SCALE_MODE";
    case CUBLASLT_MATMUL_DESC_D_SCALE_MODE: return "CUBLASLT_MATMUL_DESC_D_SCALE_MODE";
    case CUBLASLT_MATMUL_DESC_EPILOGUE_AUX_SCALE_MODE: return "CUBLASLT_MATMUL_DESC_EPILOGUE_AUX_SCALE_MODE";
    case CUBLASLT_MATMUL_DESC_D_OUT_SCALE_POINTER: return "CUBLASLT_MATMUL_DESC_D_OUT_SCALE_POINTER";
    case CUBLASLT_MATMUL_DESC_D_OUT_SCALE_MODE: return "CUBLASLT_MATMUL_DESC_D_OUT_SCALE_MODE";
    case CUBLASLT_MATMUL_DESC_EMULATION_DESCRIPTOR: return "CUBLASLT_MATMUL_DESC_EMULATION_DESCRIPTOR";
    default: return numbered("matmul descriptor attribute", a);
  }
}

std::string layout_attr_name(cublasLtMatrixLayoutAttribute_t a) {
  switch (a) {
    case CUBLASLT_MATRIX_LAYOUT_TYPE: return "CUBLASLT_MATRIX_LAYOUT_TYPE";
    case CUBLASLT_MATRIX_LAYOUT_ORDER: return "CUBLASLT_MATRIX_LAYOUT_ORDER";
    case CUBLASLT_MATRIX_LAYOUT_ROWS: return "CUBLASLT_MATRIX_LAYOUT_ROWS";
    case CUBLASLT_MATRIX_LAYOUT_COLS: return "CUBLASLT_MATRIX_LAYOUT_COLS";
    case CUBLASLT_MATRIX_LAYOUT_LD: return "CUBLASLT_MATRIX_LAYOUT_LD";
    case CUBLASLT_MATRIX_LAYOUT_BATCH_COUNT: return "CUBLASLT_MATRIX_LAYOUT_BATCH_COUNT";
    case CUBLASLT_MATRIX_LAYOUT_STRIDED_BATCH_OFFSET: return "CUBLASLT_MATRIX_LAYOUT_STRIDED_BATCH_OFFSET";
    case CUBLASLT_MATRIX_LAYOUT_PLANE_OFFSET: return "CUBLASLT_MATRIX_LAYOUT_PLANE_OFFSET";
    case CUBLASLT_MATRIX_LAYOUT_BATCH_MODE: return "CUBLASLT_MATRIX_LAYOUT_BATCH_MODE";
    default: return numbered("matrix layout attribute", a);
  }
}

std::string pref_attr_name(cublasLtMatmulPreferenceAttributes_t a) {
  switch (a) {
    case CUBLASLT_MATMUL_PREF_SEARCH_MODE: return "CUBLASLT_MATMUL_PREF_SEARCH_MODE";
    case CUBLASLT_MATMUL_PREF_MAX_WORKSPACE_BYTES: return "CUBLASLT_MATMUL_PREF_MAX_WORKSPACE_BYTES";
    case CUBLASLT_MATMUL_PREF_REDUCTION_SCHEME_MASK: return "CUBLASLT_MATMUL_PREF_REDUCTION_SCHEME_MASK";
    case CUBLASLT_MATMUL_PREF_MIN_ALIGNMENT_A_BYTES: return "CUBLASLT_MATMUL_PREF_MIN_ALIGNMENT_A_BYTES";
    case CUBLASLT_MATMUL_PREF_MIN_ALIGNMENT_B_BYTES: return "CUBLASLT_MATMUL_PREF_MIN_ALIGNMENT_B_BYTES";
    case CUBLASLT_MATMUL_PREF_MIN_ALIGNMENT_C_BYTES: return "CUBLASLT_MATMUL_PREF_MIN_ALIGNMENT_C_BYTES";
    case CUBLASLT_MATMUL_PREF_MIN_ALIGNMENT_D_BYTES: return "CUBLASLT_MATMUL_PREF_MIN_ALIGNMENT_D_BYTES";
    case CUBLASLT_MATMUL_PREF_MAX_WAVES_COUNT: return "CUBLASLT_MATMUL_PREF_MAX_WAVES_COUNT";
    case CUBLASLT_MATMUL_PREF_IMPL_MASK: return "CUBLASLT_MATMUL_PREF_IMPL_MASK";
    default: return numbered("matmul preference attribute", a);
  }
}

std::string epilogue_name(std::uint32_t e) {
  switch (e) {
    case CUBLASLT_EPILOGUE_DEFAULT: return "CUBLASLT_EPILOGUE_DEFAULT";
    case CUBLASLT_EPILOGUE_RELU: return "CUBLASLT_EPILOGUE_RELU";
    case CUBLASLT_EPILOGUE_RELU_AUX: return "CUBLASLT_EPILOGUE_RELU_AUX";
    case CUBLASLT_EPILOGUE_BIAS: return "CUBLASLT_EPILOGUE_BIAS";
    case CUBLASLT_EPILOGUE_RELU_BIAS: return "CUBLASLT_EPILOGUE_RELU_BIAS";
    case CUBLASLT_EPILOGUE_RELU_AUX_BIAS: return "CUBLASLT_EPILOGUE_RELU_AUX_BIAS";
    case CUBLASLT_EPILOGUE_DRELU: return "CUBLASLT_EPILOGUE_DRELU";
    case CUBLASLT_EPILOGUE_DRELU_BGRAD: return "CUBLASLT_EPILOGUE_DRELU_BGRAD";
    case CUBLASLT_EPILOGUE_GELU: return "CUBLASLT_EPILOGUE_GELU";
    case CUBLASLT_EPILOGUE_GELU_AUX: return "CUBLASLT_EPILOGUE_GELU_AUX";
    case CUBLASLT_EPILOGUE_GELU_BIAS: return "CUBLASLT_EPILOGUE_GELU_BIAS";
    case CUBLASLT_EPILOGUE_GELU_AUX_BIAS: return "CUBLASLT_EPILOGUE_GELU_AUX_BIAS";
    case CUBLASLT_EPILOGUE_DGELU: return "CUBLASLT_EPILOGUE_DGELU";
    case CUBLASLT_EPILOGUE_DGELU_BGRAD: return "CUBLASLT_EPILOGUE_DGELU_BGRAD";
    case CUBLASLT_EPILOGUE_BGRADA: return "CUBLASLT_EPILOGUE_BGRADA";
    case CUBLASLT_EPILOGUE_BGRADB: return "CUBLASLT_EPILOGUE_BGRADB";
    default: return numbered("epilogue", e);
  }
}

std::string compute_name(cublasComputeType_t c) {
  switch (c) {
    case CUBLAS_COMPUTE_16F: return "CUBLAS_COMPUTE_16F";
    case CUBLAS_COMPUTE_16F_PEDANTIC: return "CUBLAS_COMPUTE_16F_PEDANTIC";
    case CUBLAS_COMPUTE_32F: return "CUBLAS_COMPUTE_32F";
    case CUBLAS_COMPUTE_32F_PEDANTIC: return "CUBLAS_COMPUTE_32F_PEDANTIC";
    case CUBLAS_COMPUTE_32F_FAST_16F: return "CUBLAS_COMPUTE_32F_FAST_16F";
    case CUBLAS_COMPUTE_32F_FAST_16BF: return "CUBLAS_COMPUTE_32F_FAST_16BF";
    case CUBLAS_COMPUTE_32F_FAST_TF32: return "CUBLAS_COMPUTE_32F_FAST_TF32";
    case CUBLAS_COMPUTE_64F: return "CUBLAS_COMPUTE_64F";
    case CUBLAS_COMPUTE_64F_PEDANTIC: return "CUBLAS_COMPUTE_64F_PEDANTIC";
    case CUBLAS_COMPUTE_32I: return "CUBLAS_COMPUTE_32I";
    case CUBLAS_COMPUTE_32I_PEDANTIC: return "CUBLAS_COMPUTE_32I_PEDANTIC";
    default: return numbered("compute type", c);
  }
}

std::string dtype_name(cudaDataType_t t) {
  switch (t) {
    case CUDA_R_16F: return "CUDA_R_16F";
    case CUDA_R_16BF: return "CUDA_R_16BF";
    case CUDA_R_32F: return "CUDA_R_32F";
    case CUDA_R_64F: return "CUDA_R_64F";
    case CUDA_C_16F: return "CUDA_C_16F";
    case CUDA_C_32F: return "CUDA_C_32F";
    case CUDA_C_64F: return "CUDA_C_64F";
    case CUDA_R_8I: return "CUDA_R_8I";
    case CUDA_R_8U: return "CUDA_R_8U";
    case CUDA_R_32I: return "CUDA_R_32I";
    case CUDA_R_8F_E4M3: return "CUDA_R_8F_E4M3";
    case CUDA_R_8F_E5M2: return "CUDA_R_8F_E5M2";
    default: return numbered("data type", t);
  }
}

std::string op_name(std::int32_t op) {
  switch (op) {
    case CUBLAS_OP_N: return "CUBLAS_OP_N";
    case CUBLAS_OP_T: return "CUBLAS_OP_T";
    case CUBLAS_OP_C: return "CUBLAS_OP_C";
    case CUBLAS_OP_CONJG: return "CUBLAS_OP_CONJG";
    default: return numbered("operation", op);
  }
}

bool elem_of(cudaDataType_t t, Elem* e) {
  switch (t) {
    case CUDA_R_16F: *e = Elem::F16; return true;
    case CUDA_R_16BF: *e = Elem::BF16; return true;
    case CUDA_R_32F: *e = Elem::F32; return true;
    case CUDA_R_64F: *e = Elem::F64; return true;
    default: return false;
  }
}

// The largest power of two up to 256 that divides the address.
std::uint64_t alignment_of(const void* p) {
  const std::uint64_t bits = reinterpret_cast<std::uintptr_t>(p) | 256u;
  return bits & (~bits + 1);
}

// How far a matrix's columns and batches lie apart, in bytes, as the
// alignment they keep: the largest power of two dividing each (log2), or 62
// for a step never taken (a single column or batch).
unsigned step_alignment_log2(std::int64_t elems, std::size_t elem_bytes, bool taken) {
  const std::uint64_t bytes = static_cast<std::uint64_t>(elems) * elem_bytes;
  if (!taken || bytes == 0) return 62;
  return static_cast<unsigned>(std::countr_zero(bytes));
}

std::string dims(const Layout& l) { return std::to_string(l.rows) + " x " + std::to_string(l.cols); }

// Reads a fixed-size attribute value.
template <class T>
bool attr_value(const void* buf, std::size_t size, T* out) {
  if (!buf || size != sizeof(T)) return false;
  std::memcpy(out, buf, sizeof(T));
  return true;
}

// Everything the heuristic and the product both require of the problem.
struct Problem {
  MatmulDesc* op = nullptr;
  Layout *a = nullptr, *b = nullptr, *c = nullptr, *d = nullptr;
  Elem elem = Elem::F32;      // A and B
  Elem out_elem = Elem::F32;  // C, D and the bias
  std::uint64_t m = 0, n = 0, k = 0;
  // A, B, C and D in turn: the layout, and the bytes of an element
  const Layout& layout(int i) const { return *(i == 0 ? a : i == 1 ? b : i == 2 ? c : d); }
  std::size_t elem_bytes(int i) const { return elem_size(i < 2 ? elem : out_elem); }
};

cublasStatus_t resolve(const char* call, cublasLtHandle_t h, cublasLtMatmulDesc_t opd, cublasLtMatrixLayout_t ad,
                       cublasLtMatrixLayout_t bd, cublasLtMatrixLayout_t cd, cublasLtMatrixLayout_t dd, Problem* p) {
  if (!handles().get(h)) return fail(CUBLAS_STATUS_NOT_INITIALIZED, call, "not a live cuBLASLt handle");
  p->op = descs().get(opd);
  if (!p->op) return fail(CUBLAS_STATUS_INVALID_VALUE, call, "not a live matmul descriptor");
  p->a = layouts().get(ad);
  p->b = layouts().get(bd);
  p->c = layouts().get(cd);
  p->d = layouts().get(dd);
  if (!p->a || !p->b || !p->c || !p->d)
    return fail(CUBLAS_STATUS_INVALID_VALUE, call,
                std::string("layout of ") +
                    (!p->a   ? "A"
                     : !p->b ? "B"
                     : !p->c ? "C"
                             : "D") +
                    " is not a live matrix layout");
  const Layout &a = *p->a, &b = *p->b, &c = *p->c, &d = *p->d;
  // A and B of one type, C and D of one type: that type, or f32 for 16-bit A and B
  const bool sixteen = a.type == CUDA_R_16F || a.type == CUDA_R_16BF;
  for (const Layout* l : {&b, &c, &d})
    if (l->type != a.type && !(l != &b && sixteen && l->type == CUDA_R_32F && c.type == d.type))
      return fail(CUBLAS_STATUS_NOT_SUPPORTED, call,
                  "mixed data types (" + dtype_name(a.type) + " and " + dtype_name(l->type) + ")");
  elem_of(a.type, &p->elem);
  elem_of(d.type, &p->out_elem);
  const bool wide = p->op->compute == CUBLAS_COMPUTE_64F;
  if (wide != (p->elem == Elem::F64))
    return fail(CUBLAS_STATUS_NOT_SUPPORTED, call,
                compute_name(p->op->compute) + " with " + dtype_name(a.type) + " matrices");
  p->m = d.rows;
  p->n = d.cols;
  const bool ta = p->op->trans_a == CUBLAS_OP_T, tb = p->op->trans_b == CUBLAS_OP_T;
  const std::uint64_t am = ta ? a.cols : a.rows;
  p->k = ta ? a.rows : a.cols;
  const std::uint64_t bk = tb ? b.cols : b.rows, bn = tb ? b.rows : b.cols;
  if (am != p->m || bn != p->n || bk != p->k)
    return fail(CUBLAS_STATUS_INVALID_VALUE, call,
                "shapes do not agree: A " + dims(a) + (ta ? " (transposed)" : "") + ", B " + dims(b) +
                    (tb ? " (transposed)" : "") + ", D " + dims(d));
  if (c.rows != d.rows || c.cols != d.cols)
    return fail(CUBLAS_STATUS_INVALID_VALUE, call, "C is " + dims(c) + " but D is " + dims(d));
  for (const Layout* l : {&a, &b, &c})
    if (l->batch != d.batch)
      return fail(CUBLAS_STATUS_INVALID_VALUE, call,
                  "batch counts differ (" + std::to_string(l->batch) + " and " + std::to_string(d.batch) + ")");
  // The batches of D are written at once: they may not share elements.
  if (d.batch > 1 && d.rows > 0 && d.cols > 0 &&
      static_cast<std::uint64_t>(d.batch_stride) < (d.cols - 1) * static_cast<std::uint64_t>(d.ld) + d.rows)
    return fail(CUBLAS_STATUS_INVALID_VALUE, call,
                "the batches of D overlap (stride " + std::to_string(d.batch_stride) + " for " + dims(d) +
                    " with leading dimension " + std::to_string(d.ld) + ")");
  if (p->op->epilogue == CUBLASLT_EPILOGUE_BIAS) {
    if (!p->op->bias)
      return fail(CUBLAS_STATUS_INVALID_VALUE, call,
                  "CUBLASLT_EPILOGUE_BIAS without CUBLASLT_MATMUL_DESC_BIAS_POINTER");
    if (wide) return fail(CUBLAS_STATUS_NOT_SUPPORTED, call, "CUBLASLT_EPILOGUE_BIAS with CUDA_R_64F matrices");
  }
  return CUBLAS_STATUS_SUCCESS;
}

Region matrix_region(const void* p, const Layout& l, Elem e) {
  Region r;
  r.base = p;
  r.elem = elem_size(e);
  r.run = l.rows;
  r.runs = l.cols;
  r.run_stride = static_cast<std::uint64_t>(l.ld);
  r.copies = static_cast<std::uint64_t>(l.batch);
  r.copy_stride = static_cast<std::uint64_t>(l.batch_stride);
  return r;
}

// `lines` contiguous lines of `run` values of Acc from a column-major
// source with leading dimension ld: line l is the source's column l, or,
// `across`, its row l. op(A) is gathered as k lines of m (column q of op(A)
// is line q), op(B) as n lines of k (column j of op(B) is line j).
template <class Acc>
void gather(Elem e, const std::uint8_t* src, std::size_t ld, std::size_t lines, std::size_t run, bool across, Acc* out,
            std::vector<Acc>& tmp) {
  const std::size_t es = elem_size(e);
  if (!across) {
    for (std::size_t l = 0; l < lines; ++l) widen(e, src + l * ld * es, run, out + l * run);
    return;
  }
  tmp.resize(lines);
  for (std::size_t t = 0; t < run; ++t) {
    widen(e, src + t * ld * es, lines, tmp.data());
    for (std::size_t l = 0; l < lines; ++l) out[l * run + t] = tmp[l];
  }
}

// acc (m x n, column-major) += ap (m x k) * bp^T over rows [i0, i0 + ib)
// and depths [q0, qe) of columns [j, j + 4): the four columns' partial sums
// stay in registers while the depth runs.
template <class Acc>
void four_columns(std::size_t m, std::size_t k, std::size_t i0, std::size_t ib, std::size_t q0, std::size_t qe,
                  std::size_t j, const Acc* __restrict ap, const Acc* __restrict bp, Acc* __restrict acc) {
  using V = Vec<Acc>;
  constexpr std::size_t L = kLanes<Acc>;
  const Acc *b0 = bp + j * k, *b1 = b0 + k, *b2 = b1 + k, *b3 = b2 + k;
  Acc *c0 = acc + j * m, *c1 = c0 + m, *c2 = c1 + m, *c3 = c2 + m;
  std::size_t i = i0;
  for (; i + 2 * L <= i0 + ib; i += 2 * L) {
    V s0 = load<Acc>(c0 + i), s1 = load<Acc>(c1 + i), s2 = load<Acc>(c2 + i), s3 = load<Acc>(c3 + i);
    V t0 = load<Acc>(c0 + i + L), t1 = load<Acc>(c1 + i + L), t2 = load<Acc>(c2 + i + L), t3 = load<Acc>(c3 + i + L);
    for (std::size_t q = q0; q < qe; ++q) {
      const V a = load<Acc>(ap + q * m + i), e = load<Acc>(ap + q * m + i + L);
      const Acc x0 = b0[q], x1 = b1[q], x2 = b2[q], x3 = b3[q];
      s0 += a * x0;
      t0 += e * x0;
      s1 += a * x1;
      t1 += e * x1;
      s2 += a * x2;
      t2 += e * x2;
      s3 += a * x3;
      t3 += e * x3;
    }
    store(c0 + i, s0);
    store(c1 + i, s1);
    store(c2 + i, s2);
    store(c3 + i, s3);
    store(c0 + i + L, t0);
    store(c1 + i + L, t1);
    store(c2 + i + L, t2);
    store(c3 + i + L, t3);
  }
  for (; i + L <= i0 + ib; i += L) {
    V s0 = load<Acc>(c0 + i), s1 = load<Acc>(c1 + i), s2 = load<Acc>(c2 + i), s3 = load<Acc>(c3 + i);
    for (std::size_t q = q0; q < qe; ++q) {
      const V a = load<Acc>(ap + q * m + i);
      s0 += a * b0[q];
      s1 += a * b1[q];
      s2 += a * b2[q];
      s3 += a * b3[q];
    }
    store(c0 + i, s0);
    store(c1 + i, s1);
    store(c2 + i, s2);
    store(c3 + i, s3);
  }
  for (; i < i0 + ib; ++i)
    for (std::size_t q = q0; q < qe; ++q) {
      const Acc a = ap[q * m + i];
      c0[i] += a * b0[q];
      c1[i] += a * b1[q];
      c2[i] += a * b2[q];
      c3[i] += a * b3[q];
    }
}

// acc (m x n, column-major) = ap (m x k) * bp^T; every sum runs over k in
// order, so the result does not depend on the blocking or the threads.
template <class Acc>
void product(std::size_t m, std::size_t n, std::size_t k, const Acc* __restrict ap, const Acc* __restrict bp,
             Acc* __restrict acc) {
  constexpr std::size_t kRows = 128, kDepth = 256;
  // Threads take groups of four columns.
  const std::size_t groups = (n + 3) / 4;
  parallel_for(groups, static_cast<double>(m) * n * k, [&](std::size_t g0, std::size_t g1) {
    const std::size_t j0 = g0 * 4, j1 = std::min(n, g1 * 4);
    for (std::size_t i0 = 0; i0 < m; i0 += kRows) {
      const std::size_t ib = std::min(kRows, m - i0);
      for (std::size_t q0 = 0; q0 < k; q0 += kDepth) {
        const std::size_t qe = std::min(k, q0 + kDepth);
        std::size_t j = j0;
        for (; j + 4 <= j1; j += 4) four_columns(m, k, i0, ib, q0, qe, j, ap, bp, acc);
        for (; j < j1; ++j) {
          const Acc* brow = bp + j * k;
          for (std::size_t q = q0; q < qe; ++q) axpy(acc + j * m + i0, ap + q * m + i0, brow[q], ib);
        }
      }
    }
  });
}

template <class Acc>
void run(const Problem& p, Acc alpha, Acc beta, const void* A, const void* B, const void* C, void* D) {
  const std::size_t es = elem_size(p.elem), os = elem_size(p.out_elem);
  const std::size_t m = p.m, n = p.n, k = p.k;
  std::vector<Acc> ap(m * k), bp(n * k), acc(m * n), tmp;
  std::vector<Acc> bias;
  if (p.op->epilogue == CUBLASLT_EPILOGUE_BIAS) {
    bias.resize(m);
    widen(p.out_elem, p.op->bias, m, bias.data());
  }
  const auto* a8 = static_cast<const std::uint8_t*>(A);
  const auto* b8 = static_cast<const std::uint8_t*>(B);
  const auto* c8 = static_cast<const std::uint8_t*>(C);
  auto* d8 = static_cast<std::uint8_t*>(D);
  for (std::size_t t = 0; t < static_cast<std::size_t>(p.d->batch); ++t) {
    std::fill(acc.begin(), acc.end(), Acc(0));
    if (k > 0) {
      gather(p.elem, a8 + t * static_cast<std::size_t>(p.a->batch_stride) * es, static_cast<std::size_t>(p.a->ld), k, m,
             p.op->trans_a == CUBLAS_OP_T, ap.data(), tmp);
      gather(p.elem, b8 + t * static_cast<std::size_t>(p.b->batch_stride) * es, static_cast<std::size_t>(p.b->ld), n, k,
             p.op->trans_b == CUBLAS_OP_T, bp.data(), tmp);
      product(m, n, k, ap.data(), bp.data(), acc.data());
    }
    const std::uint8_t* ct = c8 + t * static_cast<std::size_t>(p.c->batch_stride) * os;
    std::uint8_t* dt = d8 + t * static_cast<std::size_t>(p.d->batch_stride) * os;
    const std::size_t ldc = static_cast<std::size_t>(p.c->ld), ldd = static_cast<std::size_t>(p.d->ld);
    for (std::size_t j = 0; j < n; ++j)
      for (std::size_t i = 0; i < m; ++i) {
        Acc v = alpha * acc[j * m + i];
        if (beta != Acc(0)) v = v + beta * static_cast<Acc>(load_elem(p.out_elem, ct, j * ldc + i));
        if (!bias.empty()) v = v + bias[i];
        store_elem(p.out_elem, dt, j * ldd + i, v);
      }
  }
}

}  // namespace
}  // namespace zelv_cuda_emulator::libs

using namespace zelv_cuda_emulator::libs;
namespace counters = zelv_cuda_emulator::counters;

extern "C" {

const char* cublasLtGetStatusString(cublasStatus_t status) {
  switch (status) {
    case CUBLAS_STATUS_SUCCESS: return "CUBLAS_STATUS_SUCCESS";
    case CUBLAS_STATUS_NOT_INITIALIZED: return "CUBLAS_STATUS_NOT_INITIALIZED";
    case CUBLAS_STATUS_ALLOC_FAILED: return "CUBLAS_STATUS_ALLOC_FAILED";
    case CUBLAS_STATUS_INVALID_VALUE: return "CUBLAS_STATUS_INVALID_VALUE";
    case CUBLAS_STATUS_ARCH_MISMATCH: return "CUBLAS_STATUS_ARCH_MISMATCH";
    case CUBLAS_STATUS_MAPPING_ERROR: return "CUBLAS_STATUS_MAPPING_ERROR";
    case CUBLAS_STATUS_EXECUTION_FAILED: return "CUBLAS_STATUS_EXECUTION_FAILED";
    case CUBLAS_STATUS_INTERNAL_ERROR: return "CUBLAS_STATUS_INTERNAL_ERROR";
    case CUBLAS_STATUS_NOT_SUPPORTED: return "CUBLAS_STATUS_NOT_SUPPORTED";
    case CUBLAS_STATUS_LICENSE_ERROR: return "CUBLAS_STATUS_LICENSE_ERROR";
  }
  return "CUBLAS_STATUS_UNKNOWN";
}

cublasStatus_t cublasLtCreate(cublasLtHandle_t* handle) {
  return make_into(handles(), handle, CUBLAS_STATUS_SUCCESS, CUBLAS_STATUS_INVALID_VALUE, "cublasLtCreate");
}

cublasStatus_t cublasLtDestroy(cublasLtHandle_t p) {
  return destroy_from(handles(), p, CUBLAS_STATUS_SUCCESS, CUBLAS_STATUS_NOT_INITIALIZED, false, "cublasLtDestroy",
                      "cuBLASLt handle");
}

cublasStatus_t cublasLtMatmulDescCreate(cublasLtMatmulDesc_t* desc, cublasComputeType_t compute, cudaDataType_t scale) {
  const char* call = "cublasLtMatmulDescCreate";
  if (!desc) return fail(CUBLAS_STATUS_INVALID_VALUE, call, "null descriptor pointer");
  const bool ok =
      (compute == CUBLAS_COMPUTE_32F && scale == CUDA_R_32F) || (compute == CUBLAS_COMPUTE_64F && scale == CUDA_R_64F);
  if (!ok)
    return fail(CUBLAS_STATUS_NOT_SUPPORTED, call,
                compute_name(compute) + " with scale type " + dtype_name(scale) + " is not supported");
  MatmulDesc* d = descs().make();
  d->compute = compute;
  d->scale = scale;
  *desc = reinterpret_cast<cublasLtMatmulDesc_t>(d);
  return CUBLAS_STATUS_SUCCESS;
}

cublasStatus_t cublasLtMatmulDescDestroy(cublasLtMatmulDesc_t p) {
  return destroy_from(descs(), p, CUBLAS_STATUS_SUCCESS, CUBLAS_STATUS_INVALID_VALUE, false,
                      "cublasLtMatmulDescDestroy", "matmul descriptor");
}

cublasStatus_t cublasLtMatmulDescSetAttribute(cublasLtMatmulDesc_t desc, cublasLtMatmulDescAttributes_t attr,
                                              const void* buf, size_t size) {
  const char* call = "cublasLtMatmulDescSetAttribute";
  MatmulDesc* d = descs().get(desc);
  if (!d) return fail(CUBLAS_STATUS_INVALID_VALUE, call, "not a live matmul descriptor");
  const std::string name = desc_attr_name(attr);
  const auto bad_size = [&] {
    return fail(CUBLAS_STATUS_INVALID_VALUE, call, name + ": value of " + std::to_string(size) + " bytes");
  };
  switch (attr) {
    case CUBLASLT_MATMUL_DESC_TRANSA:
    case CUBLASLT_MATMUL_DESC_TRANSB: {
      std::int32_t v = 0;
      if (!attr_value(buf, size, &v)) return bad_size();
      if (v != CUBLAS_OP_N && v != CUBLAS_OP_T)
        return fail(CUBLAS_STATUS_NOT_SUPPORTED, call, name + " = " + op_name(v) + " is not supported");
      (attr == CUBLASLT_MATMUL_DESC_TRANSA ? d->trans_a : d->trans_b) = static_cast<cublasOperation_t>(v);
      return CUBLAS_STATUS_SUCCESS;
    }
    case CUBLASLT_MATMUL_DESC_EPILOGUE: {
      std::uint32_t v = 0;
      if (!attr_value(buf, size, &v)) return bad_size();
      if (v != CUBLASLT_EPILOGUE_DEFAULT && v != CUBLASLT_EPILOGUE_BIAS)
        return fail(CUBLAS_STATUS_NOT_SUPPORTED, call, name + " = " + epilogue_name(v) + " is not supported");
      d->epilogue = static_cast<cublasLtEpilogue_t>(v);
      return CUBLAS_STATUS_SUCCESS;
    }
    case CUBLASLT_MATMUL_DESC_BIAS_POINTER: {
      const void* v = nullptr;
      if (!attr_value(buf, size, &v)) return bad_size();
      d->bias = v;
      return CUBLAS_STATUS_SUCCESS;
    }
    default: return fail(CUBLAS_STATUS_NOT_SUPPORTED, call, name + " is not supported by the emulated cuBLASLt");
  }
}

cublasStatus_t cublasLtMatrixLayoutCreate(cublasLtMatrixLayout_t* layout, cudaDataType type, uint64_t rows,
                                          uint64_t cols, int64_t ld) {
  const char* call = "cublasLtMatrixLayoutCreate";
  if (!layout) return fail(CUBLAS_STATUS_INVALID_VALUE, call, "null layout pointer");
  Elem e;
  if (!elem_of(type, &e)) return fail(CUBLAS_STATUS_NOT_SUPPORTED, call, dtype_name(type) + " is not supported");
  constexpr std::uint64_t kMax = INT32_MAX;
  if (rows > kMax || cols > kMax)
    return fail(CUBLAS_STATUS_NOT_SUPPORTED, call,
                std::to_string(rows) + " x " + std::to_string(cols) + " exceeds int32 sizes");
  if (ld < 0 || (rows > 0 && static_cast<std::uint64_t>(ld) < rows))
    return fail(CUBLAS_STATUS_INVALID_VALUE, call,
                "leading dimension " + std::to_string(ld) + " below the " + std::to_string(rows) + " rows");
  Layout* l = layouts().make();
  l->type = type;
  l->rows = rows;
  l->cols = cols;
  l->ld = ld;
  *layout = reinterpret_cast<cublasLtMatrixLayout_t>(l);
  return CUBLAS_STATUS_SUCCESS;
}

cublasStatus_t cublasLtMatrixLayoutDestroy(cublasLtMatrixLayout_t p) {
  return destroy_from(layouts(), p, CUBLAS_STATUS_SUCCESS, CUBLAS_STATUS_INVALID_VALUE, false,
                      "cublasLtMatrixLayoutDestroy", "matrix layout");
}

cublasStatus_t cublasLtMatrixLayoutSetAttribute(cublasLtMatrixLayout_t layout, cublasLtMatrixLayoutAttribute_t attr,
                                                const void* buf, size_t size) {
  const char* call = "cublasLtMatrixLayoutSetAttribute";
  Layout* l = layouts().get(layout);
  if (!l) return fail(CUBLAS_STATUS_INVALID_VALUE, call, "not a live matrix layout");
  const std::string name = layout_attr_name(attr);
  switch (attr) {
    case CUBLASLT_MATRIX_LAYOUT_BATCH_COUNT: {
      std::int32_t v = 0;
      if (!attr_value(buf, size, &v))
        return fail(CUBLAS_STATUS_INVALID_VALUE, call, name + ": value of " + std::to_string(size) + " bytes");
      if (v < 1) return fail(CUBLAS_STATUS_INVALID_VALUE, call, name + " = " + std::to_string(v));
      l->batch = v;
      return CUBLAS_STATUS_SUCCESS;
    }
    case CUBLASLT_MATRIX_LAYOUT_STRIDED_BATCH_OFFSET: {
      std::int64_t v = 0;
      if (!attr_value(buf, size, &v))
        return fail(CUBLAS_STATUS_INVALID_VALUE, call, name + ": value of " + std::to_string(size) + " bytes");
      if (v < 0)
        return fail(CUBLAS_STATUS_NOT_SUPPORTED, call,
                    name + " = " + std::to_string(v) + ": negative strides are not supported");
      l->batch_stride = v;
      return CUBLAS_STATUS_SUCCESS;
    }
    default: return fail(CUBLAS_STATUS_NOT_SUPPORTED, call, name + " is not supported by the emulated cuBLASLt");
  }
}

cublasStatus_t cublasLtMatmulPreferenceCreate(cublasLtMatmulPreference_t* pref) {
  return make_into(prefs(), pref, CUBLAS_STATUS_SUCCESS, CUBLAS_STATUS_INVALID_VALUE, "cublasLtMatmulPreferenceCreate");
}

cublasStatus_t cublasLtMatmulPreferenceDestroy(cublasLtMatmulPreference_t p) {
  return destroy_from(prefs(), p, CUBLAS_STATUS_SUCCESS, CUBLAS_STATUS_INVALID_VALUE, false,
                      "cublasLtMatmulPreferenceDestroy", "matmul preference");
}

cublasStatus_t cublasLtMatmulPreferenceSetAttribute(cublasLtMatmulPreference_t pref,
                                                    cublasLtMatmulPreferenceAttributes_t attr, const void* buf,
                                                    size_t size) {
  const char* call = "cublasLtMatmulPreferenceSetAttribute";
  Preference* p = prefs().get(pref);
  if (!p) return fail(CUBLAS_STATUS_INVALID_VALUE, call, "not a live matmul preference");
  const std::string name = pref_attr_name(attr);
  const auto bad_size = [&] {
    return fail(CUBLAS_STATUS_INVALID_VALUE, call, name + ": value of " + std::to_string(size) + " bytes");
  };
  switch (attr) {
    case CUBLASLT_MATMUL_PREF_MAX_WORKSPACE_BYTES:
      if (!attr_value(buf, size, &p->max_workspace)) return bad_size();
      return CUBLAS_STATUS_SUCCESS;
    case CUBLASLT_MATMUL_PREF_MIN_ALIGNMENT_A_BYTES:
    case CUBLASLT_MATMUL_PREF_MIN_ALIGNMENT_B_BYTES:
    case CUBLASLT_MATMUL_PREF_MIN_ALIGNMENT_C_BYTES:
    case CUBLASLT_MATMUL_PREF_MIN_ALIGNMENT_D_BYTES: {
      std::uint32_t v = 0;
      if (!attr_value(buf, size, &v)) return bad_size();
      p->align[attr - CUBLASLT_MATMUL_PREF_MIN_ALIGNMENT_A_BYTES] = v;
      return CUBLAS_STATUS_SUCCESS;
    }
    default: return fail(CUBLAS_STATUS_NOT_SUPPORTED, call, name + " is not supported by the emulated cuBLASLt");
  }
}

cublasStatus_t cublasLtMatmulAlgoGetHeuristic(cublasLtHandle_t handle, cublasLtMatmulDesc_t op,
                                              cublasLtMatrixLayout_t a, cublasLtMatrixLayout_t b,
                                              cublasLtMatrixLayout_t c, cublasLtMatrixLayout_t d,
                                              cublasLtMatmulPreference_t pref, int requested,
                                              cublasLtMatmulHeuristicResult_t results[], int* returned) {
  const char* call = "cublasLtMatmulAlgoGetHeuristic";
  if (!returned || (requested > 0 && !results)) return fail(CUBLAS_STATUS_INVALID_VALUE, call, "null result pointer");
  *returned = 0;
  if (requested < 1)
    return fail(CUBLAS_STATUS_INVALID_VALUE, call, "requested " + std::to_string(requested) + " algorithms");
  Problem p;
  if (cublasStatus_t s = resolve(call, handle, op, a, b, c, d, &p); s != CUBLAS_STATUS_SUCCESS) return s;
  const Preference* pr = prefs().get(pref);
  if (!pr) return fail(CUBLAS_STATUS_INVALID_VALUE, call, "not a live matmul preference");
  cublasLtMatmulHeuristicResult_t r;
  std::memset(&r, 0, sizeof r);
  r.algo.data[0] = kAlgoMark;
  for (int i = 0; i < 4; ++i) r.algo.data[1 + i] = pr->align[i];
  // the layouts' steps it was chosen for: byte i the leading dimension's, 4 + i the batch stride's
  for (int i = 0; i < 4; ++i) {
    const Layout& l = p.layout(i);
    r.algo.data[6] |= std::uint64_t{step_alignment_log2(l.ld, p.elem_bytes(i), l.cols > 1)} << (8 * i);
    r.algo.data[6] |= std::uint64_t{step_alignment_log2(l.batch_stride, p.elem_bytes(i), l.batch > 1)} << (8 * (4 + i));
  }
  // the bias pointer is not read here, but its alignment chooses the
  // algorithm (cublasLt.h, CUBLASLT_MATMUL_DESC_BIAS_POINTER)
  r.algo.data[5] = p.op->epilogue == CUBLASLT_EPILOGUE_BIAS ? alignment_of(p.op->bias) : 0;
  r.workspaceSize = 0;
  r.state = CUBLAS_STATUS_SUCCESS;
  r.wavesCount = 1.0f;
  results[0] = r;
  *returned = 1;
  return CUBLAS_STATUS_SUCCESS;
}

cublasStatus_t cublasLtMatmul(cublasLtHandle_t handle, cublasLtMatmulDesc_t op, const void* alpha, const void* A,
                              cublasLtMatrixLayout_t a, const void* B, cublasLtMatrixLayout_t b, const void* beta,
                              const void* C, cublasLtMatrixLayout_t c, void* D, cublasLtMatrixLayout_t d,
                              const cublasLtMatmulAlgo_t* algo, void* workspace, size_t workspace_bytes,
                              cudaStream_t stream) {
  const char* call = "cublasLtMatmul";
  Problem p;
  if (cublasStatus_t s = resolve(call, handle, op, a, b, c, d, &p); s != CUBLAS_STATUS_SUCCESS) return s;
  if (!alpha || !beta) return fail(CUBLAS_STATUS_INVALID_VALUE, call, "null alpha or beta");
  if (algo) {
    if (algo->data[0] != kAlgoMark)
      return fail(CUBLAS_STATUS_INVALID_VALUE, call, "algorithm not from cublasLtMatmulAlgoGetHeuristic");
    // The preference promised each pointer's alignment (cublasLt.h,
    // CUBLASLT_MATMUL_PREF_MIN_ALIGNMENT_A_BYTES: "Minimum buffer
    // alignment"); the heuristic saw the leading dimensions and batch
    // strides, and chose an algorithm that works with them. What the
    // algorithm needs covers all three (CUBLASLT_ALGO_CAP_MIN_ALIGNMENT_A_BYTES):
    // at most the promise, and at most what the steps then kept.
    static const char* const names[4] = {"A", "B", "C", "D"};
    const void* ptrs[4] = {A, B, C, D};
    for (int i = 0; i < 4; ++i) {
      const std::uint64_t al = std::max<std::uint64_t>(algo->data[1 + i], 1);
      if (reinterpret_cast<std::uintptr_t>(ptrs[i]) % al != 0)
        return fail(CUBLAS_STATUS_INVALID_VALUE, call,
                    std::string(names[i]) + " is not aligned to the " + std::to_string(al) +
                        " bytes promised to the heuristic");
      const Layout& l = p.layout(i);
      const struct {
        const char* what;
        std::int64_t elems;
        bool taken;
        unsigned chosen_log2;
      } steps[2] = {{"leading dimension", l.ld, l.cols > 1, static_cast<unsigned>(algo->data[6] >> (8 * i)) & 63},
                    {"batch stride", l.batch_stride, l.batch > 1,
                     static_cast<unsigned>(algo->data[6] >> (8 * (4 + i))) & 63}};
      for (const auto& st : steps) {
        const std::uint64_t need = std::min<std::uint64_t>(al, std::uint64_t{1} << st.chosen_log2);
        const std::uint64_t bytes = static_cast<std::uint64_t>(st.elems) * p.elem_bytes(i);
        if (st.taken && bytes % need != 0)
          return fail(CUBLAS_STATUS_INVALID_VALUE, call,
                      std::string("the ") + st.what + " of " + names[i] + " (" + std::to_string(bytes) +
                          " bytes) is not a multiple of the " + std::to_string(need) +
                          " bytes the algorithm was chosen for");
      }
    }
    if (p.op->epilogue == CUBLASLT_EPILOGUE_BIAS && alignment_of(p.op->bias) < algo->data[5])
      return fail(CUBLAS_STATUS_INVALID_VALUE, call,
                  "the bias pointer is aligned to " + std::to_string(alignment_of(p.op->bias)) +
                      " bytes, the algorithm was chosen for " + std::to_string(algo->data[5]));
  }
  if (C == D && (p.c->ld != p.d->ld || p.c->batch_stride != p.d->batch_stride))
    return fail(CUBLAS_STATUS_INVALID_VALUE, call, "in place (C == D) with different layouts of C and D");
  const bool wide = p.elem == Elem::F64;
  double al = 0, be = 0;
  if (wide) {
    std::memcpy(&al, alpha, 8);
    std::memcpy(&be, beta, 8);
  } else {
    float f;
    std::memcpy(&f, alpha, 4);
    al = f;
    std::memcpy(&f, beta, 4);
    be = f;
  }
  const bool need_c = be != 0.0;
  // The call's own copy of the problem: the program may destroy its
  // descriptors once the call returns, before queued work runs.
  struct Frozen {
    MatmulDesc op;
    Layout a, b, c, d;
    Problem p;
  };
  auto f = std::make_shared<Frozen>(Frozen{*p.op, *p.a, *p.b, *p.c, *p.d, p});
  f->p.op = &f->op, f->p.a = &f->a, f->p.b = &f->b, f->p.c = &f->c, f->p.d = &f->d;
  auto check = [f, call, A, B, C, D, need_c, workspace, workspace_bytes](bool full) {
    const Problem& q = f->p;
    std::string bad = check_workspace(call, workspace, workspace_bytes);
    if (bad.empty() && q.k > 0) bad = check_region(call, "matrix A", matrix_region(A, *q.a, q.elem), full, false);
    if (bad.empty() && q.k > 0) bad = check_region(call, "matrix B", matrix_region(B, *q.b, q.elem), full, false);
    if (bad.empty() && need_c) bad = check_region(call, "matrix C", matrix_region(C, *q.c, q.out_elem), full, false);
    if (bad.empty() && q.op->epilogue == CUBLASLT_EPILOGUE_BIAS) {
      Region r;
      r.base = q.op->bias;
      r.elem = elem_size(q.out_elem);
      r.run = q.m;
      bad = check_region(call, "bias", r, full, false);
    }
    if (bad.empty()) bad = check_region(call, "matrix D", matrix_region(D, *q.d, q.out_elem), false, full);
    return bad;
  };
  auto compute = [f, wide, al, be, A, B, C, D, need_c] {
    const Problem& q = f->p;
    if (counters::enabled())
      counters::library_call(
          "{\"library\":\"cuBLASLt\",\"call\":\"matmul\",\"type\":\"" + dtype_name(q.a->type) +
          "\",\"element_bytes\":" + std::to_string(elem_size(q.elem)) +
          ",\"output_bytes\":" + std::to_string(elem_size(q.out_elem)) + ",\"m\":" + std::to_string(q.m) +
          ",\"n\":" + std::to_string(q.n) + ",\"k\":" + std::to_string(q.k) +
          ",\"batch\":" + std::to_string(q.d->batch) + ",\"a_shared\":" +
          (q.d->batch > 1 && q.a->batch_stride == 0 ? "true" : "false") + ",\"b_shared\":" +
          (q.d->batch > 1 && q.b->batch_stride == 0 ? "true" : "false") +
          ",\"bias\":" + (q.op->epilogue == CUBLASLT_EPILOGUE_BIAS ? "true" : "false") +
          ",\"beta\":" + (need_c ? "true" : "false") + "}");
    if (q.m == 0 || q.n == 0 || counters::sampling()) return;
    if (wide)
      run<double>(q, al, be, A, B, C, D);
    else
      run<float>(q, static_cast<float>(al), static_cast<float>(be), A, B, C, D);
  };
  return run_on_stream(call, stream, check, compute) ? CUBLAS_STATUS_SUCCESS : CUBLAS_STATUS_EXECUTION_FAILED;
}

}  // extern "C"
