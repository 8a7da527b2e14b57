#include "app/network.hpp"

#include <cstdlib>
#include <filesystem>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "app/file_names.hpp"
#include "app/handlers/files.hpp"
#include "app/machine.hpp"
#include "render_network/media_download.hpp"
#include "render_network/progress.hpp"
#include "render_network/retrieval.hpp"

namespace zelv_app::network {

namespace asio = boost::asio;
namespace rn = zelv_render_network;

rn::NameTools name_tools() {
  rn::NameTools n;
  n.sanitize_filename = [](std::string_view s) { return sanitize_filename(s); };
  n.extract_filename = [](std::string_view s) { return extract_filename(s); };
  n.clean_prompt = [](const std::optional<std::string>& pos, const std::optional<std::string>& pipeline) {
    return generation::sanitize_prompt(pos, pipeline);
  };
  n.output_name = [](const std::string& cleaned, const std::optional<std::string>& pipeline) {
    return generation::generate_filename(cleaned, pipeline);
  };
  return n;
}

rn::worker::Env worker_env(generation::DispatchEnv dispatch, zelv_store::db_system::SystemDb system_db) {
  rn::worker::Env env;
  env.app_dir = handlers::files::app_dir();
  env.machine_id = [] { return machine::this_machine().machine_id(); };
  env.names = name_tools();
  env.reports = &rn::progress::Reports::shared();
  auto shared = std::make_shared<generation::DispatchEnv>(std::move(dispatch));
  env.generate = [shared, system_db](generation::RenderModelV3 render,
                                     std::string network_render_id) -> asio::awaitable<zelv::Result<std::string>> {
    co_return co_await generation::run_generate(std::move(render), std::nullopt, std::move(network_render_id),
                                                system_db, std::nullopt, *shared);
  };
  return env;
}

void start_loops(Runtime& runtime, zelv_store::db_queue::QueueDb queue_db, zelv_store::db_system::SystemDb system_db) {
  // Preview folders of an earlier run that ended without releasing them.
  const char* tmp = std::getenv("TMPDIR");
  rn::media_download::remove_stale_previews(tmp && *tmp ? tmp : std::filesystem::temp_directory_path().string());
  rn::retrieval::Env retrieval;
  retrieval.app_dir = handlers::files::app_dir();
  retrieval.names = name_tools();
  asio::co_spawn(runtime.io(), rn::retrieval::run_retrieve_network_renders(system_db, queue_db, retrieval),
                 asio::detached);
  generation::DispatchEnv dispatch;
  dispatch.blocking = runtime.blocking().get_executor();
  asio::co_spawn(runtime.io(), rn::worker::run_network_render(system_db, worker_env(std::move(dispatch), system_db)),
                 asio::detached);
}

}  // namespace zelv_app::network
