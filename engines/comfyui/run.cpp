#include "engines/comfyui/run.hpp"

// GCC 12 reports a mismatched delete inside the coroutine frames of Boost.Asio
// awaitables; the frame allocator pairs them correctly.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "engines/comfyui/housekeeping.hpp"
#include "store/render_status.hpp"

namespace zelv_engines::comfyui {

namespace asio = boost::asio;
namespace rs = zelv_store::render_status;
namespace dq = zelv_store::db_queue;
using zelv_records::entities::queue::RenderModelV3;

namespace {

void out(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}
void err_out(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// Output files in the order the server named them; "output" files win over
// "temp" previews at the end.
struct Outputs {
  std::vector<FileInfo> files;
  void add(const FileInfo& f) {
    for (const auto& g : files) {
      if (g == f) return;
    }
    files.push_back(f);
  }
  // Images, and every other output key that holds a list of file entries
  // (videos, animations).
  void add_node_output(const ExecutedOutput& o) {
    if (o.images) {
      for (const auto& f : *o.images) add(f);
    }
    for (const auto& [key, value] : o.others) {
      if (!value.is_array()) continue;
      for (const auto& e : value) {
        if (auto f = read_file_info(e)) add(*f);
      }
    }
  }
  std::vector<FileInfo> chosen() const {
    std::vector<FileInfo> wanted;
    for (const auto& f : files) {
      if (f.type == FileType::Output) wanted.push_back(f);
    }
    if (!wanted.empty()) return wanted;
    for (const auto& f : files) {
      if (f.type == FileType::Temp) wanted.push_back(f);
    }
    return wanted;
  }
};

// Outputs of a finished prompt as /history/{id} lists them.
void add_history_outputs(const Json& entry, Outputs& outputs) {
  auto it = entry.find("outputs");
  if (it == entry.end() || !it->is_object()) return;
  for (const auto& node : *it) {
    if (!node.is_object()) continue;
    ExecutedOutput o;
    for (auto k = node.begin(); k != node.end(); ++k) o.others.emplace(k.key(), k.value());
    outputs.add_node_output(o);
  }
}

bool queue_holds(const Json& list, const std::string& prompt_id) {
  if (!list.is_array()) return false;
  for (const auto& entry : list) {
    if (entry.is_array() && entry.size() > 1 && entry[1].is_string() && entry[1].get<std::string>() == prompt_id) return true;
  }
  return false;
}

// Tells the server to drop a pending prompt or interrupt a running one; the
// outcome does not change the run's end.
void cancel_on_server(const ComfyUIClient& client, const std::string& prompt_id) {
  auto queue = client.call("GET", "queue", std::nullopt);
  bool pending = queue.ok() && queue->is_object() && queue_holds((*queue)["queue_pending"], prompt_id);
  if (pending) {
    (void)client.call("POST", "queue", Json{{"delete", Json::array({prompt_id})}}.dump());
  } else {
    (void)client.call("POST", "interrupt", Json{{"prompt_id", prompt_id}}.dump());
  }
}

// What a record check found.
enum class Check { Go, Cancelled };

zelv::Result<Check> check_cancel(const dq::QueueDb& queue, const std::string& id) {
  bool cancelled = false;
  auto r = dq::modify_render(queue, id, [&](RenderModelV3& x) { cancelled = rs::acknowledge_cancel(x); });
  if (!r.ok()) return zelv::err(r.error());
  return cancelled ? Check::Cancelled : Check::Go;
}

zelv::Status write_outputs(const ComfyUIClient& client, const Outputs& outputs, const std::string& filename) {
  auto files = outputs.chosen();
  if (files.empty()) return zelv::err("ComfyUI produced no output file");
  unsigned n = 0;
  for (const auto& f : files) {
    auto bytes = client.get_view(f);
    if (!bytes.ok()) return zelv::err(bytes.error().text());
    std::string path = numbered_output(filename, ++n);
    ZELV_CHECK(write_file_replacing(path, *bytes));
    out(fmt::format("write to file success {}\n", path));
  }
  return {};
}

}  // namespace

std::string numbered_output(const std::string& path, unsigned n) {
  if (n <= 1) return path;
  std::filesystem::path p(path);
  std::string name = p.stem().string() + "-" + std::to_string(n) + p.extension().string();
  return (p.parent_path() / name).string();
}

zelv::Status write_file_replacing(const std::string& path, const std::string& bytes) {
  std::filesystem::path target(path);
  std::string tmpl = (target.parent_path() / ("." + target.filename().string() + ".XXXXXX")).string();
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return zelv::err(fmt::format("could not create a file beside {}: {}", path, std::strerror(errno)));
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t w = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      int e = errno;
      ::close(fd);
      ::unlink(name.data());
      return zelv::err(fmt::format("could not write {}: {}", path, std::strerror(e)));
    }
    done += static_cast<std::size_t>(w);
  }
  ::fchmod(fd, 0644);
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    int e = errno;
    ::unlink(name.data());
    return zelv::err(fmt::format("could not write {}: {}", path, std::strerror(e)));
  }
  if (::rename(name.data(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(name.data());
    return zelv::err(fmt::format("could not write {}: {}", path, std::strerror(e)));
  }
  return {};
}

asio::awaitable<zelv::Status> run(RenderModelV3 render, std::optional<std::string> render_id,
                                  std::optional<std::string> network_render_id, std::optional<dq::QueueDb> queue,
                                  zelv_store::db_system::SystemDb system, RunOptions options) {
  if (!render.json_data) co_return zelv::err("No workflow");
  const std::string workflow = *render.json_data;
  out(fmt::format("in comfyui run for \n\n {:?}\n", workflow));

  const bool tracked = queue && render_id;
  if (tracked) {
    auto r = dq::modify_render(*queue, *render_id, [](RenderModelV3& x) { rs::report_progress(x, rs::kLoading); });
    if (!r.ok()) co_return zelv::err(r.error());
  } else if (queue) {
    out("no id found\n");
  }

  auto address = get_comfy_url(&system);
  if (!address.ok()) co_return zelv::err(address.error());

  auto building = build(*address, options.client);
  auto built = co_await std::move(building);
  if (!built.ok()) co_return zelv::err(built.error().text());
  const ComfyUIClient& client = built->client;
  EventStream& events = built->events;

  auto prompt = client.post_prompt(workflow, std::nullopt);
  if (!prompt.ok()) co_return zelv::err(prompt.error().text());
  const std::string prompt_id = prompt->prompt_id;

  Outputs outputs;
  auto last_check = std::chrono::steady_clock::now();
  for (;;) {
    auto waiting = events.next(options.cancel_check);
    auto got = co_await std::move(waiting);

    // The stored record is checked about once a second, progress or not.
    if (tracked && std::chrono::steady_clock::now() - last_check >= options.cancel_check) {
      last_check = std::chrono::steady_clock::now();
      auto c = check_cancel(*queue, *render_id);
      if (!c.ok()) co_return zelv::err(c.error());
      if (*c == Check::Cancelled) {
        cancel_on_server(client, prompt_id);
        co_return zelv::err("Cancelled");
      }
    }
    if (std::holds_alternative<EventStream::Tick>(got)) continue;
    if (std::holds_alternative<std::monostate>(got)) {
      co_return zelv::err("the ComfyUI event stream ended before the prompt finished");
    }
    auto& item = std::get<StreamItem>(got);
    if (auto* e = std::get_if<ClientError>(&item)) co_return zelv::err(e->text());
    const Event& event = std::get<Event>(item);

    if (const auto* c = std::get_if<ConnectionEvent>(&event)) {
      out(fmt::format("WARNING receive connection event {}\n", debug_text(*c)));
      if (c->kind != ConnectionEvent::Kind::WSReconnectSuccess) continue;
      // Events sent while no socket was open are lost: ask the server how
      // the prompt stands.
      auto history = client.call("GET", "history/" + prompt_id, std::nullopt);
      if (history.ok() && history->is_object() && history->contains(prompt_id)) {
        const Json& entry = (*history)[prompt_id];
        auto status = entry.find("status");
        if (status != entry.end() && status->is_object() && status->value("status_str", "") == "error") {
          co_return zelv::err(fmt::format("ComfyUI error: the prompt {} failed", prompt_id));
        }
        add_history_outputs(entry, outputs);
        break;
      }
      auto queued = client.call("GET", "queue", std::nullopt);
      if (history.ok() && queued.ok() && queued->is_object() && !queue_holds((*queued)["queue_running"], prompt_id) &&
          !queue_holds((*queued)["queue_pending"], prompt_id)) {
        co_return zelv::err(fmt::format("ComfyUI no longer knows the prompt {}", prompt_id));
      }
      continue;
    }

    const ComfyEvent& ce = std::get<ComfyEvent>(event);
    if (const auto* p = std::get_if<ProgressEventData>(&ce)) {
      if (p->prompt_id && *p->prompt_id != prompt_id) continue;
      out(fmt::format("{} {} \n", "receive process event", debug_text(ce)));
      if (tracked) {
        bool cancelled = false;
        auto r = dq::modify_render(*queue, *render_id, [&](RenderModelV3& x) {
          cancelled = rs::acknowledge_cancel(x);
          if (!cancelled) rs::report_progress(x, rs::kRendering, p->value);
        });
        if (!r.ok()) co_return zelv::err(r.error());
        last_check = std::chrono::steady_clock::now();
        if (cancelled) {
          cancel_on_server(client, prompt_id);
          co_return zelv::err("Cancelled");
        }
      } else if (queue) {
        out("no id found\n");
      }
      if (network_render_id && options.network_progress) {
        options.network_progress(system, *network_render_id, "RENDERING", p->value);
      }
    } else if (const auto* x = std::get_if<ExecutedEventData>(&ce)) {
      if (x->prompt_id == prompt_id && x->output) outputs.add_node_output(*x->output);
    } else if (const auto* x = std::get_if<ExecutionErrorEventData>(&ce)) {
      if (x->prompt_id != prompt_id) continue;
      co_return zelv::err(fmt::format("ComfyUI error: {}: {}", x->exception_type, x->exception_message));
    } else if (const auto* x = std::get_if<ExecutionInterruptedEventData>(&ce)) {
      if (x->prompt_id != prompt_id) continue;
      co_return zelv::err("Interrupted");
    } else if (const auto* x = std::get_if<ExecutionSuccessEventData>(&ce)) {
      if (x->prompt_id == prompt_id) break;
    } else if (const auto* u = std::get_if<UnknownEvent>(&ce)) {
      bool monitor = u->value.is_object() && u->value.contains("type") && u->value["type"] == "crystools.monitor";
      if (!monitor) out(fmt::format("WARNING receive unknown comfy event {}\n", u->value.dump()));
    }
  }

  if (!render.filename) co_return zelv::err("the render has no output file name");
  auto written = write_outputs(client, outputs, *render.filename);
  if (!written.ok()) co_return written;

  (void)clear_queue(*address, options.client.http);
  auto freed = free_gpu_memory(*address, options.client.http);
  if (freed.ok()) out(fmt::format("Memory freed successfully: {}\n", *freed));
  else err_out(fmt::format("Error freeing memory: {}\n", freed.error()));
  co_return zelv::Status{};
}

}  // namespace zelv_engines::comfyui
