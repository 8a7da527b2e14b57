// The worker side of the render network: the loop that serves this
// machine's jobs and the run of one job, from taking it to delivering and
// acknowledging its output.
//
// `worker_pass` is one pass of the loop (its opening pause included): find
// this machine's PEER worker, mirror its status into the two serving flags
// (changing only them), send the heartbeat, and, while either flag is on,
// hand the oldest ready job that is not in `stopped_job_ids` to
// `run_network_job`. `run_network_render` is the endless driver.
//
// `run_network_job` marks the worker WORKING, fetches the references, marks
// the job RENDERING, checks the job (remote input: ComfyUI only while serving
// ComfyUI, Hub ids and plain file names, the render limits), renders it through the
// generation the application hands in, uploads the output with up to three
// attempts (`upload_output_file_with_retry`), waits for the job's progress
// reports, and acknowledges it (`acknowledge_output_file`, only a 2xx
// answer), which removes the output. Outputs that were not delivered stay in
// "network-renders" and their job enters `stopped_job_ids`.
//
// Everything runs in the loop's coroutine, one job at a time; the generation
// itself runs wherever `Env::generate` puts it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "operations/api_error.hpp"
#include "records/entities/queue_record.hpp"
#include "render_network/names.hpp"
#include "render_network/progress.hpp"
#include "render_network/timings.hpp"
#include "service_client/configuration.hpp"
#include "service_client/models/network_render.hpp"
#include "service_client/models/worker.hpp"
#include "store/db_system.hpp"

namespace zelv_render_network::worker {

using zelv_records::entities::queue::RenderModelV3;
using zelv_service_client::Configuration;
using zelv_service_client::models::Worker;
using zelv_service_client::models::network_render::NetworkRender;
using zelv_store::db_system::SystemDb;

struct Env {
  std::string app_dir;
  std::function<std::string()> machine_id;
  // Renders the record for the network render id; the output path or the error text.
  std::function<boost::asio::awaitable<zelv::Result<std::string>>(RenderModelV3, std::string)> generate;
  NameTools names;
  Timings timings;
  Clock clock = real_clock();
  Lines lines = standard_lines();
  progress::Reports* reports = nullptr;  // flushed and closed before a job is acknowledged
};

struct State {
  std::set<std::string> stopped_job_ids;
};

enum class PassEnd {
  NoConfig, SignedOut, LookupFailed, NoWorker, SettingsFailed, HeartbeatRejected, AccountChanged, NotServing,
  ReadyFailed, Idle, AllStopped, JobRun,
};

// How a job run ended.
enum class JobEnd {
  AccountChanged, WorkerStartRejected, ReferenceMissing, ReferenceExpired, RenderStartRejected, Refused,
  ConversionFailed, GenerationFailed, UploadFailed, AckFailed, RemovalFailed, Finished,
};

// The READY mark and the first line, once before the passes.
void start(const SystemDb& sys, const Env& env);
boost::asio::awaitable<PassEnd> worker_pass(SystemDb sys, State& state, const Env& env);
boost::asio::awaitable<void> run_network_render(SystemDb sys, Env env);

boost::asio::awaitable<JobEnd> run_network_job(NetworkRender job, Worker worker, Configuration config, SystemDb sys,
                                               State& state, const Env& env);

// Why a job is refused, or nothing: the checks of remote input, then the
// render limits every render is held to (diffusion/limits.hpp).
std::optional<std::string> refuse_job(const RenderModelV3& render, bool serve_comfy);

// Whether an upload attempt's error is worth another attempt.
bool retryable(const zelv_operations::ApiError& e);

// One upload of the output to "network_renders_file".
boost::asio::awaitable<zelv::Result<void, zelv_operations::ApiError>> upload_output_file(Configuration c,
                                                                                         std::string path,
                                                                                         std::string job_id);

boost::asio::awaitable<zelv::Result<void, std::string>> upload_output_file_with_retry(std::string path, SystemDb sys,
                                                                                      Configuration c, NetworkRender job,
                                                                                      const Env& env);

// The error of an acknowledgement; `accepted` when the service took it and
// only the removal of the output failed.
struct AckError {
  std::string text;
  bool accepted = false;
};
boost::asio::awaitable<zelv::Result<void, AckError>> acknowledge_output_file(std::string job_id, std::string path,
                                                                            std::int64_t step, SystemDb sys,
                                                                            Configuration c, const Env& env);

}  // namespace zelv_render_network::worker
