// The render job record of the local queue and its stored older versions:
// the types alone. Most users only pass the record around; the JSON codec's
// descriptions (records/entities/queue.hpp) cost every unit that includes
// them about a second of parsing and instantiation (clang, -O0), so only the
// units that read or write the record as JSON or stored bytes include them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/result.hpp"
#include "records/time.hpp"

namespace zelv_records::entities::queue {

enum class Img2ImgModeV1 : std::uint32_t { Classic, Unsampling, Guide };
enum class NoiseTypeV1 : std::uint32_t { Gaussian, Student, StudentT };

// One LoRA adapter applied to the model.
struct LoraRepo {
  std::string repo;
  std::vector<std::string> files;
  float strength = 0;

  friend bool operator==(const LoraRepo&, const LoraRepo&) = default;
};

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

// The version envelope of a stored render job: index 0, 1 or 2 and the record
// of that version. Only the newest version is ever written.
using RenderModelVersioned = std::variant<RenderModelV1, RenderModelV2, RenderModelV3>;

// Older versions become the current record: every field they have is kept as
// read, the fields they lack are empty.
RenderModelV3 upgrade(const RenderModelV1& v1);
RenderModelV3 upgrade(const RenderModelV2& v2);
RenderModelV3 upgrade(RenderModelVersioned&& v);

}  // namespace zelv_records::entities::queue
