// The JSON and stored forms of the local queue's render job record and its
// older versions: the codec's descriptions (the types are in
// records/entities/queue_record.hpp, which this includes).
#pragma once

#include <string_view>

#include "records/entities/queue_record.hpp"
#include "records/json/codec.hpp"

namespace zelv_records::entities::queue {

// The pointer parameter is only a tag that picks the overload by type, which is why it has no name
// and is never read. The same holds for each description below.
constexpr auto json_description(const Img2ImgModeV1*) {
  // The call names no enumerators, so words and values can only be linked by position: the list
  // has to follow the order of the enum, and inserting a word in the middle would shift the
  // meaning of those after it.
  return json::enum_words<Img2ImgModeV1>({"Classic", "Unsampling", "Guide"});
}
constexpr auto json_description(const NoiseTypeV1*) {
  // "Student" and "StudentT" are separate words for separate values; merging them would move
  // "StudentT" out of its place.
  return json::enum_words<NoiseTypeV1>({"Gaussian", "Student", "StudentT"});
}

// Stands before the `RenderModelV3` description, whose `loras` field holds the LoRA entries of a
// job. An `auto` function can be used only after its body has been seen, so descriptions are best
// kept above the code that needs them.
constexpr auto json_description(const LoraRepo*) {
  using json::field;
  return json::record<LoraRepo>("LoraRepo",                         //
                                field("repo", &LoraRepo::repo),      //
                                field("files", &LoraRepo::files),    //
                                field("strength", &LoraRepo::strength));
}

// The current record with 41 fields: the 34 of V1, the `step_blend_count` that V2 added, and six
// more, namely `repofiles`, `pipeline_repo`, `pipeline_name`, `loras`, `json_data` and `frames`. A
// new field that older versions also have needs a line in `copy_common` of queue.cpp as well, or
// upgraded records will lack its value.
constexpr auto json_description(const RenderModelV3*) {
  using json::field;
  using R = RenderModelV3;
  // `status` is the only field marked `defaulted()`. `pipeline` has no such mark; for JSON text,
  // `RenderModelV3::from_json` puts an empty string in its place when the key is absent, before
  // this description is applied. The older key `prompt` is not listed either, because the same
  // function copies it to `pos` first.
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

// Shared description of the fields V1 and V2 have in common, with V2's
// step_blend_count placed after step_blend_factor.
template <class R, class... Extra>
constexpr auto stored_fields_v1_v2(std::string_view name, Extra... extra) {
  using json::field;
  using B = RenderModelV1;
  // The member pointers are those of `RenderModelV1` even when `R` is V2. This works because V2
  // derives from V1, and a pointer to a base member can be applied to a derived object. `extra...`
  // expands in place, between `step_blend_factor` and `time_shift`, which is where the V3
  // description has `step_blend_count` too. The list describes records already stored in the old
  // forms, so a field meant only for new records belongs in V3 and not here.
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

// With no extra arguments the pack is empty and its comma vanishes with it, which leaves the 34
// shared fields. These are the same 34 that `copy_common` carries over to V3.
constexpr auto json_description(const RenderModelV1*) {
  return stored_fields_v1_v2<RenderModelV1>("RenderModelV1");
}
// V2 is V1 with one field more, 35 in all. Its description must name `RenderModelV2` as the record
// type, since describing it as V1 would leave `step_blend_count` out.
constexpr auto json_description(const RenderModelV2*) {
  // The pointer is taken from V2 itself, because the V1 description has no such field. `upgrade`
  // copies this value in a line of its own, after `copy_common`.
  return stored_fields_v1_v2<RenderModelV2>("RenderModelV2",
                                            json::field("step_blend_count", &RenderModelV2::step_blend_count));
}

}  // namespace zelv_records::entities::queue

// These lines follow the descriptions, so the codec finds them complete, and stand outside the
// namespace, hence the full names. Each has its `ZELV_JSON_INSTANTIATE` counterpart in queue.cpp,
// and a record type added here needs one there too. The two enums have descriptions but no line of
// their own.
ZELV_JSON_EXTERN(zelv_records::entities::queue::LoraRepo);
ZELV_JSON_EXTERN(zelv_records::entities::queue::RenderModelV3);
ZELV_JSON_EXTERN(zelv_records::entities::queue::RenderModelV1);
ZELV_JSON_EXTERN(zelv_records::entities::queue::RenderModelV2);
