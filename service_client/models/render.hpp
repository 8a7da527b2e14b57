// The service's form of a render job (the same 41 keys as the local record,
// with the service's types) and the conversions between the two forms.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "records/entities/queue_record.hpp"
#include "records/json/codec.hpp"
#include "core/result.hpp"
#include "service_client/models/img2_img_mode.hpp"
#include "service_client/models/lora_repo.hpp"
#include "service_client/models/noise_type.hpp"
#include "service_client/models/render_status.hpp"

namespace zelv_service_client::models::render {

using img2_img_mode::Img2ImgMode;
using lora_repo::LoraRepo;
using noise_type::NoiseType;
using render_status::RenderStatus;

// Every optional key is left out of the JSON when empty; the three times are
// whole seconds since the Unix epoch.
struct Render {
  std::optional<std::string> id;
  RenderStatus status = RenderStatus::Queued;
  std::optional<std::string> notes;
  std::optional<std::int64_t> created;
  std::optional<std::int64_t> started;
  std::optional<std::int64_t> finished;
  std::optional<std::string> pos;
  std::optional<std::string> neg;
  std::optional<std::int64_t> seed;
  std::optional<std::int32_t> width;
  std::optional<std::int32_t> height;
  std::optional<std::int32_t> steps;
  std::optional<double> guidance;
  std::optional<std::string> img2img;
  double img2imgstrength = 0;
  std::optional<Img2ImgMode> img2img_mode;
  std::optional<std::string> img2img2;
  std::optional<double> img2img2strength;
  std::optional<Img2ImgMode> img2img2_mode;
  std::optional<std::string> filename;
  std::optional<std::int64_t> step;
  std::optional<std::string> reponame;
  std::optional<std::vector<std::string>> repofiles;
  std::optional<std::string> pipeline_repo;
  std::optional<std::string> pipeline_name;
  std::optional<std::vector<LoraRepo>> loras;
  std::optional<std::int32_t> bitdepth;
  std::optional<double> eta;
  std::optional<std::string> pipeline;
  std::optional<double> mean;
  std::optional<double> stdev;
  std::optional<double> step_blend_factor;
  std::optional<std::int64_t> step_blend_count;
  std::optional<double> time_shift;
  std::optional<std::int32_t> implicit_steps;
  std::optional<std::string> scheduler;
  std::optional<NoiseType> step_noise;
  std::optional<NoiseType> start_noise;
  std::optional<std::int64_t> noise_divergence;
  std::optional<std::string> json_data;
  std::optional<std::int32_t> frames;

  friend bool operator==(const Render&, const Render&) = default;
};

constexpr auto json_description(const Render*) {
  using zelv_records::json::field;
  using R = Render;
  return zelv_records::json::record<R>("Render",                                    //
                                    field("id", &R::id),                         //
                                    field("status", &R::status),                 //
                                    field("notes", &R::notes),                   //
                                    field("created", &R::created),               //
                                    field("started", &R::started),               //
                                    field("finished", &R::finished),             //
                                    field("pos", &R::pos),                       //
                                    field("neg", &R::neg),                       //
                                    field("seed", &R::seed),                     //
                                    field("width", &R::width),                   //
                                    field("height", &R::height),                 //
                                    field("steps", &R::steps),                   //
                                    field("guidance", &R::guidance),             //
                                    field("img2img", &R::img2img),               //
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
                                    field("frames", &R::frames))
      .omit_empty_optionals();
}

// Local record to wire record. Fails, with the message reading the wire field
// would give, on a status text that is no wire word, an integer beyond the
// wire field's range, or a non-finite img2imgstrength or LoRA strength.
// Times lose their fraction of a second (floored); non-finite optional floats
// become empty.
zelv::Result<Render> to_wire_render(const zelv_records::entities::queue::RenderModelV3& local);

// Wire record to local record. Fails on a negative value for an unsigned
// local field, a bitdepth outside 0..255, or a non-finite img2imgstrength or
// LoRA strength; non-finite optional floats become empty.
zelv::Result<zelv_records::entities::queue::RenderModelV3> from_wire_render(const Render& wire);

}  // namespace zelv_service_client::models::render

ZELV_JSON_EXTERN(zelv_service_client::models::lora_repo::LoraRepo);
ZELV_JSON_EXTERN(zelv_service_client::models::render::Render);
