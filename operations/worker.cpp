/*
 * Registers and changes workers through the service client, turning client failures into
 * `ApiError` or, for the two outermost functions, into plain text. A registration goes through
 * `register_worker`, which sends cloud workers straight to `create` and others through a GPU
 * reading to `ensure_peer`. That one looks the machine up with `find_peer` before and, on a
 * conflict, after creating, so repeated registrations end at the same worker. Input checks come
 * before the requests they guard. The functions share no state; the machine id is what ties the
 * calls together.
 */
#include "operations/worker.hpp"

#include <cmath>
#include <cstdio>
#include <set>

#include "operations/access.hpp"
#include "operations/upload.hpp"
#include "service_client/operations.hpp"

namespace zelv_operations::worker {
namespace asio = boost::asio;
namespace sc = zelv_service_client;

// A configuration that does not match `kind` is dropped, and with no kind both are, since an empty
// optional equals neither value. For example, kind Cloud with both configurations given keeps only
// `cloud`.
m::CreateWorker create_input(std::optional<std::string> name, std::optional<std::string> farm_id,
                             std::optional<m::WorkerKind> kind, std::optional<m::CloudConfig> cloud,
                             std::optional<m::PeerConfig> peer) {
  m::CreateWorker w;
  w.name = std::move(name);
  w.farm_id = std::move(farm_id);
  w.kind = kind;
  if (kind == m::WorkerKind::Cloud) w.cloud_config = std::move(cloud);
  if (kind == m::WorkerKind::Peer) w.peer_config = std::move(peer);
  return w;
}

// Both tests are needed: infinity is above zero and is stopped only by `isfinite`, while 0 and -5
// are finite and are stopped by the comparison. 0.5 passes.
zelv::Result<void, ApiError> validate_idle_timeout(std::optional<float> secs) {
  if (!secs) return {};
  if (std::isfinite(*secs) && *secs > 0.0f) return {};
  return zelv::err(ApiError::boundary(kBadIdleTimeout));
}

// Sends the body unchecked. A refused creation keeps its http status in the `ApiError`, which
// `ensure_peer` reads to recognise a 409.
asio::awaitable<zelv::Result<m::Worker, ApiError>> create(sc::Configuration c, m::CreateWorker body) {
  auto r = co_await sc::worker_post(std::move(c), std::move(body));
  if (!r) co_return zelv::err(ApiError::from(r.error()));
  co_return std::move(*r);
}

asio::awaitable<zelv::Result<std::optional<m::Worker>, ApiError>> find_peer(sc::Configuration c,
                                                                           std::string machine_id) {
  constexpr std::int32_t kPage = 50;
  std::int32_t offset = 0;
  // Ids met so far, used to notice a page that brings nothing new.
  std::set<std::string> seen;
  for (;;) {
    sc::ListQuery q;
    q.limit = kPage;
    q.offset = offset;
    q.sort_field = "_id";
    q.sort_direction = sc::SortDirection::Desc;
    q.search = machine_id;
    q.search_field = "machine_id";
    auto page = co_await sc::workers_get(c, q);
    if (!page) co_return zelv::err(ApiError::from(page.error()));
    const std::size_t before = seen.size();
    for (auto& w : *page) {
      // The search only narrows the list, so kind and id are compared again here. The worker is
      // moved out only as the function returns, so `w.id` below is still intact.
      if (w.kind == m::WorkerKind::Peer && w.machine_id && *w.machine_id == machine_id)
        co_return std::optional<m::Worker>(std::move(w));
      seen.insert(w.id);
    }
    // A short page is the last one. The second test ends the loop when the service repeats a page,
    // which would otherwise go on for a very long time. With pages of 50, 50 and 20 workers the
    // offsets are 0, 50 and 100, and the third page ends the search.
    if (page->size() < static_cast<std::size_t>(kPage) || seen.size() == before)
      co_return std::optional<m::Worker>();
    // The 64-bit count keeps the subtraction below in range, and the test runs before the
    // addition, so `offset` cannot overflow: with n = 50 the search stops once it is above
    // 2147483597.
    const auto n = static_cast<std::int64_t>(page->size());
    if (offset > INT32_MAX - n) co_return std::optional<m::Worker>();
    offset += static_cast<std::int32_t>(n);
  }
}

asio::awaitable<zelv::Result<void, ApiError>> update(sc::Configuration c, std::string id, m::UpdateWorker body) {
  // An update that leaves the timeout alone skips the check; a bad timeout fails before any
  // request.
  if (body.idle_shutdown_secs.has_value())
    if (auto ok = validate_idle_timeout(body.idle_shutdown_secs.value); !ok) co_return zelv::err(ok.error());
  auto r = co_await sc::workers_id_put(std::move(c), std::move(id), std::move(body));
  if (!r) co_return zelv::err(ApiError::from(r.error()));
  co_return zelv::Result<void, ApiError>{};
}

asio::awaitable<zelv::Result<m::Worker, ApiError>> ensure_peer(sc::Configuration c, m::CreateWorker body) {
  // Only whether the header can be built matters here; its value is not used. A missing sign-in is
  // thus reported before the machine id is looked at or a request is sent.
  if (auto key = api_key_header(c); !key) co_return zelv::err(key.error());
  if (!body.machine_id || trim_unicode(*body.machine_id).empty())
    co_return zelv::err(ApiError::boundary(kNoMachineId));
  // Copied out because `body` is moved into `create`, while the id and the farm are still needed
  // after it.
  const std::string machine_id = *body.machine_id;
  const std::optional<std::string> farm = body.farm_id;
  auto found = co_await find_peer(c, machine_id);
  if (!found) co_return zelv::err(found.error());
  m::Worker worker;
  // A reused worker takes only the farm from `body`; the name, memory and other values reach the
  // service only through `create`.
  if (*found) {
    worker = std::move(**found);
  } else {
    auto made = co_await create(c, std::move(body));
    if (made) {
      worker = std::move(*made);
    } else {
      // A 409 means the service already holds a conflicting worker, perhaps made since the first
      // lookup, so it is searched once more. An error without a status differs from 409 and is
      // returned at once.
      if (made.error().status != std::optional<std::uint16_t>(409)) co_return zelv::err(made.error());
      auto again = co_await find_peer(c, machine_id);
      if (!again) co_return zelv::err(again.error());
      // The conflict was not with a PEER worker of this machine, so the 409 itself is the answer.
      if (!*again) co_return zelv::err(made.error());
      worker = std::move(**again);
    }
  }
  // Without a requested farm the worker stays where it is, and a matching farm costs no request.
  if (farm && worker.farm_id != farm) {
    m::UpdateWorker move;
    move.farm_id = farm;
    auto moved = co_await sc::workers_id_put(c, worker.id, move);
    if (!moved) co_return zelv::err(ApiError::from(moved.error()));
    // The reply to the change is not read, so the local copy is brought in line by hand; `farm`
    // goes with the earlier id and is cleared.
    worker.farm_id = farm;
    worker.farm.reset();
  }
  co_return worker;
}

float memory_gigabytes(std::uint64_t total_bytes) {
  return static_cast<float>(total_bytes) / 1'000'000'000.0f;
}

// `machine` is held by reference and must outlive the run of the returned awaitable. `kind` and
// the timeout are copied out of `request`, so they can still be read after the moves.
asio::awaitable<zelv::Result<m::Worker, std::string>> register_worker(sc::Configuration c, WorkerRequest request,
                                                                     const Machine& machine) {
  m::CreateWorker body = create_input(std::move(request.name), std::move(request.farm_id), request.kind,
                                      std::move(request.cloud_config), std::move(request.peer_config));
  if (auto ok = validate_idle_timeout(request.idle_shutdown_secs); !ok) co_return zelv::err(to_wire(ok.error()));
  if (request.idle_shutdown_secs) body.idle_shutdown_secs = zelv_records::json::Nullable<float>::of(*request.idle_shutdown_secs);
  // A cloud worker needs neither machine id nor GPU. Every other kind, and no kind, continues
  // below.
  if (request.kind == m::WorkerKind::Cloud) {
    auto made = co_await create(std::move(c), std::move(body));
    if (!made) co_return zelv::err(to_wire(made.error()));
    co_return std::move(*made);
  }
  // Calling an empty `std::function` throws, hence the test. An empty id is refused later by
  // `ensure_peer`, but a missing GPU is reported first.
  body.machine_id = machine.machine_id ? machine.machine_id() : std::string();
  GpuReading gpu = machine.read_gpu ? machine.read_gpu() : GpuReading{std::nullopt, 0, "NVML is not available"};
  if (gpu.error) std::printf("%s\n", gpu.error->c_str());
  // Returns before any request, so the service's existing workers stay as they are.
  if (gpu.total == 0) co_return zelv::err(std::string(kNoGpuMemory));
  body.memory = memory_gigabytes(gpu.total);
  body.gpu = gpu.name;
  auto worker = co_await ensure_peer(std::move(c), std::move(body));
  if (!worker) co_return zelv::err(to_wire(worker.error()));
  co_return std::move(*worker);
}

asio::awaitable<zelv::Result<void, std::string>> push_serving_flags(sc::Configuration c, std::string machine_id,
                                                                   bool serve_render, bool serve_comfy) {
  const auto none = [] { return zelv::Result<void, std::string>(zelv::err(std::string(kNoWorkerFound))); };
  if (machine_id.empty()) co_return none();
  sc::ListQuery q;
  q.limit = 1;
  q.sort_field = "updated_at";
  q.sort_direction = sc::SortDirection::Desc;
  q.search = machine_id;
  q.search_field = "machine_id";
  auto list = co_await sc::workers_get(c, q);
  // A failed request and an empty list give the same answer; the request's own error is not passed
  // on.
  if (!list || list->empty()) co_return none();
  const m::Worker& first = list->front();
  // The single hit may match the search without being this machine, so it is checked before it is
  // changed. A worker without a machine id compares unequal.
  if (first.kind != m::WorkerKind::Peer || first.machine_id != machine_id) co_return none();
  m::UpdateWorker flags;
  flags.status = serve_render ? m::WorkerStatus::Active : m::WorkerStatus::Inactive;
  flags.status_comfy = serve_comfy ? m::ComfyStatus::Active : m::ComfyStatus::Inactive;
  (void)co_await sc::workers_id_put(std::move(c), first.id, flags);
  // The result of the PUT is discarded, so success tells that the worker was found, not that the
  // service accepted the flags.
  co_return zelv::Result<void, std::string>{};
}

}  // namespace zelv_operations::worker
