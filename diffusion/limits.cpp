#include "diffusion/limits.hpp"

#include <fmt/format.h>

namespace zelv_diffusion::limits {

namespace {

template <class N>
zelv::Status in_range(std::string_view field, N value, N least, N most) {
  if (value >= least && value <= most) return {};
  return zelv::err(fmt::format("{} {} is outside {} to {}", field, value, least, most));
}

zelv::Status entries(std::string_view field, std::size_t count, std::size_t most) {
  if (count <= most) return {};
  return zelv::err(fmt::format("{} holds {} entries, more than {}", field, count, most));
}

}  // namespace

zelv::Status check_steps(std::uint64_t steps) { return in_range("steps", steps, kMinSteps, kMaxSteps); }

zelv::Status check_schedule_steps(std::uint64_t steps) {
  if (steps <= kMaxSteps) return {};
  return zelv::err(fmt::format("steps {} is more than {}", steps, kMaxSteps));
}

zelv::Status check_side(std::string_view field, std::uint64_t pixels) {
  return in_range(field, pixels, kMinSide, kMaxSide);
}

zelv::Status check_frames(std::uint64_t frames) { return in_range("frames", frames, std::uint64_t{0}, kMaxFrames); }

zelv::Status check_implicit_steps(std::uint64_t implicit_steps) {
  return in_range("implicit_steps", implicit_steps, std::uint64_t{0}, kMaxImplicitSteps);
}

zelv::Status check_noise_divergence(std::int64_t divergence) {
  return in_range("noise_divergence", divergence, -kMaxNoiseDivergence, kMaxNoiseDivergence);
}

zelv::Status check_prompt(std::string_view field, std::string_view text) {
  if (text.size() <= kMaxPromptBytes) return {};
  return zelv::err(fmt::format("{} is {} bytes long, longer than {}", field, text.size(), kMaxPromptBytes));
}

zelv::Status check_run(const RunValues& v) {
  ZELV_CHECK(check_steps(v.steps));
  ZELV_CHECK(check_side("width", v.width));
  ZELV_CHECK(check_side("height", v.height));
  ZELV_CHECK(check_implicit_steps(v.implicit_steps));
  ZELV_CHECK(check_noise_divergence(v.noise_divergence));
  ZELV_CHECK(check_prompt("pos", v.pos));
  ZELV_CHECK(check_prompt("neg", v.neg));
  return entries("repofiles", v.model_files, kMaxModelFiles);
}

zelv::Status check_render(const zelv_records::entities::queue::RenderModelV3& r) {
  if (r.pos) ZELV_CHECK(check_prompt("pos", *r.pos));
  if (r.neg) ZELV_CHECK(check_prompt("neg", *r.neg));
  if (r.width) ZELV_CHECK(check_side("width", *r.width));
  if (r.height) ZELV_CHECK(check_side("height", *r.height));
  if (r.steps) ZELV_CHECK(check_steps(*r.steps));
  if (r.repofiles) ZELV_CHECK(entries("repofiles", r.repofiles->size(), kMaxModelFiles));
  if (r.loras) {
    ZELV_CHECK(entries("loras", r.loras->size(), kMaxLoras));
    for (const auto& lora : *r.loras) ZELV_CHECK(entries("files of a LoRA", lora.files.size(), kMaxLoraFiles));
  }
  if (r.implicit_steps) ZELV_CHECK(check_implicit_steps(*r.implicit_steps));
  if (r.noise_divergence) ZELV_CHECK(check_noise_divergence(*r.noise_divergence));
  if (r.frames) ZELV_CHECK(check_frames(*r.frames));
  return {};
}

std::uint64_t source_pixels_for_latent(std::int64_t latent_h, std::int64_t latent_w) {
  const auto side = [](std::int64_t l) { return 8 * (static_cast<std::uint64_t>(l < 0 ? 0 : l) + 1); };
  return side(latent_h) * side(latent_w);
}

}  // namespace zelv_diffusion::limits
