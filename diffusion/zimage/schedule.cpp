#include "diffusion/zimage/schedule.hpp"

#include "diffusion/flux/text_encoder.hpp"
#include "diffusion/limits.hpp"
#include "hub/names.hpp"

#include <fmt/core.h>

#include <cmath>
#include <cstdlib>
#include <utility>

namespace zelv_diffusion::zimage {

namespace {

constexpr double kTrainSteps = 1000.0;

}  // namespace

zelv::Result<Schedule> make_schedule(std::uint64_t steps, double shift) {
  if (steps == 0) return zelv::err("steps must be at least 1");
  ZELV_CHECK(limits::check_schedule_steps(steps));
  if (!(shift > 0) || !std::isfinite(shift)) return zelv::err(fmt::format("time shift {} is not positive", shift));
  auto shifted = [shift](double x) { return shift * x / (1.0 + (shift - 1.0) * x); };
  const double last = shifted(1.0 / kTrainSteps);
  Schedule s;
  const auto n = static_cast<double>(steps);
  for (std::uint64_t i = 0; i < steps; ++i) {
    const double u = 1.0 + (static_cast<double>(i) / n) * (last - 1.0);
    s.timesteps.push_back(kTrainSteps * u);
    s.sigmas.push_back(shifted(u));
  }
  s.sigmas.push_back(0.0);
  return s;
}

double time_input(const Schedule& s, std::size_t i) { return (kTrainSteps - s.timesteps.at(i)) / kTrainSteps; }

std::size_t img2img_start_index(std::uint64_t steps, double strength) {
  if (steps == 0 || std::isnan(strength)) return 0;
  const double run = std::floor(static_cast<double>(steps) * strength);
  if (run <= 0) return static_cast<std::size_t>(steps - 1);
  if (run >= static_cast<double>(steps - 1)) return 0;
  return static_cast<std::size_t>(steps - 1 - static_cast<std::uint64_t>(run));
}

double img2img_noise_share(const Schedule& s, std::size_t start) { return s.timesteps.at(start) / kTrainSteps; }

// The FLUX run cleans its prompts by the same rule.
std::string clean_prompt(std::string_view text) { return flux::text_encoder::clean_prompt(text); }

std::string_view model_name(Model m) {
  switch (m) {
    case Model::Turbo: return "Turbo";
    case Model::TurboBf16: return "TurboBf16";
    case Model::Turbo8: return "Turbo8";
  }
  return "Turbo";
}

const std::string& Repositories::transformer_repo(Model m) const {
  switch (m) {
    case Model::TurboBf16: return bf16;
    case Model::Turbo8: return eight_bit;
    case Model::Turbo: break;
  }
  return publisher;
}

zelv::Result<Repositories> Repositories::configured(const std::function<const char*(const char*)>& lookup) {
  Repositories r;
  for (auto [variable, id] : {std::pair{k_bf16_variable, &r.bf16}, std::pair{k_eight_bit_variable, &r.eight_bit}}) {
    const char* value = lookup(variable);
    if (value == nullptr || *value == '\0') continue;
    if (auto ok = zelv_hub::check_repo_id(value); !ok) return zelv::err(fmt::format("{}: {}", variable, ok.error()));
    *id = value;
  }
  return r;
}

zelv::Result<Repositories> Repositories::from_environment() {
  return configured([](const char* name) { return static_cast<const char*>(std::getenv(name)); });
}

Model choose_model(const std::optional<std::string>& reponame, const Repositories& repos) {
  if (!reponame) return Model::TurboBf16;
  if (*reponame == repos.publisher) return Model::Turbo;
  if (*reponame == repos.eight_bit) return Model::Turbo8;
  if (*reponame == repos.bf16) return Model::TurboBf16;
  return Model::Turbo;
}

zelv::Result<void> check_size(std::uint64_t width, std::uint64_t height) {
  constexpr std::uint64_t m = 16;
  if (width == 0 || height == 0)
    return zelv::err(fmt::format("Image dimensions must be positive. Got {}x{}.", width, height));
  if (width % m == 0 && height % m == 0) return {};
  const std::uint64_t w = width / m * m, h = height / m * m;
  return zelv::err(fmt::format("Image dimensions must be divisible by {}. Got {}x{}. Try {}x{} or {}x{} instead.", m,
                               width, height, w, h, w + m, h + m));
}

}  // namespace zelv_diffusion::zimage
