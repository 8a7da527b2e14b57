/*
 * Polls the service for this machine's jobs, renders them one at a time and delivers the files.
 * Control runs from the endless loop through one pass to one job, which ends with the upload and
 * the acknowledgement. The configuration read at the start of a pass is handed down through all of
 * it, and the signed-in account is compared with it again between requests, so that work begun for
 * one account is not carried on under another. The loop's state keeps the ids of jobs whose output
 * could not be delivered or removed, and later passes skip them instead of rendering them again.
 */
#include "render_network/worker.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "diffusion/limits.hpp"
#include "operations/media_file.hpp"
#include "operations/upload.hpp"
#include "records/json/codec.hpp"
#include "render_network/guard.hpp"
#include "render_network/reference.hpp"
#include "service_client/operations.hpp"
#include "store/db_system.hpp"

namespace zelv_render_network::worker {

namespace asio = boost::asio;
namespace sc = zelv_service_client;
namespace m = zelv_service_client::models;
namespace ops = zelv_operations;
namespace fs = std::filesystem;
using m::network_render_status::NetworkRenderStatus;
using m::update_network_render::UpdateNetworkRender;

namespace {

std::string debug_quoted(std::string_view s) {
  std::string out;
  zelv_records::json::append_debug_string(out, s);
  return out;
}

template <class T>
std::string debug_of(const T& v) {
  return zelv_records::json::debug_text(v);
}

// The service's answer is dropped on purpose of the callers' flow: a status that could not be
// stored does not change the JobEnd they return.
asio::awaitable<void> put_status(Configuration c, std::string id, NetworkRenderStatus status,
                                 std::optional<std::string> message) {
  UpdateNetworkRender body;
  body.status = status;
  body.message = std::move(message);
  (void)co_await sc::network_renders_id_put(std::move(c), std::move(id), body);
}

// Accepts a single name or an owner/name pair. "a/b" passes, "a/b/c" fails with two slashes, and
// "/a", "a/", ".a" and "a..b" are refused before the characters are looked at.
bool hub_id(const std::string& s) {
  if (s.empty() || s.size() > 96) return false;
  if (s.find("..") != std::string::npos || s.front() == '/' || s.back() == '/' || s.front() == '.') return false;
  int slashes = 0;
  for (char ch : s) {
    // isalnum is defined for unsigned char values and EOF, so a byte from 0x80 up must not reach
    // it as a negative char.
    unsigned char c = static_cast<unsigned char>(ch);
    if (c == '/') ++slashes;
    else if (!(std::isalnum(c) || c == '-' || c == '_' || c == '.')) return false;
  }
  return slashes <= 1;
}

// Subfolders are allowed, but no step up or to the same folder: "unet/model.bin" passes and
// "a/../b" fails. Whole path parts are compared, so "a..b" passes here although hub_id refuses it.
bool plain_relative(const std::string& s) {
  if (s.empty() || s.front() == '/' || s.find('\\') != std::string::npos) return false;
  for (const auto& part : fs::path(s))
    if (part == ".." || part == ".") return false;
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7F) return false;
  return true;
}

}  // namespace

// Gives the first reason found. Absent or empty model repositories pass, since a job need not name
// one, while an empty LoRA repository or file name is refused by the helpers. The render limits
// come last, after the names have been checked.
std::optional<std::string> refuse_job(const RenderModelV3& r, bool serve_comfy) {
  std::string pipeline = r.pipeline.value_or("");
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  if (pipeline.rfind("COMFY", 0) == 0 && !serve_comfy) return "ComfyUI jobs are not served by this worker";
  for (const auto* repo : {&r.reponame, &r.pipeline_repo})
    if (*repo && !repo->value().empty() && !hub_id(**repo)) return "Job names an invalid model repository";
  if (r.repofiles)
    for (const auto& f : *r.repofiles)
      if (!plain_relative(f)) return "Job names an invalid model file";
  if (r.loras)
    for (const auto& l : *r.loras) {
      if (!hub_id(l.repo)) return "Job names an invalid LoRA repository";
      for (const auto& f : l.files)
        if (!plain_relative(f)) return "Job names an invalid LoRA file";
    }
  if (auto within = zelv_diffusion::limits::check_render(r); !within.ok()) return within.error();
  return std::nullopt;
}

// Retries transport failures and the answers 408, 429 and 500 to 599. A 404 ends the upload at
// once, as does an HTTP error that carries no status.
bool retryable(const ops::ApiError& e) {
  if (e.kind == ops::ErrorKind::Network) return true;
  if (e.kind != ops::ErrorKind::Http || !e.status) return false;
  return *e.status == 408 || *e.status == 429 || (*e.status >= 500 && *e.status <= 599);
}

void start(const SystemDb& sys, const Env& env) {
  env.lines.out("Run Network Render");
  auto stored = zelv_store::db_system::modify_settings(sys, [](auto& s) { s.status = "READY"; });
  // A failed settings write is only printed; the passes begin all the same.
  if (!stored) env.lines.err("Worker settings unavailable: " + stored.error());
}

asio::awaitable<PassEnd> worker_pass(SystemDb sys, State& state, const Env& env) {
  // The pause stands ahead of every early return, so a pass that fails at once cannot make the
  // endless loop spin.
  co_await env.clock.sleep(env.timings.pass_pause);
  auto config = guard::network_config(sys, env.timings);
  if (!config) {
    env.lines.err("Worker authentication unavailable: " + config.error());
    co_return PassEnd::NoConfig;
  }
  // Nothing is asked on behalf of no account.
  if (!config->api_key || config->api_key->key.empty()) co_return PassEnd::SignedOut;
  // An unset function counts as an empty id, and the pass then ends before any request, because
  // the worker is found by this id alone.
  std::string machine = env.machine_id ? env.machine_id() : std::string();
  if (machine.empty()) co_return PassEnd::NoWorker;
  sc::ListQuery query;
  query.limit = 1;
  query.sort_field = "updated_at";
  query.sort_direction = sc::SortDirection::Desc;
  query.search = machine;
  query.search_field = "machine_id";
  auto workers = co_await sc::workers_get(*config, query);
  if (!workers) {
    env.lines.out("no workers err " + workers.error().debug());
    co_return PassEnd::LookupFailed;
  }
  if (workers->empty()) co_return PassEnd::NoWorker;
  const Worker worker = workers->front();
  // The search answer is checked again: the newest match must be a PEER worker with exactly this
  // machine id, or another worker's jobs could be served here.
  if (worker.kind != m::WorkerKind::Peer || worker.machine_id != machine) co_return PassEnd::NoWorker;

  auto settings = zelv_store::db_system::modify_settings(sys, [&](auto& s) {
    // A status not listed, such as Assigned, leaves the stored flag as it was, so a machine that
    // was serving goes on serving. The ComfyUI flag likewise changes only on Active or Inactive.
    switch (worker.status) {
      case m::WorkerStatus::Active:
      case m::WorkerStatus::Working: s.serve_render_worker = true; break;
      case m::WorkerStatus::Inactive: s.serve_render_worker = false; break;
      default: break;
    }
    if (worker.status_comfy == m::ComfyStatus::Active) s.serve_nr_comfy = true;
    if (worker.status_comfy == m::ComfyStatus::Inactive) s.serve_nr_comfy = false;
  });
  if (!settings) {
    env.lines.err("Worker settings unavailable: " + settings.error());
    co_return PassEnd::SettingsFailed;
  }
  // The flags are taken from the stored settings after the change, not from the worker's status,
  // so a flag the status left alone still counts.
  const bool serve = settings->serve_render_worker;
  const bool comfy = settings->serve_nr_comfy;

  m::UpdateWorker heartbeat;
  // For a serving worker that is Assigned the status stays unset, so the heartbeat does not
  // replace the assignment with Active. A worker still marked Working from an earlier job goes
  // back to Active here.
  if (!serve) heartbeat.status = m::WorkerStatus::Inactive;
  else if (worker.status != m::WorkerStatus::Assigned) heartbeat.status = m::WorkerStatus::Active;
  heartbeat.status_comfy = comfy ? m::ComfyStatus::Active : m::ComfyStatus::Inactive;
  auto beat = co_await sc::workers_id_put(*config, worker.id, heartbeat);
  if (!beat) {
    env.lines.err("Worker heartbeat rejected: " + beat.error().to_string());
    co_return PassEnd::HeartbeatRejected;
  }
  // The account may have changed while the lookup and the heartbeat were awaited, so it is
  // compared before jobs are asked for.
  if (!guard::same_account(sys, *config)) co_return PassEnd::AccountChanged;
  if (!serve && !comfy) co_return PassEnd::NotServing;

  sc::ListQuery ready_query;
  ready_query.sort_field = "created_at";
  ready_query.sort_direction = sc::SortDirection::Asc;
  auto ready = co_await sc::network_renders_ready_get(*config, worker.id, ready_query);
  if (!ready) {
    env.lines.out("error getting ready network renders " + ready.error().debug());
    co_return PassEnd::ReadyFailed;
  }
  if (ready->empty()) {
    // This wait adds to the pause of the next pass: with the default timings an empty list is
    // followed by 4 s before the next lookup.
    co_await env.clock.sleep(env.timings.idle_extra);
    co_return PassEnd::Idle;
  }
  env.lines.out("nrs " + debug_of(*ready));
  // The list is sorted by creation time, so the first job not stopped is the oldest. With A, B and
  // C ready and A stopped, B runs and the pass ends; C waits for a later pass, which reads
  // account, flags and list afresh.
  for (const auto& job : *ready) {
    if (state.stopped_job_ids.count(job.id)) continue;
    (void)co_await run_network_job(job, worker, *config, sys, state, env);
    co_return PassEnd::JobRun;
  }
  co_return PassEnd::AllStopped;
}

// The environment is taken by value and the state is a local, because the passes hold references
// to both while suspended. The state is made once, outside the loop, so stopped ids outlast a
// failed pass; they are kept in memory only and are gone after a restart.
asio::awaitable<void> run_network_render(SystemDb sys, Env env) {
  start(sys, env);
  State state;
  for (;;) {
    try {
      (void)co_await worker_pass(sys, state, env);
    } catch (const std::exception& e) {
      // A pass never ends the loop.
      env.lines.err(std::string("Worker pass failed: ") + e.what());
    }
  }
}

asio::awaitable<JobEnd> run_network_job(NetworkRender job, Worker worker, Configuration config, SystemDb sys,
                                        State& state, const Env& env) {
  // The ready list was awaited since the pass last compared the account.
  if (!guard::same_account(sys, config)) co_return JobEnd::AccountChanged;
  env.lines.out("* Network Set to render: " + debug_of(job.render) + "\n");
  m::UpdateWorker working;
  working.status = m::WorkerStatus::Working;
  // A rejection here leaves the job unstopped and its status untouched, so a later pass can take
  // it again.
  if (auto marked = co_await sc::workers_id_put(config, worker.id, working); !marked) {
    env.lines.err("Worker start rejected: " + marked.error().to_string());
    co_return JobEnd::WorkerStartRejected;
  }

  reference::Context ctx{env.app_dir, env.names, env.timings};
  // Lets both reference images run through the same steps. The field pointer leads into this
  // coroutine's own copy of the job, which is why it can be overwritten below.
  struct Slot {
    std::optional<std::string>* field;
    std::string_view name;
    std::string_view label;
  };
  for (Slot slot : {Slot{&job.render.img2img, reference::kSlot1, "img2img"},
                    Slot{&job.render.img2img2, reference::kSlot2, "img2img2"}}) {
    if (!*slot.field || slot.field->value().empty()) continue;
    auto got = co_await reference::image_source(sys, job.id, "network-img2img", std::string(slot.name), ctx);
    if (got) {
      *slot.field = *got;
      continue;
    }
    std::string message = "Couldn't get " + std::string(slot.label) + " " + debug_quoted(got.error());
    env.lines.out(message);
    // The update time is cut to whole seconds before the subtraction, so the age can come out up
    // to 999 ms too high. Updated at 10750 ms and looked at at 70500 ms, a job counts as 60500 ms
    // old, over the default limit of 60000, though 59750 ms have passed.
    std::int64_t age_ms = env.clock.now_ms() - (job.updated_at / 1000) * 1000;
    if (age_ms > env.timings.reference_rule.count()) {
      co_await put_status(config, job.id, NetworkRenderStatus::Error, message);
      co_return JobEnd::ReferenceExpired;
    }
    // A younger job gets no error status and is not stopped, so the reference is looked for again
    // when a later pass takes the job.
    co_return JobEnd::ReferenceMissing;
  }

  // This mark has to be accepted before the upload, because the check between upload attempts
  // demands that the service still shows the job as RENDERING.
  UpdateNetworkRender rendering;
  rendering.status = NetworkRenderStatus::Rendering;
  if (auto marked = co_await sc::network_renders_id_put(config, job.id, rendering); !marked) {
    env.lines.err("Render start rejected for " + job.id + ": " + marked.error().to_string());
    co_return JobEnd::RenderStartRejected;
  }
  if (!guard::same_account(sys, config)) co_return JobEnd::AccountChanged;

  // Converted only after the references were replaced, so that the local record carries the
  // sources found above and not the values the job came with.
  auto local = m::render::from_wire_render(job.render);
  if (!local) {
    co_await put_status(config, job.id, NetworkRenderStatus::Error, local.error());
    co_return JobEnd::ConversionFailed;
  }
  auto settings = zelv_store::db_system::get_zelv_settings(sys);
  // Settings that cannot be read count as not serving ComfyUI.
  bool serve_comfy = settings && settings->serve_nr_comfy;
  if (auto refused = refuse_job(*local, serve_comfy)) {
    env.lines.out("error generating " + *refused);
    co_await put_status(config, job.id, NetworkRenderStatus::Error, *refused);
    co_return JobEnd::Refused;
  }
  // The same cleaned prompt goes into the record and into the output's name.
  std::string cleaned = env.names.clean_prompt(job.render.pos, job.render.pipeline);
  local->pos = cleaned;
  std::string output = (fs::path(env.app_dir) / "network-renders" / env.names.output_name(cleaned, job.render.pipeline)).string();
  local->filename = output;

  // Holds an error until the generation assigns a result. A thrown exception is turned into an
  // error value as well, since a handler may not contain co_await and the status must be sent
  // after it.
  zelv::Result<std::string> generated = zelv::err(std::string("generation did not run"));
  try {
    generated = co_await env.generate(*local, job.id);
  } catch (const std::exception& e) {
    generated = zelv::err(std::string(e.what()));
  }
  if (env.reports) env.reports->flush(job.id);
  // An output that is missing or empty is a failed generation, never a delivery.
  if (generated) {
    struct stat st{};
    if (::stat(generated->c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0)
      generated = zelv::err(std::string("Generation produced no output file"));
  }
  if (!generated) {
    env.lines.out("error generating " + generated.error());
    co_await put_status(config, job.id, NetworkRenderStatus::Error, generated.error());
    co_return JobEnd::GenerationFailed;
  }
  // Delivery follows the path the generation returned, which need not be the filename asked for
  // above.
  const std::string path = *generated;

  auto uploaded = co_await upload_output_file_with_retry(path, sys, config, job, env);
  if (!uploaded) {
    // From here on a finished render exists on disk. The id is stopped so that a job still listed
    // as ready is not rendered again, and the file stays where the printed line says.
    state.stopped_job_ids.insert(job.id);
    env.lines.err("Output upload failed for " + job.id + "; local output retained at " + path +
                  " and automatic regeneration stopped: " + uploaded.error());
    co_return JobEnd::UploadFailed;
  }
  // No progress report may land after the job is finished.
  if (env.reports) env.reports->close(job.id);
  // A record without a step count reports step 0.
  auto step = static_cast<std::int64_t>(local->steps.value_or(0));
  auto acked = co_await acknowledge_output_file(job.id, path, step, sys, config, env);
  if (!acked && acked.error().accepted) {
    // The service holds FINISHED; the removal failure has its own line.
    state.stopped_job_ids.insert(job.id);
    co_return JobEnd::RemovalFailed;
  }
  if (!acked) {
    state.stopped_job_ids.insert(job.id);
    env.lines.err("Render completion was not acknowledged for " + job.id + "; local output retained at " + path +
                  " and automatic regeneration stopped: " + acked.error().text);
    co_return JobEnd::AckFailed;
  }
  co_await env.clock.sleep(env.timings.after_ack);
  co_return JobEnd::Finished;
}

asio::awaitable<zelv::Result<void, ops::ApiError>> upload_output_file(Configuration c, std::string path,
                                                                      std::string job_id) {
  using Out = zelv::Result<void, ops::ApiError>;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) co_return Out(zelv::err(ops::ApiError::from_io(std::strerror(errno))));
  // The shared file takes over the descriptor, so the early returns below do not close it.
  auto file = sc::SharedFile::adopt(fd);
  struct stat st{};
  // The length is read from the open descriptor, not the path, so it belongs to the very file
  // being sent even if the path is replaced meanwhile.
  if (::fstat(file.fd(), &st) != 0) co_return Out(zelv::err(ops::ApiError::from_io(std::strerror(errno))));
  std::string name = fs::path(path).filename().string();
  if (name.empty()) co_return Out(zelv::err(ops::ApiError::boundary("Output must have a valid filename")));
  // Streamed from the open file with the length it had now.
  ops::FilePart part{std::string(), std::string("application/octet-stream"),
                     ops::StreamedFile{std::move(file), static_cast<std::uint64_t>(st.st_size)}};
  co_return co_await ops::render_part(c, "network_renders_file", job_id, name, std::move(part));
}

namespace {

// Whether the service now holds this output: a file id new since the job was
// taken whose GET announces the output's name and length. Previews and other
// uploads do not count.
asio::awaitable<bool> output_arrived(const Configuration& c, const NetworkRender& taken, const NetworkRender& current,
                                     const std::string& path, const Env& env) {
  std::string name = fs::path(path).filename().string();
  std::error_code ec;
  auto size = fs::file_size(path, ec);
  if (ec) co_return false;
  std::vector<std::string> before = taken.render_files.value_or(std::vector<std::string>{});
  // Only ids absent from the job as it was taken are asked about: with [a] before and [a, b] now,
  // just b is fetched. An id that cannot be queried is passed over, so doubt ends in false and the
  // caller may upload again.
  for (const auto& id : current.render_files.value_or(std::vector<std::string>{})) {
    if (id.empty() || std::find(before.begin(), before.end(), id) != before.end()) continue;
    auto request = ops::file_request(c, id);
    if (!request || !c.client) continue;
    sc::HttpRequest get;
    get.url = request->url;
    for (const auto& [k, v] : request->headers) get.headers.emplace_back(k, v);
    // Only the head is read; dropping the response stops the body.
    auto response = co_await c.client->open(std::move(get));
    if (!response || response->status < 200 || response->status > 299) continue;
    auto cd = response->header("Content-Disposition").value_or("");
    auto announced = disposition_name(env.names, visible_ascii(cd) ? cd : "");
    // The announced name is sanitized before it is compared with the local one, and the length
    // must match too. Without a sanitizing function nothing matches.
    if (announced && env.names.sanitize_filename && env.names.sanitize_filename(*announced) == name &&
        response->content_length() == size)
      co_return true;
  }
  co_return false;
}

}  // namespace

// After a retryable failure the service is asked for the job before anything is sent again, since
// the file may have arrived although the answer was lost. With the default timings the order is
// upload, 1 s, check, upload, 2 s, check, upload, check; the third check has no wait before it.
asio::awaitable<zelv::Result<void, std::string>> upload_output_file_with_retry(std::string path, SystemDb sys,
                                                                               Configuration c, NetworkRender job,
                                                                               const Env& env) {
  using Out = zelv::Result<void, std::string>;
  using Attempt = zelv::Result<std::optional<ops::ApiError>, std::string>;
  for (std::uint32_t n = 1;; ++n) {
    // The upload's own error travels as a value inside a successful result, and an empty optional
    // means delivered. That leaves the outer error to the account guard, whose failures end the
    // upload without a retry.
    auto attempt = [](Configuration c, std::string path, std::string id) -> asio::awaitable<Attempt> {
      auto r = co_await upload_output_file(std::move(c), std::move(path), std::move(id));
      if (r) co_return Attempt(std::optional<ops::ApiError>{});
      co_return Attempt(std::optional<ops::ApiError>(r.error()));
    };
    auto result = co_await guard::account_request<std::optional<ops::ApiError>>(sys, c, attempt(c, path, job.id),
                                                                               env.timings.guard_poll);
    if (!result) co_return Out(zelv::err(result.error()));
    if (!*result) co_return Out{};
    const ops::ApiError e = **result;
    if (!retryable(e)) co_return Out(zelv::err(ops::to_wire(e)));

    using Reconciled = zelv::Result<std::pair<NetworkRender, bool>, std::string>;
    // The arguments are parameters, so the coroutine keeps its own copies. The environment is
    // reached through the lambda object, which therefore has to outlive the co_await below.
    auto reconcile = [&env](std::uint32_t n, Configuration c, NetworkRender job,
                            std::string path) -> asio::awaitable<Reconciled> {
      if (n == 1) co_await env.clock.sleep(env.timings.reconcile_first);
      if (n == 2) co_await env.clock.sleep(env.timings.reconcile_second);
      auto current = co_await sc::network_renders_id_get(c, job.id);
      if (!current) co_return Reconciled(zelv::err(ops::to_wire(ops::ApiError::from(current.error()))));
      bool arrived = co_await output_arrived(c, job, *current, path, env);
      co_return Reconciled(std::make_pair(std::move(*current), arrived));
    };
    auto current = co_await guard::account_request<std::pair<NetworkRender, bool>>(sys, c, reconcile(n, c, job, path),
                                                                                  env.timings.guard_poll);
    if (!current)
      co_return Out(zelv::err("Output upload failed: " + e.to_string() + "; could not reconcile job: " + current.error()));
    const NetworkRender& now = current->first;
    // A missing worker id on either side counts as a change. The test comes before the arrival
    // check, so a file that did land is not taken as delivered for a job that was reassigned or
    // has left RENDERING.
    if (now.id != job.id || now.user_id != job.user_id || !now.worker_id || !job.worker_id ||
        *now.worker_id != *job.worker_id || now.status != NetworkRenderStatus::Rendering)
      co_return Out(zelv::err(std::string("Output upload requires recovery: job state or worker assignment changed")));
    if (current->second) co_return Out{};
    // Tested after the arrival check, so a third upload whose answer was lost can still succeed.
    if (n == 3)
      co_return Out(zelv::err("Output upload failed after " + std::to_string(n) + " attempts: " + e.to_string()));
    env.lines.err("Retrying output upload for " + job.id + " after attempt " + std::to_string(n) + ": " + e.to_string());
  }
}

asio::awaitable<zelv::Result<void, AckError>> acknowledge_output_file(std::string job_id, std::string path,
                                                                     std::int64_t step, SystemDb sys, Configuration c,
                                                                     const Env& env) {
  using Out = zelv::Result<void, std::string>;
  using Acked = zelv::Result<void, AckError>;
  UpdateNetworkRender body;
  body.status = NetworkRenderStatus::Finished;
  body.step = step;
  // Only a 2xx answer acknowledges; a redirect or any other status does not.
  auto put = [](Configuration c, std::string id, UpdateNetworkRender body) -> asio::awaitable<Out> {
    // Without a client there is nothing to send with, so the stored reason is reported as a
    // transport error.
    if (!c.client) co_return Out(zelv::err(sc::error_text(sc::TransportError{c.client_error})));
    sc::HttpRequest request;
    request.method = "PUT";
    request.url = c.base_path + "/network_renders/" + sc::form_encode(id);
    if (c.user_agent) request.headers.emplace_back("User-Agent", *c.user_agent);
    if (c.api_key) {
      std::string key = c.api_key->prefix ? *c.api_key->prefix + " " + c.api_key->key : c.api_key->key;
      request.headers.emplace_back("X-API-Key", key);
    }
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = zelv_records::json::write_value(body).dump();
    auto response = co_await c.client->send(std::move(request));
    if (!response) co_return Out(zelv::err(sc::error_text(sc::TransportError{response.error()})));
    if (response->status < 200 || response->status > 299)
      co_return Out(zelv::err(sc::response_error_text(static_cast<std::uint16_t>(response->status))));
    co_return Out{};
  };
  auto sent = co_await guard::account_request<void>(sys, c, put(c, job_id, body), env.timings.guard_poll);
  // Nothing is removed on this path: the output is kept unless the service answered with success.
  if (!sent) co_return Acked(zelv::err(AckError{sent.error(), false}));
  std::error_code ec;
  // Removing a file that is not there returns false without setting an error code, hence the
  // separate text. The error is marked accepted because the service already has FINISHED, which
  // lets the caller tell it from a failed acknowledgement.
  if (!fs::remove(path, ec) || ec) {
    std::string text = ec ? ec.message() : std::string("No such file or directory");
    env.lines.err("Render completion was acknowledged for " + job_id + " but the local output " + path +
                  " could not be removed: " + text);
    co_return Acked(zelv::err(AckError{text, true}));
  }
  co_return Acked{};
}

}  // namespace zelv_render_network::worker
