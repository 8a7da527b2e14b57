// Choosing the next token from a logits vector: the repeat penalty and the
// seeded sampler.
//
// Sampling modes: greedy (temperature <= 0: the first id of the largest
// logit, whatever the other settings); otherwise a draw from
// softmax(logits / temperature) over the whole vocabulary, among the k
// largest (top-k), from the nucleus (the fewest most probable ids whose
// probabilities reach p; p <= 0 or >= 1 keeps all), or top-k first and then
// the nucleus within those k. top_k 0 makes no cut.
//
// The generator is std::mt19937_64 seeded with the request's seed; each draw
// takes one 64-bit output u and picks the first id whose cumulative
// probability exceeds (u >> 11) * 2^-53 times the total. One seed gives one
// sequence of ids.
//
// A logit that is NaN or infinite, or probabilities that do not sum to a
// positive finite value, fail the draw; no id is ever guessed.
//
// Threads: a sampler belongs to one generator run.
#pragma once

#include <cstdint>
#include <optional>
#include <random>
#include <span>
#include <vector>

#include "core/result.hpp"

namespace zelv_chat {

struct SamplingMode {
  double temperature = 0;
  std::optional<std::uint64_t> top_k;
  std::optional<double> top_p;
};

class LogitsSampler {
 public:
  LogitsSampler(std::uint64_t seed, SamplingMode mode) : gen_(seed), mode_(mode) {}
  zelv::Result<std::uint32_t> sample(std::span<const float> logits);

 private:
  std::mt19937_64 gen_;
  SamplingMode mode_;
};

// Each distinct id of `context` inside the vocabulary, once: a logit >= 0 is
// divided by `penalty`, a negative one multiplied by it.
void apply_repeat_penalty(std::vector<float>& logits, float penalty, std::span<const std::uint32_t> context);

}  // namespace zelv_chat
