// A catalogue model's default render parameters; every field optional.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "records/json/codec.hpp"
#include "service_client/models/img2_img_mode.hpp"

namespace zelv_service_client::models::available_model_default_parameters {

// No member has a fallback value, so a caller must handle each one being empty. With only `width`
// 1024 and `steps` 20 set, the record is written as {"width":1024,"steps":20}.
struct AvailableModelDefaultParameters {
  std::optional<std::int32_t> width;
  std::optional<std::int32_t> height;
  std::optional<std::int32_t> steps;
  // Zero is a held value, not a missing one: 0.0 is written, and `value_or(7.5)` on it returns
  // 0.0, while on an empty optional it returns 7.5.
  std::optional<double> guidance;
  std::optional<std::string> scheduler;
  std::optional<double> time_shift;
  std::optional<double> img2imgstrength;
  std::optional<img2_img_mode::Img2ImgMode> img2img_mode;
  std::optional<std::int32_t> bitdepth;
  std::optional<std::int32_t> frames;

  friend bool operator==(const AvailableModelDefaultParameters&, const AvailableModelDefaultParameters&) = default;
};

constexpr auto json_description(const AvailableModelDefaultParameters*) {
  using zelv_records::json::field;
  using P = AvailableModelDefaultParameters;
  // The key strings are independent of the member names to the compiler, so renaming a member
  // leaves the JSON unchanged, and a mistyped key still compiles. Note that "img2imgstrength" has
  // no underscore while "img2img_mode" has one.
  return zelv_records::json::record<P>("AvailableModelDefaultParameters", field("width", &P::width),
                                    field("height", &P::height), field("steps", &P::steps),
                                    field("guidance", &P::guidance), field("scheduler", &P::scheduler),
                                    field("time_shift", &P::time_shift),
                                    field("img2imgstrength", &P::img2imgstrength),
                                    field("img2img_mode", &P::img2img_mode), field("bitdepth", &P::bitdepth),
                                    field("frames", &P::frames))
      .omit_empty_optionals();
}

}  // namespace zelv_service_client::models::available_model_default_parameters
