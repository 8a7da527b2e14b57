// The diffusers bridge with real python3 children speaking the protocol:
// a real ".venv" made by a test set-up script, small test pipeline scripts,
// the request checked against a reference script, progress into the store,
// failures, cancellation and the record embedded in the output PNG.
#include "engines/diffusers/bridge.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "media/files.hpp"
#include "records/entities/queue.hpp"
#include "store/db_queue.hpp"
#include "store/db_system.hpp"
#include "tests/support/temp_home.hpp"

namespace fs = std::filesystem;
namespace d = zelv_engines::diffusers;
namespace dq = zelv_store::db_queue;
using zelv_records::entities::queue::LoraRepo;
using zelv_records::entities::queue::RenderModelV3;

namespace {

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

const char* kSetup = "#!/bin/bash\nset -e\n/usr/bin/python3 -m venv --without-pip --system-site-packages .venv\n";

// A temporary home with its own resources folder beside a pretend program
// ({root}/bin/zelv) and both databases.
struct Bridge {
  Bridge() {
    root = home.path();
    options.app_dir = home.app_dir();
    options.exe_path = root + "/bin/zelv";
    options.kill_grace = std::chrono::milliseconds(300);
    options.network_progress = [this](const auto&, const std::string& nr, std::string_view status,
                                      std::optional<std::uint64_t> step) {
      std::lock_guard lock(mutex);
      reports.push_back(nr + " " + std::string(status) + " " + (step ? std::to_string(*step) : "-"));
    };
    write(root + "/resources/scripts/setup-linux.sh", kSetup);
    fs::create_directories(root + "/resources/diffusers");
    testing::internal::CaptureStdout();
    queue = *dq::load_queue_at(home.config_dir() + "/render-queue-v0.9.13.db");
    system = *zelv_store::db_system::load_system_at(home.config_dir() + "/system-v0.9.25.db");
    testing::internal::GetCapturedStdout();
  }
  void script(const std::string& body, const std::string& name = "qwen-image-q4.py") {
    write(root + "/resources/diffusers/" + name, "import json, os, sys, signal, time\n" + body);
  }
  RenderModelV3 render() {
    RenderModelV3 r;
    r.id = "1";
    r.status = "RENDERING";
    r.pipeline = "DIFFUSERS";
    r.pos = "a red fox";
    r.steps = 3;
    r.filename = home.app_dir() + "out.png";
    r.created = zelv_records::Timestamp::from_unix(60);
    return r;
  }
  zelv::Status run(RenderModelV3 r, bool tracked = true) {
    if (tracked) { EXPECT_TRUE(dq::update_render(queue, r).ok()); }
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    auto s = d::run(r, queue, system, tracked ? std::optional<std::string>("1") : std::nullopt, std::string("nr-1"), options);
    out = testing::internal::GetCapturedStdout();
    err = testing::internal::GetCapturedStderr();
    return s;
  }
  RenderModelV3 stored() { return *dq::get_render("1", queue); }

  zelv_test::TempHome home;
  std::string root;
  d::BridgeOptions options;
  dq::QueueDb queue;
  zelv_store::db_system::SystemDb system;
  std::mutex mutex;
  std::vector<std::string> reports;
  std::string out, err;
};

std::string reference_request(const RenderModelV3& r, const std::string& loras) {
  fs::path in = fs::temp_directory_path() / ("zelv-req-" + std::to_string(::getpid()) + ".json");
  write(in, zelv_records::json::write_text(r));
  std::string cmd = "/usr/bin/python3 " + std::string(ZELV_SOURCE_DIR) + "/tests/reference/diffusers_request.py '" + loras +
                    "' < " + in.string();
  std::string result;
  FILE* p = ::popen(cmd.c_str(), "r");
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) result.append(buf, n);
  ::pclose(p);
  fs::remove(in);
  return result;
}

}  // namespace

TEST(DiffusersTables, ScriptsAndSamplerOptions) {
  EXPECT_EQ(d::script_table().size(), 38u);
  EXPECT_EQ(d::script_for(std::string("zelv-art/Qwen-Image-Q8")), "qwen-image-q4.py");
  EXPECT_EQ(d::script_for(std::string("zelv-art/Qwen-Image-Edit-2509-Q8")), "qwen-image-edit-q4.py");
  EXPECT_EQ(d::script_for(std::string("qwen/qwen-image")), "qwen-image-q4.py");
  EXPECT_EQ(d::script_for(std::nullopt), "qwen-image-q4.py");
  // Every script the table names is installed and compiles.
  for (const auto& [repo, script] : d::script_table()) {
    EXPECT_EQ(d::script_for(repo), script);
    EXPECT_TRUE(fs::exists(std::string(ZELV_SOURCE_DIR) + "/resources/diffusers/" + script)) << script;
  }
  struct Case {
    const char* word;
    d::SamplerOptions want;
  } cases[] = {{"EULER_A", {true, false, false, false}},         {"EULER_EXP", {false, false, true, false}},
               {"EULER_BETA", {false, false, false, true}},      {"EULER_A_EXP", {true, false, true, false}},
               {"EULER_BETA_A", {true, false, false, true}},     {"EULER_BETA_EXP", {false, false, true, true}},
               {"EULER_BETA_A_EXP", {true, false, true, true}},  {"euler_beta_a_exp", {}},
               {"DDIM", {}}};
  for (const auto& k : cases) EXPECT_EQ(d::sampler_options(std::string(k.word)), k.want) << k.word;
  EXPECT_EQ(d::sampler_options(std::nullopt), d::SamplerOptions{});
}

TEST(DiffusersTables, ProgressLines) {
  struct Case {
    const char* line;
    bool ok;
  } cases[] = {
      {R"({"step":3})", true},
      {R"({"status":"RENDERING","step":1,"steps":20,"timestep":999.5,"message":"m","extra":[1]})", true},
      {R"({"status":null,"step":null})", true},
      {R"(  {"step":1}  )", true},
      {R"({"status":"WORKING"})", false},
      {R"({"step":-1})", false},
      {R"({"step":2.5})", false},
      {R"({"step":1,"step":2})", false},
      {R"({"step":1} {"step":2})", false},
      {"Loading pipeline components...", false},
      {"[1]", false},
  };
  for (const auto& k : cases) EXPECT_EQ(d::read_response(k.line).has_value(), k.ok) << k.line;
  EXPECT_FALSE(d::read_response("{}")->status.has_value());
}

TEST(DiffusersTables, RequestMatchesTheReferenceScript) {
  RenderModelV3 r;
  r.id = "12";
  r.status = "RENDERING";
  r.pos = "a \"quoted\" fox ü";
  r.seed = 42;
  r.width = 1024;
  r.steps = 20;
  r.guidance = 4.5;
  r.scheduler = "EULER_BETA_A_EXP";
  r.filename = "/tmp/x.png";
  r.created = zelv_records::Timestamp::from_unix(60);
  r.started = zelv_records::Timestamp::from_unix(1700000000, 500000000);
  r.loras = std::vector<LoraRepo>{{"LOCAL", {"a.safetensors"}, 0.5f}, {"local", {"b.safetensors"}, 1.0f}};
  auto got = d::build_request(r, "/home/u/ZELV/loras");
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(*got, reference_request(r, "/home/u/ZELV/loras"));
  EXPECT_NE(got->find(R"("created":60,)"), std::string::npos);
  EXPECT_EQ(got->find("\"finished\""), std::string::npos);

  r.status = "RENDERED";  // not a wire word
  EXPECT_FALSE(d::build_request(r, "/l").ok());
}

TEST(DiffusersTables, ResourceCandidatesAndChildEnvironment) {
  EXPECT_EQ(d::resource_candidates("resources/diffusers", "/opt/app/bin/zelv", false),
            (std::vector<std::string>{"/opt/app/bin/resources/diffusers", "/opt/app/share/zelv/resources/diffusers",
                                      "/opt/app/resources/diffusers",
                                      "/opt/resources/diffusers", "/usr/lib/ZELV/resources/diffusers"}));
  EXPECT_EQ(d::resource_candidates("r", "/zelv", true), (std::vector<std::string>{"r", "/r", "/usr/lib/ZELV/r"}));
  EXPECT_EQ(d::resource_candidates("r", "", false), std::vector<std::string>{});

  testing::internal::CaptureStdout();
  auto env = d::child_environment({"PATH=/v/bin::/usr/bin:/v/bin:", "HOME=/h", "PYTORCH_ALLOC_CONF=x", "VIRTUAL_ENV=old"},
                                  "/v", "/v/lib/python3.11/site-packages");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Set PYTORCH_CUDA_ALLOC_CONF from PYTORCH_ALLOC_CONF: x\n");
  std::sort(env.begin(), env.end());
  EXPECT_EQ(env, (std::vector<std::string>{"HOME=/h", "PATH=/v/bin:/usr/bin", "PYTHONPATH=/v/lib/python3.11/site-packages",
                                           "PYTORCH_ALLOC_CONF=x", "PYTORCH_CUDA_ALLOC_CONF=x", "VIRTUAL_ENV=/v"}));
  auto no_path = d::child_environment({}, "/v", "/s");
  EXPECT_NE(std::find(no_path.begin(), no_path.end(), "PATH=/v/bin"), no_path.end());
  EXPECT_EQ(d::lossy_utf8("ok \xff\xc3\x28 \xe2\x82\xac"), "ok \xEF\xBF\xBD\xEF\xBF\xBD( \xe2\x82\xac");
}

// One lookup finds the set-up script and the pipeline scripts both for the
// program of the build tree (<build>/app/zelv, wherever the build folder is)
// and for an installed one (<prefix>/bin/zelv after `cmake --install`).
TEST(DiffusersResources, FoundFromTheBuildTreeAndFromAnInstall) {
  zelv_test::TempHome prefix;
  const std::string install = std::string(ZELV_CMAKE) + " --install '" + std::string(ZELV_BINARY_DIR) + "' --prefix '" +
                              prefix.path() + "' --component zelv_resources >/dev/null";
  ASSERT_EQ(std::system(install.c_str()), 0) << install;
  struct Case {
    std::string exe, expected_root;
  } cases[] = {
      {std::string(ZELV_BINARY_DIR) + "/app/zelv", std::string(ZELV_BINARY_DIR) + "/share/zelv"},
      {prefix.path() + "/bin/zelv", prefix.path() + "/share/zelv"},
  };
  for (const auto& c : cases) {
    d::BridgeOptions options;
    options.exe_path = c.exe;
    for (const std::string relative : {"resources/scripts/setup-linux.sh", "resources/diffusers/zelv_pipeline.py"}) {
      testing::internal::CaptureStdout();
      auto found = d::find_resource_path(relative, options);
      testing::internal::GetCapturedStdout();
      ASSERT_TRUE(found.ok()) << c.exe << ": " << found.error();
      EXPECT_EQ(*found, fs::canonical(c.expected_root + "/" + relative).string()) << c.exe;
    }
  }
}

TEST(DiffusersRun, ProgressLinesRequestEnvironmentAndRecordInThePng) {
  Bridge b;
  b.script(R"(
req = sys.stdin.read()
open(os.path.join(os.environ["VIRTUAL_ENV"], "..", "request.json"), "w").write(req)
open(os.path.join(os.environ["VIRTUAL_ENV"], "..", "env.txt"), "w").write(os.environ["PATH"] + "\n" + os.environ["PYTHONPATH"] + "\n" + sys.executable)
r = json.loads(req)["render"]
out = sys.stdout.buffer
out.write(b'{"status":"LOADING","message":"loading"}\n')
out.write(b'Loading pipeline components...\n')
out.write(b'{"status":"WORKING","step":9}\n')
out.write(b'{"step":1,"status":"RENDERING","steps":3}\r\n')
out.write(b'\xff\xfe not utf-8\n')
out.write(b'{"step":2,"status":"RENDERING"}\n')
out.flush()
sys.stderr.write("x" * 300000)
from PIL import Image
Image.new("RGB", (8, 8), (255, 0, 0)).save(r["filename"])
out.write(b'{"status":"FINISHED","step":3}')
)");
  auto r = b.render();
  auto s = b.run(r);
  ASSERT_TRUE(s.ok()) << s.error() << b.out << b.err;
  EXPECT_EQ(b.reports, (std::vector<std::string>{"nr-1 LOADING -", "nr-1 RENDERING 1", "nr-1 RENDERING 2", "nr-1 FINISHED 3"}));
  auto stored = b.stored();
  EXPECT_EQ(stored.status, "FINISHED");
  EXPECT_EQ(stored.step, 3u);
  EXPECT_NE(b.out.find("Raw: Loading pipeline components...\n"), std::string::npos);
  EXPECT_NE(b.out.find("Raw: {\"status\":\"WORKING\",\"step\":9}\n"), std::string::npos);
  EXPECT_NE(b.err.find("stdout read error: "), std::string::npos);
  EXPECT_NE(b.out.find("Starting DIFFUERS image generation... DIFFUSERS\n"), std::string::npos);
  EXPECT_NE(b.out.find("🎉 Task completed successfully!\n"), std::string::npos);

  const fs::path app = b.home.app_dir();
  EXPECT_EQ(slurp(app / "request.json"), *d::build_request(r, (app / "loras").string()));
  std::string env = slurp(app / "env.txt");
  env = env.substr(0, env.find('\n'));  // PATH
  const std::string bin = (app / ".venv" / "bin").string();
  EXPECT_EQ(env.rfind(bin + ":", 0), 0u) << env;
  EXPECT_EQ(env.find(bin, 1), std::string::npos) << env;
  EXPECT_EQ(env.find("::"), std::string::npos);
  EXPECT_FALSE(env.ends_with(":"));
  // Our own environment is as it was.
  EXPECT_EQ(std::getenv("VIRTUAL_ENV"), nullptr);

  auto meta = zelv_media::files::png_load_metadata(*r.filename);
  ASSERT_TRUE(meta.ok()) << meta.error();
  ASSERT_TRUE(meta->has_value());
  EXPECT_EQ((*meta)->status, "RENDERED");
  EXPECT_EQ((*meta)->pos, "a red fox");

  // A second run finds the environment ready.
  b.script("sys.stdin.read()\n");
  ASSERT_TRUE(b.run(r).ok());
  EXPECT_NE(b.out.find("✅ Virtual environment already exists\n"), std::string::npos);
}

TEST(DiffusersRun, FailuresGiveTheirTexts) {
  Bridge b;
  struct Case {
    const char* name;
    std::string body;
    std::string begins;
    std::string ends;
  } cases[] = {
      {"exit 1", "sys.stdin.read()\nsys.stderr.write('CUDA out of memory\\n')\nsys.exit(1)\n",
       "Python subprocess failed: exit status: 1\n", "CUDA out of memory\n"},
      {"signal", "sys.stdin.read()\nos.kill(os.getpid(), signal.SIGKILL)\n", "Python subprocess failed: signal: 9", "\n"},
      {"not utf-8", "sys.stdin.read()\nsys.stderr.buffer.write(b'bad \\xff end')\nsys.exit(3)\n",
       "Python subprocess failed: exit status: 3\n", "bad \xEF\xBF\xBD end"},
      {"no read", "sys.exit(2)\n", "Python subprocess failed: exit status: 2\n", ""},
  };
  for (const auto& k : cases) {
    b.script(k.body);
    auto s = b.run(b.render());
    ASSERT_FALSE(s.ok()) << k.name;
    EXPECT_EQ(s.error().rfind(k.begins, 0), 0u) << k.name << ": " << s.error();
    EXPECT_TRUE(s.error().ends_with(k.ends)) << k.name << ": " << s.error();
  }
  // A stderr flood keeps its last 64 KiB.
  b.script("sys.stdin.read()\nsys.stderr.write('a' * 1000000 + 'TAIL')\nsys.exit(1)\n");
  auto flood = b.run(b.render());
  ASSERT_FALSE(flood.ok());
  EXPECT_TRUE(flood.error().ends_with("aTAIL"));
  EXPECT_EQ(flood.error().size(), std::string("Python subprocess failed: exit status: 1\n").size() + 64 * 1024);

  RenderModelV3 r = b.render();
  r.filename.reset();
  auto nofile = b.run(r);
  ASSERT_FALSE(nofile.ok());
  EXPECT_EQ(nofile.error(), "no filename");
}

TEST(DiffusersRun, CancelStopsTheScript) {
  Bridge b;
  b.script(R"(
signal.signal(signal.SIGTERM, signal.SIG_IGN)
sys.stdin.read()
print(json.dumps({"status": "RENDERING", "step": 1}), flush=True)
sys.stdin = None
flag = os.path.join(os.environ["VIRTUAL_ENV"], "..", "go")
while not os.path.exists(flag):
    time.sleep(0.01)
print(json.dumps({"status": "RENDERING", "step": 2}), flush=True)
time.sleep(60)
)");
  std::thread canceller([&] {
    for (int i = 0; i < 3000; ++i) {
      auto r = dq::get_render("1", b.queue);
      if (r.ok() && r->step == 1u) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    (void)dq::modify_render(b.queue, "1", [](RenderModelV3& r) { r.status = "CANCEL"; });
    write(b.home.app_dir() + "go", "");
  });
  auto start = std::chrono::steady_clock::now();
  auto s = b.run(b.render());
  canceller.join();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), "Cancelled");
  EXPECT_EQ(b.stored().status, "CANCELED");
  EXPECT_EQ(b.stored().step, 1u);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  EXPECT_NE(b.out.find("Python exited with: signal: 9"), std::string::npos) << b.out;
}

TEST(DiffusersRun, FailedSetUpIsRetriedByTheNextRun) {
  Bridge b;
  b.script("sys.stdin.read()\n");
  write(b.root + "/resources/scripts/setup-linux.sh", "#!/bin/bash\nmkdir -p .venv/lib\nexit 1\n");
  auto first = b.run(b.render());
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error(), "Setting up the Python environment failed: exit status: 1");
  EXPECT_FALSE(fs::exists(b.home.app_dir() + ".venv"));

  fs::remove(b.root + "/resources/scripts/setup-linux.sh");
  auto missing = b.run(b.render());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "Could not find resource: resources/scripts/setup-linux.sh");

  write(b.root + "/resources/scripts/setup-linux.sh", kSetup);
  auto second = b.run(b.render());
  EXPECT_TRUE(second.ok()) << second.error() << b.out << b.err;
  EXPECT_TRUE(fs::exists(b.home.app_dir() + ".venv/bin/python3"));
}
