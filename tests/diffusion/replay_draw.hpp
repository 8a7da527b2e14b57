// Step-noise draws replayed from a reference fixture, in order; a draw asked
// for in another shape than the next one recorded fails the step.
#pragma once

#include <deque>
#include <utility>
#include <vector>

#include "diffusion/step_noise.hpp"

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

}  // namespace zelv_test
