// The status words of a local render and the rules every party that writes a
// render follows: which words the queue runner takes, which the queue listing
// shows, and how progress, cancellation and the outcome of a run change a
// stored record.
//
// Every rule here is a plain change of a record in memory. Callers apply them
// inside the store's read-modify-write (`modify_render`), so each change sees
// the record as it is stored at that moment and nothing is lost in between.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "records/entities/queue_record.hpp"
#include "core/result.hpp"
#include "records/time.hpp"

namespace zelv_store::render_status {

// The words of a render's `status`. They are compared exactly (whole text,
// case-sensitive); any other text, the empty one included, counts as QUEUED.
inline constexpr std::string_view kQueued = "QUEUED";
inline constexpr std::string_view kPaused = "PAUSED";
inline constexpr std::string_view kActive = "ACTIVE";
inline constexpr std::string_view kDraft = "DRAFT";
inline constexpr std::string_view kLoading = "LOADING";
inline constexpr std::string_view kRendering = "RENDERING";
inline constexpr std::string_view kRendered = "RENDERED";  // only inside file metadata
inline constexpr std::string_view kFinished = "FINISHED";
inline constexpr std::string_view kError = "ERROR";
inline constexpr std::string_view kCancel = "CANCEL";
inline constexpr std::string_view kCanceled = "CANCELED";
inline constexpr std::string_view kNetwork = "NETWORK";

// Words of the settings record's `status`.
inline constexpr std::string_view kSettingsRendering = "RENDERING";
inline constexpr std::string_view kSettingsReady = "READY";

// Whether the queue runner may take a record with this status. FINISHED,
// ERROR, CANCEL, CANCELED and NETWORK are never taken, and PAUSED is held
// back until a client stores another word (ACTIVE, QUEUED, ...). A record
// left LOADING or RENDERING by an interrupted run is taken again.
bool runner_takes(std::string_view status);

// Whether the queue listing shows a record with this status (all but FINISHED).
bool listed(std::string_view status);

// CANCEL or CANCELED: a cancelled render keeps that word against progress
// writes and a successful outcome.
bool is_cancelled(std::string_view status);

// The runner takes the record: RENDERING and `started` = now. Nothing else
// changes (`notes`, `finished` and `step` of an earlier run stay). Refused
// (false, record untouched) when the record is no longer eligible.
bool take(zelv_records::entities::queue::RenderModelV3& render, zelv_records::Timestamp now);

// A generator's progress write: the running word (LOADING or RENDERING) and,
// when given, the sampling step. The step is stored whatever the status; the
// word never replaces CANCEL or CANCELED. Returns whether the word was set.
bool report_progress(zelv_records::entities::queue::RenderModelV3& render, std::string_view word,
                     std::optional<std::uint64_t> step = std::nullopt);

// A step-wise generator checks, before each step, whether it should stop.
// When the record reads CANCEL it becomes CANCELED and the answer is true;
// a record that already reads CANCELED also answers true.
bool acknowledge_cancel(zelv_records::entities::queue::RenderModelV3& render);

// The closing write of a run. A failure makes the record ERROR with the error
// text as its `notes` (a cancelled ComfyUI run thus ends ERROR, "Cancelled");
// a success makes it FINISHED unless it reads CANCEL or CANCELED. `finished`
// is set in both cases; everything else the record holds stays.
void close_run(zelv_records::entities::queue::RenderModelV3& render, const zelv::Result<std::string>& outcome,
               zelv_records::Timestamp now);

}  // namespace zelv_store::render_status
