/*
 * Converts render jobs between the local queue record and the service's form, in both directions.
 * Each conversion fills a fresh result and returns at the first value the other form cannot hold,
 * so a caller gets a complete record or an error, never a partly filled one. Both run the same
 * order of steps: status, `img2imgstrength`, plain copies, times, integers, optional floats, enums
 * and LoRAs. The helpers in the unnamed namespace hold the shared rules, so a new field normally
 * needs one line in each conversion.
 */
#include "service_client/models/render.hpp"

#include <cmath>
#include <limits>

// Pairs with the extern lines at the end of render.hpp, which cover `LoraRepo` as well as
// `Render`.
ZELV_JSON_INSTANTIATE(zelv_service_client::models::lora_repo::LoraRepo);
ZELV_JSON_INSTANTIATE(zelv_service_client::models::render::Render);

namespace zelv_service_client::models::render {
namespace {

namespace json = zelv_records::json;
namespace local = zelv_records::entities::queue;

// The message the wire reader gives for a status word it does not know.
std::string unknown_status(std::string_view word) {
  // Builds the message from the same word table that the codec uses, so the listed words follow
  // the enum when it changes.
  return json::unknown_variant(word, json::description_v<RenderStatus>.words);
}

// Gives the word's position in the table, which is also the enumerator's value, or a negative
// number when there is no match.
int status_index(std::string_view word) { return json::Codec<RenderStatus>::find(word); }

// Copies an optional integer into another integer type if the value fits. An empty source clears
// the target and counts as success. On failure `to` is left alone and `error` gets the message,
// worded with the target type's expected text.
template <class To, class From>
bool narrow(const std::optional<From>& from, std::optional<To>& to, std::string& error) {
  if (!from) {
    to.reset();
    return true;
  }
  const From v = *from;
  // Signed sources need their negatives settled first, because the unsigned comparison further
  // down would turn -1 into a huge number.
  if constexpr (std::is_signed_v<From>) {
    // A negative value never fits an unsigned target, so a width of -1 from the wire stops here.
    if (v < 0 && !std::is_signed_v<To>) {
      error = json::invalid_value(json::found_integer(static_cast<std::int64_t>(v)), json::Codec<To>::expected);
      return false;
    }
    if (v < 0) {
      // Both sides are widened to 64 bits before comparing. For a 32-bit signed target,
      // -3,000,000,000 lies below -2,147,483,648 and fails, while -5 passes.
      if (static_cast<std::int64_t>(v) < static_cast<std::int64_t>(std::numeric_limits<To>::min())) {
        error = json::invalid_value(json::found_integer(static_cast<std::int64_t>(v)), json::Codec<To>::expected);
        return false;
      }
      to = static_cast<To>(v);
      return true;
    }
  }
  // From here on `v` is zero or more, so the cast to unsigned 64 bits keeps its value and the
  // comparison does not mix signs. With a target maximum of 255, 255 passes and 256 fails.
  if (static_cast<std::uint64_t>(v) > static_cast<std::uint64_t>(std::numeric_limits<To>::max())) {
    error = json::invalid_value(json::found_integer(static_cast<std::uint64_t>(v)), json::Codec<To>::expected);
    return false;
  }
  to = static_cast<To>(v);
  return true;
}

// JSON has no form for NaN or infinity, so an optional float with such a value is dropped instead
// of failing the whole record.
std::optional<double> finite_or_empty(const std::optional<double>& v) {
  if (v && std::isfinite(*v)) return v;
  return std::nullopt;
}

// For floats that are not optional and so cannot be emptied: a non-finite value becomes an error.
// `F` selects the expected text, while the value is widened to `double` for the message.
template <class F>
bool require_finite(F v, std::string& error) {
  if (std::isfinite(v)) return true;
  error = json::invalid_type(json::found_float(static_cast<double>(v)), json::Codec<F>::expected);
  return false;
}

// Converts by position, not by name: `Guide` has value 2 and becomes whatever the target enum
// lists at 2. Both enums must therefore keep the same words in the same order, which the compiler
// does not check.
template <class ToEnum, class FromEnum>
std::optional<ToEnum> same_word(const std::optional<FromEnum>& v) {
  if (!v) return std::nullopt;
  return static_cast<ToEnum>(static_cast<std::uint32_t>(*v));
}

}  // namespace

zelv::Result<Render> to_wire_render(const local::RenderModelV3& r) {
  Render w;
  std::string e;
  const int status = status_index(r.status);
  // The local status is free text, so this is the one direction in which the status can fail; the
  // cast below relies on the index not being negative.
  if (status < 0) return zelv::err(unknown_status(r.status));
  w.status = static_cast<RenderStatus>(status);
  if (!require_finite(r.img2imgstrength, e)) return zelv::err(e);
  w.img2imgstrength = r.img2imgstrength;

  w.id = r.id;
  w.notes = r.notes;
  w.pos = r.pos;
  w.neg = r.neg;
  w.img2img = r.img2img;
  w.img2img2 = r.img2img2;
  w.filename = r.filename;
  w.reponame = r.reponame;
  w.repofiles = r.repofiles;
  w.pipeline_repo = r.pipeline_repo;
  w.pipeline_name = r.pipeline_name;
  w.pipeline = r.pipeline;
  w.scheduler = r.scheduler;
  w.json_data = r.json_data;

  // Timestamps hold whole seconds floored towards the past.
  auto seconds = [](const std::optional<zelv_records::Timestamp>& t) -> std::optional<std::int64_t> {
    if (!t) return std::nullopt;
    // Flooring matters before the epoch: an instant half a second before it gives -1, not 0.
    return t->unix_seconds();
  };
  w.created = seconds(r.created);
  w.started = seconds(r.started);
  w.finished = seconds(r.finished);

  // The `||` chain stops at the first failure, so `e` holds the message of the earliest bad field
  // in this order.
  if (!narrow(r.seed, w.seed, e) || !narrow(r.width, w.width, e) || !narrow(r.height, w.height, e) ||
      !narrow(r.steps, w.steps, e) || !narrow(r.step, w.step, e) || !narrow(r.bitdepth, w.bitdepth, e) ||
      !narrow(r.implicit_steps, w.implicit_steps, e) || !narrow(r.frames, w.frames, e)) {
    return zelv::err(e);
  }
  // These two are assigned directly, without a range check, unlike the integers above.
  w.step_blend_count = r.step_blend_count;
  w.noise_divergence = r.noise_divergence;

  w.guidance = finite_or_empty(r.guidance);
  w.img2img2strength = finite_or_empty(r.img2img2strength);
  w.eta = finite_or_empty(r.eta);
  w.mean = finite_or_empty(r.mean);
  w.stdev = finite_or_empty(r.stdev);
  w.step_blend_factor = finite_or_empty(r.step_blend_factor);
  w.time_shift = finite_or_empty(r.time_shift);

  w.img2img_mode = same_word<Img2ImgMode>(r.img2img_mode);
  w.img2img2_mode = same_word<Img2ImgMode>(r.img2img2_mode);
  w.step_noise = same_word<NoiseType>(r.step_noise);
  w.start_noise = same_word<NoiseType>(r.start_noise);

  // An absent list stays absent, while a held empty list becomes a held empty list.
  if (r.loras) {
    std::vector<LoraRepo> loras;
    loras.reserve(r.loras->size());
    for (const auto& l : *r.loras) {
      // One bad strength fails the whole render; the entry is not skipped.
      if (!require_finite(l.strength, e)) return zelv::err(e);
      loras.push_back(LoraRepo{l.repo, l.files, l.strength});
    }
    w.loras = std::move(loras);
  }
  return w;
}

// The reverse of `to_wire_render`, though a round trip may change a record: fractions of a second
// and non-finite optional floats do not come back.
zelv::Result<local::RenderModelV3> from_wire_render(const Render& w) {
  local::RenderModelV3 r;
  std::string e;
  // Uses the enum value as an index into the word table, so `w.status` must be one of the declared
  // enumerators.
  r.status = std::string(json::description_v<RenderStatus>.words[static_cast<std::size_t>(w.status)]);
  if (!require_finite(w.img2imgstrength, e)) return zelv::err(e);
  r.img2imgstrength = w.img2imgstrength;

  r.id = w.id;
  r.notes = w.notes;
  r.pos = w.pos;
  r.neg = w.neg;
  r.img2img = w.img2img;
  r.img2img2 = w.img2img2;
  r.filename = w.filename;
  r.reponame = w.reponame;
  r.repofiles = w.repofiles;
  r.pipeline_repo = w.pipeline_repo;
  r.pipeline_name = w.pipeline_name;
  r.pipeline = w.pipeline;
  r.scheduler = w.scheduler;
  r.json_data = w.json_data;

  // Every 64-bit second count is an instant the local type holds.
  auto instant = [](const std::optional<std::int64_t>& s) -> std::optional<zelv_records::Timestamp> {
    if (!s) return std::nullopt;
    return zelv_records::Timestamp::from_unix(*s);
  };
  r.created = instant(w.created);
  r.started = instant(w.started);
  r.finished = instant(w.finished);

  // The checks matter more in this direction, since the wire's signed fields can hold negatives: a
  // `bitdepth` of 300 or a `height` of -1 ends here with an error.
  if (!narrow(w.seed, r.seed, e) || !narrow(w.width, r.width, e) || !narrow(w.height, r.height, e) ||
      !narrow(w.steps, r.steps, e) || !narrow(w.step, r.step, e) || !narrow(w.bitdepth, r.bitdepth, e) ||
      !narrow(w.implicit_steps, r.implicit_steps, e) || !narrow(w.frames, r.frames, e)) {
    return zelv::err(e);
  }
  r.step_blend_count = w.step_blend_count;
  r.noise_divergence = w.noise_divergence;

  r.guidance = finite_or_empty(w.guidance);
  r.img2img2strength = finite_or_empty(w.img2img2strength);
  r.eta = finite_or_empty(w.eta);
  r.mean = finite_or_empty(w.mean);
  r.stdev = finite_or_empty(w.stdev);
  r.step_blend_factor = finite_or_empty(w.step_blend_factor);
  r.time_shift = finite_or_empty(w.time_shift);

  // The targets are the local V1 enums, so their order must match the service's enums for this
  // cast as well.
  r.img2img_mode = same_word<local::Img2ImgModeV1>(w.img2img_mode);
  r.img2img2_mode = same_word<local::Img2ImgModeV1>(w.img2img2_mode);
  r.step_noise = same_word<local::NoiseTypeV1>(w.step_noise);
  r.start_noise = same_word<local::NoiseTypeV1>(w.start_noise);

  if (w.loras) {
    std::vector<local::LoraRepo> loras;
    loras.reserve(w.loras->size());
    for (const auto& l : *w.loras) {
      // The strength is checked again here because a `Render` may be built in code and not read
      // from JSON.
      if (!require_finite(l.strength, e)) return zelv::err(e);
      loras.push_back(local::LoraRepo{l.repo, l.files, l.strength});
    }
    r.loras = std::move(loras);
  }
  return r;
}

}  // namespace zelv_service_client::models::render
