// The FLUX sampler state built from text embeddings and a latent.
#include <gtest/gtest.h>

#include <vector>

#include "diffusion/flow.hpp"
#include "diffusion/flux/state.hpp"
#include "tests/diffusion/replay_draw.hpp"
#include "tests/support/must.hpp"

namespace {

namespace zt = ::zelv_tensor;
using zelv_diffusion::flux::State;
using zelv_test::must;
using zelv_test::values;

TEST(FluxState, FiveTensorsInOrder) {
  const auto latent = must(zt::randn({2, 3, 4, 6}, zt::DType::F32));
  const auto txt = must(zt::randn({1, 5, 7}, zt::DType::BF16));
  const auto vec = must(zt::randn({1, 4}, zt::DType::F16));
  const auto s = must(State::make(txt, vec, latent));

  EXPECT_EQ(s.img.shape(), zt::Shape({2, 6, 12}));
  EXPECT_EQ(values(s.img), values(must(zelv_diffusion::flow::pack(latent))));

  // Token k = r * 3 + q of a 2 x 3 patch grid has the id (0, r, q), for both
  // batch entries, in the latent's dtype.
  EXPECT_EQ(s.img_ids.shape(), zt::Shape({2, 6, 3}));
  EXPECT_EQ(s.img_ids.dtype(), zt::DType::F32);
  std::vector<double> ids;
  for (int b = 0; b < 2; ++b)
    for (int r = 0; r < 2; ++r)
      for (int q = 0; q < 3; ++q) ids.insert(ids.end(), {0.0, double(r), double(q)});
  EXPECT_EQ(values(s.img_ids), ids);

  EXPECT_EQ(s.txt.shape(), zt::Shape({2, 5, 7}));
  EXPECT_EQ(s.txt.dtype(), zt::DType::BF16);
  const auto t1 = values(txt);
  auto t2 = t1;
  t2.insert(t2.end(), t1.begin(), t1.end());
  EXPECT_EQ(values(s.txt), t2);

  EXPECT_EQ(s.txt_ids.shape(), zt::Shape({2, 5, 3}));
  EXPECT_EQ(s.txt_ids.dtype(), zt::DType::F32);
  for (double v : values(s.txt_ids)) EXPECT_EQ(v, 0.0);

  EXPECT_EQ(s.vec.shape(), zt::Shape({2, 4}));
  EXPECT_EQ(s.vec.dtype(), zt::DType::F16);

  const auto text = s.debug_text();
  EXPECT_EQ(text.rfind("State { img: ", 0), 0u);
  EXPECT_LT(text.find("img_ids: "), text.find("txt: "));
  EXPECT_LT(text.find("txt_ids: "), text.find("vec: "));
}

TEST(FluxState, Refusals) {
  const auto txt = must(zt::zeros({1, 5, 7}, zt::DType::F32));
  const auto vec = must(zt::zeros({1, 4}, zt::DType::F32));
  EXPECT_FALSE(State::make(txt, vec, must(zt::zeros({1, 3, 4}, zt::DType::F32))));     // rank 3
  EXPECT_FALSE(State::make(txt, vec, must(zt::zeros({1, 2, 5, 6}, zt::DType::F32))));  // odd height
  EXPECT_FALSE(State::make(vec, vec, must(zt::zeros({1, 2, 4, 6}, zt::DType::F32))));  // text rank 2
}

}  // namespace
