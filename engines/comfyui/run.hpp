// Renders one "COMFYUI" job on a ComfyUI server: sends the record's workflow
// (`json_data`, API form) as a prompt, follows the server's events for that
// prompt, mirrors progress and cancellation into the stored record (and the
// network render, when the job serves one), and writes the server's output
// files: the first to the record's `filename`, further ones beside it as
// "-2", "-3", … before the extension.
//
// Awaited inside the queue runner's task. Each call builds its own client
// (one WebSocket, one reader task) and drops it on every end.
//
// Ends successfully only on the server's execution success with at least one
// file written. Errors: "No workflow"; "Cancelled" (the stored record read
// CANCEL: it is stored CANCELED and the server is told to drop or interrupt
// the prompt); "ComfyUI error: {type}: {message}"; "Interrupted"; "ComfyUI
// produced no output file"; the client's, store's or file system's texts.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <optional>
#include <string>

#include "core/result.hpp"
#include "engines/comfyui/client.hpp"
#include "engines/network_progress.hpp"
#include "records/entities/queue_record.hpp"
#include "store/db_queue.hpp"
#include "store/db_system.hpp"

namespace zelv_engines::comfyui {

struct RunOptions {
  ClientOptions client;
  NetworkProgress network_progress;
  // How often the stored record is checked for a cancel request while the
  // server sends no progress.
  std::chrono::milliseconds cancel_check{1000};
};

boost::asio::awaitable<zelv::Status> run(zelv_records::entities::queue::RenderModelV3 render,
                                         std::optional<std::string> render_id,
                                         std::optional<std::string> network_render_id,
                                         std::optional<zelv_store::db_queue::QueueDb> queue,
                                         zelv_store::db_system::SystemDb system, RunOptions options = {});

// "{stem}-{n}{extension}" for n >= 2; the name itself for n <= 1.
std::string numbered_output(const std::string& path, unsigned n);

// Writes `bytes` to a new temporary file beside `path`, then renames it over
// `path`.
zelv::Status write_file_replacing(const std::string& path, const std::string& bytes);

}  // namespace zelv_engines::comfyui
