// The command-line actions that need the service, in the real program under
// a temporary HOME against the fake service: --login (both forms),
// --list-farms, --create-worker and --serve, with their exit statuses.
#include <gtest/gtest.h>

#include "test_util.hpp"
#include "tests/support/fake_service.hpp"

using zelv_test::run_to_end;

namespace {

const std::string kZelvExe = ZELV_EXE;
const std::string kPodWorker =
    R"({"id":"w9","created_at":1,"updated_at":2,"status":"ACTIVE","kind":"PEER","machine_id":"pod-7"})";

class ServiceProgram : public ::testing::Test {
 protected:
  std::map<std::string, std::string> env() {
    auto e = zelv_test::base_env(home_.path());
    e["ZELV_TEST_SERVICE_BASE_PATH"] = fake_.url();
    return e;
  }
  // The key the stored settings send, seen through --list-farms.
  std::string stored_key() {
    fake_.clear();
    fake_.answer({200, "[]"});
    run_to_end({kZelvExe, "--list-farms"}, env());
    auto reqs = fake_.requests();
    return reqs.empty() ? "(no request)" : reqs.back().header("X-API-Key");
  }
  zelv_test::TempDir home_;
  zelv_test::FakeService fake_;
};

TEST_F(ServiceProgram, LoginStoresTheTokenAndPrintsNoSecret) {
  fake_.answer({200, R"({"token":"tok-secret"})"});
  auto r = run_to_end({kZelvExe, "--login", "a@b.c,pw-secret,dropped", "--serve", "true"}, env());
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("\nOk(())\n"), std::string::npos) << r.out;
  auto reqs = fake_.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/api-login");
  EXPECT_FALSE(reqs[0].has_header("X-API-Key"));
  EXPECT_EQ(reqs[0].body, R"({"email":"a@b.c","password":"pw-secret"})");
  for (const auto& out : {r.out, r.err}) {
    EXPECT_EQ(out.find("pw-secret"), std::string::npos) << out;
    EXPECT_EQ(out.find("tok-secret"), std::string::npos) << out;
  }
  EXPECT_EQ(stored_key(), "tok-secret");

  // The password from standard input.
  fake_.clear();
  fake_.answer({200, R"({"token":"tok-2"})"});
  r = run_to_end({kZelvExe, "--login", "a@b.c,-"}, env(), std::string("from-stdin\n"));
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  ASSERT_EQ(fake_.requests().size(), 1u);
  EXPECT_EQ(fake_.requests()[0].body, R"({"email":"a@b.c","password":"from-stdin"})");
  EXPECT_EQ(r.out.find("from-stdin"), std::string::npos);
  EXPECT_EQ(stored_key(), "tok-2");

  // Refused: the wire text, a failing status, the key kept.
  fake_.clear();
  fake_.answer({401, "bad credentials", "text/plain"});
  r = run_to_end({kZelvExe, "--login", "a@b.c,wrong"}, env());
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find(R"(Err("{\"kind\":\"http\",\"status\":401,\"message\":\"bad credentials\"}"))"), std::string::npos)
      << r.out;
  EXPECT_EQ(stored_key(), "tok-2");
}

TEST_F(ServiceProgram, CreateWorkerLines) {
  auto e = env();
  e["RUNPOD_POD_ID"] = "pod-7";
  // No NVIDIA driver: the plain text, nothing sent, a failing status.
  auto r = run_to_end({kZelvExe, "--create-worker", "desk,farm-1"}, e);
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("\ns \"desk,farm-1\"\nname \"desk\" and farm \"farm-1\"\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("create worker for farm Err(\"No GPU memory detected."), std::string::npos) << r.out;
  EXPECT_TRUE(fake_.requests().empty());

  r = run_to_end({kZelvExe, "--create-worker"}, e);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("\ncreate worker is empty\n"), std::string::npos) << r.out;

  r = run_to_end({kZelvExe, "--create-worker", "desk"}, e);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("worker_name,farm_id"), std::string::npos) << r.err;
  EXPECT_TRUE(fake_.requests().empty());
}

TEST_F(ServiceProgram, CreateWorkerDescribesTheGpuThroughNvml) {
  // The stand-in NVML under its real name, found through the library path.
  // 8 GiB in 32-bit arithmetic is 8.589934 (numpy: float32(8589934592) / float32(1e9)).
  zelv_test::TempDir lib;
  std::filesystem::create_symlink(ZELV_FAKE_NVML, lib / "libnvidia-ml.so.1");
  auto e = env();
  e["RUNPOD_POD_ID"] = "pod-7";
  e["LD_LIBRARY_PATH"] = lib.path();
  e["FAKE_NVML_DEVICES"] = "1";
  fake_.answer_path("/api-login", {200, R"({"token":"tok-secret"})"});
  ASSERT_EQ(run_to_end({kZelvExe, "--login", "a@b.c,pw-secret"}, e).status, 0);
  fake_.clear();
  fake_.answer_path("/workers", {200, "[]"});
  fake_.answer_path("/worker", {200, kPodWorker});
  auto r = run_to_end({kZelvExe, "--create-worker", "desk,farm-1"}, e);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("create worker for farm Ok(Worker { id: \"w9\""), std::string::npos) << r.out;
  auto reqs = fake_.requests();
  // Lookup, creation, and the move of the new worker (it came without a farm).
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[2].method + " " + reqs[2].path + " " + reqs[2].body, R"(PUT /workers/w9 {"farm_id":"farm-1"})");
  EXPECT_EQ(reqs[1].path, "/worker");
  EXPECT_EQ(reqs[1].header("X-API-Key"), "tok-secret");
  EXPECT_EQ(reqs[1].body,
            R"({"machine_id":"pod-7","name":"desk","farm_id":"farm-1","memory":8.589934,"gpu":"Fake GPU Zero"})");
}

TEST_F(ServiceProgram, ServePushesTheFlagToThisMachinesWorker) {
  fake_.answer_path("/workers", {200, "[" + kPodWorker + "]"});
  fake_.answer_path("/workers/w9", {204, "", std::nullopt});
  auto e = env();
  e["RUNPOD_POD_ID"] = "pod-7";
  // --list-farms ends the run before the setting options: nothing pushed.
  fake_.answer_path("/farms", {200, "[]"});
  auto r = run_to_end({kZelvExe, "--list-farms", "--serve", "false"}, e);
  EXPECT_EQ(r.status, 0);
  for (const auto& q : fake_.requests()) EXPECT_NE(q.path, "/workers");
  fake_.clear();
  zelv_test::Child zelv({kZelvExe, "--headless", "--serve", "false"}, e);
  ASSERT_TRUE(zelv.wait_for_stdout("Headless mode")) << zelv.out() << zelv.err();
  auto reqs = fake_.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].query, "limit=1&sort_field=updated_at&sort_direction=DESC&search=pod-7&search_field=machine_id");
  EXPECT_EQ(reqs[1].method, "PUT");
  EXPECT_EQ(reqs[1].path, "/workers/w9");
  EXPECT_EQ(reqs[1].body, R"({"status":"INACTIVE","status_comfy":"INACTIVE"})");
}

}  // namespace
