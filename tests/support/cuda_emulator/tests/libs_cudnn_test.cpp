// The emulated cuDNN: convolutions and tensor adds against numpy's (the
// fixture), the search and workspace calls as the back end makes them, and
// the refusals: descriptors and values outside the subset name themselves,
// bad buffers are reported before anything is read.
#include <cudnn.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/support/cuda_emulator/libs/libs.hpp"
#include "tests/support/cuda_emulator/tests/libs_cases_test.hpp"

namespace zelv_cuda_emulator::libs_test::dnn {

// One handle serves nearly every test here. The static lambda runs on the first call, so
// cudnnCreate happens once, and nothing destroys the result. A test that needs to destroy a handle
// must create its own, as HandlesStreamsAndStatusStrings does, or later tests would be left with a
// dead one.
cudnnHandle_t handle() {
  static cudnnHandle_t h = [] {
    cudnnHandle_t x = nullptr;
    EXPECT_EQ(cudnnCreate(&x), CUDNN_STATUS_SUCCESS);
    return x;
  }();
  return h;
}

// Maps a fixture's dtype string to the cuDNN type. Any string other than f16 or bf16 becomes
// float, so a new dtype in the fixture needs a branch here or it runs as f32.
cudnnDataType_t dnn_type(const std::string& d) {
  if (d == "f16") return CUDNN_DATA_HALF;
  if (d == "bf16") return CUDNN_DATA_BFLOAT16;
  return CUDNN_DATA_FLOAT;
}

// Owns the four descriptors one convolution needs and ties their lifetime to a scope, so a test
// that leaves early through ASSERT still destroys them. The constructor only creates them; callers
// must set shapes and parameters before use.
struct Descs {
  cudnnTensorDescriptor_t x = nullptr, y = nullptr;
  cudnnFilterDescriptor_t w = nullptr;
  cudnnConvolutionDescriptor_t conv = nullptr;
  Descs() {
    // EXPECT rather than ASSERT, because a fatal googletest assertion returns from the function
    // and cannot be used in a constructor.
    EXPECT_EQ(cudnnCreateTensorDescriptor(&x), CUDNN_STATUS_SUCCESS);
    EXPECT_EQ(cudnnCreateTensorDescriptor(&y), CUDNN_STATUS_SUCCESS);
    EXPECT_EQ(cudnnCreateFilterDescriptor(&w), CUDNN_STATUS_SUCCESS);
    EXPECT_EQ(cudnnCreateConvolutionDescriptor(&conv), CUDNN_STATUS_SUCCESS);
  }
  ~Descs() {
    cudnnDestroyTensorDescriptor(x);
    cudnnDestroyTensorDescriptor(y);
    cudnnDestroyFilterDescriptor(w);
    cudnnDestroyConvolutionDescriptor(conv);
  }
  // A copy would hold the same four descriptors, and both destructors would then destroy them.
  Descs(const Descs&) = delete;
  Descs& operator=(const Descs&) = delete;
};

// Runs each fixture case through the whole sequence: set the descriptors, search for an algorithm,
// ask for its workspace, run forward, compare y. The algorithm the search returns feeds the two
// later calls.
TEST(EmulatedCudnn, ConvolutionsMatchTheReference) {
  const auto cases = load_cases("conv");
  ASSERT_GE(cases.size(), 6u);
  DeviceBuffer workspace(1 << 16, "workspace");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const cudnnDataType_t t = dnn_type(c.dtype);
    // The fixture keeps its parameters by position, and 2 to 17 are read here, so a change to the
    // fixture's order must be matched in these indices.
    const int n = c.num(2), ch = c.num(3), h = c.num(4), w = c.num(5), k = c.num(6), groups = c.num(7), r = c.num(8),
              s = c.num(9), ph = c.num(10), pw = c.num(11), u = c.num(12), v = c.num(13), dh = c.num(14),
              dw = c.num(15);
    const float alpha = static_cast<float>(c.scalar(16)), beta = static_cast<float>(c.scalar(17));
    // Dilation stretches a filter of r taps to (r - 1) * dh + 1 rows, and integer division drops a
    // last partial stride. With h 4, ph 1, r 3 and dh 1, stride 1 gives (6 - 3) / 1 + 1 = 4 and
    // stride 2 gives 3 / 2 + 1 = 2.
    const int oh = (h + 2 * ph - ((r - 1) * dh + 1)) / u + 1, ow = (w + 2 * pw - ((s - 1) * dw + 1)) / v + 1;
    DeviceBuffer X(c.buf.at("x").bytes(), "x"), W(c.buf.at("w").bytes(), "w");
    // Y is only sized here; its starting values go in after the search.
    DeviceBuffer Y(c.buf.at("y0").bytes().size(), "y");
    Descs d;
    ASSERT_EQ(cudnnSetTensor4dDescriptor(d.x, CUDNN_TENSOR_NCHW, t, n, ch, h, w), CUDNN_STATUS_SUCCESS);
    ASSERT_EQ(cudnnSetTensor4dDescriptor(d.y, CUDNN_TENSOR_NCHW, t, n, k, oh, ow), CUDNN_STATUS_SUCCESS);
    // With groups, each filter sees only its own group's channels: 4 input channels in 2 groups
    // make a filter 2 channels deep.
    ASSERT_EQ(cudnnSetFilter4dDescriptor(d.w, t, CUDNN_TENSOR_NCHW, k, ch / groups, r, s), CUDNN_STATUS_SUCCESS);
    ASSERT_EQ(cudnnSetConvolution2dDescriptor(d.conv, ph, pw, u, v, dh, dw, CUDNN_CROSS_CORRELATION, CUDNN_DATA_FLOAT),
              CUDNN_STATUS_SUCCESS);
    ASSERT_EQ(cudnnSetConvolutionGroupCount(d.conv, groups), CUDNN_STATUS_SUCCESS);
    // f32 cases ask for FMA math and the 16-bit types for tensor-op math. The search must hand the
    // same value back in perf[0].mathType.
    const cudnnMathType_t math = t == CUDNN_DATA_FLOAT ? CUDNN_FMA_MATH : CUDNN_TENSOR_OP_MATH;
    ASSERT_EQ(cudnnSetConvolutionMathType(d.conv, math), CUDNN_STATUS_SUCCESS);

    // The search writes y (the output may be left with anything) and
    // returns the one algorithm.
    cudnnConvolutionFwdAlgoPerf_t perf[CUDNN_CONVOLUTION_FWD_ALGO_COUNT];
    // Starts at 0 so that the check for 1 proves the call stored a count.
    int found = 0;
    ASSERT_EQ(cudnnFindConvolutionForwardAlgorithmEx(handle(), d.x, X.get(), d.w, W.get(), d.conv, d.y, Y.get(),
                                                     CUDNN_CONVOLUTION_FWD_ALGO_COUNT, &found, perf, workspace.get(),
                                                     workspace.size()),
              CUDNN_STATUS_SUCCESS)
        << libs::last_report();
    ASSERT_EQ(found, 1);
    EXPECT_EQ(perf[0].status, CUDNN_STATUS_SUCCESS);
    EXPECT_EQ(perf[0].mathType, math);
    EXPECT_EQ(perf[0].memory, 0u);
    // Starts at 1 so that the check for 0 proves the size was written. That zero is also why the
    // forward call below may pass a null workspace.
    std::size_t ws = 1;
    ASSERT_EQ(cudnnGetConvolutionForwardWorkspaceSize(handle(), d.x, d.w, d.conv, d.y, perf[0].algo, &ws),
              CUDNN_STATUS_SUCCESS);
    EXPECT_EQ(ws, 0u);

    // This has to follow the search, which may have overwritten Y. Forward scales the old y by
    // beta, so uploading earlier could feed it the wrong starting values.
    Y.upload(c.buf.at("y0").bytes());
    ASSERT_EQ(cudnnConvolutionForward(handle(), &alpha, d.x, X.get(), d.w, W.get(), d.conv, perf[0].algo, nullptr, 0,
                                      &beta, d.y, Y.get()),
              CUDNN_STATUS_SUCCESS)
        << libs::last_report();
    expect_words(Words::from_bytes(Y.download(), elem_bytes(c.dtype)), c.buf.at("y"));
  }
}

// Checks C = alpha * A + beta * C, with A stretched to C's shape, for each fixture case.
TEST(EmulatedCudnn, AddTensorBroadcastsAsDocumented) {
  const auto cases = load_cases("add");
  ASSERT_GE(cases.size(), 4u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const cudnnDataType_t t = dnn_type(c.dtype);
    int ad[4], cd[4];
    for (int i = 0; i < 4; ++i) {
      // A's four dimensions sit at positions 2 to 5 and C's at 6 to 9, followed by alpha and beta
      // at 10 and 11.
      ad[i] = c.num(2 + i);
      cd[i] = c.num(6 + i);
    }
    const float alpha = static_cast<float>(c.scalar(10)), beta = static_cast<float>(c.scalar(11));
    DeviceBuffer A(c.buf.at("A").bytes(), "A");
    DeviceBuffer C(c.buf.at("C0").bytes().size(), "C");
    if (beta != 0) C.upload(c.buf.at("C0").bytes());  // with beta 0, C may be unwritten
    cudnnTensorDescriptor_t da = nullptr, dc = nullptr;
    ASSERT_EQ(cudnnCreateTensorDescriptor(&da), CUDNN_STATUS_SUCCESS);
    ASSERT_EQ(cudnnCreateTensorDescriptor(&dc), CUDNN_STATUS_SUCCESS);
    ASSERT_EQ(cudnnSetTensor4dDescriptor(da, CUDNN_TENSOR_NCHW, t, ad[0], ad[1], ad[2], ad[3]), CUDNN_STATUS_SUCCESS);
    ASSERT_EQ(cudnnSetTensor4dDescriptor(dc, CUDNN_TENSOR_NCHW, t, cd[0], cd[1], cd[2], cd[3]), CUDNN_STATUS_SUCCESS);
    // EXPECT lets a failing case still reach the destroy calls below and the loop go on to the
    // next case.
    EXPECT_EQ(cudnnAddTensor(handle(), &alpha, da, A.get(), &beta, dc, C.get()), CUDNN_STATUS_SUCCESS)
        << libs::last_report();
    expect_words(Words::from_bytes(C.download(), elem_bytes(c.dtype)), c.buf.at("C"));
    cudnnDestroyTensorDescriptor(da);
    cudnnDestroyTensorDescriptor(dc);
  }
}

TEST(EmulatedCudnn, HandlesStreamsAndStatusStrings) {
  cudnnHandle_t h = nullptr;
  ASSERT_EQ(cudnnCreate(&h), CUDNN_STATUS_SUCCESS);
  EXPECT_EQ(cudnnSetStream(h, nullptr), CUDNN_STATUS_SUCCESS);
  EXPECT_EQ(cudnnDestroy(h), CUDNN_STATUS_SUCCESS);
  // Emptied first so that the text found below can only come from the call on the destroyed
  // handle.
  libs::clear_report();
  EXPECT_EQ(cudnnSetStream(h, nullptr), CUDNN_STATUS_BAD_PARAM);  // destroyed
  EXPECT_NE(libs::last_report().find("not a live cuDNN handle"), std::string::npos);
  EXPECT_STREQ(cudnnGetErrorString(CUDNN_STATUS_SUCCESS), "CUDNN_STATUS_SUCCESS");
  EXPECT_STREQ(cudnnGetErrorString(CUDNN_STATUS_BAD_PARAM), "CUDNN_STATUS_BAD_PARAM");
  EXPECT_STREQ(cudnnGetErrorString(CUDNN_STATUS_NOT_SUPPORTED), "CUDNN_STATUS_NOT_SUPPORTED");
  EXPECT_STREQ(cudnnGetErrorString(CUDNN_STATUS_EXECUTION_FAILED), "CUDNN_STATUS_EXECUTION_FAILED");
}

// A sound f32 convolution (x 1 x 2 x 4 x 4, w 3 x 2 x 3 x 3, padding 1,
// y 1 x 3 x 4 x 4) that each row breaks in one way before it runs.
struct Problem {
  // Element counts follow the shapes: 1 x 2 x 4 x 4 = 32 for x, 3 x 2 x 3 x 3 = 54 for w and 1 x 3
  // x 4 x 4 = 48 for y. Y is never uploaded, which the row that reads y with beta 1 relies on.
  DeviceBuffer X{bytes_of(std::vector<float>(32, 1.0f)), "x"};
  DeviceBuffer W{bytes_of(std::vector<float>(54, 0.5f)), "w"};
  DeviceBuffer Y{48 * sizeof(float), "y"};
  // The raw pointers are kept apart from the owning buffers so a row can redirect one, or free a
  // buffer and still pass its old address. They must stay declared after the buffers, since
  // members are initialised in declaration order.
  const void *x = X.get(), *w = W.get();
  void* y = Y.get();
  // beta 0 is part of what makes the problem sound, because Y holds no written data.
  float alpha = 1, beta = 0;
  cudnnConvolutionFwdAlgo_t algo = CUDNN_CONVOLUTION_FWD_ALGO_IMPLICIT_GEMM;
  Descs d;
  Problem() {
    EXPECT_EQ(cudnnSetTensor4dDescriptor(d.x, CUDNN_TENSOR_NCHW, CUDNN_DATA_FLOAT, 1, 2, 4, 4), CUDNN_STATUS_SUCCESS);
    EXPECT_EQ(cudnnSetTensor4dDescriptor(d.y, CUDNN_TENSOR_NCHW, CUDNN_DATA_FLOAT, 1, 3, 4, 4), CUDNN_STATUS_SUCCESS);
    EXPECT_EQ(cudnnSetFilter4dDescriptor(d.w, CUDNN_DATA_FLOAT, CUDNN_TENSOR_NCHW, 3, 2, 3, 3), CUDNN_STATUS_SUCCESS);
    EXPECT_EQ(cudnnSetConvolution2dDescriptor(d.conv, 1, 1, 1, 1, 1, 1, CUDNN_CROSS_CORRELATION, CUDNN_DATA_FLOAT),
              CUDNN_STATUS_SUCCESS);
  }
  // Reads the members at call time, so a row changes whatever it wants to break and then calls
  // this.
  cudnnStatus_t run() {
    return cudnnConvolutionForward(handle(), &alpha, d.x, x, d.w, w, d.conv, algo, nullptr, 0, &beta, d.y, y);
  }
};

// Each row breaks a fresh Problem in one way and expects both a status and a piece of the report.
// Some rows return the setter's own refusal; others change the setup and return what the later
// call says.
TEST(EmulatedCudnn, RefusesWhatItDoesNotImplementAndBadBuffers) {
  struct Row {
    const char* what;
    std::function<cudnnStatus_t(Problem&)> call;
    cudnnStatus_t status;
    const char* named;
  };
  const Row rows[] = {
      {"sound", [](Problem& p) { return p.run(); }, CUDNN_STATUS_SUCCESS, ""},
      {"NHWC tensors",
       [](Problem& p) { return cudnnSetTensor4dDescriptor(p.d.x, CUDNN_TENSOR_NHWC, CUDNN_DATA_FLOAT, 1, 2, 4, 4); },
       CUDNN_STATUS_NOT_SUPPORTED, "CUDNN_TENSOR_NHWC"},
      {"double tensors",
       [](Problem& p) { return cudnnSetTensor4dDescriptor(p.d.x, CUDNN_TENSOR_NCHW, CUDNN_DATA_DOUBLE, 1, 2, 4, 4); },
       CUDNN_STATUS_NOT_SUPPORTED, "CUDNN_DATA_DOUBLE"},
      {"int8 filter",
       [](Problem& p) { return cudnnSetFilter4dDescriptor(p.d.w, CUDNN_DATA_INT8, CUDNN_TENSOR_NCHW, 3, 2, 3, 3); },
       CUDNN_STATUS_NOT_SUPPORTED, "CUDNN_DATA_INT8"},
      {"zero-sized tensor",
       [](Problem& p) { return cudnnSetTensor4dDescriptor(p.d.x, CUDNN_TENSOR_NCHW, CUDNN_DATA_FLOAT, 1, 0, 4, 4); },
       CUDNN_STATUS_BAD_PARAM, "must all be positive"},
      {"true convolution mode",
       [](Problem& p) {
         return cudnnSetConvolution2dDescriptor(p.d.conv, 1, 1, 1, 1, 1, 1, CUDNN_CONVOLUTION, CUDNN_DATA_FLOAT);
       },
       CUDNN_STATUS_NOT_SUPPORTED, "CUDNN_CONVOLUTION is not supported"},
      {"half compute",
       [](Problem& p) {
         return cudnnSetConvolution2dDescriptor(p.d.conv, 1, 1, 1, 1, 1, 1, CUDNN_CROSS_CORRELATION, CUDNN_DATA_HALF);
       },
       CUDNN_STATUS_NOT_SUPPORTED, "compute type CUDNN_DATA_HALF"},
      {"negative padding",
       [](Problem& p) {
         return cudnnSetConvolution2dDescriptor(p.d.conv, -1, 1, 1, 1, 1, 1, CUDNN_CROSS_CORRELATION, CUDNN_DATA_FLOAT);
       },
       CUDNN_STATUS_BAD_PARAM, "padding -1"},
      {"math with conversion",
       [](Problem& p) { return cudnnSetConvolutionMathType(p.d.conv, CUDNN_TENSOR_OP_MATH_ALLOW_CONVERSION); },
       CUDNN_STATUS_NOT_SUPPORTED, "CUDNN_TENSOR_OP_MATH_ALLOW_CONVERSION"},
      {"zero groups", [](Problem& p) { return cudnnSetConvolutionGroupCount(p.d.conv, 0); }, CUDNN_STATUS_BAD_PARAM,
       "group count 0"},
      {"groups that do not divide the channels",
       [](Problem& p) {
         // The mismatch shows only when the shapes meet: two groups of filters 2 channels deep
         // would need 4 input channels, and x has 2.
         cudnnSetConvolutionGroupCount(p.d.conv, 2);
         return p.run();
       },
       CUDNN_STATUS_BAD_PARAM, "do not fit 2 groups"},
      {"output of the wrong size",
       [](Problem& p) {
         // A 3 x 3 filter with padding 1 and stride 1 keeps 4 x 4, since (4 + 2 - 3) / 1 + 1 = 4,
         // so 2 x 2 contradicts the other descriptors.
         cudnnSetTensor4dDescriptor(p.d.y, CUDNN_TENSOR_NCHW, CUDNN_DATA_FLOAT, 1, 3, 2, 2);
         return p.run();
       },
       CUDNN_STATUS_BAD_PARAM, "should be [1, 3, 4, 4]"},
      {"another algorithm",
       [](Problem& p) {
         p.algo = CUDNN_CONVOLUTION_FWD_ALGO_WINOGRAD;
         return p.run();
       },
       CUDNN_STATUS_NOT_SUPPORTED, "CUDNN_CONVOLUTION_FWD_ALGO_WINOGRAD"},
      {"workspace size of another algorithm",
       [](Problem& p) {
         std::size_t ws = 0;
         return cudnnGetConvolutionForwardWorkspaceSize(handle(), p.d.x, p.d.w, p.d.conv, p.d.y,
                                                        CUDNN_CONVOLUTION_FWD_ALGO_FFT, &ws);
       },
       CUDNN_STATUS_NOT_SUPPORTED, "CUDNN_CONVOLUTION_FWD_ALGO_FFT"},
      {"x larger than its allocation",
       [](Problem& p) {
         // x now claims 40 floats while its buffer holds 32. y is reshaped to 5 x 4 as well so the
         // shapes agree and the call gets as far as the buffer check. y then claims 60 floats
         // against 48, yet the report must name x.
         cudnnSetTensor4dDescriptor(p.d.x, CUDNN_TENSOR_NCHW, CUDNN_DATA_FLOAT, 1, 2, 5, 4);
         cudnnSetTensor4dDescriptor(p.d.y, CUDNN_TENSOR_NCHW, CUDNN_DATA_FLOAT, 1, 3, 5, 4);
         return p.run();
       },
       CUDNN_STATUS_EXECUTION_FAILED, "input x: access outside any live allocation"},
      {"w never written",
       [](Problem& p) {
         // Large enough for the filter but never uploaded, so the missing write is the only thing
         // wrong with it.
         static DeviceBuffer fresh(54 * sizeof(float), "fresh");
         p.w = fresh.get();
         return p.run();
       },
       CUDNN_STATUS_EXECUTION_FAILED, "filter w: read of uninitialised device memory"},
      {"y read with beta 1 but never written",
       [](Problem& p) {
         // A nonzero beta turns y into an input, and Y has never been written.
         p.beta = 1;
         return p.run();
       },
       CUDNN_STATUS_EXECUTION_FAILED, "output y: read of uninitialised device memory"},
      {"x freed",
       [](Problem& p) {
         // p.x was copied from the buffer at construction and still holds the old address, so run
         // passes a freed pointer.
         p.X.free();
         return p.run();
       },
       CUDNN_STATUS_EXECUTION_FAILED, "input x: use after free"},
      {"bias that does not broadcast",
       [](Problem& p) {
         cudnnTensorDescriptor_t b = nullptr;
         cudnnCreateTensorDescriptor(&b);
         // Two channels can neither equal C's three nor stretch from one. C is also unwritten
         // while its scale is 1, so the expected text requires the shape refusal to come before
         // the report on uninitialised memory.
         cudnnSetTensor4dDescriptor(b, CUDNN_TENSOR_NCHW, CUDNN_DATA_FLOAT, 1, 2, 1, 1);
         const float one = 1;
         // The status is kept so the descriptor can be destroyed before returning.
         const cudnnStatus_t s = cudnnAddTensor(handle(), &one, b, p.X.get(), &one, p.d.y, p.Y.get());
         cudnnDestroyTensorDescriptor(b);
         return s;
       },
       CUDNN_STATUS_BAD_PARAM, "A [1, 2, 1, 1] does not broadcast to C [1, 3, 4, 4]"},
      {"search with a destroyed descriptor",
       [](Problem& p) {
         cudnnFilterDescriptor_t gone = nullptr;
         cudnnCreateFilterDescriptor(&gone);
         // gone keeps its value after the destroy, so the search receives a non-null descriptor
         // that is no longer live.
         cudnnDestroyFilterDescriptor(gone);
         cudnnConvolutionFwdAlgoPerf_t perf[1];
         int found = 0;
         return cudnnFindConvolutionForwardAlgorithmEx(handle(), p.d.x, p.x, gone, p.w, p.d.conv, p.d.y, p.y, 1, &found,
                                                       perf, nullptr, 0);
       },
       CUDNN_STATUS_BAD_PARAM, "not a live filter descriptor"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Built anew for each row, since rows change descriptors, pointers and even free buffers.
    Problem p;
    // Cleared after Problem is built and before the row runs, so the text checked below belongs to
    // this row.
    libs::clear_report();
    EXPECT_EQ(row.call(p), row.status) << libs::last_report();
    // Many rows share a status, so the text is what shows that the call was refused for the
    // intended reason.
    EXPECT_NE(libs::last_report().find(row.named), std::string::npos) << libs::last_report();
  }
}

// x all 1, w all 0.5, padding 1: each output is 0.5 times the number of
// input taps inside (2 channels): 8 taps at the corners, 12 on the edges,
// 18 inside, so 4, 6 and 9.
TEST(EmulatedCudnn, HandCheckedPaddedConvolution) {
  Problem p;
  ASSERT_EQ(p.run(), CUDNN_STATUS_SUCCESS) << libs::last_report();
  const float* y = p.Y.as<float>();
  const std::vector<float> plane = {4, 6, 6, 4, 6, 9, 9, 6, 6, 9, 9, 6, 4, 6, 6, 4};
  // NCHW stores each channel as 16 consecutive floats, so channel 2 covers elements 32 to 47. The
  // three filters are identical and so must the planes be. Exact comparison works because sums of
  // 0.5 this small have no rounding in float.
  for (int k = 0; k < 3; ++k) EXPECT_EQ(std::vector<float>(y + 16 * k, y + 16 * (k + 1)), plane) << "channel " << k;
}

}  // namespace zelv_cuda_emulator::libs_test::dnn
