// Flow schedule, latent packing and step noise against the numpy reference
// (tests/reference/step_noise.py); the step-noise draws are replayed from the
// fixture so the chosen tiles can be compared exactly.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <deque>
#include <fstream>
#include <limits>
#include <string>

#include <nlohmann/json.hpp>

#include "diffusion/flow.hpp"
#include "diffusion/step_noise.hpp"
#include "tests/diffusion/replay_draw.hpp"
#include "tests/support/must.hpp"

namespace {

namespace zt = ::zelv_tensor;
namespace flow = ::zelv_diffusion::flow;
namespace sn = ::zelv_diffusion::step_noise;
using nlohmann::json;
using zelv_test::must;
using zelv_test::values;
using NoiseType = sn::NoiseTypeV1;

// Parsed once, on the first call, and shared by the tests below, so references into it stay valid
// for the whole run. The object is const: operator[] cannot add a missing key here, so a key read
// below has to exist in the file.
const json& fixture() {
  static const json j = [] {
    std::ifstream in(std::string(ZELV_SOURCE_DIR) + "/tests/fixtures/step_noise/cases.json");
    return json::parse(in);
  }();
  return j;
}

zt::Shape shape_of(const json& dims) {
  std::vector<std::int64_t> d;
  for (const auto& x : dims) d.push_back(x.get<std::int64_t>());
  return zt::Shape(d);
}

// Values come flat, in one list, and take their shape from dims. Inside this body the parameter
// hides zelv_test::values.
zt::Tensor tensor_of(const json& values, const json& dims) {
  const auto v = values.get<std::vector<double>>();
  return must(zt::from_host(std::span<const double>(v), shape_of(dims)));
}


// Keeps the fixture's order, which is the order the replay depends on. Each draw carries its own
// shape, as tiles need not be as large as the latent.
std::vector<zt::Tensor> draws_of(const json& draws) {
  std::vector<zt::Tensor> out;
  for (const auto& d : draws) out.push_back(tensor_of(d["values"], d["shape"]));
  return out;
}

// Constant draws (0.5 + the count mod 7); counts the draws.
class CountingDraw final : public sn::NoiseDraw {
 public:
  // The count goes up before it is used, so the first draw after a reset is 1.5, not 0.5; the
  // seventh wraps round to 0.5. The noise family is ignored.
  zelv::Result<zt::Tensor> draw(const zt::Tensor& like, NoiseType) override {
    ++count;
    return zt::full_like(like, 0.5 + static_cast<double>(count % 7));
  }
  std::size_t count = 0;
};

// A schedule of n steps holds n + 1 values, from exactly 1 down to exactly 0. The values between
// may differ from numpy by a few units in the last place, the two ends not at all.
TEST(FlowSchedule, MatchesTheReference) {
  for (const auto& s : fixture()["schedules"]) {
    std::optional<flow::ScheduleShift> shift;
    if (!s["shift"].is_null())
      shift = flow::ScheduleShift{s["shift"][0].get<std::uint64_t>(), s["shift"][1].get<double>(),
                                  s["shift"][2].get<double>()};
    const auto got = must(flow::get_schedule(s["steps"].get<std::uint64_t>(), shift));
    const auto want = s["values"].get<std::vector<double>>();
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_DOUBLE_EQ(got[i], want[i]) << s.dump() << " at " << i;
    EXPECT_EQ(got.front(), 1.0);
    EXPECT_EQ(got.back(), 0.0);
  }
  // No step: one value, 0/0.
  const auto none = must(flow::get_schedule(0, std::nullopt));
  // The single value is NaN, which compares unequal even to itself, hence isnan and not EXPECT_EQ.
  ASSERT_EQ(none.size(), 1u);
  EXPECT_TRUE(std::isnan(none[0]));
  // More steps than a render may ask: refused before anything is reserved.
  EXPECT_EQ(must(flow::get_schedule(250, std::nullopt)).size(), 251u);
  // 251 is the first count past the limit. The second is 2^63 - 1, where reserving n + 1 doubles
  // could never succeed, so the limit has to be checked first.
  for (const std::uint64_t n : {std::uint64_t{251}, std::uint64_t{9223372036854775807}}) {
    auto refused = flow::get_schedule(n, std::nullopt);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "steps " + std::to_string(n) + " is more than 250");
  }
}

// Packing only moves values and does no arithmetic on them, so both directions are compared
// exactly, without a tolerance.
TEST(FlowPacking, PackAndUnpackAreExactInverses) {
  const auto& p = fixture()["packing"];
  const auto latent = tensor_of(p["latent"], p["latent_shape"]);
  const auto packed = must(flow::pack(latent));
  EXPECT_EQ(packed.shape(), shape_of(p["packed_shape"]));
  EXPECT_EQ(values(packed), p["packed"].get<std::vector<double>>());
  const auto back = must(flow::unpack(packed, p["height"].get<std::uint64_t>(), p["width"].get<std::uint64_t>()));
  EXPECT_EQ(back.shape(), latent.shape());
  EXPECT_EQ(values(back), values(latent));
  // Heights that round up to the same latent unpack the same way.
  EXPECT_TRUE(flow::unpack(packed, 33, 65));
}

TEST(FlowPacking, Refusals) {
  const auto rank3 = must(zt::zeros({1, 4, 8}, zt::DType::F32));
  const auto rank4 = must(zt::zeros({1, 2, 4, 4}, zt::DType::F32));
  EXPECT_FALSE(flow::pack(rank3));
  EXPECT_FALSE(flow::unpack(rank4, 32, 32));
  // One token covers 16 x 16 pixels: 64 x 64 asks for 4 * 4 = 16 tokens, and this tensor has 4.
  EXPECT_FALSE(flow::unpack(rank3, 64, 64));  // 16 tokens expected
  // 4 tokens of 5 features hold as many values as 5 tokens of 4: still refused.
  EXPECT_FALSE(flow::unpack(must(zt::zeros({1, 4, 5}, zt::DType::F32)), 16, 80));
  // Rounding up with (height + 15) / 16 would wrap at this height to 14 / 16 = 0 tokens, so the
  // height has to be refused by a check that does not overflow.
  EXPECT_FALSE(flow::unpack(rank3, std::numeric_limits<std::uint64_t>::max(), 32));
}

TEST(StepNoise, MatchesTheReferenceWithReplayedDraws) {
  for (const auto& c : fixture()["cases"]) {
    SCOPED_TRACE(c["name"].get<std::string>());
    const auto latent = tensor_of(c["latent"], c["shape"]);
    const auto prediction = tensor_of(c["prediction"], c["shape"]);
    const auto start = tensor_of(c["start"], c["shape"]);
    zelv_test::ReplayDraw draws(draws_of(c["draws"]));
    const auto got = sn::generate_step_noise(
        latent, c["s_curr"].get<double>(), c["s_next"].get<double>(), c["step_index"].get<std::uint64_t>(),
        c["schedule_len"].get<std::uint64_t>(), c["eta"].get<double>(), NoiseType::Gaussian, prediction,
        c["d"].get<std::int64_t>(), start, c["height"].get<std::uint64_t>(), c["width"].get<std::uint64_t>(), draws);
    ASSERT_TRUE(got.has_value());
    // Nothing may be left over: a candidate tile that was skipped would leave draws behind, even
    // if the chosen tiles happened to agree.
    EXPECT_EQ(draws.left(), 0u);
    EXPECT_EQ(got->shape(), shape_of(c["expected_shape"]));
    EXPECT_EQ(got->shape(), latent.shape());
    const auto v = values(*got);
    const auto want = c["expected"].get<std::vector<double>>();
    ASSERT_EQ(v.size(), want.size());
    // The tolerance is absolute near zero and relative for large values: 1e-12 for an expected 0,
    // 4e-12 for an expected 3. The first miss ends the test, which avoids a flood of messages.
    for (std::size_t i = 0; i < v.size(); ++i) ASSERT_NEAR(v[i], want[i], 1e-12 * (1 + std::abs(want[i]))) << i;
  }
}

TEST(StepNoise, NoNoiseCases) {
  const auto latent = must(zt::zeros({1, 2, 16, 16}, zt::DType::F64));
  const auto pred = must(zt::randn_like(latent));
  CountingDraw draw;
  struct Case {
    const char* what;
    double eta, s_next;
    std::int64_t d;
    zt::Shape shape;
  };
  // Each row breaks one condition for noise and keeps the rest valid. NaN is neither above nor at
  // most 0, so a test written as eta <= 0 would let it through. -2^63 has no positive counterpart
  // in 64 bits, so taking its absolute value would overflow. The packed row has 10 tokens where
  // 128 x 128 pixels need 8 * 8 = 64.
  const Case cases[] = {
      {"eta 0", 0.0, 0.5, 0, {1, 2, 16, 16}},
      {"negative eta", -1.0, 0.5, 0, {1, 2, 16, 16}},
      {"NaN eta", std::nan(""), 0.5, 0, {1, 2, 16, 16}},
      {"last step", 1.0, 0.0, 0, {1, 2, 16, 16}},
      {"tiled 2-D latent", 1.0, 0.5, 2, {16, 16}},
      {"tiled 5-D latent", 1.0, 0.5, 2, {1, 1, 2, 16, 16}},
      {"no candidates: 2^63 - 1", 1.0, 0.5, std::numeric_limits<std::int64_t>::max(), {1, 2, 16, 16}},
      {"no candidates: -2^63", 1.0, 0.5, std::numeric_limits<std::int64_t>::min(), {1, 2, 16, 16}},
      {"packed latent of the wrong size", 1.0, 0.5, 2, {1, 10, 8}},
  };
  for (const auto& c : cases) {
    const auto l = must(zt::zeros(c.shape, zt::DType::F64));
    const auto p = must(zt::randn_like(l));
    EXPECT_FALSE(sn::generate_step_noise(l, 1.0, c.s_next, 0, 10, c.eta, NoiseType::Gaussian, p, c.d, l, 128, 128,
                                         draw))
        << c.what;
  }
  // One counter serves all the rows: none of them may draw before giving up, or a seeded generator
  // would move on for nothing.
  EXPECT_EQ(draw.count, 0u);
  (void)pred;
}

TEST(StepNoise, FadeAndPlainModeShapes) {
  // d = 0 on any shape, any dtype: unit draws times the amplitude, in the
  // latent's dtype. With constant draws the fade factor is visible directly.
  CountingDraw draw;
  const auto latent = must(zt::zeros({2, 5, 3}, zt::DType::F32));
  const auto pred = must(zt::randn_like(latent));
  const double s = 0.8, n = 0.6;
  // For 0.8 to 0.6 this gives down = 1.0667 and up = 0.3969.
  const double down = std::sqrt(s * s - (s / n) * (s / n) * (n * n - s * s));
  const double up = std::sqrt(std::abs((n / s) * (n / s) * (s * s - n * n)));
  for (std::uint64_t k : {0u, 4u, 9u}) {
    // Starts each round at the same draw, so the factor 1.5 in the expected value holds for every
    // k.
    draw.count = 0;
    const auto got = sn::generate_step_noise(latent, s, n, k, 10, 1.0, NoiseType::Gaussian, pred, 0, latent, 0, 0, draw);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->dtype(), zt::DType::F32);
    const double fade = 1.0 - static_cast<double>(k) / 10.0;
    // The fade counts twice. For k = 0 the value is 1.5 * 0.3969 * 1.1378 = 0.6773; for k = 4 the
    // fade is 0.6, which leaves 0.36 of that, 0.2438.
    const double want = 1.5 * up * down * down * fade * fade;
    // An F32 result carries about seven digits, so the tolerance is relative. It needs a value
    // above 0, which holds while k stays below the schedule length of 10.
    for (double v : values(*got)) EXPECT_NEAR(v, want, 1e-6 * want);
  }
}

TEST(StepNoise, DeviceDrawsGiveUsableNoiseOfEachFamily) {
  const auto latent = must(zt::randn({1, 4, 24, 16}, zt::DType::F64));
  const auto pred = must(zt::randn_like(latent));
  for (auto type : {NoiseType::Gaussian, NoiseType::Student, NoiseType::StudentT}) {
    for (std::int64_t d : {0, 1, 2, -3}) {
      // Leaves out the draw source, so the default one is used. The numbers are random, and only
      // shape and finiteness can be checked. Height and width are 0 because a rank 4 latent
      // already carries its own size.
      const auto got = sn::generate_step_noise(latent, 0.9, 0.5, 1, 8, 1.0, type, pred, d, latent, 0, 0);
      ASSERT_TRUE(got) << d;
      EXPECT_EQ(got->shape(), latent.shape());
      for (double v : values(*got)) ASSERT_TRUE(std::isfinite(v));
    }
  }
}

TEST(StepNoise, ReassembleTensor) {
  EXPECT_EQ(sn::reassemble_tensor({}, 0).error(), "No valid tiles to reassemble");
  EXPECT_EQ(sn::reassemble_tensor(sn::Slots(4), 2).error(), "No valid tiles to reassemble");
  auto tile = [](double v, std::int64_t h, std::int64_t w) {
    return sn::TileSlot{must(zt::full({1, 1, h, w}, v, zt::DType::F64)), 0.0};
  };
  // Row 0 has two tiles, row 1 none (left out), row 2 one tile as wide as row 0.
  sn::Slots slots(9);
  // Slots run row by row, index = row * 3 + column, so slot 6 opens row 2. Row 0 is 2 + 1 = 3 wide
  // and 1 high, row 2 is 3 wide and 2 high, and together they make 3 x 3.
  slots[0] = tile(1, 1, 2);
  slots[1] = tile(2, 1, 1);
  slots[6] = tile(3, 2, 3);
  const auto t = must(sn::reassemble_tensor(slots, 3));
  EXPECT_EQ(t.shape(), zt::Shape({1, 1, 3, 3}));
  EXPECT_EQ(values(t), (std::vector<double>{1, 1, 2, 3, 3, 3, 3, 3, 3}));
  // A list shorter than the grid is read as far as it goes.
  EXPECT_TRUE(sn::reassemble_tensor(sn::Slots{tile(1, 1, 1)}, 8));
  // Rows of different widths cannot be joined.
  slots[6] = tile(3, 1, 1);
  // Row 0 is still 3 wide, while row 2 is now 1.
  EXPECT_FALSE(sn::reassemble_tensor(slots, 3));
}

}  // namespace
