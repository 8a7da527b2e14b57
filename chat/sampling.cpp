#include "chat/sampling.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <unordered_set>

namespace zelv_chat {

namespace {

zelv::Status finite(std::span<const float> logits) {
  if (logits.empty()) return zelv::err("cannot sample from empty logits");
  for (float v : logits)
    if (!std::isfinite(v)) return zelv::err("cannot sample: the logits hold a non-finite value");
  return {};
}

}  // namespace

zelv::Result<std::uint32_t> LogitsSampler::sample(std::span<const float> logits) {
  ZELV_CHECK(finite(logits));
  if (mode_.temperature <= 0 || std::isnan(mode_.temperature)) {
    return static_cast<std::uint32_t>(std::max_element(logits.begin(), logits.end()) - logits.begin());
  }
  const std::size_t n = logits.size();
  const float top = *std::max_element(logits.begin(), logits.end());
  std::vector<double> p(n);
  for (std::size_t i = 0; i < n; ++i) p[i] = std::exp((static_cast<double>(logits[i]) - top) / mode_.temperature);

  std::vector<std::uint32_t> order(n);
  std::iota(order.begin(), order.end(), 0u);
  std::size_t keep = n;
  const bool cut_k = mode_.top_k && *mode_.top_k > 0 && *mode_.top_k < n;
  const bool cut_p = mode_.top_p && *mode_.top_p > 0 && *mode_.top_p < 1;
  if (cut_k || cut_p) {
    // Most probable first; ties keep the lower id first.
    std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) { return p[a] > p[b]; });
    if (cut_k) keep = static_cast<std::size_t>(*mode_.top_k);
    if (cut_p) {
      double total = 0;
      for (std::size_t i = 0; i < keep; ++i) total += p[order[i]];
      const double target = *mode_.top_p * total;
      double run = 0;
      std::size_t i = 0;
      while (i < keep) {
        run += p[order[i]];
        ++i;
        if (run >= target) break;
      }
      keep = i;
    }
  }
  double total = 0;
  for (std::size_t i = 0; i < keep; ++i) total += p[order[i]];
  if (!(total > 0) || !std::isfinite(total)) return zelv::err("cannot sample: the probabilities do not sum to a positive number");
  const double u = static_cast<double>(gen_() >> 11) * 0x1.0p-53 * total;
  double run = 0;
  for (std::size_t i = 0; i < keep; ++i) {
    run += p[order[i]];
    if (run > u) return order[i];
  }
  return order[keep - 1];
}

void apply_repeat_penalty(std::vector<float>& logits, float penalty, std::span<const std::uint32_t> context) {
  std::unordered_set<std::uint32_t> seen;
  for (std::uint32_t id : context) {
    if (id >= logits.size() || !seen.insert(id).second) continue;
    float& v = logits[id];
    v = v >= 0 ? v / penalty : v * penalty;
  }
}

}  // namespace zelv_chat
