// Worker registration and change.
//
// `create_input` builds a `CreateWorker` keeping only the configuration of
// the chosen kind; `validate_idle_timeout` accepts an absent value or a
// finite one above zero; `create`, `find_peer` and `update` make the service
// calls; `ensure_peer` registers this desktop machine without ever making a
// second worker for it (an existing PEER worker with its machine id is
// reused and moved to the requested farm, also after a 409 on creation).
// `register_worker` is the whole registration of the `worker_create`
// command and the --create-worker action; `push_serving_flags` writes the
// two serving flags into this machine's worker.
//
// The machine is reached through `Machine`: its id and its GPU reading are
// functions, so the caller chooses the source (tests pass fixed values).
// Every failure is an `ApiError`, except the plain texts named below.
// Everything runs in the caller's coroutine; nothing is kept between calls.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "operations/api_error.hpp"
#include "service_client/configuration.hpp"
#include "service_client/models/worker.hpp"

namespace zelv_operations::worker {

namespace m = zelv_service_client::models;

inline constexpr std::string_view kBadIdleTimeout = "Idle timeout must be a positive number of seconds";
inline constexpr std::string_view kNoMachineId = "Could not identify this desktop";
inline constexpr std::string_view kNoGpuMemory =
    "No GPU memory detected. Check that the NVIDIA driver is available, then retry. Existing workers have been kept.";
inline constexpr std::string_view kNoWorkerFound = "no worker found";

m::CreateWorker create_input(std::optional<std::string> name, std::optional<std::string> farm_id,
                             std::optional<m::WorkerKind> kind, std::optional<m::CloudConfig> cloud,
                             std::optional<m::PeerConfig> peer);

zelv::Result<void, ApiError> validate_idle_timeout(std::optional<float> secs);

boost::asio::awaitable<zelv::Result<m::Worker, ApiError>> create(zelv_service_client::Configuration c,
                                                                 m::CreateWorker body);
// The first PEER worker whose machine id equals `machine_id` byte for byte,
// searched in pages of 50 (sort "_id" DESC, search field "machine_id"); none
// after a short page or a page without a new id.
boost::asio::awaitable<zelv::Result<std::optional<m::Worker>, ApiError>> find_peer(zelv_service_client::Configuration c,
                                                                                   std::string machine_id);
boost::asio::awaitable<zelv::Result<void, ApiError>> update(zelv_service_client::Configuration c, std::string id,
                                                            m::UpdateWorker body);
boost::asio::awaitable<zelv::Result<m::Worker, ApiError>> ensure_peer(zelv_service_client::Configuration c,
                                                                      m::CreateWorker body);

// What NVML told about the GPU: a total of 0 means none could be read
// (`error` then says why, and is printed).
struct GpuReading {
  std::optional<std::string> name;
  std::uint64_t total = 0;
  std::optional<std::string> error;
};

struct Machine {
  std::function<std::string()> machine_id;
  std::function<GpuReading()> read_gpu;
};

// total bytes / 1e9 in 32-bit arithmetic (25769803776 → 25.769804f).
float memory_gigabytes(std::uint64_t total_bytes);

struct WorkerRequest {
  std::optional<std::string> name;
  std::optional<std::string> farm_id;
  std::optional<m::WorkerKind> kind;
  std::optional<m::CloudConfig> cloud_config;
  std::optional<m::PeerConfig> peer_config;
  std::optional<float> idle_shutdown_secs;
};

// The outcome of a registration: the worker, or the error text to answer
// (the wire text of an `ApiError`, or the plain "No GPU memory detected ...").
boost::asio::awaitable<zelv::Result<m::Worker, std::string>> register_worker(zelv_service_client::Configuration c,
                                                                             WorkerRequest request,
                                                                             const Machine& machine);

// Sets `status` and `status_comfy` of this machine's worker from the two
// flags. The worker is the first of GET /workers?limit=1&sort_field=updated_at
// &sort_direction=DESC&search={id}&search_field=machine_id, used only when it
// is a PEER worker whose machine id equals `machine_id` exactly; otherwise,
// or with an empty machine id, the outcome is "no worker found".
boost::asio::awaitable<zelv::Result<void, std::string>> push_serving_flags(zelv_service_client::Configuration c,
                                                                          std::string machine_id, bool serve_render,
                                                                          bool serve_comfy);

}  // namespace zelv_operations::worker
