// The render limits: the one check of a render record that the dispatch and
// the network worker make, and the generators' own checks of the values they
// run with. Each generator is called directly with every bounded value at
// zero, at its limit, one past it and at 2^63 - 1: the values out of range
// are refused with the field, the value and the range before anything is
// fetched or allocated; a value at its limit passes the check, which shows
// in the run going on to its first model lookup and failing there (the Hub
// address is closed and the cache empty), so no full-size render runs.
#include "diffusion/limits.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "diffusion/flux/generate.hpp"
#include "diffusion/sd3/generate.hpp"
#include "diffusion/sdxl/run.hpp"
#include "diffusion/zimage/generate.hpp"
#include "tests/support/temp_home.hpp"

namespace fs = std::filesystem;
namespace lim = zelv_diffusion::limits;
using zelv_records::entities::queue::LoraRepo;
using zelv_records::entities::queue::RenderModelV3;

namespace {

constexpr std::uint64_t kHuge = std::numeric_limits<std::int64_t>::max();  // 2^63 - 1

// The error of a check, or "" when it passes.
std::string error_of(const zelv::Status& s) { return s.ok() ? "" : s.error(); }

zelv_hub::ClientOptions offline_hub(const fs::path& cache) {
  zelv_hub::ClientOptions o;
  o.endpoint = "http://127.0.0.1:9";  // nothing listens: a lookup fails at once
  o.cache_dir = cache.string();
  return o;
}

// One bounded value of a run: the field, how a generator's input takes it.
struct Value {
  std::string field;
  std::uint64_t value;
};

// Puts the value into a generator's input, whatever the input's types.
template <class Steps, class Width, class Height, class Implicit, class Prompt>
void put(const Value& v, Steps& steps, Width& width, Height& height, Implicit& implicit_steps, Prompt& prompt) {
  if (v.field == "steps") steps = v.value;
  if (v.field == "width") width = v.value;
  if (v.field == "height") height = v.value;
  if (v.field == "implicit_steps") implicit_steps = v.value;
  if (v.field == "pos") prompt = std::string(v.value, 'a');
}

// A generator called directly with one value changed; its error text.
struct Generator {
  std::string name;
  std::function<std::string(const Value&)> run;
};

std::vector<Generator> generators(const fs::path& dir) {
  const std::string out = (dir / "out.png").string();
  const auto hub = offline_hub(dir / "hub");
  auto render = [out](const Value& v) {
    RenderModelV3 r;
    r.status = "QUEUED";
    r.pos = "a lighthouse";
    r.filename = out;
    put(v, r.steps, r.width, r.height, r.implicit_steps, r.pos);
    return r;
  };
  auto sd3 = [out, hub](const char* pipeline) {
    return [out, hub, pipeline](const Value& v) {
      namespace g = zelv_diffusion::sd3::generate;
      g::ArgsSd3 a;
      a.prompt = "a lighthouse";
      a.final_image = out;
      a.pipeline = pipeline;
      put(v, a.steps, a.width, a.height, a.implicit_steps, a.prompt);
      g::RunEnv env;
      env.hub = hub;
      return error_of(g::run(a, std::nullopt, std::nullopt, std::nullopt, env));
    };
  };
  return {
      {"SDXL",
       [render, hub](const Value& v) {
         zelv_diffusion::sdxl::RunEnv env;
         env.hub = hub;
         return error_of(zelv_diffusion::sdxl::run(std::nullopt, render(v), std::nullopt, std::nullopt, env));
       }},
      {"SD3", sd3("SD35L")},
      {"AuraFlow", sd3("AURAFLOW")},
      {"FLUX",
       [out, hub](const Value& v) {
         namespace g = zelv_diffusion::flux::generate;
         g::ArgsFluxCli a;
         a.prompt = "a lighthouse";
         a.output = out;
         a.model = g::FluxModel::Dev;
         put(v, a.steps, a.width, a.height, a.implicit_steps, a.prompt);
         g::RunEnv env;
         env.hub = hub;
         return error_of(g::run(a, std::nullopt, std::nullopt, std::nullopt, env));
       }},
      {"Z-Image",
       [render, hub](const Value& v) {
         zelv_diffusion::zimage::RunEnv env;
         env.hub = hub;
         return error_of(zelv_diffusion::zimage::run(std::nullopt, render(v), std::nullopt, std::nullopt, true, env));
       }},
  };
}

}  // namespace

TEST(RenderLimits, EveryBoundedFieldOfARecord) {
  struct Case {
    std::string label;
    std::function<void(RenderModelV3&)> change;
    std::string error;  // "" when the record passes
  };
  const auto loras = [](std::size_t n, std::size_t files) {
    return std::vector<LoraRepo>(n, LoraRepo{"someone/lora", std::vector<std::string>(files, "l.safetensors"), 1});
  };
  const std::vector<Case> cases = {
      {"nothing set", [](auto&) {}, ""},
      {"steps 0", [](auto& r) { r.steps = 0; }, "steps 0 is outside 1 to 250"},
      {"steps 1", [](auto& r) { r.steps = 1; }, ""},
      {"steps 250", [](auto& r) { r.steps = 250; }, ""},
      {"steps 251", [](auto& r) { r.steps = 251; }, "steps 251 is outside 1 to 250"},
      {"steps found outside", [](auto& r) { r.steps = 196394646309; }, "steps 196394646309 is outside 1 to 250"},
      {"steps 2^63 - 1", [](auto& r) { r.steps = kHuge; }, "steps 9223372036854775807 is outside 1 to 250"},
      {"steps 2^64 - 1", [](auto& r) { r.steps = ~std::uint64_t{0}; },
       "steps 18446744073709551615 is outside 1 to 250"},
      {"width 0", [](auto& r) { r.width = 0; }, "width 0 is outside 1 to 4096"},
      {"width 4096", [](auto& r) { r.width = 4096; }, ""},
      {"width 4097", [](auto& r) { r.width = 4097; }, "width 4097 is outside 1 to 4096"},
      {"width 2^63 - 1", [](auto& r) { r.width = kHuge; }, "width 9223372036854775807 is outside 1 to 4096"},
      {"height 0", [](auto& r) { r.height = 0; }, "height 0 is outside 1 to 4096"},
      {"height 4096", [](auto& r) { r.height = 4096; }, ""},
      {"height 4097", [](auto& r) { r.height = 4097; }, "height 4097 is outside 1 to 4096"},
      {"height 2^63 - 1", [](auto& r) { r.height = kHuge; }, "height 9223372036854775807 is outside 1 to 4096"},
      {"frames 0 (a still image)", [](auto& r) { r.frames = 0; }, ""},
      {"frames 1024", [](auto& r) { r.frames = 1024; }, ""},
      {"frames 1025", [](auto& r) { r.frames = 1025; }, "frames 1025 is outside 0 to 1024"},
      {"frames 2^63 - 1", [](auto& r) { r.frames = kHuge; }, "frames 9223372036854775807 is outside 0 to 1024"},
      {"implicit steps 0", [](auto& r) { r.implicit_steps = 0; }, ""},
      {"implicit steps 20", [](auto& r) { r.implicit_steps = 20; }, ""},
      {"implicit steps 21", [](auto& r) { r.implicit_steps = 21; }, "implicit_steps 21 is outside 0 to 20"},
      {"implicit steps 2^63 - 1", [](auto& r) { r.implicit_steps = kHuge; },
       "implicit_steps 9223372036854775807 is outside 0 to 20"},
      {"noise divergence -64", [](auto& r) { r.noise_divergence = -64; }, ""},
      {"noise divergence 65", [](auto& r) { r.noise_divergence = 65; }, "noise_divergence 65 is outside -64 to 64"},
      {"noise divergence lowest", [](auto& r) { r.noise_divergence = std::numeric_limits<std::int64_t>::min(); },
       "noise_divergence -9223372036854775808 is outside -64 to 64"},
      {"prompt 8192 bytes", [](auto& r) { r.pos = std::string(8192, 'a'); }, ""},
      {"prompt 8193 bytes", [](auto& r) { r.pos = std::string(8193, 'a'); },
       "pos is 8193 bytes long, longer than 8192"},
      {"negative 8193 bytes", [](auto& r) { r.neg = std::string(8193, 'a'); },
       "neg is 8193 bytes long, longer than 8192"},
      {"64 model files", [](auto& r) { r.repofiles = std::vector<std::string>(64, "m.safetensors"); }, ""},
      {"65 model files", [](auto& r) { r.repofiles = std::vector<std::string>(65, "m.safetensors"); },
       "repofiles holds 65 entries, more than 64"},
      {"16 LoRAs of 16 files", [&](auto& r) { r.loras = loras(16, 16); }, ""},
      {"17 LoRAs", [&](auto& r) { r.loras = loras(17, 1); }, "loras holds 17 entries, more than 16"},
      {"a LoRA of 17 files", [&](auto& r) { r.loras = loras(1, 17); },
       "files of a LoRA holds 17 entries, more than 16"},
      // The first field out of range in the record's order is named.
      {"steps and width", [](auto& r) {
         r.steps = 0;
         r.width = 0;
       },
       "width 0 is outside 1 to 4096"},
  };
  for (const auto& c : cases) {
    RenderModelV3 r;
    c.change(r);
    EXPECT_EQ(error_of(lim::check_render(r)), c.error) << c.label;
  }
}

TEST(RenderLimits, GeneratorsRefuseBeforeTheyFetchOrAllocate) {
  zelv_test::TempHome home;
  const fs::path dir = home.path();
  struct Case {
    Value value;
    std::string error;  // "" when the value is accepted (the run then fails at its first Hub lookup)
  };
  const std::vector<Case> cases = {
      {{"steps", 0}, "steps 0 is outside 1 to 250"},
      {{"steps", 250}, ""},
      {{"steps", 251}, "steps 251 is outside 1 to 250"},
      {{"steps", 196394646309}, "steps 196394646309 is outside 1 to 250"},
      {{"steps", kHuge}, "steps 9223372036854775807 is outside 1 to 250"},
      {{"width", 0}, "width 0 is outside 1 to 4096"},
      {{"width", 4096}, ""},
      {{"width", 4097}, "width 4097 is outside 1 to 4096"},
      {{"width", kHuge}, "width 9223372036854775807 is outside 1 to 4096"},
      {{"height", 0}, "height 0 is outside 1 to 4096"},
      {{"height", 4096}, ""},
      {{"height", 4097}, "height 4097 is outside 1 to 4096"},
      {{"height", kHuge}, "height 9223372036854775807 is outside 1 to 4096"},
      {{"implicit_steps", 20}, ""},
      {{"implicit_steps", 21}, "implicit_steps 21 is outside 0 to 20"},
      {{"implicit_steps", kHuge}, "implicit_steps 9223372036854775807 is outside 0 to 20"},
      {{"pos", 8192}, ""},
      {{"pos", 8193}, "pos is 8193 bytes long, longer than 8192"},
  };
  for (const auto& g : generators(dir)) {
    for (const auto& c : cases) {
      SCOPED_TRACE(g.name + " " + c.value.field + " " + std::to_string(c.value.value));
      testing::internal::CaptureStdout();
      const std::string error = g.run(c.value);
      testing::internal::GetCapturedStdout();
      if (c.error.empty()) {
        EXPECT_NE(error.find("cannot look up "), std::string::npos) << error;
      } else {
        EXPECT_EQ(error, c.error);
      }
      EXPECT_FALSE(fs::exists(dir / "out.png"));
    }
  }
}
