// Step-noise draws replayed from a reference fixture, in order; a draw asked
// for in another shape than the next one recorded fails the step. Also the
// small readers the sampler tests share for the fixtures' f64 arrays.
#pragma once

#include <deque>
#include <span>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "diffusion/step_noise.hpp"
#include "tests/support/must.hpp"

namespace zelv_test {

class ReplayDraw final : public zelv_diffusion::step_noise::NoiseDraw {
 public:
  explicit ReplayDraw(std::vector<zelv_tensor::Tensor> draws) : queue_(draws.begin(), draws.end()) {}

  zelv::Result<zelv_tensor::Tensor> draw(const zelv_tensor::Tensor& like,
                                         zelv_records::entities::queue::NoiseTypeV1) override {
    if (queue_.empty()) return zelv::err("no draw left");
    zelv_tensor::Tensor t = std::move(queue_.front());
    queue_.pop_front();
    if (t.shape() != like.shape())
      return zelv::err("draw shaped " + t.shape().to_string() + " asked for " + like.shape().to_string());
    return zelv_tensor::to_dtype(t, like.dtype());
  }
  std::size_t left() const { return queue_.size(); }

 private:
  std::deque<zelv_tensor::Tensor> queue_;
};

// A fixture's flat list of numbers as an f64 tensor of `shape`.
inline zelv_tensor::Tensor f64_tensor(const nlohmann::json& v, const zelv_tensor::Shape& shape) {
  const auto values = v.get<std::vector<double>>();
  return must(zelv_tensor::from_host(std::span<const double>(values), shape));
}

inline std::vector<double> values(const zelv_tensor::Tensor& t) { return must(zelv_tensor::to_vector_f64(t)); }

// A fixture's recorded draws, each shaped `shape`.
inline std::vector<zelv_tensor::Tensor> draws_of(const nlohmann::json& draws, const zelv_tensor::Shape& shape) {
  std::vector<zelv_tensor::Tensor> out;
  for (const auto& d : draws) out.push_back(f64_tensor(d, shape));
  return out;
}

}  // namespace zelv_test
