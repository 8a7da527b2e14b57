// Views and layout operations: shapes, sharing, copies and errors.
#include "test_util.hpp"

using zt::DType;
using zt::Shape;
using zt::Tensor;

namespace {
// Each element holds its own row-major position, so the expected lists below read as source
// offsets: in a {2, 3, 4} tensor, element (i, j, k) is 12i + 4j + k.
Tensor iota_f32(Shape s) {
  auto t = MUST(zt::arange(0, static_cast<double>(s.numel()), 1, DType::F32));
  return MUST(zt::reshape(t, s.to_vector()));
}
}  // namespace

TEST(TensorViews, ReshapeSharesStorageWhenItCan) {
  auto x = iota_f32({2, 3, 4});
  // The -1 is worked out from the element count: 24 / 6 = 4.
  auto r = MUST(zt::reshape(x, {6, -1}));
  EXPECT_EQ(r.shape(), (Shape{6, 4}));
  EXPECT_EQ(r.storage(), x.storage());
  // splitting a dimension of a transposed tensor is still a view
  auto t = MUST(zt::transpose(x, 0, 1));  // (3, 2, 4)
  auto v = MUST(zt::reshape(t, {3, 2, 2, 2}));
  EXPECT_EQ(v.storage(), x.storage());
  // Fixing the front axis at j = 1 gives 4 to 7 for i = 0, and the same plus 12 for i = 1.
  EXPECT_EQ(vec_f32(MUST(zt::select(v, 0, 1))), (std::vector<float>{4, 5, 6, 7, 16, 17, 18, 19}));
  // merging across the transposed pair needs a copy
  auto c = MUST(zt::reshape(MUST(zt::transpose(x, 1, 2)), {2, 12}));
  EXPECT_NE(c.storage(), x.storage());
  // Values follow k + 4j with j fastest: 0, 4, 8, then back to 1. One stride cannot give steps of
  // both +4 and -7, so the merged axis needs new storage.
  EXPECT_EQ(vec_f32(MUST(zt::select(c, 0, 0))), (std::vector<float>{0, 4, 8, 1, 5, 9, 2, 6, 10, 3, 7, 11}));
  // 24 does not divide by 5; in the next check, two -1 entries leave the sizes ambiguous.
  EXPECT_FALSE(zt::reshape(x, {5, -1}).ok());
  EXPECT_FALSE(zt::reshape(x, {-1, -1}).ok());
  EXPECT_EQ(MUST(zt::flatten(x, 1)).shape(), (Shape{2, 12}));
}

TEST(TensorViews, NarrowSelectSqueezeUnsqueeze) {
  auto x = iota_f32({2, 3, 4});
  auto n = MUST(zt::narrow(x, -1, 1, 2));
  EXPECT_EQ(n.shape(), (Shape{2, 3, 2}));
  // Two of every four columns are kept while rows stay 4 elements apart, so the view has gaps.
  EXPECT_FALSE(n.is_contiguous());
  EXPECT_EQ(vec_f32(MUST(zt::select(n, 1, 2))), (std::vector<float>{9, 10, 21, 22}));
  // Start 3 plus length 2 ends at 5, past the size of 4.
  EXPECT_FALSE(zt::narrow(x, 2, 3, 2).ok());
  EXPECT_FALSE(zt::select(x, 0, 2).ok());
  // Squeezing an axis of size 2 is an error, not a silent no-op.
  EXPECT_FALSE(zt::squeeze(x, 0).ok());
  auto u = MUST(zt::unsqueeze(x, -1));
  EXPECT_EQ(u.shape(), (Shape{2, 3, 4, 1}));
  EXPECT_EQ(MUST(zt::squeeze(u, 3)).shape(), x.shape());
  EXPECT_EQ(MUST(zt::unsqueeze(x, 1)).shape(), (Shape{2, 1, 3, 4}));
  EXPECT_FALSE(zt::transpose(x, 0, 3).ok());
  EXPECT_FALSE(zt::permute(x, {0, 0, 1}).ok());
}

TEST(TensorViews, ChunkUsesCeilSizedPieces) {
  auto x = iota_f32({7, 2});
  // The piece size is ceil(7 / 3) = 3, which leaves one row for the last piece.
  auto parts = MUST(zt::chunk(x, 3, 0));
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0].dim(0), 3);
  EXPECT_EQ(parts[1].dim(0), 3);
  EXPECT_EQ(parts[2].dim(0), 1);
  EXPECT_EQ(vec_f32(parts[2]), (std::vector<float>{12, 13}));
  // 6 into 4 chunks of 2: only three pieces, as torch does
  EXPECT_EQ(MUST(zt::chunk(iota_f32({6}), 4, 0)).size(), 3u);
  auto halves = MUST(zt::chunk(iota_f32({2, 8}), 2, -1));
  EXPECT_EQ(vec_f32(halves[1]), (std::vector<float>{4, 5, 6, 7, 12, 13, 14, 15}));
}

TEST(TensorViews, CatStackAndPadding) {
  auto a = iota_f32({2, 2});
  auto b = MUST(zt::add(iota_f32({2, 1}), 10.0));
  EXPECT_EQ(vec_f32(MUST(zt::cat({a, b}, 1))), (std::vector<float>{0, 1, 10, 2, 3, 11}));
  EXPECT_FALSE(zt::cat({a, b}, 0).ok());
  // Mixed dtypes are refused rather than promoted.
  EXPECT_FALSE(zt::cat({a, MUST(zt::to_dtype(a, DType::F16))}, 0).ok());
  auto s = MUST(zt::stack({a, a}, 2));
  EXPECT_EQ(s.shape(), (Shape{2, 2, 2}));
  EXPECT_EQ(vec_f32(s), (std::vector<float>{0, 0, 1, 1, 2, 2, 3, 3}));
  // right/bottom-only zero padding, as before a stride-2 convolution
  auto p = MUST(zt::pad2d(MUST(zt::reshape(a, {1, 1, 2, 2})), 0, 1, 0, 1));
  EXPECT_EQ(p.shape(), (Shape{1, 1, 3, 3}));
  EXPECT_EQ(vec_f32(p), (std::vector<float>{0, 1, 0, 2, 3, 0, 0, 0, 0}));
  EXPECT_EQ(vec_f32(MUST(zt::pad_zeros(iota_f32({2}), 0, 2, 1))), (std::vector<float>{0, 0, 0, 1, 0}));
}

TEST(TensorViews, BroadcastToAndCopiesOfViews) {
  auto a = iota_f32({3, 1});
  auto b = MUST(zt::broadcast_to(a, {2, 3, 4}));
  // Strides count elements, not bytes; the added and the expanded axes get stride 0, so one stored
  // value is read repeatedly.
  EXPECT_EQ(b.strides(), (zt::Strides{0, 1, 0}));
  auto c = MUST(zt::contiguous(b));
  EXPECT_TRUE(c.is_contiguous());
  EXPECT_EQ(vec_f32(MUST(zt::select(c, 0, 1))), (std::vector<float>{0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2}));
  EXPECT_FALSE(zt::broadcast_to(iota_f32({2, 3}), {3, 3}).ok());
  // every float dtype survives a strided copy
  for (DType dt : {DType::F64, DType::F16, DType::BF16, DType::U8, DType::U32, DType::I64}) {
    // Values up to 11 are exact in each of these dtypes, so comparing as float loses nothing.
    auto t = MUST(zt::to_dtype(MUST(zt::transpose(iota_f32({3, 4}), 0, 1)), dt));
    EXPECT_EQ(vec_f32(t), (std::vector<float>{0, 4, 8, 1, 5, 9, 2, 6, 10, 3, 7, 11})) << zt::dtype_name(dt);
  }
}

TEST(TensorViews, UndefinedTensorsGiveErrors) {
  // A default-constructed tensor has to come back as a failed result from each operation below.
  Tensor none;
  EXPECT_FALSE(none.defined());
  EXPECT_FALSE(zt::add(none, none).ok());
  EXPECT_FALSE(zt::reshape(none, {1}).ok());
  EXPECT_FALSE(zt::to_vector_f32(none).ok());
}
