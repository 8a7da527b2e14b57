/*
 * Turns older or incomplete render job records into the current `RenderModelV3`. Stored records
 * take the `upgrade` overloads, which share `copy_common` for the V1 fields, and JSON text takes
 * `from_json`, which fills in some absent keys before the codec reads the object. The two paths do
 * not meet.
 */
#include "records/entities/queue.hpp"

// These four lines pair with the `ZELV_JSON_EXTERN` lines of the header; keep both lists equal.
ZELV_JSON_INSTANTIATE(zelv_records::entities::queue::LoraRepo);
ZELV_JSON_INSTANTIATE(zelv_records::entities::queue::RenderModelV3);
ZELV_JSON_INSTANTIATE(zelv_records::entities::queue::RenderModelV1);
ZELV_JSON_INSTANTIATE(zelv_records::entities::queue::RenderModelV2);

namespace zelv_records::entities::queue {
namespace {

// The fields every version has, copied under their names.
void copy_common(const RenderModelV1& from, RenderModelV3& to) {
  // A field forgotten here still compiles and silently keeps its V3 default. `repofiles`,
  // `pipeline_repo`, `pipeline_name`, `loras`, `json_data` and `frames` are in neither older
  // description and so keep theirs.
  to.id = from.id;
  to.status = from.status;
  to.notes = from.notes;
  to.created = from.created;
  to.started = from.started;
  to.finished = from.finished;
  to.pos = from.pos;
  to.neg = from.neg;
  to.seed = from.seed;
  to.width = from.width;
  to.height = from.height;
  to.steps = from.steps;
  to.guidance = from.guidance;
  to.img2img = from.img2img;
  to.img2imgstrength = from.img2imgstrength;
  to.img2img_mode = from.img2img_mode;
  to.img2img2 = from.img2img2;
  to.img2img2strength = from.img2img2strength;
  to.img2img2_mode = from.img2img2_mode;
  to.filename = from.filename;
  to.step = from.step;
  to.reponame = from.reponame;
  to.bitdepth = from.bitdepth;
  to.eta = from.eta;
  to.pipeline = from.pipeline;
  to.mean = from.mean;
  to.stdev = from.stdev;
  to.step_blend_factor = from.step_blend_factor;
  to.time_shift = from.time_shift;
  to.implicit_steps = from.implicit_steps;
  to.scheduler = from.scheduler;
  to.step_noise = from.step_noise;
  to.start_noise = from.start_noise;
  to.noise_divergence = from.noise_divergence;
}

}  // namespace

RenderModelV3 upgrade(const RenderModelV1& v1) {
  RenderModelV3 r;
  copy_common(v1, r);
  return r;
}

RenderModelV3 upgrade(const RenderModelV2& v2) {
  RenderModelV3 r;
  // V2 binds to the V1 reference, so only its one extra field is left to copy.
  copy_common(v2, r);
  r.step_blend_count = v2.step_blend_count;
  return r;
}

RenderModelV3 upgrade(RenderModelVersioned&& v) {
  // The older versions are copied, while the current one is moved out. A valueless variant also
  // reaches `default`, where `std::get` throws.
  switch (v.index()) {
    case 0:
      return upgrade(std::get<0>(v));
    case 1:
      return upgrade(std::get<1>(v));
    default:
      return std::get<2>(std::move(v));
  }
}

zelv::Result<RenderModelV3> RenderModelV3::from_json(std::string_view text) {
  auto parsed = json::parse_text(text);
  if (!parsed) return zelv::err(std::move(parsed).error());
  nlohmann::json v = std::move(parsed).value();
  // A JSON null is read like `{}`. Other non-objects go to the codec unchanged.
  if (v.is_null()) v = nlohmann::json::object();
  if (v.is_object()) {
    // Tests the key, not the value: a `pipeline` that is present but null is left alone.
    if (!v.contains("pipeline")) v["pipeline"] = "";
    if (!v.contains("pos")) {
      const auto it = v.find("prompt");
      if (it != v.end()) {
        if (const auto* prompt = it->get_ptr<const std::string*>()) {
          // {"prompt":"cat"} gains "pos":"cat" and keeps `prompt`. An existing `pos` wins, and a
          // prompt that is not a string is ignored. The text is copied before the object that owns
          // it is changed.
          std::string copy = *prompt;
          v["pos"] = std::move(copy);
        }
      }
    }
  }
  return json::read_value<RenderModelV3>(v);
}

}  // namespace zelv_records::entities::queue
