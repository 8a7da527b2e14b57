// The emulated cuBLASLt: products against numpy's (the fixture), a product
// checked by hand, and the refusals: attributes and values outside the
// subset name themselves, bad buffers are reported before anything is read.
#include <cublasLt.h>
#include <gtest/gtest.h>

#include <functional>
#include <utility>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/cuda_emulator/counters.hpp"
#include "tests/support/cuda_emulator/emulator.hpp"
#include "tests/support/cuda_emulator/libs/libs.hpp"
#include "tests/support/cuda_emulator/tests/libs_cases_test.hpp"

namespace zelv_cuda_emulator::libs_test::lt {

cublasLtHandle_t handle() {
  static cublasLtHandle_t h = [] {
    cublasLtHandle_t x = nullptr;
    EXPECT_EQ(cublasLtCreate(&x), CUBLAS_STATUS_SUCCESS);
    return x;
  }();
  return h;
}

cudaDataType_t cuda_type(const std::string& d) {
  if (d == "f16") return CUDA_R_16F;
  if (d == "bf16") return CUDA_R_16BF;
  if (d == "f64") return CUDA_R_64F;
  return CUDA_R_32F;
}

cublasLtMatrixLayout_t layout(cudaDataType_t t, std::uint64_t rows, std::uint64_t cols, std::int64_t ld,
                              std::int32_t batch = 1, std::int64_t stride = 0) {
  cublasLtMatrixLayout_t l = nullptr;
  EXPECT_EQ(cublasLtMatrixLayoutCreate(&l, t, rows, cols, ld), CUBLAS_STATUS_SUCCESS);
  EXPECT_EQ(cublasLtMatrixLayoutSetAttribute(l, CUBLASLT_MATRIX_LAYOUT_BATCH_COUNT, &batch, sizeof batch),
            CUBLAS_STATUS_SUCCESS);
  EXPECT_EQ(cublasLtMatrixLayoutSetAttribute(l, CUBLASLT_MATRIX_LAYOUT_STRIDED_BATCH_OFFSET, &stride, sizeof stride),
            CUBLAS_STATUS_SUCCESS);
  return l;
}

// One product's descriptors, as the back end makes them.
struct Descs {
  cublasLtMatmulDesc_t op = nullptr;
  cublasLtMatrixLayout_t a = nullptr, b = nullptr, c = nullptr, d = nullptr;
  cublasLtMatmulPreference_t pref = nullptr;
  ~Descs() {
    if (pref) cublasLtMatmulPreferenceDestroy(pref);
    for (auto l : {a, b, c, d})
      if (l) cublasLtMatrixLayoutDestroy(l);
    if (op) cublasLtMatmulDescDestroy(op);
  }
  void make_op(cudaDataType_t t, cublasOperation_t ta, cublasOperation_t tb) {
    const bool wide = t == CUDA_R_64F;
    ASSERT_EQ(
        cublasLtMatmulDescCreate(&op, wide ? CUBLAS_COMPUTE_64F : CUBLAS_COMPUTE_32F, wide ? CUDA_R_64F : CUDA_R_32F),
        CUBLAS_STATUS_SUCCESS);
    ASSERT_EQ(cublasLtMatmulDescSetAttribute(op, CUBLASLT_MATMUL_DESC_TRANSA, &ta, sizeof ta), CUBLAS_STATUS_SUCCESS);
    ASSERT_EQ(cublasLtMatmulDescSetAttribute(op, CUBLASLT_MATMUL_DESC_TRANSB, &tb, sizeof tb), CUBLAS_STATUS_SUCCESS);
  }
  void set_bias(const void* bias) {
    const cublasLtEpilogue_t epi = CUBLASLT_EPILOGUE_BIAS;
    ASSERT_EQ(cublasLtMatmulDescSetAttribute(op, CUBLASLT_MATMUL_DESC_EPILOGUE, &epi, sizeof epi),
              CUBLAS_STATUS_SUCCESS);
    ASSERT_EQ(cublasLtMatmulDescSetAttribute(op, CUBLASLT_MATMUL_DESC_BIAS_POINTER, &bias, sizeof bias),
              CUBLAS_STATUS_SUCCESS);
  }
  void make_pref(std::uint64_t workspace, std::uint32_t align = 256) {
    ASSERT_EQ(cublasLtMatmulPreferenceCreate(&pref), CUBLAS_STATUS_SUCCESS);
    ASSERT_EQ(cublasLtMatmulPreferenceSetAttribute(pref, CUBLASLT_MATMUL_PREF_MAX_WORKSPACE_BYTES, &workspace,
                                                   sizeof workspace),
              CUBLAS_STATUS_SUCCESS);
    for (auto attr : {CUBLASLT_MATMUL_PREF_MIN_ALIGNMENT_A_BYTES, CUBLASLT_MATMUL_PREF_MIN_ALIGNMENT_B_BYTES,
                      CUBLASLT_MATMUL_PREF_MIN_ALIGNMENT_C_BYTES, CUBLASLT_MATMUL_PREF_MIN_ALIGNMENT_D_BYTES})
      ASSERT_EQ(cublasLtMatmulPreferenceSetAttribute(pref, attr, &align, sizeof align), CUBLAS_STATUS_SUCCESS);
  }
  // D = op(A) op(B): alpha 1 and beta 0 (C, never read, is D), with `algo`
  cublasStatus_t product(const void* A, const void* B, void* D, const cublasLtMatmulAlgo_t& algo) const {
    const float one = 1, zero = 0;
    return cublasLtMatmul(handle(), op, &one, A, a, B, b, &zero, D, c, D, d, &algo, nullptr, 0, nullptr);
  }
  cublasLtMatmulHeuristicResult_t heuristic() {
    cublasLtMatmulHeuristicResult_t r{};
    int found = 0;
    EXPECT_EQ(cublasLtMatmulAlgoGetHeuristic(handle(), op, a, b, c, d, pref, 1, &r, &found), CUBLAS_STATUS_SUCCESS);
    EXPECT_EQ(found, 1);
    EXPECT_EQ(r.state, CUBLAS_STATUS_SUCCESS);
    EXPECT_EQ(r.workspaceSize, 0u);
    return r;
  }
};

// Runs one reference case as the back end makes its calls; the whole D
// buffer (the gaps between columns and batches too) must come out as numpy's.
void run_case(const Case& c, const DeviceBuffer& workspace) {
  SCOPED_TRACE(c.name);
  const cudaDataType_t t = cuda_type(c.dtype);
  const auto ta = c.head[2] == "T" ? CUBLAS_OP_T : CUBLAS_OP_N;
  const auto tb = c.head[3] == "T" ? CUBLAS_OP_T : CUBLAS_OP_N;
  const std::uint64_t m = c.num(4), n = c.num(5), k = c.num(6);
  const std::int32_t batch = static_cast<std::int32_t>(c.num(7));
  const std::int64_t lda = c.num(8), ldb = c.num(9), ldc = c.num(10), sa = c.num(11), sb = c.num(12), sc = c.num(13);
  const double alpha = c.scalar(14), beta = c.scalar(15);
  const bool bias = c.num(16) != 0, inplace = c.num(17) != 0;
  const std::size_t es = elem_bytes(c.dtype);

  DeviceBuffer A(c.buf.at("A").bytes(), "A"), B(c.buf.at("B").bytes(), "B"), C(c.buf.at("C").bytes(), "C");
  DeviceBuffer D(c.buf.at("D0").bytes(), "D");
  std::vector<std::uint8_t> bias_bytes = bias ? c.buf.at("bias").bytes() : std::vector<std::uint8_t>(es);
  DeviceBuffer Bias(bias_bytes, "bias");

  Descs ds;
  ds.make_op(t, ta, tb);
  if (bias) ds.set_bias(Bias.get());
  ds.a = ta == CUBLAS_OP_T ? layout(t, k, m, lda, batch, sa) : layout(t, m, k, lda, batch, sa);
  ds.b = tb == CUBLAS_OP_T ? layout(t, n, k, ldb, batch, sb) : layout(t, k, n, ldb, batch, sb);
  ds.c = layout(t, m, n, ldc, batch, sc);
  ds.d = layout(t, m, n, ldc, batch, sc);
  // the alignment promised: what every pointer, leading dimension and batch
  // stride of the call is a multiple of (as the back end works it out)
  std::uint64_t bits = 256;
  for (const void* ptr : {A.get(), B.get(), C.get(), D.get()}) bits |= reinterpret_cast<std::uintptr_t>(ptr);
  for (const std::int64_t steps : {lda, ldb, ldc, sa, sb, sc}) bits |= static_cast<std::uint64_t>(steps) * es;
  ds.make_pref(workspace.size(), static_cast<std::uint32_t>(bits & (~bits + 1)));
  const auto r = ds.heuristic();
  const float af = static_cast<float>(alpha), bf = static_cast<float>(beta);
  const void* pa = t == CUDA_R_64F ? static_cast<const void*>(&alpha) : &af;
  const void* pb = t == CUDA_R_64F ? static_cast<const void*>(&beta) : &bf;
  const void* cptr = inplace ? D.get() : C.get();
  ASSERT_EQ(cublasLtMatmul(handle(), ds.op, pa, A.get(), ds.a, B.get(), ds.b, pb, cptr, ds.c, D.get(), ds.d, &r.algo,
                           workspace.get(), workspace.size(), nullptr),
            CUBLAS_STATUS_SUCCESS)
      << libs::last_report();
  expect_words(Words::from_bytes(D.download(), es), c.buf.at("D"));
}

TEST(EmulatedCublasLt, ProductsMatchTheReference) {
  const auto cases = load_cases("matmul");
  ASSERT_GE(cases.size(), 10u);
  DeviceBuffer workspace(1 << 20, "workspace");
  for (const Case& c : cases) run_case(c, workspace);
}

// The back end shares one handle between threads: products from several
// threads at once, each on its own buffers.
TEST(EmulatedCublasLt, ProductsFromSeveralThreadsAtOnce) {
  const auto cases = load_cases("matmul");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&cases] {
      DeviceBuffer workspace(1 << 16, "workspace");
      for (int round = 0; round < 2; ++round)
        for (const Case& c : cases) run_case(c, workspace);
    });
  for (auto& th : threads) th.join();
}

// The descriptors of the hand-checked product below: f32, A 2 x 3, B^T
// with B stored 2 x 3, C and D 2 x 2, a bias per row.
void hand_checked_descs(Descs& ds, const void* bias) {
  ds.make_op(CUDA_R_32F, CUBLAS_OP_N, CUBLAS_OP_T);
  ds.set_bias(bias);
  ds.a = layout(CUDA_R_32F, 2, 3, 2);
  ds.b = layout(CUDA_R_32F, 2, 3, 2);
  ds.c = layout(CUDA_R_32F, 2, 2, 2);
  ds.d = layout(CUDA_R_32F, 2, 2, 2);
  ds.make_pref(0, 8);  // columns of 8 bytes
}

// D (2 x 2) = A (2 x 3) * B^T with B stored as 2 x 3, plus a bias per row:
//   A = [1 2 3; 4 5 6], B = [1 0 -1; 2 1 0], A B^T = [-2 4; -2 13],
//   bias [10, 20] gives [8 14; 18 33], column-major 8 18 14 33.
TEST(EmulatedCublasLt, HandCheckedProductWithTransposeAndBias) {
  DeviceBuffer A(bytes_of(std::vector<float>{1, 4, 2, 5, 3, 6}));
  DeviceBuffer B(bytes_of(std::vector<float>{1, 2, 0, 1, -1, 0}));
  DeviceBuffer Bias(bytes_of(std::vector<float>{10, 20}));
  DeviceBuffer D(4 * sizeof(float));  // never written: beta 0 reads no C
  Descs ds;
  hand_checked_descs(ds, Bias.get());
  ASSERT_EQ(ds.product(A.get(), B.get(), D.get(), ds.heuristic().algo), CUBLAS_STATUS_SUCCESS) << libs::last_report();
  const float* d = D.as<float>();
  EXPECT_EQ(std::vector<float>(d, d + 4), (std::vector<float>{8, 18, 14, 33}));
}

// f16 A and B with f32 C and D (f32 accumulation, no rounding to 16 bits):
// A (1 x 2) = [1024 1], B (2 x 1) = [1; 0.5], D = 0.5 A B + C with C = D =
// 0.125 in place: 0.5 * 1024.5 + 0.125 = 512.375, which f16 cannot hold.
// f16 A with an f32 B stays refused.
TEST(EmulatedCublasLt, SixteenBitOperandsIntoF32) {
  DeviceBuffer A(bytes_of(std::vector<std::uint16_t>{0x6400, 0x3c00}));
  DeviceBuffer B(bytes_of(std::vector<std::uint16_t>{0x3c00, 0x3800}));
  DeviceBuffer D(bytes_of(std::vector<float>{0.125f}));
  Descs ds;
  ds.make_op(CUDA_R_32F, CUBLAS_OP_N, CUBLAS_OP_N);
  ds.a = layout(CUDA_R_16F, 1, 2, 1);
  ds.b = layout(CUDA_R_16F, 2, 1, 2);
  ds.c = layout(CUDA_R_32F, 1, 1, 1);
  ds.d = layout(CUDA_R_32F, 1, 1, 1);
  ds.make_pref(0, 2);  // A's columns are one f16 apart
  const auto r = ds.heuristic();
  const float half = 0.5f, one = 1.0f;
  ASSERT_EQ(cublasLtMatmul(handle(), ds.op, &half, A.get(), ds.a, B.get(), ds.b, &one, D.get(), ds.c, D.get(), ds.d,
                           &r.algo, nullptr, 0, nullptr),
            CUBLAS_STATUS_SUCCESS)
      << libs::last_report();
  EXPECT_EQ(*D.as<float>(), 512.375f);
  cublasLtMatrixLayoutDestroy(ds.b);
  ds.b = layout(CUDA_R_32F, 2, 1, 2);
  cublasLtMatmulHeuristicResult_t none{};
  int found = 0;
  EXPECT_EQ(cublasLtMatmulAlgoGetHeuristic(handle(), ds.op, ds.a, ds.b, ds.c, ds.d, ds.pref, 1, &none, &found),
            CUBLAS_STATUS_NOT_SUPPORTED);
  EXPECT_NE(libs::last_report().find("mixed data types (CUDA_R_16F and CUDA_R_32F)"), std::string::npos)
      << libs::last_report();
}

// While the counters count, the product files its shape; with sampled
// grids it files it and skips the arithmetic (D keeps what it held).
TEST(EmulatedCublasLt, FilesItsShapeWithTheCountersAndSkipsTheWorkWhenSampling) {
  namespace c = zelv_cuda_emulator::counters;
  DeviceBuffer A(bytes_of(std::vector<float>{1, 4, 2, 5, 3, 6}));
  DeviceBuffer B(bytes_of(std::vector<float>{1, 2, 0, 1, -1, 0}));
  DeviceBuffer Bias(bytes_of(std::vector<float>{10, 20}));
  DeviceBuffer D(bytes_of(std::vector<float>{-1, -1, -1, -1}));
  Descs ds;
  hand_checked_descs(ds, Bias.get());
  const auto r = ds.heuristic();
  auto run = [&] { return ds.product(A.get(), B.get(), D.get(), r.algo); };
  const std::string filed =
      "{\"library\":\"cuBLASLt\",\"call\":\"matmul\",\"type\":\"CUDA_R_32F\",\"element_bytes\":4,\"output_bytes\":4,\"m\":2,"
      "\"n\":2,\"k\":3,\"batch\":1,\"a_shared\":false,\"b_shared\":false,\"bias\":true,\"beta\":false}";
  c::reset();
  c::set_enabled(true);
  c::set_sample_blocks(4);
  ASSERT_EQ(run(), CUBLAS_STATUS_SUCCESS) << libs::last_report();
  const float* d = D.as<float>();
  EXPECT_EQ(std::vector<float>(d, d + 4), (std::vector<float>{-1, -1, -1, -1}));
  c::set_sample_blocks(0);
  ASSERT_EQ(run(), CUBLAS_STATUS_SUCCESS) << libs::last_report();
  EXPECT_EQ(std::vector<float>(d, d + 4), (std::vector<float>{8, 18, 14, 33}));
  EXPECT_EQ(c::library_calls(), (std::vector<std::string>{filed, filed}));
  c::set_enabled(false);
  c::reset();
  ASSERT_EQ(run(), CUBLAS_STATUS_SUCCESS) << libs::last_report();
  EXPECT_TRUE(c::library_calls().empty());
}

// With the default preferences (every MIN_ALIGNMENT_*_BYTES 256), a product
// on 256-byte aligned buffers whose leading dimensions are not multiples of
// 256 bytes: the preference is the buffers' "Minimum buffer alignment"
// (cublasLt.h, CUBLASLT_MATMUL_PREF_MIN_ALIGNMENT_A_BYTES), and the
// heuristic, which sees the layouts, chooses an algorithm for them. f16 A
// (64 x 32, columns of 128 bytes) of ones times f16 B (32 x 48, columns of 64
// bytes) of halves, into f32 D: 32 * 0.5 = 16 everywhere.
TEST(EmulatedCublasLt, DefaultPreferencesBindThePointersNotTheLeadingDimensions) {
  const std::uint64_t m = 64, n = 48, k = 32;
  DeviceBuffer A(bytes_of(std::vector<std::uint16_t>(m * k, 0x3c00)), "A");
  DeviceBuffer B(bytes_of(std::vector<std::uint16_t>(k * n, 0x3800)), "B");
  DeviceBuffer D(m * n * sizeof(float), "D");
  for (const void* ptr : {A.get(), B.get(), D.get()}) ASSERT_EQ(reinterpret_cast<std::uintptr_t>(ptr) % 256, 0u);
  Descs ds;
  ds.make_op(CUDA_R_32F, CUBLAS_OP_N, CUBLAS_OP_N);
  ds.a = layout(CUDA_R_16F, m, k, m);
  ds.b = layout(CUDA_R_16F, k, n, k);
  ds.c = layout(CUDA_R_32F, m, n, m);
  ds.d = layout(CUDA_R_32F, m, n, m);
  ASSERT_EQ(cublasLtMatmulPreferenceCreate(&ds.pref), CUBLAS_STATUS_SUCCESS);
  ASSERT_EQ(ds.product(A.get(), B.get(), D.get(), ds.heuristic().algo), CUBLAS_STATUS_SUCCESS) << libs::last_report();
  const float* d = D.as<float>();
  EXPECT_EQ(std::vector<float>(d, d + m * n), std::vector<float>(m * n, 16.0f));
}

TEST(EmulatedCublasLt, StatusStrings) {
  EXPECT_STREQ(cublasLtGetStatusString(CUBLAS_STATUS_SUCCESS), "CUBLAS_STATUS_SUCCESS");
  EXPECT_STREQ(cublasLtGetStatusString(CUBLAS_STATUS_NOT_SUPPORTED), "CUBLAS_STATUS_NOT_SUPPORTED");
  EXPECT_STREQ(cublasLtGetStatusString(CUBLAS_STATUS_EXECUTION_FAILED), "CUBLAS_STATUS_EXECUTION_FAILED");
}

// Descriptor calls outside the subset: refused, and the report names what.
TEST(EmulatedCublasLt, RefusesWhatItDoesNotImplementByName) {
  struct Row {
    const char* what;
    std::function<cublasStatus_t(cublasLtMatmulDesc_t, cublasLtMatrixLayout_t, cublasLtMatmulPreference_t)> call;
    cublasStatus_t status;
    const char* named;
  };
  const Row rows[] = {
      {"pointer mode",
       [](auto op, auto, auto) {
         const std::int32_t v = CUBLASLT_POINTER_MODE_DEVICE;
         return cublasLtMatmulDescSetAttribute(op, CUBLASLT_MATMUL_DESC_POINTER_MODE, &v, sizeof v);
       },
       CUBLAS_STATUS_NOT_SUPPORTED, "CUBLASLT_MATMUL_DESC_POINTER_MODE"},
      {"bias batch stride",
       [](auto op, auto, auto) {
         const std::int64_t v = 16;
         return cublasLtMatmulDescSetAttribute(op, CUBLASLT_MATMUL_DESC_BIAS_BATCH_STRIDE, &v, sizeof v);
       },
       CUBLAS_STATUS_NOT_SUPPORTED, "CUBLASLT_MATMUL_DESC_BIAS_BATCH_STRIDE"},
      {"relu epilogue",
       [](auto op, auto, auto) {
         const cublasLtEpilogue_t v = CUBLASLT_EPILOGUE_RELU_BIAS;
         return cublasLtMatmulDescSetAttribute(op, CUBLASLT_MATMUL_DESC_EPILOGUE, &v, sizeof v);
       },
       CUBLAS_STATUS_NOT_SUPPORTED, "CUBLASLT_EPILOGUE_RELU_BIAS"},
      {"conjugate transpose",
       [](auto op, auto, auto) {
         const cublasOperation_t v = CUBLAS_OP_C;
         return cublasLtMatmulDescSetAttribute(op, CUBLASLT_MATMUL_DESC_TRANSA, &v, sizeof v);
       },
       CUBLAS_STATUS_NOT_SUPPORTED, "CUBLAS_OP_C"},
      {"attribute of the wrong size",
       [](auto op, auto, auto) {
         const std::int64_t v = CUBLAS_OP_T;
         return cublasLtMatmulDescSetAttribute(op, CUBLASLT_MATMUL_DESC_TRANSB, &v, sizeof v);
       },
       CUBLAS_STATUS_INVALID_VALUE, "CUBLASLT_MATMUL_DESC_TRANSB: value of 8 bytes"},
      {"tf32 compute",
       [](auto, auto, auto) {
         cublasLtMatmulDesc_t d = nullptr;
         return cublasLtMatmulDescCreate(&d, CUBLAS_COMPUTE_32F_FAST_TF32, CUDA_R_32F);
       },
       CUBLAS_STATUS_NOT_SUPPORTED, "CUBLAS_COMPUTE_32F_FAST_TF32"},
      {"int8 matrices",
       [](auto, auto, auto) {
         cublasLtMatrixLayout_t l = nullptr;
         return cublasLtMatrixLayoutCreate(&l, CUDA_R_8I, 4, 4, 4);
       },
       CUBLAS_STATUS_NOT_SUPPORTED, "CUDA_R_8I"},
      {"row order",
       [](auto, auto l, auto) {
         const std::int32_t v = CUBLASLT_ORDER_ROW;
         return cublasLtMatrixLayoutSetAttribute(l, CUBLASLT_MATRIX_LAYOUT_ORDER, &v, sizeof v);
       },
       CUBLAS_STATUS_NOT_SUPPORTED, "CUBLASLT_MATRIX_LAYOUT_ORDER"},
      {"negative batch stride",
       [](auto, auto l, auto) {
         const std::int64_t v = -16;
         return cublasLtMatrixLayoutSetAttribute(l, CUBLASLT_MATRIX_LAYOUT_STRIDED_BATCH_OFFSET, &v, sizeof v);
       },
       CUBLAS_STATUS_NOT_SUPPORTED, "CUBLASLT_MATRIX_LAYOUT_STRIDED_BATCH_OFFSET = -16"},
      {"leading dimension below the rows",
       [](auto, auto, auto) {
         cublasLtMatrixLayout_t l = nullptr;
         return cublasLtMatrixLayoutCreate(&l, CUDA_R_32F, 8, 2, 7);
       },
       CUBLAS_STATUS_INVALID_VALUE, "leading dimension 7"},
      {"search mode",
       [](auto, auto, auto p) {
         const std::uint32_t v = CUBLASLT_SEARCH_BEST_FIT;
         return cublasLtMatmulPreferenceSetAttribute(p, CUBLASLT_MATMUL_PREF_SEARCH_MODE, &v, sizeof v);
       },
       CUBLAS_STATUS_NOT_SUPPORTED, "CUBLASLT_MATMUL_PREF_SEARCH_MODE"},
      {"made-up descriptor",
       [](auto, auto, auto) {
         static cublasLtMatmulDescOpaque_t fake{};
         const cublasOperation_t v = CUBLAS_OP_T;
         return cublasLtMatmulDescSetAttribute(&fake, CUBLASLT_MATMUL_DESC_TRANSA, &v, sizeof v);
       },
       CUBLAS_STATUS_INVALID_VALUE, "not a live matmul descriptor"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Descs ds;
    ds.make_op(CUDA_R_32F, CUBLAS_OP_N, CUBLAS_OP_N);
    ds.a = layout(CUDA_R_32F, 4, 4, 4);
    ds.make_pref(0);
    libs::clear_report();
    EXPECT_EQ(row.call(ds.op, ds.a, ds.pref), row.status);
    EXPECT_NE(libs::last_report().find(row.named), std::string::npos) << libs::last_report();
  }
}

// A small valid f32 product (D 3 x 2 = A 3 x 4 * B 4 x 2) that each row
// below breaks in one way before it runs.
struct Problem {
  DeviceBuffer A{bytes_of(std::vector<float>(12, 1.0f)), "A"};
  DeviceBuffer B{bytes_of(std::vector<float>(8, 2.0f)), "B"};
  DeviceBuffer C{bytes_of(std::vector<float>(6, 0.5f)), "C"};
  DeviceBuffer D{6 * sizeof(float), "D"};
  DeviceBuffer D2{16 * sizeof(float), "D of 2 batches"};
  DeviceBuffer Bias{bytes_of(std::vector<float>(3, 1.0f)), "bias"};
  DeviceBuffer Bias4{bytes_of(std::vector<float>(4, 1.0f)), "bias of 4"};
  const float* bias_after_heuristic = nullptr;  // set on the descriptor between the two calls
  std::function<void(Problem&)> after_heuristic;  // changes made between the two calls
  const void *a = A.get(), *b = B.get(), *c = C.get();
  void* d = D.get();
  float alpha = 1, beta = 0;
  Descs ds;
  std::uint32_t align = 4;
  bool forge_algo = false;
  cudaStream_t stream = nullptr;

  Problem() {
    ds.make_op(CUDA_R_32F, CUBLAS_OP_N, CUBLAS_OP_N);
    ds.a = layout(CUDA_R_32F, 3, 4, 3);
    ds.b = layout(CUDA_R_32F, 4, 2, 4);
    ds.c = layout(CUDA_R_32F, 3, 2, 3);
    ds.d = layout(CUDA_R_32F, 3, 2, 3);
  }
  cublasStatus_t run() {
    ds.make_pref(0, align);
    cublasLtMatmulHeuristicResult_t r{};
    int found = 0;
    if (cublasStatus_t s =
            cublasLtMatmulAlgoGetHeuristic(handle(), ds.op, ds.a, ds.b, ds.c, ds.d, ds.pref, 1, &r, &found);
        s != CUBLAS_STATUS_SUCCESS)
      return s;
    if (forge_algo) r.algo.data[0] ^= 1;
    if (bias_after_heuristic) ds.set_bias(bias_after_heuristic);
    if (after_heuristic) after_heuristic(*this);
    return cublasLtMatmul(handle(), ds.op, &alpha, a, ds.a, b, ds.b, &beta, c, ds.c, d, ds.d, &r.algo, nullptr, 0,
                          stream);
  }
};

TEST(EmulatedCublasLt, ReportsBadProblemsAndBuffers) {
  struct Row {
    const char* what;
    std::function<void(Problem&)> tweak;
    cublasStatus_t status;
    const char* named;
    std::function<void(const Problem&)> check = nullptr;  // of a success; else D holds 8s
  };
  const Row rows[] = {
      {"sound", [](Problem&) {}, CUBLAS_STATUS_SUCCESS, ""},
      {"A larger than its allocation",
       [](Problem& p) {
         cublasLtMatrixLayoutDestroy(p.ds.a);
         p.ds.a = layout(CUDA_R_32F, 3, 4,
                         4);  // the last column ends 3 floats past the end
       },
       CUBLAS_STATUS_EXECUTION_FAILED, "matrix A: access outside any live allocation"},
      {"A never written",
       [](Problem& p) {
         static DeviceBuffer fresh(12 * sizeof(float), "fresh");
         p.a = fresh.get();
       },
       CUBLAS_STATUS_EXECUTION_FAILED, "matrix A: read of uninitialised device memory"},
      {"B freed", [](Problem& p) { p.B.free(); }, CUBLAS_STATUS_EXECUTION_FAILED, "matrix B: use after free"},
      {"C read with beta 1 but never written",
       [](Problem& p) {
         p.beta = 1;
         p.c = p.d;
       },
       CUBLAS_STATUS_EXECUTION_FAILED, "matrix C: read of uninitialised device memory"},
      {"D larger than its allocation",
       [](Problem& p) {
         cublasLtMatrixLayoutDestroy(p.ds.d);
         p.ds.d = layout(CUDA_R_32F, 3, 2, 8);
       },
       CUBLAS_STATUS_EXECUTION_FAILED, "matrix D: access outside any live allocation"},
      {"bias past its end", [](Problem& p) { p.ds.set_bias(p.Bias.as<float>() + 1); }, CUBLAS_STATUS_EXECUTION_FAILED,
       "bias: access outside any live allocation"},
      {"shapes that do not agree",
       [](Problem& p) {
         cublasLtMatrixLayoutDestroy(p.ds.b);
         p.ds.b = layout(CUDA_R_32F, 5, 2, 5);
       },
       CUBLAS_STATUS_INVALID_VALUE, "shapes do not agree"},
      {"batch counts that differ",
       [](Problem& p) {
         const std::int32_t two = 2;
         cublasLtMatrixLayoutSetAttribute(p.ds.a, CUBLASLT_MATRIX_LAYOUT_BATCH_COUNT, &two, sizeof two);
       },
       CUBLAS_STATUS_INVALID_VALUE, "batch counts differ"},
      {"batches of D that overlap",
       [](Problem& p) {
         const std::int32_t two = 2;
         const std::int64_t stride = 0;
         for (auto l : {p.ds.a, p.ds.b, p.ds.c, p.ds.d})
           cublasLtMatrixLayoutSetAttribute(l, CUBLASLT_MATRIX_LAYOUT_BATCH_COUNT, &two, sizeof two);
         cublasLtMatrixLayoutSetAttribute(p.ds.d, CUBLASLT_MATRIX_LAYOUT_STRIDED_BATCH_OFFSET, &stride,
                                          sizeof stride);
       },
       CUBLAS_STATUS_INVALID_VALUE, "the batches of D overlap"},
      {"mixed data types",
       [](Problem& p) {
         cublasLtMatrixLayoutDestroy(p.ds.b);
         p.ds.b = layout(CUDA_R_16F, 4, 2, 4);
       },
       CUBLAS_STATUS_NOT_SUPPORTED, "mixed data types (CUDA_R_32F and CUDA_R_16F)"},
      {"algorithm not from the heuristic", [](Problem& p) { p.forge_algo = true; }, CUBLAS_STATUS_INVALID_VALUE,
       "algorithm not from cublasLtMatmulAlgoGetHeuristic"},
      {"A less aligned than promised",
       [](Problem& p) {
         p.align = 16;
         cublasLtMatrixLayoutDestroy(p.ds.a);
         p.ds.a = layout(CUDA_R_32F, 3, 3, 3);
         cublasLtMatrixLayoutDestroy(p.ds.b);
         p.ds.b = layout(CUDA_R_32F, 3, 2, 3);
         p.a = p.A.as<float>() + 1;
       },
       CUBLAS_STATUS_INVALID_VALUE, "A is not aligned to the 16 bytes promised"},
      // The preference promises the pointers' alignment (cublasLt.h,
      // CUBLASLT_MATMUL_PREF_MIN_ALIGNMENT_A_BYTES: "Minimum buffer
      // alignment"); the heuristic sees the leading dimensions and batch
      // strides in the layouts, so the algorithm it chooses works with them.
      // What an algorithm needs covers them too
      // (CUBLASLT_ALGO_CAP_MIN_ALIGNMENT_A_BYTES): run on layouts less
      // aligned than those it was chosen for, it is refused.
      {"a leading dimension less aligned than the pointers' promise", [](Problem& p) { p.align = 16; },
       CUBLAS_STATUS_SUCCESS, ""},
      {"a batch stride less aligned than the pointers' promise",
       [](Problem& p) {
         static DeviceBuffer big(bytes_of(std::vector<float>(64, 1.0f)), "batches");
         p.align = 16;
         p.a = p.b = p.c = big.get();
         p.d = p.D2.get();
         const std::int32_t two = 2;
         const std::int64_t odd = 13, packed = 8;
         const std::uint64_t shapes[4][2] = {{3, 4}, {4, 2}, {3, 2}, {3, 2}};  // A, B, C, D
         int i = 0;
         for (auto* l : {&p.ds.a, &p.ds.b, &p.ds.c, &p.ds.d}) {
           cublasLtMatrixLayoutDestroy(*l);
           *l = layout(CUDA_R_32F, shapes[i][0], shapes[i][1], 4);  // 16-byte columns
           ++i;
           cublasLtMatrixLayoutSetAttribute(*l, CUBLASLT_MATRIX_LAYOUT_BATCH_COUNT, &two, sizeof two);
           const std::int64_t& stride = *l == p.ds.d ? packed : odd;
           cublasLtMatrixLayoutSetAttribute(*l, CUBLASLT_MATRIX_LAYOUT_STRIDED_BATCH_OFFSET, &stride, sizeof stride);
         }
       },
       CUBLAS_STATUS_SUCCESS, "",
       [](const Problem& p) {
         // A and B all ones, k = 4: every element of both batches of D is 4
         const float* d = p.D2.as<float>();
         for (int b = 0; b < 2; ++b)
           for (int col = 0; col < 2; ++col)
             for (int row = 0; row < 3; ++row) EXPECT_EQ(d[b * 8 + col * 4 + row], 4.0f) << b << col << row;
       }},
      {"a leading dimension less aligned than when the algorithm was chosen",
       [](Problem& p) {
         p.align = 16;
         cublasLtMatrixLayoutDestroy(p.ds.a);
         p.ds.a = layout(CUDA_R_32F, 3, 4, 4);  // 16-byte columns for the heuristic, 12 for the product
         p.after_heuristic = [](Problem& q) {
           cublasLtMatrixLayoutDestroy(q.ds.a);
           q.ds.a = layout(CUDA_R_32F, 3, 4, 3);
         };
       },
       CUBLAS_STATUS_INVALID_VALUE,
       "the leading dimension of A (12 bytes) is not a multiple of the 16 bytes the algorithm was chosen for"},
      {"a bias less aligned than when the algorithm was chosen",
       [](Problem& p) {
         p.ds.set_bias(p.Bias4.as<float>());
         p.bias_after_heuristic = p.Bias4.as<float>() + 1;
       },
       CUBLAS_STATUS_INVALID_VALUE, "the bias pointer is aligned to 4 bytes, the algorithm was chosen for 256"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Problem p;
    row.tweak(p);
    libs::clear_report();
    EXPECT_EQ(p.run(), row.status) << libs::last_report();
    EXPECT_NE(libs::last_report().find(row.named), std::string::npos) << libs::last_report();
    if (row.status == CUBLAS_STATUS_SUCCESS && row.check) {
      row.check(p);
    } else if (row.status == CUBLAS_STATUS_SUCCESS) {
      const float* d = p.D.as<float>();
      EXPECT_EQ(std::vector<float>(d, d + 6), std::vector<float>(6, 8.0f));
    }
  }
}

// In the queued mode a product runs in its stream's order: the host reading
// D without waiting for that stream races with it, and the race names the
// call; waited for, D holds the product. The descriptors may go before the
// queued product runs.
TEST(EmulatedCublasLt, QueuedProductsRunInTheirStreamsOrder) {
  struct Row {
    const char* what;
    bool wait;
  };
  for (const Row row : {Row{"read without waiting", false}, Row{"read after the stream", true}}) {
    SCOPED_TRACE(row.what);
    cudaStream_t s = nullptr;
    ASSERT_EQ(cudaStreamCreateWithFlags(&s, cudaStreamNonBlocking), cudaSuccess);
    std::vector<float> d(6, 0.0f);
    cudaError_t copied = cudaSuccess, synced = cudaSuccess;
    {
      auto p = std::make_unique<Problem>();
      p->stream = s;
      zelv_cuda_emulator::set_async(true, 1);
      zelv_cuda_emulator::clear_last_report();
      ASSERT_EQ(p->run(), CUBLAS_STATUS_SUCCESS) << libs::last_report();
      DeviceBuffer& D = p->D;
      {  // the descriptors destroyed before the product ran
        Descs gone;
        std::swap(gone.op, p->ds.op), std::swap(gone.pref, p->ds.pref);
        std::swap(gone.a, p->ds.a), std::swap(gone.b, p->ds.b), std::swap(gone.c, p->ds.c), std::swap(gone.d, p->ds.d);
      }
      if (row.wait) synced = cudaStreamSynchronize(s);
      copied = cudaMemcpy(d.data(), D.get(), sizeof(float) * 6, cudaMemcpyDeviceToHost);
      if (!row.wait) synced = cudaStreamSynchronize(s);
      zelv_cuda_emulator::set_async(false);
    }
    cudaStreamDestroy(s);
    if (row.wait) {
      EXPECT_EQ(copied, cudaSuccess) << zelv_cuda_emulator::last_report();
      EXPECT_EQ(synced, cudaSuccess) << zelv_cuda_emulator::last_report();
      EXPECT_EQ(d, std::vector<float>(6, 8.0f));
    } else {
      EXPECT_EQ((copied == cudaErrorLaunchFailure) + (synced == cudaErrorLaunchFailure), 1);
      EXPECT_NE(zelv_cuda_emulator::last_report().find("unordered accesses: "), std::string::npos) << zelv_cuda_emulator::last_report();
      EXPECT_NE(zelv_cuda_emulator::last_report().find("cublasLtMatmul (queued on stream"), std::string::npos)
          << zelv_cuda_emulator::last_report();
      EXPECT_NE(zelv_cuda_emulator::last_report().find("Problem::run"), std::string::npos)  // the call site
          << zelv_cuda_emulator::last_report();
    }
  }
}

// Only the elements a product reads must have been written: the gaps of a
// padded leading dimension may hold anything.
TEST(EmulatedCublasLt, PaddingBetweenColumnsIsNotRead) {
  DeviceBuffer A(5 * 2 * sizeof(float), "padded A");  // 3 x 2 with ld 5
  const std::vector<float> col = {1, 2, 3};
  A.upload(bytes_of(col), 0);
  A.upload(bytes_of(col), 5 * sizeof(float));
  DeviceBuffer B(bytes_of(std::vector<float>{1, 1}));
  DeviceBuffer D(3 * sizeof(float));
  Descs ds;
  ds.make_op(CUDA_R_32F, CUBLAS_OP_N, CUBLAS_OP_N);
  ds.a = layout(CUDA_R_32F, 3, 2, 5);
  ds.b = layout(CUDA_R_32F, 2, 1, 2);
  ds.c = layout(CUDA_R_32F, 3, 1, 3);
  ds.d = layout(CUDA_R_32F, 3, 1, 3);
  ds.make_pref(0, 4);
  ASSERT_EQ(ds.product(A.get(), B.get(), D.get(), ds.heuristic().algo), CUBLAS_STATUS_SUCCESS) << libs::last_report();
  const float* d = D.as<float>();
  EXPECT_EQ(std::vector<float>(d, d + 3), (std::vector<float>{2, 4, 6}));
}

}  // namespace zelv_cuda_emulator::libs_test::lt
