// Shared pieces of the scheduler tests: unwrapping, the replayed noise
// source, the analytic model and the fixtures of tests/reference/schedulers.py.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "diffusion/schedulers/schedulers.hpp"
#include "tensor/tensor.hpp"
#include "tests/support/must.hpp"

namespace sched_test {

namespace zt = ::zelv_tensor;
namespace sd = ::zelv_diffusion::schedulers;

using zelv_test::must;

inline const nlohmann::json& fixture(const std::string& name) {
  static std::map<std::string, nlohmann::json> cache;
  auto it = cache.find(name);
  if (it == cache.end()) {
    std::ifstream in(std::string(ZELV_SOURCE_DIR) + "/tests/fixtures/schedulers/" + name);
    it = cache.emplace(name, nlohmann::json::parse(in)).first;
  }
  return it->second;
}

// A JSON list of numbers, null standing for NaN.
inline std::vector<double> numbers(const nlohmann::json& j) {
  std::vector<double> v;
  for (const auto& x : j) v.push_back(x.is_null() ? std::numeric_limits<double>::quiet_NaN() : x.get<double>());
  return v;
}

inline zt::Tensor tensor_of(const std::vector<double>& v, zt::Shape shape) {
  return must(zt::from_host(std::span<const double>(v), shape));
}

inline std::vector<double> values(const zt::Tensor& t) { return must(zt::to_vector_f64(t)); }

inline void expect_close(const std::vector<double>& got, const std::vector<double>& want, double tol,
                         const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (std::size_t i = 0; i < got.size(); ++i) {
    if (std::isnan(want[i])) {
      EXPECT_TRUE(std::isnan(got[i])) << what << " index " << i;
      continue;
    }
    ASSERT_NEAR(got[i], want[i], tol * std::max(1.0, std::abs(want[i]))) << what << " index " << i;
  }
}

// Replays recorded standard normal arrays, in order, as mean + std * z.
class ReplayNoise final : public ::zelv_diffusion::schedulers::NoiseSource {
 public:
  explicit ReplayNoise(std::vector<std::vector<double>> draws) : draws_(std::move(draws)) {}

  zelv::Result<zt::Tensor> randn(const zt::Shape& shape, zt::DType dtype, zt::Device device, double mean,
                                 double std) override {
    if (next_ >= draws_.size()) return zelv::err("replayed noise exhausted");
    const auto& z = draws_[next_++];
    if (static_cast<std::int64_t>(z.size()) != shape.numel()) return zelv::err("replayed noise of another size");
    requests.push_back({std, device});
    ZELV_TRY(auto t, zt::from_host(std::span<const double>(z), shape));
    ZELV_TRY(auto scaled, zt::mul(t, std));
    ZELV_TRY(auto shifted, zt::add(scaled, mean));
    ZELV_TRY(auto typed, zt::to_dtype(shifted, dtype));
    return zt::to_device(typed, device);
  }
  std::size_t used() const { return next_; }
  std::size_t size() const { return draws_.size(); }

  struct Request {
    double std;
    zt::Device device;
  };
  std::vector<Request> requests;

 private:
  std::vector<std::vector<double>> draws_;
  std::size_t next_ = 0;
};

// The same (one) array every time: for checks that a draw has no effect.
class ConstantNoise final : public ::zelv_diffusion::schedulers::NoiseSource {
 public:
  explicit ConstantNoise(double value) : value_(value) {}
  zelv::Result<zt::Tensor> randn(const zt::Shape& shape, zt::DType dtype, zt::Device device, double mean,
                                 double std) override {
    ++calls;
    ZELV_TRY(auto z, zt::full(shape, value_, zt::DType::F64, device));
    ZELV_TRY(auto scaled, zt::mul(z, std));
    ZELV_TRY(auto shifted, zt::add(scaled, mean));
    return zt::to_dtype(shifted, dtype);
  }
  int calls = 0;

 private:
  double value_;
};

// model(x, t) = x * (0.5 + 0.4 cos(0.01 t)) + 0.05 sin(3 x)
inline zelv::Result<zt::Tensor> model(const zt::Tensor& x, std::uint64_t t) {
  ZELV_TRY(auto a, zt::mul(x, 0.5 + 0.4 * std::cos(static_cast<double>(t) * 0.01)));
  ZELV_TRY(auto x3, zt::mul(x, 3.0));
  ZELV_TRY(auto s, zt::sin(x3));
  ZELV_TRY(auto b, zt::mul(s, 0.05));
  return zt::add(a, b);
}

}  // namespace sched_test
