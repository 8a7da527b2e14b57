// The emulated device's cuBLASLt: matrix products D = alpha op(A) op(B) +
// beta C (+ bias) on column-major matrices with leading dimensions, strided
// batches and transposes, computed in the calling thread.
//
// The subset: compute types 32F (with 16F, 16BF or 32F data, f32 scale) and
// 64F (64F data and scale); TRANSA/TRANSB N or T; epilogue DEFAULT or BIAS
// (bias of D's type, one value per row of D, the same for every batch);
// layouts in column order with BATCH_COUNT and STRIDED_BATCH_OFFSET;
// preferences MAX_WORKSPACE_BYTES and MIN_ALIGNMENT_{A,B,C,D}_BYTES; host
// pointers to alpha and beta. The heuristic returns one algorithm, which
// needs no workspace and remembers the alignments it was promised: a
// product run with it on a pointer less aligned than promised is refused.
#include <cublasLt.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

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

// Never destroyed: the back end keeps its handle for the process's life.
Live<cublasLtContext>& handles() { static auto* l = new Live<cublasLtContext>(); return *l; }
Live<MatmulDesc>& descs() { static auto* l = new Live<MatmulDesc>(); return *l; }
Live<Layout>& layouts() { static auto* l = new Live<Layout>(); return *l; }
Live<Preference>& prefs() { static auto* l = new Live<Preference>(); return *l; }

// Marks an algorithm that this heuristic handed out.
constexpr std::uint64_t kAlgoMark = 0x5a454c56'4c54414cull;

cublasStatus_t fail(cublasStatus_t s, const char* call, const std::string& why) {
  report(std::string(call) + ": " + why);
  return s;
}

std::string numbered(const char* kind, long long v) { return std::string(kind) + " " + std::to_string(v); }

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
  Elem elem = Elem::F32;
  std::uint64_t m = 0, n = 0, k = 0;
};

cublasStatus_t resolve(const char* call, cublasLtHandle_t h, cublasLtMatmulDesc_t opd, cublasLtMatrixLayout_t ad,
                       cublasLtMatrixLayout_t bd, cublasLtMatrixLayout_t cd, cublasLtMatrixLayout_t dd,
                       Problem* p) {
  if (!handles().get(h)) return fail(CUBLAS_STATUS_NOT_INITIALIZED, call, "not a live cuBLASLt handle");
  p->op = descs().get(opd);
  if (!p->op) return fail(CUBLAS_STATUS_INVALID_VALUE, call, "not a live matmul descriptor");
  p->a = layouts().get(ad);
  p->b = layouts().get(bd);
  p->c = layouts().get(cd);
  p->d = layouts().get(dd);
  if (!p->a || !p->b || !p->c || !p->d)
    return fail(CUBLAS_STATUS_INVALID_VALUE, call,
                std::string("layout of ") + (!p->a ? "A" : !p->b ? "B" : !p->c ? "C" : "D") +
                    " is not a live matrix layout");
  const Layout &a = *p->a, &b = *p->b, &c = *p->c, &d = *p->d;
  for (const Layout* l : {&b, &c, &d})
    if (l->type != a.type)
      return fail(CUBLAS_STATUS_NOT_SUPPORTED, call,
                  "mixed data types (" + dtype_name(a.type) + " and " + dtype_name(l->type) + ")");
  elem_of(a.type, &p->elem);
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
  if (p->op->epilogue == CUBLASLT_EPILOGUE_BIAS) {
    if (!p->op->bias)
      return fail(CUBLAS_STATUS_INVALID_VALUE, call, "CUBLASLT_EPILOGUE_BIAS without CUBLASLT_MATMUL_DESC_BIAS_POINTER");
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

// op(A) of one batch as an m x k column-major array of Acc.
template <class Acc>
void pack_a(const Problem& p, const std::uint8_t* a, std::vector<Acc>& out, std::vector<Acc>& tmp) {
  const std::size_t es = elem_size(p.elem), m = p.m, k = p.k;
  const std::size_t ld = static_cast<std::size_t>(p.a->ld);
  if (p.op->trans_a == CUBLAS_OP_N) {
    for (std::size_t q = 0; q < k; ++q) widen(p.elem, a + q * ld * es, m, out.data() + q * m);
    return;
  }
  tmp.resize(k);
  for (std::size_t i = 0; i < m; ++i) {
    widen(p.elem, a + i * ld * es, k, tmp.data());
    for (std::size_t q = 0; q < k; ++q) out[q * m + i] = tmp[q];
  }
}

// op(B) of one batch as n rows of k contiguous values (row j is column j of op(B)).
template <class Acc>
void pack_b(const Problem& p, const std::uint8_t* b, std::vector<Acc>& out, std::vector<Acc>& tmp) {
  const std::size_t es = elem_size(p.elem), n = p.n, k = p.k;
  const std::size_t ld = static_cast<std::size_t>(p.b->ld);
  if (p.op->trans_b == CUBLAS_OP_N) {
    for (std::size_t j = 0; j < n; ++j) widen(p.elem, b + j * ld * es, k, out.data() + j * k);
    return;
  }
  tmp.resize(n);
  for (std::size_t q = 0; q < k; ++q) {
    widen(p.elem, b + q * ld * es, n, tmp.data());
    for (std::size_t j = 0; j < n; ++j) out[j * k + q] = tmp[j];
  }
}

// acc (m x n, column-major) = ap (m x k) * bp^T; every sum runs over k in
// order, so the result does not depend on the blocking or the threads.
template <class Acc>
void product(std::size_t m, std::size_t n, std::size_t k, const Acc* __restrict ap, const Acc* __restrict bp,
             Acc* __restrict acc) {
  constexpr std::size_t kRows = 256, kDepth = 256;
  parallel_for(n, static_cast<double>(m) * n * k, [&](std::size_t j0, std::size_t j1) {
    for (std::size_t i0 = 0; i0 < m; i0 += kRows) {
      const std::size_t ib = std::min(kRows, m - i0);
      for (std::size_t q0 = 0; q0 < k; q0 += kDepth) {
        const std::size_t qe = std::min(k, q0 + kDepth);
        for (std::size_t j = j0; j < j1; ++j) {
          Acc* __restrict c = acc + j * m + i0;
          const Acc* brow = bp + j * k;
          for (std::size_t q = q0; q < qe; ++q) {
            const Acc bv = brow[q];
            const Acc* __restrict a = ap + q * m + i0;
#pragma GCC ivdep
            for (std::size_t i = 0; i < ib; ++i) c[i] += a[i] * bv;
          }
        }
      }
    }
  });
}

template <class Acc>
void run(const Problem& p, Acc alpha, Acc beta, const void* A, const void* B, const void* C, void* D) {
  const std::size_t es = elem_size(p.elem);
  const std::size_t m = p.m, n = p.n, k = p.k;
  std::vector<Acc> ap(m * k), bp(n * k), acc(m * n), tmp;
  std::vector<Acc> bias;
  if (p.op->epilogue == CUBLASLT_EPILOGUE_BIAS) {
    bias.resize(m);
    widen(p.elem, p.op->bias, m, bias.data());
  }
  const auto* a8 = static_cast<const std::uint8_t*>(A);
  const auto* b8 = static_cast<const std::uint8_t*>(B);
  const auto* c8 = static_cast<const std::uint8_t*>(C);
  auto* d8 = static_cast<std::uint8_t*>(D);
  for (std::size_t t = 0; t < static_cast<std::size_t>(p.d->batch); ++t) {
    std::fill(acc.begin(), acc.end(), Acc(0));
    if (k > 0) {
      pack_a(p, a8 + t * static_cast<std::size_t>(p.a->batch_stride) * es, ap, tmp);
      pack_b(p, b8 + t * static_cast<std::size_t>(p.b->batch_stride) * es, bp, tmp);
      product(m, n, k, ap.data(), bp.data(), acc.data());
    }
    const std::uint8_t* ct = c8 + t * static_cast<std::size_t>(p.c->batch_stride) * es;
    std::uint8_t* dt = d8 + t * static_cast<std::size_t>(p.d->batch_stride) * es;
    const std::size_t ldc = static_cast<std::size_t>(p.c->ld), ldd = static_cast<std::size_t>(p.d->ld);
    for (std::size_t j = 0; j < n; ++j)
      for (std::size_t i = 0; i < m; ++i) {
        Acc v = alpha * acc[j * m + i];
        if (beta != Acc(0)) v = v + beta * static_cast<Acc>(load_elem(p.elem, ct, j * ldc + i));
        if (!bias.empty()) v = v + bias[i];
        store_elem(p.elem, dt, j * ldd + i, v);
      }
  }
}

}  // namespace
}  // namespace zelv_cuda_emulator::libs

using namespace zelv_cuda_emulator::libs;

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
  if (!handle) return fail(CUBLAS_STATUS_INVALID_VALUE, "cublasLtCreate", "null handle pointer");
  *handle = handles().make();
  return CUBLAS_STATUS_SUCCESS;
}

cublasStatus_t cublasLtDestroy(cublasLtHandle_t handle) {
  if (!handles().destroy(handle))
    return fail(CUBLAS_STATUS_NOT_INITIALIZED, "cublasLtDestroy", "not a live cuBLASLt handle");
  return CUBLAS_STATUS_SUCCESS;
}

cublasStatus_t cublasLtMatmulDescCreate(cublasLtMatmulDesc_t* desc, cublasComputeType_t compute,
                                        cudaDataType_t scale) {
  const char* call = "cublasLtMatmulDescCreate";
  if (!desc) return fail(CUBLAS_STATUS_INVALID_VALUE, call, "null descriptor pointer");
  const bool ok = (compute == CUBLAS_COMPUTE_32F && scale == CUDA_R_32F) ||
                  (compute == CUBLAS_COMPUTE_64F && scale == CUDA_R_64F);
  if (!ok)
    return fail(CUBLAS_STATUS_NOT_SUPPORTED, call,
                compute_name(compute) + " with scale type " + dtype_name(scale) + " is not supported");
  MatmulDesc* d = descs().make();
  d->compute = compute;
  d->scale = scale;
  *desc = reinterpret_cast<cublasLtMatmulDesc_t>(d);
  return CUBLAS_STATUS_SUCCESS;
}

cublasStatus_t cublasLtMatmulDescDestroy(cublasLtMatmulDesc_t desc) {
  if (!descs().destroy(desc))
    return fail(CUBLAS_STATUS_INVALID_VALUE, "cublasLtMatmulDescDestroy", "not a live matmul descriptor");
  return CUBLAS_STATUS_SUCCESS;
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
    default:
      return fail(CUBLAS_STATUS_NOT_SUPPORTED, call, name + " is not supported by the emulated cuBLASLt");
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

cublasStatus_t cublasLtMatrixLayoutDestroy(cublasLtMatrixLayout_t layout) {
  if (!layouts().destroy(layout))
    return fail(CUBLAS_STATUS_INVALID_VALUE, "cublasLtMatrixLayoutDestroy", "not a live matrix layout");
  return CUBLAS_STATUS_SUCCESS;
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
        return fail(CUBLAS_STATUS_NOT_SUPPORTED, call, name + " = " + std::to_string(v) + ": negative strides are not supported");
      l->batch_stride = v;
      return CUBLAS_STATUS_SUCCESS;
    }
    default:
      return fail(CUBLAS_STATUS_NOT_SUPPORTED, call, name + " is not supported by the emulated cuBLASLt");
  }
}

cublasStatus_t cublasLtMatmulPreferenceCreate(cublasLtMatmulPreference_t* pref) {
  if (!pref) return fail(CUBLAS_STATUS_INVALID_VALUE, "cublasLtMatmulPreferenceCreate", "null preference pointer");
  *pref = reinterpret_cast<cublasLtMatmulPreference_t>(prefs().make());
  return CUBLAS_STATUS_SUCCESS;
}

cublasStatus_t cublasLtMatmulPreferenceDestroy(cublasLtMatmulPreference_t pref) {
  if (!prefs().destroy(pref))
    return fail(CUBLAS_STATUS_INVALID_VALUE, "cublasLtMatmulPreferenceDestroy", "not a live matmul preference");
  return CUBLAS_STATUS_SUCCESS;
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
    default:
      return fail(CUBLAS_STATUS_NOT_SUPPORTED, call, name + " is not supported by the emulated cuBLASLt");
  }
}

cublasStatus_t cublasLtMatmulAlgoGetHeuristic(cublasLtHandle_t handle, cublasLtMatmulDesc_t op,
                                              cublasLtMatrixLayout_t a, cublasLtMatrixLayout_t b,
                                              cublasLtMatrixLayout_t c, cublasLtMatrixLayout_t d,
                                              cublasLtMatmulPreference_t pref, int requested,
                                              cublasLtMatmulHeuristicResult_t results[], int* returned) {
  const char* call = "cublasLtMatmulAlgoGetHeuristic";
  if (!returned || (requested > 0 && !results))
    return fail(CUBLAS_STATUS_INVALID_VALUE, call, "null result pointer");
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
                              cudaStream_t) {
  const char* call = "cublasLtMatmul";
  Problem p;
  if (cublasStatus_t s = resolve(call, handle, op, a, b, c, d, &p); s != CUBLAS_STATUS_SUCCESS) return s;
  if (!alpha || !beta) return fail(CUBLAS_STATUS_INVALID_VALUE, call, "null alpha or beta");
  if (algo) {
    if (algo->data[0] != kAlgoMark)
      return fail(CUBLAS_STATUS_INVALID_VALUE, call, "algorithm not from cublasLtMatmulAlgoGetHeuristic");
    const void* ptrs[4] = {A, B, C, D};
    static const char* const names[4] = {"A", "B", "C", "D"};
    for (int i = 0; i < 4; ++i) {
      const std::uint64_t al = std::max<std::uint64_t>(algo->data[1 + i], 1);
      if (reinterpret_cast<std::uintptr_t>(ptrs[i]) % al != 0)
        return fail(CUBLAS_STATUS_INVALID_VALUE, call,
                    std::string(names[i]) + " is not aligned to the " + std::to_string(al) +
                        " bytes promised to the heuristic");
    }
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
  std::string bad = check_workspace(call, workspace, workspace_bytes);
  if (bad.empty() && p.k > 0) bad = check_region(call, "matrix A", matrix_region(A, *p.a, p.elem), true, false);
  if (bad.empty() && p.k > 0) bad = check_region(call, "matrix B", matrix_region(B, *p.b, p.elem), true, false);
  if (bad.empty() && need_c) bad = check_region(call, "matrix C", matrix_region(C, *p.c, p.elem), true, false);
  if (bad.empty() && p.op->epilogue == CUBLASLT_EPILOGUE_BIAS) {
    Region r;
    r.base = p.op->bias;
    r.elem = elem_size(p.elem);
    r.run = p.m;
    bad = check_region(call, "bias", r, true, false);
  }
  if (bad.empty()) bad = check_region(call, "matrix D", matrix_region(D, *p.d, p.elem), false, true);
  if (!bad.empty()) {
    report(bad);
    return CUBLAS_STATUS_EXECUTION_FAILED;
  }
  if (p.m == 0 || p.n == 0) return CUBLAS_STATUS_SUCCESS;
  if (wide)
    run<double>(p, al, be, A, B, C, D);
  else
    run<float>(p, static_cast<float>(al), static_cast<float>(be), A, B, C, D);
  return CUBLAS_STATUS_SUCCESS;
}

}  // extern "C"
