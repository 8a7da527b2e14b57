// Progress reports and preview uploads of the network renders this machine
// renders as a worker.
//
// `Reports::update_nr` queues one report and returns at once: the local
// render (when a queue and render id are given) gets `status` and `step`
// through one `modify_render`, never over CANCEL, CANCELED, FINISHED or ERROR;
// the service (when a network render id and the system database are given)
// gets PUT /network_renders/{id} {"status","step"}. Reports go out one at a
// time in call order on the reporter's own thread. `flush` waits until every
// report of one job queued so far has gone out; `close` does that and drops
// every later report of the job, so that nothing overwrites its final state.
// A failed report is dropped silently.
//
// `upload_render_image` posts one preview to "network_renders_image" and
// blocks the calling thread until the answer (its own event loop).
//
// `reporter` and `progress` adapt both to the interfaces the diffusion runs
// and the external engines call. Any thread may call everything here.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "core/result.hpp"
#include "diffusion/run_report.hpp"
#include "engines/network_progress.hpp"
#include "service_client/configuration.hpp"
#include "service_client/models/network_render_status.hpp"
#include "store/db_queue.hpp"
#include "store/db_system.hpp"

namespace zelv_render_network::progress {

using zelv_service_client::models::network_render_status::NetworkRenderStatus;
using zelv_store::db_queue::QueueDb;
using zelv_store::db_system::SystemDb;

struct Report {
  std::optional<QueueDb> queue;
  std::optional<SystemDb> system;
  std::optional<std::string> render_id;
  std::optional<std::string> network_render_id;
  std::optional<std::int64_t> step;
  NetworkRenderStatus status = NetworkRenderStatus::Rendering;
};

// The local half of a report: "no id found" without a render id; a render in
// a final or cancelled state is left alone. Returns whether it wrote.
bool apply_local(const Report& r);

class Reports {
 public:
  Reports();
  ~Reports();
  Reports(const Reports&) = delete;
  Reports& operator=(const Reports&) = delete;

  // Returns "lets go" at once.
  std::string update_nr(Report r);
  // Queues the report and waits until it has gone out.
  void update_nr_wait(Report r);
  void flush(const std::string& network_render_id);
  void close(const std::string& network_render_id);

  // The reporter the program's runs share.
  static Reports& shared();

 private:
  struct Item {
    Report report;
    std::uint64_t seq;
  };
  void run();
  void send(const Report& r);

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Item> queue_;
  std::uint64_t next_seq_ = 0;
  std::uint64_t done_seq_ = 0;  // every item below this has gone out
  std::set<std::string> closed_;
  bool stopping_ = false;
  std::thread thread_;
};

// The error of a preview upload: `message` is what it displays; `cause` the
// lower-level error where there is one.
struct UploadError {
  std::string message;
  std::optional<std::string> cause;
};

inline constexpr std::string_view kImageEndpoint = "network_renders_image";

// One upload: checks, then a POST of name, network_render_id and file.
zelv::Result<void, UploadError> send_file(const zelv_service_client::Configuration& c, const std::string& network_render_id,
                                          const std::string& path, std::string_view endpoint);
zelv::Result<void, UploadError> upload_render_image(const std::string& network_render_id, const std::string& path,
                                                    const SystemDb& system);

// For the diffusion runs: progress through `reports`, previews through
// `upload_render_image`.
std::shared_ptr<zelv_diffusion::run_report::NetworkReporter> reporter(SystemDb system, Reports& reports);
// For the external engines: a blocking report per call.
zelv_engines::NetworkProgress progress(Reports& reports);

}  // namespace zelv_render_network::progress
