// The real program, started as a child process under a temporary HOME.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "test_util.hpp"
#include "tests/support/fake_service.hpp"

using zelv_test::base_env;
using zelv_test::Child;
using zelv_test::mode_of;
using zelv_test::read_file;
using zelv_test::run_to_end;
using zelv_test::TempDir;
using zelv_test::write_file;
namespace fs = std::filesystem;

namespace {

const std::string kExe = ZELV_EXE;
const char* kSubDirs[] = {"renders", "img2img", "temp", "resized", "config",
                          "network-renders", "network-img2img", "models", "loras"};

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

bool starts_with(const std::string& s, const std::string& p) { return s.rfind(p, 0) == 0; }

class Program : public ::testing::Test {
 protected:
  // The service is a closed port unless a test names its fake.
  std::map<std::string, std::string> env() {
    auto e = base_env(home_.path());
    e["ZELV_TEST_SERVICE_BASE_PATH"] = "http://127.0.0.1:1";
    return e;
  }
  std::string app() { return home_ / "ZELV"; }
  TempDir home_;
};

TEST_F(Program, HeadlessStartPrintsItsLinesInOrderAndStaysUp) {
  Child zelv({kExe, "--headless"}, env());
  ASSERT_TRUE(zelv.wait_for_stdout("ZELV server started. ** Headless mode\n")) << zelv.out() << zelv.err();
  auto lines = lines_of(zelv.out());
  std::size_t i = 0;
  EXPECT_EQ(lines[i++], "Welcome to ZELV v\"0.12.1\" cli filtered args [\"" + kExe + "\", \"--headless\"]");
  const std::string args =
      "Args { headless: true, serve: None, serve_plexa: None, download_images: None, login: None, "
      "list_farms: false, create_worker: None, install_hf_token: None }";
  EXPECT_EQ(lines[i++], "args " + args);
  // Fresh home: the application directory first, then each sub-directory.
  EXPECT_EQ(lines[i++], "Setting up creating " + app());
  EXPECT_EQ(lines[i++], "Created res Ok(())");
  for (const char* sub : kSubDirs) {
    EXPECT_EQ(lines[i++], "Setting up creating " + app() + "/" + sub);
    EXPECT_EQ(lines[i++], "Created res Ok(())");
  }
  EXPECT_EQ(lines[i++], "in run args " + args);
  EXPECT_EQ(lines[i++], "setting up single instance");
  EXPECT_EQ(lines[i++], "In run");
  EXPECT_TRUE(starts_with(lines[i++], "loading system got db "));
  while (i < lines.size() && !starts_with(lines[i], "loading queue got db ")) ++i;
  ASSERT_LT(i, lines.size());
  ++i;
  EXPECT_EQ(lines[i++], "no create woker");
  // The worker loop's first line comes from its own task, before or after.
  std::vector<std::string> rest(lines.begin() + static_cast<std::ptrdiff_t>(i), lines.end());
  if (rest.size() < 2 && zelv.wait_for_stdout("Run Network Render\n")) rest.push_back("Run Network Render");
  std::sort(rest.begin(), rest.end());
  EXPECT_EQ(rest, (std::vector<std::string>{"Run Network Render", "ZELV server started. ** Headless mode"}));
  EXPECT_EQ(zelv.err(), "");

  for (const char* sub : kSubDirs) EXPECT_TRUE(fs::is_directory(app() + "/" + sub)) << sub;
  EXPECT_EQ(mode_of(app() + "/config"), 0700u);
  EXPECT_TRUE(fs::exists(app() + "/config/system-v0.9.25.db"));
  EXPECT_TRUE(fs::exists(app() + "/config/render-queue-v0.9.13.db"));

  // Idle until killed.
  EXPECT_TRUE(zelv.alive_after(1500));
  zelv.kill(SIGTERM);
  EXPECT_EQ(zelv.wait(), -SIGTERM);
}

TEST_F(Program, SecondRunPrintsNoDirectoryLineAndASecondProcessIsRefused) {
  {
    Child first({kExe, "--headless"}, env());
    ASSERT_TRUE(first.wait_for_stdout("Headless mode\n")) << first.err();
    first.kill(SIGKILL);
    first.wait();
  }
  Child again({kExe, "--headless"}, env());
  ASSERT_TRUE(again.wait_for_stdout("Headless mode\n")) << again.err();
  EXPECT_EQ(again.out().find("Setting up creating"), std::string::npos);

  // Meanwhile a second process: refused at once, with a message.
  auto second = run_to_end({kExe, "--headless"}, env());
  EXPECT_NE(second.status, 0);
  EXPECT_NE(second.err.find("already running"), std::string::npos) << second.err;
  EXPECT_EQ(second.out.find("Headless mode"), std::string::npos);
  EXPECT_TRUE(again.alive_after(200));
}


// The program re-executes itself once at start (to choose how its idle
// threads wait); `ps`, `top` and `pgrep zelv` still see it as "zelv", and
// its arguments stay as they were given, argv[0] included.
TEST_F(Program, KeepsItsNameAndArgumentsAfterReexecutingItself) {
  const std::string link = home_ / "menu-launcher";
  fs::create_symlink(kExe, link);
  for (const std::string& start : {kExe, link}) {
    SCOPED_TRACE(start);
    TempDir home;
    auto e = env();
    e["HOME"] = home.path();
    Child zelv({start, "--headless"}, e);
    ASSERT_TRUE(zelv.wait_for_stdout("Headless mode\n")) << zelv.err();
    const std::string proc = "/proc/" + std::to_string(zelv.pid());
    // The image that runs now is the re-executed one: its start environment
    // carries the marker of the re-execution.
    const std::string environ_text = read_file(proc + "/environ");
    EXPECT_NE(environ_text.find(std::string("ZELV_OMP_WAIT_PRESET=1") + '\0'), std::string::npos);
    EXPECT_EQ(read_file(proc + "/comm"), "zelv\n");
    const std::string cmdline = read_file(proc + "/cmdline");
    EXPECT_EQ(cmdline, start + '\0' + "--headless" + '\0');
    zelv.kill(SIGTERM);
    zelv.wait();
  }
}
TEST_F(Program, OnlyAMissingSubDirectoryIsCreated) {
  auto first = run_to_end({kExe, "--install-hf-token="}, env());
  ASSERT_EQ(first.status, 0) << first.err;
  fs::remove(app() + "/renders");
  auto second = run_to_end({kExe, "--install-hf-token="}, env());
  ASSERT_EQ(second.status, 0);
  auto lines = lines_of(second.out);
  std::size_t creating = 0;
  for (const auto& l : lines)
    if (starts_with(l, "Setting up creating ")) {
      ++creating;
      EXPECT_EQ(l, "Setting up creating " + app() + "/renders");
    }
  EXPECT_EQ(creating, 1u);
}

TEST_F(Program, ExitStatuses) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err_prefix;
  } cases[] = {
      {{"--nope"}, 1, "Error parsing arguments: "},
      {{"--help"}, 1, "Error parsing arguments: ZELV Desktop App"},
      {{"--version"}, 1, "Error parsing arguments: zelv 0.12.1"},
      {{"--serve", "maybe"}, 1, "Error parsing arguments: "},
      {{"ZELV://model/org/repo"}, 1, "Error parsing arguments: "},
      {{"--x=zelv://a"}, 1, "Error parsing arguments: "},
      // A value without a comma is refused before the service is asked.
      {{"--login", "a@b.c"}, 1, "--login takes the e-mail address and the password joined by a comma"},
      {{"--create-worker", "desk"}, 1, "--create-worker takes the worker name and the farm id joined by a comma"},
      {{"--install-hf-token="}, 0, ""},
      // No display in the test environment: the window cannot open.
      {{}, 101, "error while running the desktop-shell application: \"cannot open the display\""},
      {{"zelv://model/org/repo"}, 101, "error while running the desktop-shell application: "},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {kExe};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = run_to_end(argv, env());
    std::string label = c.args.empty() ? "(none)" : c.args.front();
    EXPECT_EQ(r.status, c.status) << label << "\n" << r.out << r.err;
    EXPECT_TRUE(starts_with(r.err, c.err_prefix)) << label << ": " << r.err;
    EXPECT_EQ(r.out.find("Headless mode"), std::string::npos);
  }
}

TEST_F(Program, ListFarmsAsksTheServiceAndPrintsTheOutcome) {
  zelv_test::FakeService fake;
  fake.answer({200,
               R"([{"id":"f1","created_at":1,"updated_at":2,"status":"ACTIVE","name":"Farm one","user_ids":[],)"
               R"("farm_access":[],"worker_ids":["w1"]}])"});
  auto e = env();
  e["ZELV_TEST_SERVICE_BASE_PATH"] = fake.url();
  auto r = run_to_end({kExe, "--list-farms", "--headless", "--serve", "true"}, e);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Ok([Farm { id: \"f1\""), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("name: \"Farm one\""), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("Headless mode"), std::string::npos);
  auto reqs = fake.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].path, "/farms");
  EXPECT_EQ(reqs[0].query, "_search=ACTIVE&_search_field=status");
  // Signed out: the key header goes out empty (the fake sees no value).
  EXPECT_EQ(reqs[0].header("X-API-Key"), "");

  fake.answer({500, R"({"message":"down"})"});
  r = run_to_end({kExe, "--list-farms"}, e);
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("Err(ResponseError(ResponseContent { status: 500"), std::string::npos) << r.out;
}

TEST_F(Program, ListFarmsOverHttpsTrustsOnlyTheConfiguredCa) {
  zelv_test::FakeService fake(zelv_test::FakeService::Scheme::Https);
  fake.answer({200, "[]"});
  auto e = env();
  e["ZELV_TEST_SERVICE_BASE_PATH"] = fake.url();
  // Without the test CA the fake's certificate is refused: nothing is sent.
  auto r = run_to_end({kExe, "--list-farms"}, e);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Err(Transport("), std::string::npos) << r.out;
  EXPECT_TRUE(fake.requests().empty());

  e["ZELV_TEST_SERVICE_CA_FILE"] = zelv_test::FakeService::ca_file();
  r = run_to_end({kExe, "--list-farms"}, e);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Ok([])"), std::string::npos) << r.out;
  ASSERT_EQ(fake.requests().size(), 1u);
  EXPECT_EQ(fake.requests()[0].query, "_search=ACTIVE&_search_field=status");
}

TEST_F(Program, ServePlexaTellsTheServiceThenGoesOn) {
  zelv_test::FakeService fake;
  fake.answer({500, "{}"});  // a failure changes nothing
  auto e = env();
  e["ZELV_TEST_SERVICE_BASE_PATH"] = fake.url();
  auto r = run_to_end({kExe, "--serve-plexa", "true"}, e);
  EXPECT_NE(r.out.find("serve plexa\n"), std::string::npos) << r.out;
  auto reqs = fake.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/api-me/update");
  EXPECT_EQ(reqs[0].body, R"({"plexa":{"enabled":true}})");
}

TEST_F(Program, DeepLinksAreDroppedBeforeParsing) {
  auto r = run_to_end({kExe, "zelv://model/org/repo"}, env());
  EXPECT_TRUE(starts_with(r.out, "Welcome to ZELV v\"0.12.1\" cli filtered args [\"" + kExe + "\"]\n")) << r.out;
}

TEST_F(Program, ParseErrorsEndBeforeAnythingIsCreated) {
  auto r = run_to_end({kExe, "--headless=yes"}, env());
  EXPECT_EQ(r.status, 1);
  EXPECT_FALSE(fs::exists(app()));
}

TEST_F(Program, InstallHfTokenWritesThePrivateFileAndMasksTheToken) {
  auto r = run_to_end({kExe, "--install-hf-token", "hf_SECRETVALUE", "--serve", "true"}, env());
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out.find("hf_SECRETVALUE"), std::string::npos) << r.out;
  std::string token = home_ / ".cache/huggingface/token";
  EXPECT_EQ(read_file(token), "hf_SECRETVALUE");
  EXPECT_EQ(mode_of(token), 0600u);
  auto lines = lines_of(r.out);
  EXPECT_EQ(lines.back(), "Ok(())");
  // A one-shot launch creates the directories and both databases first.
  EXPECT_TRUE(fs::exists(app() + "/config/system-v0.9.25.db"));
  EXPECT_TRUE(fs::exists(app() + "/config/render-queue-v0.9.13.db"));
  // The setting option on the same line is not applied, the loops never run.
  EXPECT_EQ(r.out.find("no create woker"), std::string::npos);
}

TEST_F(Program, InstallHfTokenFromStandardInput) {
  auto r = run_to_end({kExe, "--install-hf-token", "-"}, env(), std::string("hf_from_stdin\n"));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(home_ / ".cache/huggingface/token"), "hf_from_stdin");
  EXPECT_EQ(r.out.find("hf_from_stdin"), std::string::npos);

  // Only the final line end is removed.
  auto two = run_to_end({kExe, "--install-hf-token", "-"}, env(), std::string(" a b\n\n"));
  ASSERT_EQ(two.status, 0);
  EXPECT_EQ(read_file(home_ / ".cache/huggingface/token"), " a b\n");

  // Empty input: an empty value, nothing written.
  auto empty = run_to_end({kExe, "--install-hf-token", "-"}, env(), std::string(""));
  ASSERT_EQ(empty.status, 0);
  EXPECT_EQ(read_file(home_ / ".cache/huggingface/token"), " a b\n");
}

TEST_F(Program, AFailedTokenInstallEndsWithAFailureStatus) {
  auto e = env();
  e["HF_HOME"] = home_ / "blocker";
  write_file(home_ / "blocker", "");
  auto r = run_to_end({kExe, "--install-hf-token", "hf_x"}, e);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(lines_of(r.out).back(), "Err(\"Error creating token file\")");
}

TEST_F(Program, AnApplicationDirectoryThatCannotBeMadeIsFatal) {
  auto e = env();
  e["HOME"] = home_ / "missing/deeper";
  auto r = run_to_end({kExe, "--headless"}, e);
  EXPECT_EQ(r.status, 101);
  EXPECT_FALSE(r.err.empty());
}

TEST_F(Program, ArgumentsThatAreNotUtf8AreFatal) {
  auto r = run_to_end({kExe, "--login", "a@b,\xFF"}, env());
  EXPECT_EQ(r.status, 101);
  EXPECT_EQ(r.out, "");
}

TEST_F(Program, TheEnvironmentIsSetBeforeAnyChildStarts) {
  // The login shell is the first child: it records what it inherited.
  TempDir bin;
  std::string shell = bin / "fake-shell";
  std::string record = bin / "seen.txt";
  write_file(shell, "#!/bin/sh\nenv > '" + record + "'\necho __ZELV_ENV_START__\nexec env -0\n");
  fs::permissions(shell, fs::perms(0755));
  auto e = env();
  e["SHELL"] = shell;
  e["LC_ALL"] = "POSIX";
  e["LANG"] = "de_DE";
  Child zelv({kExe, "--headless"}, e);
  ASSERT_TRUE(zelv.wait_for_stdout("Headless mode\n")) << zelv.err();
  std::string seen = read_file(record);
  for (const char* want : {"WEBKIT_DISABLE_COMPOSITING_MODE=1\n", "PYTHONIOENCODING=utf-8\n", "LC_ALL=C.UTF-8\n",
                           "LANG=C.UTF-8\n"})
    EXPECT_NE(seen.find(want), std::string::npos) << want;
}

TEST_F(Program, AHangingLoginShellDoesNotHoldUpStartUp) {
  TempDir bin;
  std::string shell = bin / "slow-shell";
  std::string pidfile = bin / "child.pid";
  // The shell starts a long child in its group and then hangs itself.
  write_file(shell, "#!/bin/sh\nsleep 300 &\necho $! > '" + pidfile + "'\nexec sleep 300\n");
  fs::permissions(shell, fs::perms(0755));
  auto e = env();
  e["SHELL"] = shell;
  auto started = std::chrono::steady_clock::now();
  Child zelv({kExe, "--headless"}, e);
  ASSERT_TRUE(zelv.wait_for_stdout("Headless mode\n", std::chrono::seconds(30))) << zelv.err();
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_LT(took, std::chrono::seconds(20));
  // The shell's whole group is gone.
  std::string pid = read_file(pidfile);
  while (!pid.empty() && pid.back() == '\n') pid.pop_back();
  ASSERT_FALSE(pid.empty());
  bool gone = false;
  for (int i = 0; i < 100 && !gone; ++i) {
    std::string stat = read_file("/proc/" + pid + "/stat");
    gone = stat.empty() || stat.find(") Z ") != std::string::npos;
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(gone);
}

}  // namespace

#include "records/entities/settings.hpp"
#include "tests/support/sqlite_peek.hpp"

namespace {

std::string settings_sql(const std::string& home, const std::string& sql) {
  return zelv_test::sql_text(home + "/ZELV/config/system-v0.9.25.db", sql);
}

TEST_F(Program, TheDefaultSettingsEntryIsStoredOnce) {
  auto r = run_to_end({kExe, "--install-hf-token="}, env());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(settings_sql(home_.path(), "SELECT length(value) FROM zelv_settings WHERE key = 'zelv'"), "74");
  EXPECT_NE(r.out.find("\nzelv settings ZelvSettings { "), std::string::npos) << r.out;
  // Secrets never appear in the printed settings.
  EXPECT_EQ(r.out.find("api_key: \""), std::string::npos);
}

TEST_F(Program, SettingOptionsChangeOnlyTheirField) {
  Child zelv({kExe, "--headless", "--download-images", "false", "--serve", "true", "--serve-plexa", "true"}, env());
  ASSERT_TRUE(zelv.wait_for_stdout("Headless mode\n")) << zelv.err();
  EXPECT_EQ(zelv.out().find("no create woker"), std::string::npos);
  EXPECT_NE(zelv.out().find("\nserve plexa\n"), std::string::npos);
  zelv.kill(SIGKILL);
  zelv.wait();
  std::string hex = settings_sql(home_.path(), "SELECT hex(value) FROM zelv_settings");
  std::vector<std::uint8_t> bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) bytes.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  auto stored = zelv_records::entities::settings::decode_stored(bytes);
  ASSERT_TRUE(stored) << hex;
  auto want = zelv_records::entities::settings::default_settings();
  want.serve_render_worker = true;
  want.auto_download_images = false;  // an explicit false, not absent
  // The worker loop marks the machine READY once it runs.
  if (stored->status == "READY") want.status = "READY";
  EXPECT_EQ(*stored, want);
}

TEST_F(Program, AnUnwritableSettingsRecordEndsStartUpWithAFailure) {
  ASSERT_EQ(run_to_end({kExe, "--install-hf-token="}, env()).status, 0);
  std::string before = settings_sql(home_.path(), "SELECT hex(value) FROM zelv_settings");
  // Every write of the settings table is refused from now on.
  EXPECT_EQ(settings_sql(home_.path(),
                         "CREATE TRIGGER no_update BEFORE UPDATE ON zelv_settings BEGIN SELECT RAISE(ABORT, 'locked'); "
                         "END; CREATE TRIGGER no_insert BEFORE INSERT ON zelv_settings BEGIN SELECT RAISE(ABORT, "
                         "'locked'); END;"),
            "");
  for (const char* option : {"--download-images", "--serve"}) {
    auto r = run_to_end({kExe, "--headless", option, "true"}, env());
    EXPECT_NE(r.status, 0) << option << r.out;
    EXPECT_NE(r.err.find(std::string("Could not apply ") + option), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("Headless mode"), std::string::npos);
  }
  EXPECT_EQ(settings_sql(home_.path(), "SELECT hex(value) FROM zelv_settings"), before);
}

}  // namespace
