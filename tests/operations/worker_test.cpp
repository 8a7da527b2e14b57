// Worker registration: the idle-timeout check, the peer search and its stop
// rules, ensure_peer, the whole registration with and without a GPU, and
// the serving-flags push.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "operations/access.hpp"
#include "operations/worker.hpp"
#include "tests/operations/scripted_server.hpp"
#include "tests/service_client/service_test_util.hpp"

namespace ops = zelv_operations;
namespace w = zelv_operations::worker;
namespace m = zelv_service_client::models;

namespace {

// The extra text is pasted in right after the machine_id value, so it must be empty or begin with
// a comma, as in ,"farm_id":"f0".
std::string worker_json(const std::string& id, const std::string& kind, const std::string& machine,
                        const std::string& extra = "") {
  return R"({"id":")" + id + R"(","created_at":1,"updated_at":2,"status":"ACTIVE","kind":")" + kind +
         R"(","machine_id":")" + machine + "\"" + extra + "}";
}

// Builds a list of n peers with the ids prefix0 to prefix(n-1). By default their machine is
// "other", so none of them matches a search for "m-1".
std::string page(int n, const std::string& prefix, const std::string& machine = "other") {
  std::string out = "[";
  for (int i = 0; i < n; ++i) out += (i ? "," : "") + worker_json(prefix + std::to_string(i), "PEER", machine);
  return out + "]";
}

zelv_service_client::Configuration config_for(const zelv_test::ScriptedServer& s, std::optional<std::string> key = "k") {
  auto c = ops::default_configuration(std::move(key));
  c.base_path = s.url();
  return c;
}

TEST(Worker, IdleTimeoutAndCreateInput) {
  EXPECT_TRUE(w::validate_idle_timeout(std::nullopt));
  EXPECT_TRUE(w::validate_idle_timeout(1.5f));
  // The smallest positive float passes, so the rule is "above zero" with no other lower bound.
  EXPECT_TRUE(w::validate_idle_timeout(std::numeric_limits<float>::denorm_min()));
  // Negative zero compares equal to zero and is refused too. NaN fails every ordered comparison,
  // so a plain "value <= 0" test would let it through.
  for (float bad : {0.0f, -0.0f, -1.0f, std::numeric_limits<float>::infinity(), std::nanf("")})
    EXPECT_EQ(w::validate_idle_timeout(bad).error().message, "Idle timeout must be a positive number of seconds");
  m::CloudConfig cloud;
  cloud.gpu = "A100";
  m::PeerConfig peer{true};
  // Both configurations are passed in each call, but the kind decides which one survives: Cloud
  // keeps the cloud part, Peer the peer part, and no kind keeps neither.
  auto c = w::create_input("n", "f", m::WorkerKind::Cloud, cloud, peer);
  EXPECT_TRUE(c.cloud_config);
  EXPECT_FALSE(c.peer_config);
  auto p = w::create_input("n", "f", m::WorkerKind::Peer, cloud, peer);
  EXPECT_FALSE(p.cloud_config);
  EXPECT_TRUE(p.peer_config);
  auto none = w::create_input("n", "f", std::nullopt, cloud, peer);
  EXPECT_FALSE(none.cloud_config || none.peer_config || none.machine_id || none.memory || none.gpu);
  // Gigabytes are decimal here: 25769803776 / 1,000,000,000 is about 25.769804. Dividing by 2^30
  // would give 24.
  EXPECT_EQ(w::memory_gigabytes(25769803776ull), 25.769804f);
}

TEST(Worker, FindPeerStopRules) {
  // The request count pins down when the search ends. An empty or a partly filled page ends it,
  // and so does a second page equal to the first, which is what a server that ignores the offset
  // would send. Only a PEER entry whose machine id matches exactly, including case, counts as
  // found.
  struct Case {
    std::string label;
    std::vector<std::string> pages;  // answer i to request i; beyond: the last
    std::size_t requests;
    std::optional<std::string> found;
    bool fails = false;
  } cases[] = {
      {"empty first page", {"[]"}, 1, std::nullopt},
      {"full page then empty", {page(50, "a"), "[]"}, 2, std::nullopt},
      {"offset ignored", {page(50, "a"), page(50, "a")}, 2, std::nullopt},
      {"match on page two", {page(50, "a"), "[" + worker_json("me", "PEER", "m-1") + "]"}, 2, "me"},
      {"cloud with the id", {"[" + worker_json("c", "CLOUD", "m-1") + "]"}, 1, std::nullopt},
      {"other case", {"[" + worker_json("c", "PEER", "M-1") + "]"}, 1, std::nullopt},
      {"second page fails", {page(50, "a"), "500"}, 2, std::nullopt, true},
  };
  for (const auto& k : cases) {
    zelv_test::ScriptedServer server([&](const auto&, std::size_t i, httplib::Response& res) {
      // Requests beyond the list get the last page again, so a search that fails to stop shows up
      // as a wrong request count instead of an index past the end.
      const std::string& body = k.pages[std::min(i, k.pages.size() - 1)];
      // "500" is a marker in the table and not a body: it makes the server answer with that
      // status.
      if (body == "500") {
        res.status = 500;
        res.set_content("down", "text/plain");
        return;
      }
      res.set_content(body, "application/json");
    });
    auto r = zelv_test::run_call(w::find_peer(config_for(server), "m-1"));
    auto seen = server.seen();
    EXPECT_EQ(seen.size(), k.requests) << k.label;
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen[0].query, "limit=50&offset=0&sort_field=_id&sort_direction=DESC&search=m-1&search_field=machine_id");
    if (seen.size() > 1) { EXPECT_NE(seen[1].query.find("offset=50"), std::string::npos) << k.label; }
    // A failure on a later page must come back as an error. Reporting "not found" instead would
    // suggest that no peer exists, although the search was never completed.
    if (k.fails) {
      ASSERT_FALSE(r) << k.label;
      EXPECT_EQ(r.error().status, 500);
      continue;
    }
    ASSERT_TRUE(r) << k.label << r.error().debug();
    // The outer result says whether the search worked, the inner optional whether it found a peer.
    // Both have to be checked.
    EXPECT_EQ(r->has_value(), k.found.has_value()) << k.label;
    if (k.found && *r) { EXPECT_EQ((*r)->id, *k.found); }
  }
}

TEST(Worker, EnsurePeer) {
  // The rows follow the branches of ensure_peer: reuse the peer found, move it to another farm,
  // create one when none is found, and look again after a 409, since the worker may have appeared
  // since the first lookup.
  struct Case {
    std::string label;
    std::optional<std::string> farm;
    std::vector<std::string> lookups;  // answers of GET /workers in order
    int create_status;                 // 0: no creation expected
    std::vector<std::string> expect;   // method + path of every request
    std::optional<std::string> answer_farm;
    int error_status = 0;
  } cases[] = {
      {"existing, same farm", std::nullopt, {"[" + worker_json("w", "PEER", "m-1", R"(,"farm_id":"f0")") + "]"}, 0,
       {"GET /workers"}, "f0"},
      {"existing, farm move", "f2",
       {"[" + worker_json("w", "PEER", "m-1", R"(,"farm_id":"f0","farm":{"id":"f0","created_at":1,"updated_at":2,"status":"ACTIVE","name":"F","user_ids":[],"farm_access":[],"worker_ids":[]})") + "]"},
       0, {"GET /workers", "PUT /workers/w"}, "f2"},
      {"created", std::nullopt, {"[]"}, 200, {"GET /workers", "POST /worker"}, std::nullopt},
      {"409 then found", "f1", {"[]", "[" + worker_json("w", "PEER", "m-1", R"(,"farm_id":"f1")") + "]"}, 409,
       {"GET /workers", "POST /worker", "GET /workers"}, "f1"},
      {"409 then none", std::nullopt, {"[]", "[]"}, 409, {"GET /workers", "POST /worker", "GET /workers"}, std::nullopt,
       409},
  };
  for (const auto& k : cases) {
    // Counts only the GET requests, so a POST in between does not shift the lookup answers. It is
    // declared before the server because the server's script refers to it and must stop first.
    std::size_t lookup = 0;
    zelv_test::ScriptedServer server([&](const zelv_test::ScriptedServer::Seen& s, std::size_t, httplib::Response& res) {
      if (s.method == "GET") {
        res.set_content(k.lookups[std::min(lookup++, k.lookups.size() - 1)], "application/json");
      } else if (s.method == "POST") {
        res.status = k.create_status;
        res.set_content(k.create_status == 200 ? worker_json("new", "PEER", "m-1") : R"({"message":"exists"})",
                        "application/json");
      } else {
        // The update is answered without a body, so the "f2" expected in the result cannot come
        // from the server; it has to be taken from the request.
        res.status = 204;
      }
    });
    m::CreateWorker body = w::create_input("desk", k.farm, m::WorkerKind::Peer, std::nullopt, std::nullopt);
    body.machine_id = "m-1";
    auto r = zelv_test::run_call(w::ensure_peer(config_for(server), body));
    std::vector<std::string> got;
    for (const auto& s : server.seen()) got.push_back(s.method + " " + s.path);
    EXPECT_EQ(got, k.expect) << k.label;
    // If the second lookup finds nothing either, the 409 of the creation is returned. Its raw JSON
    // body becomes the message and is therefore escaped inside the wire text.
    if (k.error_status) {
      ASSERT_FALSE(r) << k.label;
      EXPECT_EQ(ops::to_wire(r.error()), R"({"kind":"http","status":409,"message":"{\"message\":\"exists\"}"})");
      continue;
    }
    ASSERT_TRUE(r) << k.label << r.error().debug();
    EXPECT_EQ(r->farm_id, k.answer_farm) << k.label;
    // In the farm move row the list answer carries the whole farm object of "f0". Returning it
    // next to the new id "f2" would make the answer contradict itself.
    EXPECT_FALSE(r->farm) << k.label;
    // The move sends the farm id alone, so no other field of the worker is part of the update.
    for (const auto& s : server.seen())
      if (s.method == "PUT") { EXPECT_EQ(s.body, R"({"farm_id":"f2"})"); }
  }

  // No key, or a blank machine id: refused before any request.
  zelv_test::ScriptedServer quiet([](const auto&, std::size_t, httplib::Response&) {});
  m::CreateWorker body;
  body.machine_id = "m-1";
  EXPECT_EQ(zelv_test::run_call(w::ensure_peer(config_for(quiet, std::nullopt), body)).error().status, 401);
  // An empty key counts as no key and gives the same 401.
  EXPECT_EQ(zelv_test::run_call(w::ensure_peer(config_for(quiet, ""), body)).error().status, 401);
  // A machine id made only of whitespace is treated like the missing one below.
  body.machine_id = " \t";
  EXPECT_EQ(zelv_test::run_call(w::ensure_peer(config_for(quiet), body)).error().message, "Could not identify this desktop");
  body.machine_id.reset();
  EXPECT_EQ(zelv_test::run_call(w::ensure_peer(config_for(quiet), body)).error().message, "Could not identify this desktop");
  EXPECT_TRUE(quiet.seen().empty());
}

TEST(Worker, RegistrationWithAndWithoutAGpu) {
  // Lookups always find nothing, and every other method gets a created worker. The server is
  // shared by all registrations of this test, so its request list keeps growing.
  zelv_test::ScriptedServer server([](const zelv_test::ScriptedServer::Seen& s, std::size_t, httplib::Response& res) {
    if (s.method == "GET") res.set_content("[]", "application/json");
    else res.set_content(worker_json("new", "CLOUD", ""), "application/json");
  });
  w::Machine no_gpu{[] { return std::string("m-1"); },
                    [] { return w::GpuReading{std::nullopt, 0, std::string("NVML: library not found")}; }};
  w::WorkerRequest peer;
  peer.name = "desk";
  peer.kind = m::WorkerKind::Peer;
  ::testing::internal::CaptureStdout();
  auto r = zelv_test::run_call(w::register_worker(config_for(server), peer, no_gpu));
  // Fetching the text also ends the capture, so messages of the checks below reach the normal
  // output again.
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "NVML: library not found\n");
  ASSERT_FALSE(r);
  // A peer offers this machine's GPU, so without a memory reading the registration is refused
  // before any request is sent. The reading's own error text only goes to standard output.
  EXPECT_EQ(r.error(), w::kNoGpuMemory);
  EXPECT_TRUE(server.seen().empty());

  w::WorkerRequest cloud;
  cloud.name = "rent";
  cloud.kind = m::WorkerKind::Cloud;
  cloud.peer_config = m::PeerConfig{true};
  // The same machine without a GPU can register a cloud worker: one request, no lookup, and a body
  // without machine data. The peer configuration is dropped because the kind is Cloud.
  r = zelv_test::run_call(w::register_worker(config_for(server), cloud, no_gpu));
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(server.seen().size(), 1u);
  EXPECT_EQ(server.seen()[0].body, R"({"name":"rent","kind":"CLOUD"})");

  w::Machine gpu{[] { return std::string("m-1"); },
                 [] { return w::GpuReading{std::string("RTX"), 25769803776ull, std::nullopt}; }};
  // No kind is set, so the body expected below has none, while the machine id, memory and GPU name
  // are still sent.
  w::WorkerRequest desk;
  desk.name = "desk";
  desk.farm_id = "f";
  desk.idle_shutdown_secs = 60.0f;
  r = zelv_test::run_call(w::register_worker(config_for(server), desk, gpu));
  ASSERT_TRUE(r) << r.error();
  auto seen = server.seen();
  // Index 0 is the cloud creation from above. This registration starts at index 1, and its
  // creation is the request at index 2.
  ASSERT_GE(seen.size(), 3u);
  EXPECT_EQ(seen[2].body,
            R"({"machine_id":"m-1","name":"desk","farm_id":"f","memory":25.769804,"gpu":"RTX","idle_shutdown_secs":60.0})");

  desk.idle_shutdown_secs = 0.0f;
  // Here the error text is the JSON wire form with kind, status and message, unlike the plain
  // constant compared earlier.
  r = zelv_test::run_call(w::register_worker(config_for(server), desk, gpu));
  EXPECT_EQ(r.error(), R"({"kind":"boundary","status":null,"message":"Idle timeout must be a positive number of seconds"})");
}

TEST(Worker, PushUsesOnlyThisMachinesPeerWorker) {
  // The search may return a worker that only resembles the wanted one, so the answer is checked
  // again: "m-12" contains "m-1" but is another machine, and a CLOUD worker is never used. An
  // empty machine id is refused even when a listed worker has an empty id too.
  struct Case {
    std::string first;  // the list's answer
    std::string machine;
    bool pushed;
  } cases[] = {
      {"[" + worker_json("w", "PEER", "m-1") + "]", "m-1", true},
      {"[" + worker_json("w", "PEER", "m-12") + "]", "m-1", false},
      {"[" + worker_json("w", "CLOUD", "m-1") + "]", "m-1", false},
      {"[]", "m-1", false},
      {"[" + worker_json("w", "PEER", "") + "]", "", false},
  };
  for (const auto& k : cases) {
    zelv_test::ScriptedServer server([&](const zelv_test::ScriptedServer::Seen& s, std::size_t, httplib::Response& res) {
      if (s.method == "GET") res.set_content(k.first, "application/json");
      else res.status = 204;
    });
    auto r = zelv_test::run_call(w::push_serving_flags(config_for(server), k.machine, true, false));
    auto seen = server.seen();
    EXPECT_EQ(r.ok(), k.pushed) << k.first;
    if (!k.pushed) {
      EXPECT_EQ(r.error(), "no worker found");
      // A refused push may have made its lookup, but it must not have changed any worker.
      for (const auto& s : seen) EXPECT_NE(s.method, "PUT");
      continue;
    }
    ASSERT_EQ(seen.size(), 2u);
    // Only the most recently updated match is requested, so there is no paging here, unlike in
    // find_peer.
    EXPECT_EQ(seen[0].query, "limit=1&sort_field=updated_at&sort_direction=DESC&search=m-1&search_field=machine_id");
    EXPECT_EQ(seen[1].path, "/workers/w");
    // The two flags, true and false, become the words ACTIVE and INACTIVE in separate fields.
    EXPECT_EQ(seen[1].body, R"({"status":"ACTIVE","status_comfy":"INACTIVE"})");
  }
}

}  // namespace
