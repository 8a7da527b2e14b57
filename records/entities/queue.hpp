// The render job record of the local queue and its stored older versions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "records/json/codec.hpp"
#include "core/result.hpp"
#include "records/time.hpp"

namespace zelv_records::entities::queue {

enum class Img2ImgModeV1 : std::uint32_t { Classic, Unsampling, Guide };
enum class NoiseTypeV1 : std::uint32_t { Gaussian, Student, StudentT };

constexpr auto json_description(const Img2ImgModeV1*) {
  return json::enum_words<Img2ImgModeV1>({"Classic", "Unsampling", "Guide"});
}
constexpr auto json_description(const NoiseTypeV1*) {
  return json::enum_words<NoiseTypeV1>({"Gaussian", "Student", "StudentT"});
}

// One LoRA adapter applied to the model.
struct LoraRepo {
  std::string repo;
  std::vector<std::string> files;
  float strength = 0;

  friend bool operator==(const LoraRepo&, const LoraRepo&) = default;
};

constexpr auto json_description(const LoraRepo*) {
  using json::field;
  return json::record<LoraRepo>("LoraRepo",                         //
                                field("repo", &LoraRepo::repo),      //
                                field("files", &LoraRepo::files),    //
                                field("strength", &LoraRepo::strength));
}

// One render job and every parameter of its generation. Only `status` and
// `img2imgstrength` are always present.
struct RenderModelV3 {
  std::optional<std::string> id;
  std::string status;
  std::optional<std::string> notes;
  std::optional<Timestamp> created;
  std::optional<Timestamp> started;
  std::optional<Timestamp> finished;
  std::optional<std::string> pos;
  std::optional<std::string> neg;
  std::optional<std::uint64_t> seed;
  std::optional<std::uint64_t> width;
  std::optional<std::uint64_t> height;
  std::optional<std::uint64_t> steps;
  std::optional<double> guidance;
  std::optional<std::string> img2img;
  double img2imgstrength = 0;
  std::optional<Img2ImgModeV1> img2img_mode;
  std::optional<std::string> img2img2;
  std::optional<double> img2img2strength;
  std::optional<Img2ImgModeV1> img2img2_mode;
  std::optional<std::string> filename;
  std::optional<std::uint64_t> step;
  std::optional<std::string> reponame;
  std::optional<std::vector<std::string>> repofiles;
  std::optional<std::string> pipeline_repo;
  std::optional<std::string> pipeline_name;
  std::optional<std::vector<LoraRepo>> loras;
  std::optional<std::uint8_t> bitdepth;
  std::optional<double> eta;
  std::optional<std::string> pipeline;
  std::optional<double> mean;
  std::optional<double> stdev;
  std::optional<double> step_blend_factor;
  std::optional<std::int64_t> step_blend_count;
  std::optional<double> time_shift;
  std::optional<std::uint64_t> implicit_steps;
  std::optional<std::string> scheduler;
  std::optional<NoiseTypeV1> step_noise;
  std::optional<NoiseTypeV1> start_noise;
  std::optional<std::int64_t> noise_divergence;
  std::optional<std::string> json_data;
  std::optional<std::uint64_t> frames;

  // Plain field-wise equality (a NaN float makes two records unequal).
  friend bool operator==(const RenderModelV3&, const RenderModelV3&) = default;

  // Lenient reader of render metadata embedded in output files: parses the
  // text, treats null as {}, adds "pipeline": "" when absent and "pos" from a
  // text "prompt" when "pos" is absent, then reads the record from the value.
  static zelv::Result<RenderModelV3> from_json(std::string_view text);
};

constexpr auto json_description(const RenderModelV3*) {
  using json::field;
  using R = RenderModelV3;
  return json::record<R>("RenderModelV3",                                  //
                         field("id", &R::id),                              //
                         field("status", &R::status).defaulted(),          //
                         field("notes", &R::notes),                        //
                         field("created", &R::created),                    //
                         field("started", &R::started),                    //
                         field("finished", &R::finished),                  //
                         field("pos", &R::pos),                            //
                         field("neg", &R::neg),                            //
                         field("seed", &R::seed),                          //
                         field("width", &R::width),                        //
                         field("height", &R::height),                      //
                         field("steps", &R::steps),                        //
                         field("guidance", &R::guidance),                  //
                         field("img2img", &R::img2img),                    //
                         field("img2imgstrength", &R::img2imgstrength),    //
                         field("img2img_mode", &R::img2img_mode),          //
                         field("img2img2", &R::img2img2),                  //
                         field("img2img2strength", &R::img2img2strength),  //
                         field("img2img2_mode", &R::img2img2_mode),        //
                         field("filename", &R::filename),                  //
                         field("step", &R::step),                          //
                         field("reponame", &R::reponame),                  //
                         field("repofiles", &R::repofiles),                //
                         field("pipeline_repo", &R::pipeline_repo),        //
                         field("pipeline_name", &R::pipeline_name),        //
                         field("loras", &R::loras),                        //
                         field("bitdepth", &R::bitdepth),                  //
                         field("eta", &R::eta),                            //
                         field("pipeline", &R::pipeline),                  //
                         field("mean", &R::mean),                          //
                         field("stdev", &R::stdev),                        //
                         field("step_blend_factor", &R::step_blend_factor),  //
                         field("step_blend_count", &R::step_blend_count),    //
                         field("time_shift", &R::time_shift),                //
                         field("implicit_steps", &R::implicit_steps),        //
                         field("scheduler", &R::scheduler),                  //
                         field("step_noise", &R::step_noise),                //
                         field("start_noise", &R::start_noise),              //
                         field("noise_divergence", &R::noise_divergence),    //
                         field("json_data", &R::json_data),                  //
                         field("frames", &R::frames));
}

// The render record as first stored: no step_blend_count and none of the
// fields that came with the current version. Read only.
struct RenderModelV1 {
  std::optional<std::string> id;
  std::string status;
  std::optional<std::string> notes;
  std::optional<Timestamp> created;
  std::optional<Timestamp> started;
  std::optional<Timestamp> finished;
  std::optional<std::string> pos;
  std::optional<std::string> neg;
  std::optional<std::uint64_t> seed;
  std::optional<std::uint64_t> width;
  std::optional<std::uint64_t> height;
  std::optional<std::uint64_t> steps;
  std::optional<double> guidance;
  std::optional<std::string> img2img;
  double img2imgstrength = 0;
  std::optional<Img2ImgModeV1> img2img_mode;
  std::optional<std::string> img2img2;
  std::optional<double> img2img2strength;
  std::optional<Img2ImgModeV1> img2img2_mode;
  std::optional<std::string> filename;
  std::optional<std::uint64_t> step;
  std::optional<std::string> reponame;
  std::optional<std::uint8_t> bitdepth;
  std::optional<double> eta;
  std::optional<std::string> pipeline;
  std::optional<double> mean;
  std::optional<double> stdev;
  std::optional<double> step_blend_factor;
  std::optional<double> time_shift;
  std::optional<std::uint64_t> implicit_steps;
  std::optional<std::string> scheduler;
  std::optional<NoiseTypeV1> step_noise;
  std::optional<NoiseTypeV1> start_noise;
  std::optional<std::int64_t> noise_divergence;
};

// The second stored version: V1 plus step_blend_count. Read only.
struct RenderModelV2 : RenderModelV1 {
  std::optional<std::int64_t> step_blend_count;
};

// Shared description of the fields V1 and V2 have in common, with V2's
// step_blend_count placed after step_blend_factor.
template <class R, class... Extra>
constexpr auto stored_fields_v1_v2(std::string_view name, Extra... extra) {
  using json::field;
  using B = RenderModelV1;
  return json::record<R>(name,                                         //
                         field("id", &B::id),                              //
                         field("status", &B::status).defaulted(),          //
                         field("notes", &B::notes),                        //
                         field("created", &B::created),                    //
                         field("started", &B::started),                    //
                         field("finished", &B::finished),                  //
                         field("pos", &B::pos),                            //
                         field("neg", &B::neg),                            //
                         field("seed", &B::seed),                          //
                         field("width", &B::width),                        //
                         field("height", &B::height),                      //
                         field("steps", &B::steps),                        //
                         field("guidance", &B::guidance),                  //
                         field("img2img", &B::img2img),                    //
                         field("img2imgstrength", &B::img2imgstrength),    //
                         field("img2img_mode", &B::img2img_mode),          //
                         field("img2img2", &B::img2img2),                  //
                         field("img2img2strength", &B::img2img2strength),  //
                         field("img2img2_mode", &B::img2img2_mode),        //
                         field("filename", &B::filename),                  //
                         field("step", &B::step),                          //
                         field("reponame", &B::reponame),                  //
                         field("bitdepth", &B::bitdepth),                  //
                         field("eta", &B::eta),                            //
                         field("pipeline", &B::pipeline),                  //
                         field("mean", &B::mean),                          //
                         field("stdev", &B::stdev),                        //
                         field("step_blend_factor", &B::step_blend_factor),  //
                         extra...,                                           //
                         field("time_shift", &B::time_shift),                //
                         field("implicit_steps", &B::implicit_steps),        //
                         field("scheduler", &B::scheduler),                  //
                         field("step_noise", &B::step_noise),                //
                         field("start_noise", &B::start_noise),              //
                         field("noise_divergence", &B::noise_divergence));
}

constexpr auto json_description(const RenderModelV1*) {
  return stored_fields_v1_v2<RenderModelV1>("RenderModelV1");
}
constexpr auto json_description(const RenderModelV2*) {
  return stored_fields_v1_v2<RenderModelV2>("RenderModelV2",
                                            json::field("step_blend_count", &RenderModelV2::step_blend_count));
}

// The version envelope of a stored render job: index 0, 1 or 2 and the record
// of that version. Only the newest version is ever written.
using RenderModelVersioned = std::variant<RenderModelV1, RenderModelV2, RenderModelV3>;

// Older versions become the current record: every field they have is kept as
// read, the fields they lack are empty.
RenderModelV3 upgrade(const RenderModelV1& v1);
RenderModelV3 upgrade(const RenderModelV2& v2);
RenderModelV3 upgrade(RenderModelVersioned&& v);

}  // namespace zelv_records::entities::queue

ZELV_JSON_EXTERN(zelv_records::entities::queue::LoraRepo);
ZELV_JSON_EXTERN(zelv_records::entities::queue::RenderModelV3);
ZELV_JSON_EXTERN(zelv_records::entities::queue::RenderModelV1);
ZELV_JSON_EXTERN(zelv_records::entities::queue::RenderModelV2);
