// Peers that misbehave on the network paths: a service that never takes the
// connection, a response head that never comes, a body that stops half way on
// an open connection, and a sign-out while a reference is being written. Each
// ends with its error on short configured limits, leaves no partial file and
// lets the loop go on.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "render_network/guard.hpp"
#include "render_network/media_download.hpp"
#include "render_network/reference.hpp"
#include "render_network/retrieval.hpp"
#include "render_network/worker.hpp"
#include "tests/render_network/harness.hpp"
#include "tests/support/raw_server.hpp"

namespace rn = zelv_render_network;
namespace w = zelv_render_network::worker;
namespace fs = std::filesystem;
using nlohmann::json;
using zelv_test::FakeRenderService;
using zelv_test::NetworkHome;
using Kind = FakeRenderService::Fault::Kind;

namespace {

rn::Timings short_limits(NetworkHome& h) {
  auto t = h.timings();
  t.head = std::chrono::milliseconds(300);
  t.stall = std::chrono::milliseconds(1000);
  return t;
}

json worker_json() {
  return {{"id", "w1"},         {"created_at", 1}, {"updated_at", 2}, {"status", "ACTIVE"},
          {"kind", "PEER"},     {"machine_id", "m1"}, {"user_id", "u1"}};
}

json job_json(json extra = json::object()) {
  json render = {{"status", "QUEUED"}, {"img2imgstrength", 0.5}, {"pos", "a cat"}, {"steps", 4}};
  for (auto& [k, v] : extra.items()) render[k] = v;
  return {{"id", "j1"},       {"created_at", 1}, {"updated_at", 1'700'000'000'000}, {"status", "QUEUED"},
          {"user_id", "u1"}, {"worker_id", "w1"}, {"render", render}, {"ready", true}};
}

w::Env worker_env(NetworkHome& h) {
  w::Env env;
  env.app_dir = h.home.app_dir();
  env.machine_id = [] { return std::string("m1"); };
  env.names = zelv_test::test_names();
  env.timings = short_limits(h);
  env.clock = h.clock();
  env.lines = h.lines();
  env.generate = [](zelv_records::entities::queue::RenderModelV3 r,
                    std::string) -> boost::asio::awaitable<zelv::Result<std::string>> {
    zelv_test::write_file(*r.filename, "PNGDATA-of-the-output");
    co_return zelv::Result<std::string>(*r.filename);
  };
  return env;
}

w::JobEnd run_job(NetworkHome& h, const w::Env& env, w::State& state, json job = job_json()) {
  auto taken = *zelv_records::json::read_value<w::NetworkRender>(job);
  auto worker = *zelv_records::json::read_value<w::Worker>(worker_json());
  auto config = *rn::guard::network_config(h.sys, env.timings);
  return zelv_test::run_async(w::run_network_job(taken, worker, config, h.sys, state, env));
}

// Every file in the folder and its sub-folders, temporary ones included.
std::vector<std::string> files_under(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator(); ++it)
    if (it->is_regular_file()) out.push_back(fs::relative(it->path(), dir).string());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

TEST(NetworkFaults, SilentServiceEndsThePassAndTheLoopGoesOn) {
  NetworkHome h;
  zelv_test::RawServer silent("", zelv_test::RawServer::Hold::NeverAccept);
  ::setenv(zelv_service_client::kTestBasePathVariable, silent.url().c_str(), 1);
  auto env = worker_env(h);
  w::State state;
  // Twice: a pass that ends on the silent service leaves the next one free to run.
  for (int pass = 0; pass < 2; ++pass)
    EXPECT_EQ(zelv_test::run_async(w::worker_pass(h.sys, state, env)), w::PassEnd::LookupFailed);
  EXPECT_EQ(h.captured.count(false, "no workers err"), 2);
  EXPECT_TRUE(h.captured.has(false, "no response head within 300 ms")) << ::testing::PrintToString(h.captured.all(false));
}

TEST(NetworkFaults, LateHeadOnTheUploadIsRetriedAndDelivered) {
  NetworkHome h;
  h.service.add_worker(worker_json());
  h.service.add_render(job_json());
  h.service.fault({"POST", "/network_renders_file", Kind::LateHead});
  auto env = worker_env(h);
  w::State state;
  EXPECT_EQ(run_job(h, env, state), w::JobEnd::Finished);
  EXPECT_EQ(h.service.seen("POST", "/network_renders_file").size(), 2u);
  EXPECT_EQ(h.captured.count(true, "Retrying output upload for j1 after attempt 1: "), 1);
  EXPECT_TRUE(h.captured.has(true, "no response head within 300 ms"));
  EXPECT_TRUE(state.stopped_job_ids.empty());
  EXPECT_TRUE(h.listing("network-renders").empty());
  EXPECT_EQ(h.service.render("j1")["status"], "FINISHED");
}

TEST(NetworkFaults, BodiesThatStopHalfWayLeaveNoPartialFile) {
  // The reference of a job: the job waits for a later pass, nothing is kept.
  {
    NetworkHome h;
    h.service.add_worker(worker_json());
    h.service.add_render(job_json({{"img2img", "ref.png"}}));
    h.service.set_reference("j1", 1, {"source.png", std::string(4000, 'R'), false});
    h.service.fault({"GET", "/network_renders_img2img/j1", Kind::StallsMidBody});
    auto env = worker_env(h);
    w::State state;
    EXPECT_EQ(run_job(h, env, state, job_json({{"img2img", "ref.png"}})), w::JobEnd::ReferenceMissing);
    EXPECT_TRUE(h.captured.has(false, "Couldn't get img2img \"{\\\"kind\\\":\\\"boundary\\\",\\\"status\\\":null,\\\"message\\\":\\\"Media download stalled\\\"}\""))
        << ::testing::PrintToString(h.captured.all(false));
    EXPECT_EQ(files_under(h.home.app_dir() + "network-img2img"), std::vector<std::string>{});
  }
  // A finished render's output: the cycle goes on, and the next one brings it home.
  {
    NetworkHome h;
    h.service.add_render({{"id", "nr1"}, {"created_at", 1}, {"updated_at", 1}, {"status", "FINISHED"}, {"user_id", "u1"},
                          {"render", {{"status", "QUEUED"}, {"img2imgstrength", 0.5}}}});
    h.service.add_file("nr1", "f1", {"out.mp4", std::string(4000, 'M'), false});
    h.service.fault({"GET", "/network_renders_file/f1", Kind::StallsMidBody});
    rn::retrieval::Env env;
    env.app_dir = h.home.app_dir();
    env.names = zelv_test::test_names();
    env.timings = short_limits(h);
    env.clock = h.clock();
    env.lines = h.lines();
    rn::retrieval::State state;
    (void)zelv_test::run_async(rn::retrieval::retrieval_cycle(h.sys, h.queue, state, env));
    EXPECT_EQ(files_under(h.home.app_dir() + "renders"), std::vector<std::string>{});
    (void)zelv_test::run_async(rn::retrieval::retrieval_cycle(h.sys, h.queue, state, env));
    EXPECT_EQ(files_under(h.home.app_dir() + "renders"), std::vector<std::string>{"out.mp4"});
  }
}

TEST(NetworkFaults, MediaStreamWithALateHead) {
  NetworkHome h;
  h.service.add_render({{"id", "nr1"}, {"status", "FINISHED"}, {"user_id", "u1"}});
  h.service.add_file("nr1", "f1", {"out.png", "BYTES", false});
  h.service.fault({"GET", "/network_renders_file/f1", Kind::LateHead});
  rn::media_download::Context ctx{h.home.app_dir(), h.home.path(), zelv_test::test_names(), short_limits(h)};
  auto r = zelv_test::run_async(
      rn::media_download::open(h.sys, "f1", "00000001-0000-0000-0000-00000000f00d", "download", ctx));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "{\"kind\":\"boundary\",\"status\":null,\"message\":\"Media server did not respond\"}");
  EXPECT_EQ(files_under(h.home.app_dir() + "renders"), std::vector<std::string>{});
  EXPECT_EQ(rn::media_download::open_count(), 0u);
}

TEST(NetworkFaults, SignOutDuringAReferenceWriteKeepsTheOlderFile) {
  NetworkHome h;
  h.service.add_render({{"id", "nr1"}, {"status", "FINISHED"}, {"user_id", "u1"}});
  h.service.set_reference("nr1", 1, {"source.png", std::string(4000, 'N'), false});
  h.service.fault({"GET", "/network_renders_img2img/nr1", Kind::StallsMidBody, 500, "", 1, [&h] { h.sign_out(); }});
  const std::string folder = h.home.app_dir() + "img2img/nr1/1";
  fs::create_directories(folder);
  zelv_test::write_file(folder + "/source.png", "OLDER");
  rn::reference::Context ctx{h.home.app_dir(), zelv_test::test_names(), short_limits(h)};
  // A long stall limit: the sign-out, not the stall, must end the write.
  ctx.timings.stall = std::chrono::seconds(60);
  auto r = zelv_test::run_async(rn::reference::image_source(h.sys, "nr1", "img2img",
                                                            std::string(rn::reference::kSlot1), ctx));
  ASSERT_FALSE(r);
  // Noticed while the body came in, or right after its head: either way an account change.
  EXPECT_TRUE(r.error().find("Media download canceled") != std::string::npos ||
              r.error().find("Account changed during request") != std::string::npos)
      << r.error();
  EXPECT_EQ(files_under(folder), std::vector<std::string>{"source.png"});
  std::ifstream in(folder + "/source.png");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "OLDER");
}
