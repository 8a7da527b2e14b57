// The growing tensor: appends in place, reallocation carries the contents
// over, handed-out views never change, misfitting parts are refused.
#include "tensor/growing.hpp"

#include "test_util.hpp"

using zt::DType;
using zt::Shape;
using zt::Tensor;

namespace {

// (2, n, 3) with values base, base + 1, ... in row-major order.
Tensor part(std::int64_t n, float base) {
  std::vector<float> v(static_cast<std::size_t>(2 * n * 3));
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = base + static_cast<float>(i);
  return host_f32(v, Shape{2, n, 3});
}

}  // namespace

// Appending parts one after another equals cat of them, across the first
// reservation, several doublings and a part larger than double the capacity.
TEST(GrowingTensor, AppendsEqualCatAndViewsStayUnchanged) {
  zt::GrowingTensor g(-2);
  std::vector<Tensor> parts, views;
  std::vector<std::vector<float>> seen;
  const void* last_block = nullptr;
  int reallocations = 0;
  for (const std::int64_t n : {5, 1, 1, 9, 1, 20, 0, 3, 100, 1}) {
    parts.push_back(part(n, static_cast<float>(parts.size() * 1000)));
    ASSERT_TRUE(g.append(parts.back()).ok());
    if (g.length() == 0) continue;
    const Tensor v = g.view();
    if (v.storage()->data() != last_block) ++reallocations;
    last_block = v.storage()->data();
    EXPECT_EQ(v.shape(), (Shape{2, g.length(), 3}));
    EXPECT_GE(g.capacity(), g.length());
    EXPECT_EQ(vec_f32(v), vec_f32(MUST(zt::cat(std::span<const Tensor>(parts), 1))));
    views.push_back(v);
    seen.push_back(vec_f32(v));
  }
  EXPECT_EQ(g.length(), 141);
  // Room is reserved ahead: far fewer blocks than appends.
  EXPECT_LE(reallocations, 5);
  for (std::size_t i = 0; i < views.size(); ++i) EXPECT_EQ(vec_f32(views[i]), seen[i]) << i;

  // After clear the block is still viewed, so new contents go elsewhere.
  g.clear();
  EXPECT_FALSE(g.view().defined());
  ASSERT_TRUE(g.append(part(2, -7)).ok());
  EXPECT_EQ(vec_f32(g.view()), vec_f32(part(2, -7)));
  for (std::size_t i = 0; i < views.size(); ++i) EXPECT_EQ(vec_f32(views[i]), seen[i]) << i;

  // With no view alive, clear keeps the block for the next run.
  views.clear();
  const std::int64_t cap = g.capacity();
  const void* block = g.view().storage()->data();
  g.clear();
  ASSERT_TRUE(g.append(part(4, 1)).ok());
  EXPECT_EQ(g.capacity(), cap);
  EXPECT_EQ(g.view().storage()->data(), block);
  EXPECT_EQ(vec_f32(g.view()), vec_f32(part(4, 1)));
}

// With an expected length, its room is taken at the first append (the parts
// up to it never move) and stops there; past it appends still work.
TEST(GrowingTensor, ExpectedLengthBoundsTheReservation) {
  zt::GrowingTensor g(1);
  g.set_expected_length(40);
  std::vector<Tensor> parts;
  const void* first = nullptr;
  for (const std::int64_t n : {20, 1, 18, 1, 1, 7}) {
    parts.push_back(part(n, static_cast<float>(parts.size() * 100)));
    ASSERT_TRUE(g.append(parts.back()).ok());
    EXPECT_LE(g.capacity(), g.length() <= 40 ? 40 : 2 * g.length()) << g.length();
    if (!first) first = g.view().storage()->data();
    if (g.length() <= 40) {
      EXPECT_EQ(g.view().storage()->data(), first) << g.length();
    }
  }
  EXPECT_EQ(g.length(), 48);
  EXPECT_EQ(vec_f32(g.view()), vec_f32(MUST(zt::cat(std::span<const Tensor>(parts), 1))));
}

TEST(GrowingTensor, MisfittingPartsAreRefusedAndChangeNothing) {
  zt::GrowingTensor g(1);
  ASSERT_TRUE(g.append(part(3, 0)).ok());
  const auto before = vec_f32(g.view());
  const struct {
    const char* what;
    Tensor t;
  } cases[] = {
      {"other extent", host_f32(std::vector<float>(12), Shape{2, 3, 2})},
      {"other rank", host_f32(std::vector<float>(6), Shape{2, 3})},
      {"other dtype", MUST(zt::zeros(Shape{2, 1, 3}, DType::F16))},
      {"undefined", Tensor()},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(g.append(c.t).ok()) << c.what;
    EXPECT_EQ(g.length(), 3) << c.what;
    EXPECT_EQ(vec_f32(g.view()), before) << c.what;
  }
  zt::GrowingTensor bad_dim(5);
  EXPECT_FALSE(bad_dim.append(part(1, 0)).ok());
}
