// Two instances on the loopback against one stateful fake service. This test
// process is ZELV A: it signs in, submits a network render with a reference
// through the dispatcher and brings the output home with its retrieval. ZELV
// B is a child process of the program built with a stand-in SDXL generator:
// it signs in with --login, registers with --create-worker (stand-in NVML)
// and serves with --serve true --headless.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/dispatcher.hpp"
#include "app/handlers/network.hpp"
#include "app/handlers/service.hpp"
#include "app/network.hpp"
#include "app/store.hpp"
#include "media/files.hpp"
#include "render_network/retrieval.hpp"
#include "service_client/api_config.hpp"
#include "tests/app/test_util.hpp"
#include "tests/support/fake_render_service.hpp"
#include "tests/support/temp_home.hpp"

namespace d = zelv_app::dispatcher;
namespace fs = std::filesystem;
namespace rn = zelv_render_network;
using nlohmann::json;

namespace {

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

TEST(TwoInstances, WorkerRendersWhatTheSubmitterBringsHome) {
  zelv_test::TempHome a_home;  // this process's HOME
  zelv_test::TempDir b_home;
  zelv_test::FakeRenderService fake;
  fake.add_account("key-a-secret", "u1", "a@x.y", "pw-a-secret");
  fake.add_account("key-b-secret", "u1", "b@x.y", "pw-b-secret");
  ::setenv(zelv_service_client::kTestBasePathVariable, fake.url().c_str(), 1);
  ::setenv("TMPDIR", a_home.path().c_str(), 1);

  // A signs in and submits through the dispatcher.
  auto sys = *zelv_app::store::load_system();
  auto queue = *zelv_app::store::load_queue();
  boost::asio::thread_pool pool{4};
  std::optional<d::Dispatcher> dispatcher;
  auto machine = std::make_shared<zelv_operations::worker::Machine>();
  machine->machine_id = [] { return std::string("machine-a"); };
  auto async_handlers = zelv_app::handlers::network::handlers();
  async_handlers.merge(zelv_app::handlers::service::handlers(machine));
  dispatcher.emplace(d::Managed{sys, queue}, pool.get_executor(), d::all_handlers(), std::move(async_handlers));
  auto call = [&](const std::string& name, const json& args) {
    auto got = std::make_shared<std::promise<std::pair<bool, std::string>>>();
    auto fut = got->get_future();
    EXPECT_TRUE(dispatcher->dispatch(d::Call{name, d::Payload::json(args.dump()),
                                             d::Reply([got](bool ok, std::string j) { got->set_value({ok, std::move(j)}); })}));
    if (fut.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return std::make_pair(false, std::string("no reply"));
    return fut.get();
  };
  auto login = call("api_login", {{"input", {{"email", "a@x.y"}, {"password", "pw-a-secret"}}}});
  ASSERT_TRUE(login.first) << login.second;
  const std::string source = a_home.path() + "/source.png";
  const std::vector<std::uint8_t> rgb(3 * 3 * 3, 40);
  ASSERT_TRUE(zelv_media::files::save_image_rgb8(rgb, 3, 3, source));
  json render = {{"status", "QUEUED"}, {"img2imgstrength", 0.5}, {"pos", "a red fox"}, {"steps", 4},
                 {"width", 64},        {"height", 64},           {"img2img", source}};
  auto made = call("network_render_create", {{"input", {{"render", render}}}});
  ASSERT_TRUE(made.first) << made.second;
  const std::string id = json::parse(made.second)["id"];
  auto uploaded = call("network_render_upload_reference", {{"id", id}, {"slot", 1}, {"path", source}});
  ASSERT_TRUE(uploaded.first) << uploaded.second;

  // B signs in, registers and serves.
  zelv_test::TempDir lib;
  fs::create_symlink(ZELV_FAKE_NVML, lib / "libnvidia-ml.so.1");
  auto env = zelv_test::base_env(b_home.path());
  env[zelv_service_client::kTestBasePathVariable] = fake.url();
  env["RUNPOD_POD_ID"] = "pod-b";
  env["LD_LIBRARY_PATH"] = lib.path();
  env["FAKE_NVML_DEVICES"] = "1";
  env["TMPDIR"] = b_home.path();
  std::string b_output;
  auto b_login = zelv_test::run_to_end({ZELV_STUB_WORKER, "--login", "b@x.y,pw-b-secret"}, env);
  ASSERT_EQ(b_login.status, 0) << b_login.out << b_login.err;
  auto b_worker = zelv_test::run_to_end({ZELV_STUB_WORKER, "--create-worker", "desk-b,farm-1"}, env);
  ASSERT_EQ(b_worker.status, 0) << b_worker.out << b_worker.err;
  b_output += b_login.out + b_login.err + b_worker.out + b_worker.err;
  ASSERT_FALSE(fake.worker("w1").is_null());
  fake.update_render(id, {{"worker_id", "w1"}, {"ready", true}});

  const std::string b_outputs = b_home / "ZELV/network-renders";
  {
    zelv_test::Child b({ZELV_STUB_WORKER, "--serve", "true", "--headless"}, env);
    // Until the job is acknowledged and B has removed its output.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::chrono::steady_clock::now() < deadline &&
           !(fake.render(id)["status"] == "FINISHED" && names_in(b_outputs).empty()))
      b.wait_for_stdout("\x01 never printed", std::chrono::milliseconds(200));
    b.kill(SIGTERM);
    b.wait();
    b_output += b.out() + b.err();
  }
  ASSERT_EQ(fake.render(id)["status"], "FINISHED") << b_output;
  EXPECT_EQ(names_in(b_outputs), std::vector<std::string>{});
  EXPECT_EQ(fake.seen("POST", "/network_renders_file").size(), 1u);
  EXPECT_EQ(fake.seen("POST", "/network_renders_image").size(), 1u) << b_output;
  for (const char* secret : {"pw-b-secret", "key-b-secret", "pw-a-secret", "key-a-secret"})
    EXPECT_EQ(b_output.find(secret), std::string::npos) << secret;

  // A's retrieval brings the PNG home and points its record at A's restored reference.
  rn::retrieval::Env renv;
  renv.app_dir = a_home.app_dir();
  renv.names = zelv_app::network::name_tools();
  renv.clock.sleep = [](rn::Millis) -> boost::asio::awaitable<void> { co_return; };
  renv.clock.now_ms = [] { return std::int64_t{0}; };
  renv.lines = {[](const std::string&) {}, [](const std::string&) {}};
  rn::retrieval::State state;
  boost::asio::io_context io;
  std::optional<rn::retrieval::CycleEnd> end;
  boost::asio::co_spawn(io, rn::retrieval::retrieval_cycle(sys, queue, state, renv),
                        [&](std::exception_ptr, rn::retrieval::CycleEnd e) { end = e; });
  io.run();
  EXPECT_EQ(end, rn::retrieval::CycleEnd::Done);
  auto outputs = names_in(a_home.app_dir() + "renders");
  ASSERT_EQ(outputs.size(), 1u);
  auto record = zelv_media::files::load_metadata(a_home.app_dir() + "renders/" + outputs[0]);
  ASSERT_TRUE(record && *record);
  const std::string restored = a_home.app_dir() + "img2img/" + id + "/1/source.png";
  EXPECT_EQ((*record)->img2img, restored);
  EXPECT_EQ((*record)->pos, "a red fox");
  EXPECT_EQ(read_all(restored), read_all(source));
  EXPECT_EQ(fake.render(id)["status"], "DOWNLOADED");

  pool.join();
  dispatcher.reset();
  ::unsetenv(zelv_service_client::kTestBasePathVariable);
  ::unsetenv("TMPDIR");
}
