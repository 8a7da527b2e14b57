// The worker loop against the fake service: the mirror and heartbeat table,
// lookups that find no worker, the pauses, the job run from WORKING to
// FINISHED, the reference rule, the refusal of remote jobs, and the delivery
// faults (retries, reconcile, acknowledgement, sign-out, a throwing generator).
#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>

#include "records/json/codec.hpp"
#include "render_network/guard.hpp"
#include "render_network/worker.hpp"
#include "tests/render_network/harness.hpp"
#include "tests/support/sqlite_peek.hpp"

namespace rn = zelv_render_network;
namespace w = zelv_render_network::worker;
using nlohmann::json;
using zelv_test::NetworkHome;
using zelv_test::FakeRenderService;

namespace {

json worker_json(const std::string& status, std::optional<std::string> comfy = std::nullopt,
                 const std::string& machine = "m1", const std::string& kind = "PEER") {
  json j = {{"id", "w1"}, {"created_at", 1}, {"updated_at", 2}, {"status", status}, {"kind", kind},
            {"machine_id", machine}, {"user_id", "u1"}};
  if (comfy) j["status_comfy"] = *comfy;
  return j;
}

json job_with_id(const std::string& id, json render = json::object(), std::int64_t updated_at = 1'700'000'000'000) {
  if (!render.contains("pos")) render["pos"] = "  a cat";
  if (!render.contains("steps")) render["steps"] = 12;
  render["status"] = "QUEUED";
  render["img2imgstrength"] = 0.5;
  return {{"id", id}, {"created_at", 1}, {"updated_at", updated_at}, {"status", "QUEUED"}, {"user_id", "u1"},
          {"worker_id", "w1"}, {"render", render}, {"ready", true}};
}

struct Generator {
  std::vector<zelv_records::entities::queue::RenderModelV3> seen;
  std::function<void(const std::string& path)> during;
  bool fail = false, throws = false, empty = false;
};

w::Env env_for(NetworkHome& h, Generator& g) {
  w::Env env;
  env.app_dir = h.home.app_dir();
  env.machine_id = [] { return std::string("m1"); };
  env.names = zelv_test::test_names();
  env.timings = h.timings();
  env.clock = h.clock();
  env.lines = h.lines();
  env.generate = [&g](zelv_records::entities::queue::RenderModelV3 r,
                      std::string) -> boost::asio::awaitable<zelv::Result<std::string>> {
    g.seen.push_back(r);
    if (g.throws) throw std::runtime_error("generator blew up");
    if (g.fail) co_return zelv::Result<std::string>(zelv::err(std::string("out of memory")));
    zelv_test::write_file(*r.filename, g.empty ? "" : "PNGDATA-of-the-output");
    if (g.during) g.during(*r.filename);
    co_return zelv::Result<std::string>(*r.filename);
  };
  return env;
}

w::PassEnd pass(NetworkHome& h, w::State& state, const w::Env& env) {
  return zelv_test::run_async(w::worker_pass(h.sys, state, env));
}

}  // namespace

TEST(WorkerLoop, MirrorAndHeartbeatTable) {
  struct Case {
    std::string status;
    std::optional<std::string> comfy;
    bool serve_before, comfy_before;
    bool serve_after, comfy_after;
    json heartbeat;
  };
  const std::vector<Case> cases = {
      {"ACTIVE", std::nullopt, false, false, true, false, {{"status", "ACTIVE"}, {"status_comfy", "INACTIVE"}}},
      {"INACTIVE", "ACTIVE", true, false, false, true, {{"status", "INACTIVE"}, {"status_comfy", "ACTIVE"}}},
      {"WORKING", "INACTIVE", false, true, true, false, {{"status", "ACTIVE"}, {"status_comfy", "INACTIVE"}}},
      {"ERROR", "ERROR", true, true, true, true, {{"status", "ACTIVE"}, {"status_comfy", "ACTIVE"}}},
      {"ERROR", std::nullopt, false, false, false, false, {{"status", "INACTIVE"}, {"status_comfy", "INACTIVE"}}},
      {"ASSIGNED", std::nullopt, true, false, true, false, {{"status_comfy", "INACTIVE"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status + " " + c.comfy.value_or("-"));
    NetworkHome h;
    (void)zelv_store::db_system::modify_settings(h.sys, [&](auto& s) {
      s.serve_render_worker = c.serve_before;
      s.serve_nr_comfy = c.comfy_before;
      s.num_previews = 7;
    });
    h.service.add_worker(worker_json(c.status, c.comfy));
    Generator g;
    auto env = env_for(h, g);
    w::State state;
    auto end = pass(h, state, env);
    EXPECT_EQ(end, (c.serve_after || c.comfy_after) ? w::PassEnd::Idle : w::PassEnd::NotServing);
    auto s = h.settings();
    EXPECT_EQ(s.serve_render_worker, c.serve_after);
    EXPECT_EQ(s.serve_nr_comfy, c.comfy_after);
    EXPECT_EQ(s.num_previews, 7u);  // only the two flags change
    auto beats = h.service.seen("PUT", "/workers/w1");
    ASSERT_EQ(beats.size(), 1u);
    EXPECT_EQ(json::parse(beats[0].body), c.heartbeat);
    EXPECT_EQ(h.service.seen("GET", "/network_renders_ready").size(), (c.serve_after || c.comfy_after) ? 1u : 0u);
  }
}

TEST(WorkerLoop, LookupWithoutUsableWorkerDoesNothingElse) {
  for (auto worker : {json(), worker_json("ACTIVE", std::nullopt, "m2"), worker_json("ACTIVE", std::nullopt, "m1", "CLOUD")}) {
    NetworkHome h;
    if (!worker.is_null()) h.service.add_worker(worker);
    auto before = h.settings();
    Generator g;
    auto env = env_for(h, g);
    w::State state;
    EXPECT_EQ(pass(h, state, env), w::PassEnd::NoWorker);
    auto seen = h.service.seen();
    ASSERT_EQ(seen.size(), worker.is_null() || worker["machine_id"] == "m1" ? 1u : 1u);
    EXPECT_EQ(seen[0].path, "/workers");
    EXPECT_EQ(seen[0].query, "limit=1&sort_field=updated_at&sort_direction=DESC&search=m1&search_field=machine_id");
    EXPECT_EQ(h.settings(), before);
  }
}

TEST(WorkerLoop, PausesIdleAndStoppedJobs) {
  NetworkHome h;
  h.service.add_worker(worker_json("ACTIVE"));
  Generator g;
  auto env = env_for(h, g);
  w::State state;
  EXPECT_EQ(pass(h, state, env), w::PassEnd::Idle);
  EXPECT_EQ(h.captured.waits, (std::vector<long>{2000, 2000}));
  EXPECT_EQ(h.service.seen("GET", "/network_renders_ready")[0].query, "worker_id=w1&sort_field=created_at&sort_direction=ASC");

  h.service.add_render(job_with_id("j1"));
  h.service.add_render(job_with_id("j2"));
  state.stopped_job_ids = {"j1", "j2"};
  h.captured.waits.clear();
  EXPECT_EQ(pass(h, state, env), w::PassEnd::AllStopped);
  EXPECT_EQ(h.captured.waits, (std::vector<long>{2000}));
  EXPECT_TRUE(g.seen.empty());
  EXPECT_TRUE(h.captured.has(false, "nrs [NetworkRender {"));

  // The first job not given up on is taken.
  state.stopped_job_ids = {"j1"};
  EXPECT_EQ(pass(h, state, env), w::PassEnd::JobRun);
  EXPECT_EQ(h.service.render("j2")["status"], "FINISHED");
  EXPECT_EQ(h.service.render("j1")["status"], "QUEUED");
}

TEST(WorkerLoop, JobFromWorkingToFinished) {
  NetworkHome h;
  h.service.add_worker(worker_json("ACTIVE"));
  h.service.add_render(job_with_id("j1", {{"pos", "  a cat"}, {"steps", 12}, {"img2img", "ref.png"}}));
  h.service.set_reference("j1", 1, {"source.png", "REFBYTES", false});
  Generator g;
  auto env = env_for(h, g);
  w::State state;
  EXPECT_EQ(pass(h, state, env), w::PassEnd::JobRun);

  ASSERT_EQ(g.seen.size(), 1u);
  EXPECT_EQ(g.seen[0].pos, "a cat");
  EXPECT_EQ(g.seen[0].img2img, h.home.app_dir() + "network-img2img/source.png");
  EXPECT_EQ(h.listing("network-img2img"), std::vector<std::string>{"source.png"});
  EXPECT_EQ(g.seen[0].filename, h.home.app_dir() + "network-renders/2026-01-01_00_00_00_a cat.png");

  auto puts = h.service.seen("PUT", "/network_renders/j1");
  ASSERT_EQ(puts.size(), 2u);
  EXPECT_EQ(json::parse(puts[0].body), json({{"status", "RENDERING"}}));
  EXPECT_EQ(json::parse(puts[1].body), json({{"status", "FINISHED"}, {"step", 12}}));
  auto worker_puts = h.service.seen("PUT", "/workers/w1");
  ASSERT_EQ(worker_puts.size(), 2u);  // heartbeat, then WORKING
  EXPECT_EQ(json::parse(worker_puts[1].body), json({{"status", "WORKING"}}));
  auto uploads = h.service.seen("POST", "/network_renders_file");
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(h.service.files().at(0).bytes, "PNGDATA-of-the-output");
  EXPECT_TRUE(h.listing("network-renders").empty());
  EXPECT_TRUE(state.stopped_job_ids.empty());
  EXPECT_EQ(h.captured.waits.back(), 1000);  // after the acknowledgement
}

TEST(WorkerLoop, ReferenceRuleSixtySeconds) {
  const std::int64_t now = 1'700'000'000'000;
  for (std::int64_t age_s : {30, 60, 61}) {
    SCOPED_TRACE(age_s);
    NetworkHome h;
    h.service.add_worker(worker_json("ACTIVE"));
    h.service.add_render(job_with_id("j1", {{"img2img", "ref.png"}}, now - age_s * 1000));
    Generator g;
    auto env = env_for(h, g);
    w::State state;
    auto job = *zelv_records::json::read_value<w::NetworkRender>(job_with_id("j1", {{"img2img", "ref.png"}}, now - age_s * 1000));
    auto worker = *zelv_records::json::read_value<w::Worker>(worker_json("ACTIVE"));
    EXPECT_EQ(zelv_test::run_async(w::run_network_job(job, worker, *rn::guard::network_config(h.sys, env.timings), h.sys, state, env)),
              age_s > 60 ? w::JobEnd::ReferenceExpired : w::JobEnd::ReferenceMissing);
    EXPECT_TRUE(h.captured.has(false, "Couldn't get img2img \"{\\\"kind\\\":\\\"http\\\",\\\"status\\\":404,"));
    auto puts = h.service.seen("PUT", "/network_renders/j1");
    if (age_s > 60) {
      ASSERT_EQ(puts.size(), 1u);
      auto body = json::parse(puts[0].body);
      EXPECT_EQ(body["status"], "ERROR");
      EXPECT_EQ(body["message"].get<std::string>().rfind("Couldn't get img2img \"", 0), 0u);
    } else {
      EXPECT_TRUE(puts.empty());
    }
    EXPECT_TRUE(g.seen.empty());
  }
}

TEST(WorkerLoop, DeliveryFaultTable) {
  using Fault = FakeRenderService::Fault;
  using Kind = Fault::Kind;
  struct Case {
    std::string label;
    std::function<void(NetworkHome&, Generator&)> arrange;
    w::JobEnd end;
    int uploads;
    int retrying_lines;
    std::string error_piece;  // in the failure line, when the job stops
    bool output_stays;
    std::string final_status;
  };
  auto on_upload = [](NetworkHome& h, std::function<void()> then) {
    auto fired = std::make_shared<bool>(false);
    h.service.on_request([then, fired](const FakeRenderService::Seen& s) {
      if (s.method == "POST" && s.path == "/network_renders_file" && !*fired) {
        *fired = true;
        then();
      }
    });
  };
  const std::vector<Case> cases = {
      {"503 three times", [](NetworkHome& h, Generator&) { h.service.fault({"POST", "/network_renders_file", Kind::Status, 503, "", 3}); },
       w::JobEnd::UploadFailed, 3, 2, "Output upload failed after 3 attempts: fault 503", true, "RENDERING"},
      {"stored then dropped", [](NetworkHome& h, Generator&) { h.service.fault({"POST", "/network_renders_file", Kind::StoreThenDrop}); },
       w::JobEnd::Finished, 1, 0, "", false, "FINISHED"},
      {"preview in render_files is no arrival",
       [](NetworkHome& h, Generator& g) {
         h.service.fault({"POST", "/network_renders_file", Kind::Status, 503});
         g.during = [&h](const std::string&) { h.service.add_file("j1", "p1", {"preview-1.png", "PREVIEW", true}); };
       },
       w::JobEnd::Finished, 2, 1, "", false, "FINISHED"},
      {"400", [](NetworkHome& h, Generator&) { h.service.fault({"POST", "/network_renders_file", Kind::Status, 400}); },
       w::JobEnd::UploadFailed, 1, 0, "{\"kind\":\"http\",\"status\":400,\"message\":\"fault 400\"}", true, "RENDERING"},
      {"404", [](NetworkHome& h, Generator&) { h.service.fault({"POST", "/network_renders_file", Kind::Status, 404}); },
       w::JobEnd::UploadFailed, 1, 0, "\"status\":404", true, "RENDERING"},
      {"409", [](NetworkHome& h, Generator&) { h.service.fault({"POST", "/network_renders_file", Kind::Status, 409}); },
       w::JobEnd::UploadFailed, 1, 0, "\"status\":409", true, "RENDERING"},
      {"408", [](NetworkHome& h, Generator&) { h.service.fault({"POST", "/network_renders_file", Kind::Status, 408}); },
       w::JobEnd::Finished, 2, 1, "", false, "FINISHED"},
      {"429", [](NetworkHome& h, Generator&) { h.service.fault({"POST", "/network_renders_file", Kind::Status, 429}); },
       w::JobEnd::Finished, 2, 1, "", false, "FINISHED"},
      {"reconcile finds another worker",
       [](NetworkHome& h, Generator&) {
         h.service.fault({"POST", "/network_renders_file", Kind::Status, 503});
         h.service.on_request([&h](const FakeRenderService::Seen& s) {
           if (s.method == "POST" && s.path == "/network_renders_file") h.service.update_render("j1", {{"worker_id", "w9"}});
         });
       },
       w::JobEnd::UploadFailed, 1, 0, "Output upload requires recovery: job state or worker assignment changed", true, "RENDERING"},
      {"acknowledgement 404",
       [on_upload](NetworkHome& h, Generator&) { on_upload(h, [&h] { h.service.fault({"PUT", "/network_renders/j1", Kind::Status, 404}); }); },
       w::JobEnd::AckFailed, 1, 0, "error in response: status code 404", true, "RENDERING"},
      {"acknowledgement 302",
       [on_upload](NetworkHome& h, Generator&) {
         on_upload(h, [&h] { h.service.fault({"PUT", "/network_renders/j1", Kind::Redirect, 302, h.service.url() + "/elsewhere"}); });
       },
       w::JobEnd::AckFailed, 1, 0, "error in response: status code 302", true, "RENDERING"},
      {"sign-out during the upload",
       [on_upload](NetworkHome& h, Generator&) { on_upload(h, [&h] { h.sign_out(); }); },
       w::JobEnd::UploadFailed, 1, 0, "{\"kind\":\"boundary\",\"status\":null,\"message\":\"Account changed during request\"}", true, "RENDERING"},
      {"sign-out during the reconcile wait",
       [](NetworkHome& h, Generator&) {
         h.service.fault({"POST", "/network_renders_file", Kind::Status, 503});
         h.service.on_request([&h](const FakeRenderService::Seen& s) {
           if (s.method == "GET" && s.path == "/network_renders/j1") h.sign_out();
         });
       },
       w::JobEnd::UploadFailed, 1, 0,
       "Output upload failed: fault 503; could not reconcile job: {\"kind\":\"boundary\",\"status\":null,\"message\":\"Account changed during request\"}",
       true, "RENDERING"},
      {"throwing generator", [](NetworkHome&, Generator& g) { g.throws = true; }, w::JobEnd::GenerationFailed, 0, 0, "",
       false, "ERROR"},
      {"empty output", [](NetworkHome&, Generator& g) { g.empty = true; }, w::JobEnd::GenerationFailed, 0, 0, "", true,
       "ERROR"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    NetworkHome h;
    h.service.add_worker(worker_json("ACTIVE"));
    h.service.add_render(job_with_id("j1"));
    Generator g;
    c.arrange(h, g);
    auto env = env_for(h, g);
    w::State state;
    auto job = *zelv_records::json::read_value<w::NetworkRender>(job_with_id("j1"));
    auto worker = *zelv_records::json::read_value<w::Worker>(worker_json("ACTIVE"));
    auto config = *rn::guard::network_config(h.sys, env.timings);
    auto end = zelv_test::run_async(w::run_network_job(job, worker, config, h.sys, state, env));
    h.service.on_request(nullptr);
    EXPECT_EQ(end, c.end);
    EXPECT_EQ(static_cast<int>(h.service.seen("POST", "/network_renders_file").size()), c.uploads);
    EXPECT_EQ(h.captured.count(true, "Retrying output upload for j1 after attempt"), c.retrying_lines);
    bool stopped = c.end == w::JobEnd::UploadFailed || c.end == w::JobEnd::AckFailed;
    EXPECT_EQ(state.stopped_job_ids.count("j1"), stopped ? 1u : 0u);
    if (!c.error_piece.empty()) {
      EXPECT_TRUE(h.captured.has(true, c.error_piece)) << ::testing::PrintToString(h.captured.all(true));
    }
    if (c.end == w::JobEnd::UploadFailed) {
      EXPECT_TRUE(h.captured.has(true, "Output upload failed for j1; local output retained at "));
    }
    if (c.end == w::JobEnd::AckFailed) {
      EXPECT_TRUE(h.captured.has(true, "Render completion was not acknowledged for j1"));
    }
    EXPECT_EQ(h.listing("network-renders").size(), c.output_stays ? 1u : 0u);
    EXPECT_EQ(h.service.render("j1")["status"], c.final_status);
    if (c.retrying_lines == 2) {
      auto waits = h.captured.waits;
      EXPECT_NE(std::find(waits.begin(), waits.end(), 1000), waits.end());
      EXPECT_NE(std::find(waits.begin(), waits.end(), 2000), waits.end());
    }
  }
}

TEST(WorkerLoop, RemovalFailureAfterAcceptedAcknowledgement) {
  NetworkHome h;
  h.service.add_worker(worker_json("ACTIVE"));
  h.service.add_render(job_with_id("j1"));
  Generator g;
  std::string output;
  g.during = [&](const std::string& path) { output = path; };
  h.service.on_request([&](const FakeRenderService::Seen& s) {
    if (s.method == "PUT" && s.body.find("FINISHED") != std::string::npos) {
      std::filesystem::remove(output);
      std::filesystem::create_directories(output + "/inside");  // a folder that cannot be removed as a file
    }
  });
  auto env = env_for(h, g);
  w::State state;
  EXPECT_EQ(pass(h, state, env), w::PassEnd::JobRun);
  h.service.on_request(nullptr);
  EXPECT_EQ(h.service.render("j1")["status"], "FINISHED");
  EXPECT_TRUE(h.captured.has(true, "Render completion was acknowledged for j1 but the local output"));
  EXPECT_FALSE(h.captured.has(true, "Render completion was not acknowledged"));
}

TEST(WorkerLoop, RemoteJobsAreChecked) {
  struct Case {
    std::string label;
    std::function<void(w::RenderModelV3&)> change;
    bool comfy;
    std::optional<std::string> refusal;
  };
  const std::vector<Case> cases = {
      {"plain", [](auto&) {}, false, std::nullopt},
      {"comfy while not serving it", [](auto& r) { r.pipeline = "COMFYUI"; }, false, "ComfyUI jobs are not served by this worker"},
      {"comfy while serving it", [](auto& r) { r.pipeline = "COMFYUI"; }, true, std::nullopt},
      {"repository with ..", [](auto& r) { r.reponame = "../etc"; }, false, "Job names an invalid model repository"},
      {"hub id", [](auto& r) { r.reponame = "owner/model-1.5"; }, false, std::nullopt},
      {"file outside", [](auto& r) { r.repofiles = std::vector<std::string>{"a/../../x"}; }, false, "Job names an invalid model file"},
      {"absolute file", [](auto& r) { r.repofiles = std::vector<std::string>{"/etc/passwd"}; }, false, "Job names an invalid model file"},
      {"lora repo", [](auto& r) { r.loras = std::vector<zelv_records::entities::queue::LoraRepo>{{"a/b/c", {"x.safetensors"}, 1}}; }, false,
       "Job names an invalid LoRA repository"},
      // the render limits every render is held to
      {"steps 250", [](auto& r) { r.steps = 250; }, false, std::nullopt},
      {"steps 251", [](auto& r) { r.steps = 251; }, false, "steps 251 is outside 1 to 250"},
      {"steps 0", [](auto& r) { r.steps = 0; }, false, "steps 0 is outside 1 to 250"},
      {"width", [](auto& r) { r.width = 4097; }, false, "width 4097 is outside 1 to 4096"},
      {"height", [](auto& r) { r.height = 9223372036854775807u; }, false,
       "height 9223372036854775807 is outside 1 to 4096"},
      {"frames", [](auto& r) { r.frames = 1025; }, false, "frames 1025 is outside 0 to 1024"},
      {"implicit steps", [](auto& r) { r.implicit_steps = 21; }, false, "implicit_steps 21 is outside 0 to 20"},
  };
  for (const auto& c : cases) {
    w::RenderModelV3 r;
    c.change(r);
    EXPECT_EQ(w::refuse_job(r, c.comfy), c.refusal) << c.label;
  }
  // A refused job is ERROR with its reason and nothing renders.
  NetworkHome h;
  h.service.add_worker(worker_json("ACTIVE"));
  h.service.add_render(job_with_id("j1", {{"steps", 900}}));
  Generator g;
  auto env = env_for(h, g);
  w::State state;
  EXPECT_EQ(pass(h, state, env), w::PassEnd::JobRun);
  EXPECT_TRUE(g.seen.empty());
  EXPECT_EQ(h.service.render("j1")["status"], "ERROR");
  EXPECT_EQ(h.service.render("j1")["message"], "steps 900 is outside 1 to 250");
}

TEST(WorkerLoop, CorruptSettingsEndThePassAndTheLoopGoesOn) {
  NetworkHome h;
  h.service.add_worker(worker_json("ACTIVE"));
  Generator g;
  auto env = env_for(h, g);
  w::State state;
  const std::string db = h.home.config_dir() + "/system.db";
  const std::string good = zelv_test::sql_text(db, "SELECT hex(value) FROM zelv_settings WHERE key = 'zelv'");
  EXPECT_EQ(zelv_test::sql_text(db, "UPDATE zelv_settings SET value = x'ff00ff' WHERE key = 'zelv'"), "");
  EXPECT_EQ(pass(h, state, env), w::PassEnd::NoConfig);
  EXPECT_TRUE(h.captured.has(true, "Worker authentication unavailable: "));
  EXPECT_TRUE(h.service.seen().empty());
  EXPECT_EQ(zelv_test::sql_text(db, "UPDATE zelv_settings SET value = x'" + good + "' WHERE key = 'zelv'"), "");
  EXPECT_EQ(pass(h, state, env), w::PassEnd::Idle);
}
