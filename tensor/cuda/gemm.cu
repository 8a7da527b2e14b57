// Matrix products through cuBLASLt.
//
// cuBLASLt is column-major: the row-major product C (m, n) = A (m, k) B (k, n)
// is computed as the column-major C^T (n, m) = B^T (n, k) A^T (k, m), so b's
// memory is cuBLASLt's first operand and a's the second. An operand whose
// rows or columns are unit-stride is used where it lies (transposed when its
// columns are); any other view is made contiguous first. Batch strides are
// passed as they are, 0 included. f16/bf16 multiply on tensor cores with f32
// accumulation and one rounding of the result; f32 is computed in f32 (no
// TF32), f64 in f64. The bias is added in the epilogue, before the rounding.
#include <cublasLt.h>

#include <mutex>
#include <optional>

#include "tensor/cuda/common.hpp"

namespace zelv_tensor::cuda {

namespace {

constexpr std::size_t kWorkspaceBytes = std::size_t{32} << 20;

Status lt_check(const char* call, cublasStatus_t s) {
  if (s == CUBLAS_STATUS_SUCCESS) return {};
  return zelv::err(std::string(call) + ": " + cublasLtGetStatusString(s));
}

Result<cublasLtHandle_t> lt_handle() {
  static std::mutex mu;
  static cublasLtHandle_t h = nullptr;
  std::lock_guard lock(mu);
  if (!h) ZELV_CHECK(lt_check("cublasLtCreate", cublasLtCreate(&h)));
  return h;
}

// RAII holders of the descriptors of one call.
struct Desc {
  cublasLtMatmulDesc_t op = nullptr;
  cublasLtMatrixLayout_t a = nullptr, b = nullptr, d = nullptr;
  cublasLtMatmulPreference_t pref = nullptr;
  ~Desc() {
    if (pref) cublasLtMatmulPreferenceDestroy(pref);
    if (d) cublasLtMatrixLayoutDestroy(d);
    if (b) cublasLtMatrixLayoutDestroy(b);
    if (a) cublasLtMatrixLayoutDestroy(a);
    if (op) cublasLtMatmulDescDestroy(op);
  }
};

// An operand as cuBLASLt reads it: a column-major matrix of `rows` x `cols`
// with leading dimension `ld`, transposed or not.
struct Operand {
  const void* ptr = nullptr;
  bool trans = false;
  std::uint64_t rows = 0, cols = 0;
  std::int64_t ld = 0;
  std::int64_t batch_stride = 0;
};

// x (batch, r, c) row-major in the product's terms; as cuBLASLt's operand it
// is the column-major (c, r) matrix, or the transposed (r, c) one when x's
// columns are the unit-stride direction. nullopt: neither (copy first).
std::optional<Operand> as_operand(const Tensor& x, std::size_t es) {
  const std::int64_t r = x.dim(1), c = x.dim(2);
  const std::int64_t sr = x.strides()[1], sc = x.strides()[2];
  Operand o;
  o.ptr = static_cast<const std::uint8_t*>(x.storage()->data()) + x.offset() * static_cast<std::int64_t>(es);
  o.batch_stride = x.dim(0) == 1 ? 0 : x.strides()[0];
  if ((sc == 1 || c == 1) && (sr >= c || r == 1)) {
    o.trans = false;
    o.rows = static_cast<std::uint64_t>(c);
    o.cols = static_cast<std::uint64_t>(r);
    o.ld = std::max<std::int64_t>(r == 1 ? c : sr, std::max<std::int64_t>(c, 1));
    return o;
  }
  if ((sr == 1 || r == 1) && (sc >= r || c == 1)) {
    o.trans = true;
    o.rows = static_cast<std::uint64_t>(r);
    o.cols = static_cast<std::uint64_t>(c);
    o.ld = std::max<std::int64_t>(c == 1 ? r : sc, std::max<std::int64_t>(r, 1));
    return o;
  }
  return std::nullopt;
}

// Largest power of two (up to 256) dividing the address and every step the
// kernel takes from it.
std::uint32_t alignment(const void* p, std::int64_t ld, std::int64_t batch_stride, std::size_t es) {
  std::uint64_t bits = reinterpret_cast<std::uintptr_t>(p) | static_cast<std::uint64_t>(ld) * es |
                       static_cast<std::uint64_t>(batch_stride) * es | 256u;
  return static_cast<std::uint32_t>(bits & (~bits + 1));
}

}  // namespace

Result<Tensor> CudaBackend::matmul(const Tensor& a0, const Tensor& b0, const Tensor* bias0) {
  ZELV_CHECK(operand(a0, "matmul"));
  ZELV_CHECK(operand(b0, "matmul"));
  if (bias0) ZELV_CHECK(operand(*bias0, "matmul"));
  const DType dt = a0.dtype();
  Tensor a = a0, b = b0, bias_t;
  // f32 activations with a 16-bit weight: the weight widened exactly to f32
  // (a temporary on the device), as the CPU's product of widened operands.
  if (b.dtype() != dt) {
    ZELV_TRY(b, cast(b0, dt));
  }
  if (bias0) {
    bias_t = *bias0;
    if (bias_t.dtype() != dt || !bias_t.is_contiguous()) {
      ZELV_TRY(bias_t, cast(*bias0, dt));
    }
  }
  const std::int64_t batch = a.dim(0), m = a.dim(1), k = a.dim(2), n = b.dim(2);
  ZELV_TRY(Tensor out, new_tensor(Shape{batch, m, n}, dt));
  if (out.numel() == 0) return out;
  if (k == 0) {
    // An empty sum: zeros, plus the bias.
    if (!bias0) return fill(out.shape(), dt, 0.0);
    Tensor bv(bias_t.storage(), dt, out.shape(), Strides{0, 0, bias_t.strides()[0]}, bias_t.offset());
    return cast(bv, dt);
  }
  const std::size_t es = dtype_size(dt);
  auto oa = as_operand(a, es);
  if (!oa) {
    ZELV_TRY(a, cast(a, dt));
    oa = as_operand(a, es);
  }
  auto ob = as_operand(b, es);
  if (!ob) {
    ZELV_TRY(b, cast(b, dt));
    ob = as_operand(b, es);
  }
  if (batch > INT32_MAX) return zelv::err("matmul: batch of " + std::to_string(batch) + " is too large");

  cudaDataType_t type;
  cublasComputeType_t compute;
  cudaDataType_t scale_type;
  switch (dt) {
    case DType::F32: type = CUDA_R_32F, compute = CUBLAS_COMPUTE_32F, scale_type = CUDA_R_32F; break;
    case DType::F64: type = CUDA_R_64F, compute = CUBLAS_COMPUTE_64F, scale_type = CUDA_R_64F; break;
    case DType::F16: type = CUDA_R_16F, compute = CUBLAS_COMPUTE_32F, scale_type = CUDA_R_32F; break;
    case DType::BF16: type = CUDA_R_16BF, compute = CUBLAS_COMPUTE_32F, scale_type = CUDA_R_32F; break;
    default: return zelv::err("matmul: unsupported dtype " + std::string(dtype_name(dt)));
  }
  // The bias in the epilogue where cuBLASLt has it (not for f64: added after).
  const bool epilogue_bias = bias0 && dt != DType::F64;

  ZELV_TRY(cublasLtHandle_t h, lt_handle());
  Desc desc;
  ZELV_CHECK(lt_check("cublasLtMatmulDescCreate", cublasLtMatmulDescCreate(&desc.op, compute, scale_type)));
  const cublasOperation_t ta = ob->trans ? CUBLAS_OP_T : CUBLAS_OP_N;
  const cublasOperation_t tb = oa->trans ? CUBLAS_OP_T : CUBLAS_OP_N;
  ZELV_CHECK(lt_check("cublasLtMatmulDescSetAttribute",
                      cublasLtMatmulDescSetAttribute(desc.op, CUBLASLT_MATMUL_DESC_TRANSA, &ta, sizeof ta)));
  ZELV_CHECK(lt_check("cublasLtMatmulDescSetAttribute",
                      cublasLtMatmulDescSetAttribute(desc.op, CUBLASLT_MATMUL_DESC_TRANSB, &tb, sizeof tb)));
  const void* bias_ptr = nullptr;
  if (epilogue_bias) {
    const cublasLtEpilogue_t epi = CUBLASLT_EPILOGUE_BIAS;
    bias_ptr = static_cast<const std::uint8_t*>(bias_t.storage()->data()) + bias_t.offset() * static_cast<std::int64_t>(es);
    ZELV_CHECK(lt_check("cublasLtMatmulDescSetAttribute",
                        cublasLtMatmulDescSetAttribute(desc.op, CUBLASLT_MATMUL_DESC_EPILOGUE, &epi, sizeof epi)));
    ZELV_CHECK(lt_check("cublasLtMatmulDescSetAttribute", cublasLtMatmulDescSetAttribute(
                                                              desc.op, CUBLASLT_MATMUL_DESC_BIAS_POINTER, &bias_ptr,
                                                              sizeof bias_ptr)));
  }
  auto layout = [&](cublasLtMatrixLayout_t* l, std::uint64_t rows, std::uint64_t cols, std::int64_t ld,
                    std::int64_t bstride) -> Status {
    ZELV_CHECK(lt_check("cublasLtMatrixLayoutCreate", cublasLtMatrixLayoutCreate(l, type, rows, cols, ld)));
    const std::int32_t count = static_cast<std::int32_t>(batch);
    ZELV_CHECK(lt_check("cublasLtMatrixLayoutSetAttribute",
                        cublasLtMatrixLayoutSetAttribute(*l, CUBLASLT_MATRIX_LAYOUT_BATCH_COUNT, &count, sizeof count)));
    return lt_check("cublasLtMatrixLayoutSetAttribute",
                    cublasLtMatrixLayoutSetAttribute(*l, CUBLASLT_MATRIX_LAYOUT_STRIDED_BATCH_OFFSET, &bstride,
                                                     sizeof bstride));
  };
  ZELV_CHECK(layout(&desc.a, ob->rows, ob->cols, ob->ld, ob->batch_stride));
  ZELV_CHECK(layout(&desc.b, oa->rows, oa->cols, oa->ld, oa->batch_stride));
  ZELV_CHECK(layout(&desc.d, static_cast<std::uint64_t>(n), static_cast<std::uint64_t>(m), n, m * n));

  ZELV_TRY(auto ws, scratch(kWorkspaceBytes));
  ZELV_CHECK(lt_check("cublasLtMatmulPreferenceCreate", cublasLtMatmulPreferenceCreate(&desc.pref)));
  const std::uint64_t ws_bytes = kWorkspaceBytes;
  ZELV_CHECK(lt_check("cublasLtMatmulPreferenceSetAttribute",
                      cublasLtMatmulPreferenceSetAttribute(desc.pref, CUBLASLT_MATMUL_PREF_MAX_WORKSPACE_BYTES,
                                                           &ws_bytes, sizeof ws_bytes)));
  void* dptr = out.storage()->data();
  const std::uint32_t al_a = alignment(ob->ptr, ob->ld, ob->batch_stride, es);
  const std::uint32_t al_b = alignment(oa->ptr, oa->ld, oa->batch_stride, es);
  const std::uint32_t al_d = alignment(dptr, n, m * n, es);
  const std::pair<cublasLtMatmulPreferenceAttributes_t, std::uint32_t> aligns[] = {
      {CUBLASLT_MATMUL_PREF_MIN_ALIGNMENT_A_BYTES, al_a},
      {CUBLASLT_MATMUL_PREF_MIN_ALIGNMENT_B_BYTES, al_b},
      {CUBLASLT_MATMUL_PREF_MIN_ALIGNMENT_C_BYTES, al_d},
      {CUBLASLT_MATMUL_PREF_MIN_ALIGNMENT_D_BYTES, al_d},
  };
  for (const auto& [attr, v] : aligns)
    ZELV_CHECK(lt_check("cublasLtMatmulPreferenceSetAttribute",
                        cublasLtMatmulPreferenceSetAttribute(desc.pref, attr, &v, sizeof v)));

  cublasLtMatmulHeuristicResult_t result{};
  int found = 0;
  ZELV_CHECK(lt_check("cublasLtMatmulAlgoGetHeuristic",
                      cublasLtMatmulAlgoGetHeuristic(h, desc.op, desc.a, desc.b, desc.d, desc.d, desc.pref, 1, &result,
                                                     &found)));
  if (found == 0)
    return zelv::err("matmul: cuBLASLt has no algorithm for " + std::string(dtype_name(dt)) + " [" +
                     std::to_string(batch) + ", " + std::to_string(m) + ", " + std::to_string(k) + "] x [" +
                     std::to_string(k) + ", " + std::to_string(n) + "]");
  const float one_f = 1.0f, zero_f = 0.0f;
  const double one_d = 1.0, zero_d = 0.0;
  const void* alpha = dt == DType::F64 ? static_cast<const void*>(&one_d) : &one_f;
  const void* beta = dt == DType::F64 ? static_cast<const void*>(&zero_d) : &zero_f;
  ZELV_CHECK(lt_check("cublasLtMatmul", cublasLtMatmul(h, desc.op, alpha, ob->ptr, desc.a, oa->ptr, desc.b, beta, dptr,
                                                       desc.d, dptr, desc.d, &result.algo, ws->data(),
                                                       kWorkspaceBytes, stream())));
  if (bias0 && !epilogue_bias) {
    Tensor bv(bias_t.storage(), dt, out.shape(), Strides{0, 0, bias_t.strides()[0]}, bias_t.offset());
    return binary(BinaryOp::Add, out, bv);
  }
  return out;
}

}  // namespace zelv_tensor::cuda
