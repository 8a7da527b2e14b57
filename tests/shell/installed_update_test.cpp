// The installed program updates itself. `cmake --install` lays the program
// out in a temporary prefix, with the test build of bin/zelv that asks a
// local HTTPS service (a certificate and authority made here, trusted
// through SSL_CERT_FILE) and trusts a key made for this build folder only.
// Started from <prefix>/bin as a desktop program, it downloads the offered
// package, verifies it, swaps it in and starts the new program with the same
// arguments; a package with a flipped byte installs nothing and the program
// runs on. Runs under xvfb-run -a and dbus-run-session.
#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
#define CPPHTTPLIB_OPENSSL_SUPPORT
#endif
#include <httplib.h>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/utsname.h>

#include <filesystem>
#include <mutex>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "tests/app/test_util.hpp"
#include "tests/shell/command_output.hpp"
#include "tests/shell/desktop_env.hpp"
#include "tests/shell/update_signing.hpp"

namespace fs = std::filesystem;
using zelv_test::Child;
using zelv_test::read_file;
using zelv_test::TempDir;
using zelv_test::write_file;

namespace {

const std::string kLink = "zelv://model/org/repo";
constexpr auto kLongWait = std::chrono::seconds(120);

// `cmake --install` of the build folder into `prefix`, stripped; with a
// component name only that component. An empty text, or what went wrong.
std::string cmake_install(const std::string& prefix, const std::string& component = "") {
  std::string out = zelv_test::command_output(std::string("'") + ZELV_CMAKE + "' --install '" + ZELV_BINARY_DIR +
                                              "' --prefix '" + prefix + "' --strip" +
                                              (component.empty() ? "" : " --component " + component) + " 2>&1; echo rc=$?");
  return out.find("rc=0") == std::string::npos ? out : "";
}

std::string platform_key() {
  struct utsname u {};
  ::uname(&u);
  return std::string("linux-") + u.machine;
}

ino_t inode_of(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// The local update service on the port the test build asks: the first check
// is offered version 0.13.0 with `package` and `signature`, later checks
// get 204.
struct UpdateService {
  TempDir dir;
  std::unique_ptr<httplib::SSLServer> server;
  std::thread thread;
  std::mutex m;
  int checks = 0;
  std::string problem;

  UpdateService(const std::string& package, const std::string& signature) {
    std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -keyout " + (dir / "key.pem") + " -out " +
                      (dir / "cert.pem") +
                      " -days 1 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) {
      problem = "openssl cannot make a test certificate";
      return;
    }
    server = std::make_unique<httplib::SSLServer>((dir / "cert.pem").c_str(), (dir / "key.pem").c_str());
    const std::string base = "https://127.0.0.1:" + std::to_string(ZELV_UPDATE_TEST_PORT);
    const std::string manifest =
        nlohmann::json({{"version", "0.13.0"},
                        {"notes", "a newer program"},
                        {"pub_date", "2026-12-17T12:00:00Z"},
                        {"platforms", {{platform_key(), {{"url", base + "/zelv-0.13.0.tar.gz"}, {"signature", signature}}}}}})
            .dump();
    server->Get(R"(/update/linux/([^/]+)/0\.12\.1)", [this, manifest](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(m);
      if (++checks == 1)
        res.set_content(manifest, "application/json");
      else
        res.status = 204;
    });
    server->Get("/zelv-0.13.0.tar.gz", [package](const httplib::Request&, httplib::Response& res) {
      res.set_content(package, "application/octet-stream");
    });
    if (!server->bind_to_port("127.0.0.1", ZELV_UPDATE_TEST_PORT)) {
      problem = "port " + std::to_string(ZELV_UPDATE_TEST_PORT) + " (fixed for this build folder) is taken";
      return;
    }
    thread = std::thread([this] { server->listen_after_bind(); });
  }
  ~UpdateService() {
    if (server) server->stop();
    if (thread.joinable()) thread.join();
  }
  int check_count() {
    std::lock_guard lock(m);
    return checks;
  }
  std::string ca() const { return dir / "cert.pem"; }
};

// A desktop start of the installed program: its own home, the run's display
// and bus; only the local service is reachable, and its authority is trusted.
std::map<std::string, std::string> program_env(const TempDir& home, const UpdateService& service) {
  auto env = zelv_test::desktop_env(home);
  env["SSL_CERT_FILE"] = service.ca();
  env["HF_HOME"] = home / "hf";
  env["ZELV_TEST_SERVICE_BASE_PATH"] = "http://127.0.0.1:1";
  for (const char* proxy : {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY"}) env[proxy] = "http://127.0.0.1:9";
  env["no_proxy"] = env["NO_PROXY"] = "127.0.0.1";
  env["OMP_NUM_THREADS"] = "2";
  return env;
}

// The lines of `text` that start with `prefix`.
std::vector<std::string> lines_starting(const std::string& text, const std::string& prefix) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (line.rfind(prefix, 0) == 0) out.push_back(line);
  return out;
}

// A second launch with a link: handed over to the running program, which
// shows the link (so its window and bus name are alive).
void expect_link_handed_over(Child& running, const std::map<std::string, std::string>& env, const std::string& exe) {
  const std::string link = "zelv://model/other/repo";
  auto second = zelv_test::run_to_end({exe, link}, env);
  EXPECT_EQ(second.status, 0) << second.out << second.err;
  EXPECT_TRUE(running.wait_for_stdout("deep link URLs: [\"" + link + "\"]", kLongWait)) << running.out() << running.err();
}

class InstalledUpdate : public ::testing::Test {
 protected:
  // The signing key of the test build; the program laid out once by
  // `cmake --install` (each test starts from a copy of it); the newer
  // version's package: the same tree with a release note.
  static void SetUpTestSuite() {
    key_ = std::make_unique<zelv_test::TestKey>(read_file(ZELV_UPDATE_TEST_KEY));
    laid_out_ = std::make_unique<TempDir>();
    const std::string tree = *laid_out_ / "zelv";
    // A plain install lays out the program, which never trusts the test's
    // key; the test component puts the test build in its place.
    auto trusts_test_key = [&] { return read_file(tree + "/bin/zelv").find(key_->setting()) != std::string::npos; };
    problem_ = cmake_install(tree);
    if (problem_.empty() && trusts_test_key()) problem_ = "a plain install lays out a program that trusts the test's key";
    // The plain program goes first: an install copies no file over one whose
    // time is within a second of the source's, and the plain copy, stripped
    // just now, can be within a second of the test build's link when the
    // tests start right after the build.
    if (problem_.empty() && !fs::remove(tree + "/bin/zelv")) problem_ = "a plain install lays out no bin/zelv";
    if (problem_.empty()) problem_ = cmake_install(tree, "zelv_update_test");
    if (problem_.empty() && !trusts_test_key()) problem_ = "the test build of the program does not trust the test's key";
    if (!problem_.empty()) return;
    fs::create_directories(tree + "/share/zelv");
    write_file(tree + "/share/zelv/release.txt", "0.13.0");
    package_ = zelv_test::make_package(zelv_test::folder_members(tree));
    fs::remove_all(tree + "/share");
  }
  static void TearDownTestSuite() { laid_out_.reset(); }

  void SetUp() override {
    if (!std::getenv("DISPLAY") || !std::getenv("DBUS_SESSION_BUS_ADDRESS"))
      GTEST_SKIP() << "needs an X server and a session bus: run under xvfb-run -a dbus-run-session";
    ASSERT_EQ(problem_, "");
    prefix_ = home_ / "opt/zelv";
    fs::create_directories(home_ / "opt");
    fs::copy(*laid_out_ / "zelv", prefix_, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    exe_ = prefix_ + "/bin/zelv";
    ASSERT_TRUE(fs::is_regular_file(exe_));
  }

  static inline std::unique_ptr<zelv_test::TestKey> key_;
  static inline std::unique_ptr<TempDir> laid_out_;
  static inline std::string package_, problem_;
  TempDir home_;
  std::string prefix_, exe_;
};

TEST_F(InstalledUpdate, DownloadsVerifiesSwapsInAndStartsTheNewProgram) {
  UpdateService service(package_, key_->signature(package_));
  ASSERT_EQ(service.problem, "");
  const ino_t before = inode_of(exe_);
  Child zelv({exe_, kLink}, program_env(home_, service));
  // The new program, started in place of the old one, checks once more and
  // is offered nothing: the outcome line "Ok(())" (start-up's own
  // "Created res Ok(())" comes before).
  ASSERT_TRUE(zelv.wait_for_stdout("\nOk(())\n", kLongWait)) << zelv.out() << zelv.err();
  const std::string out = zelv.out();
  auto installed = out.find("update installed");
  ASSERT_NE(installed, std::string::npos) << out;
  EXPECT_LT(out.find("download finished"), installed);
  EXPECT_LT(installed, out.find("\nOk(())\n"));
  EXPECT_EQ(service.check_count(), 2);
  // One line per chunk, counting up to the announced size.
  auto progress = lines_starting(out, "downloaded ");
  ASSERT_FALSE(progress.empty()) << out;
  const std::string size = std::to_string(package_.size());
  EXPECT_EQ(progress.back(), "downloaded " + size + " from Some(" + size + ")");
  for (const auto& line : progress) EXPECT_NE(line.find("from Some(" + size + ")"), std::string::npos) << line;

  // The package's tree is in place, swapped in whole; nothing is left beside it.
  EXPECT_EQ(read_file(prefix_ + "/share/zelv/release.txt"), "0.13.0");
  EXPECT_FALSE(fs::exists(prefix_ + ".update"));
  EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(home_ / "opt"), fs::directory_iterator()),
            std::vector<fs::path>{prefix_});
  const ino_t after = inode_of(exe_);
  EXPECT_NE(after, before);
  // The same process now runs the new file, with the same arguments.
  const std::string proc = "/proc/" + std::to_string(zelv.pid());
  EXPECT_EQ(fs::read_symlink(proc + "/exe").string(), exe_);
  EXPECT_EQ(inode_of(proc + "/exe"), after);
  EXPECT_EQ(read_file(proc + "/cmdline"), exe_ + '\0' + kLink + '\0');
  // It holds the bus name: a second launch hands its link over to it.
  expect_link_handed_over(zelv, program_env(home_, service), exe_);
  zelv.kill(SIGTERM);
  zelv.wait();
}

TEST_F(InstalledUpdate, AFlippedByteInstallsNothingAndTheProgramRunsOn) {
  std::string tampered = package_;
  tampered[tampered.size() / 2] ^= 1;
  UpdateService service(tampered, key_->signature(package_));
  ASSERT_EQ(service.problem, "");
  const ino_t before = inode_of(exe_);
  Child zelv({exe_, kLink}, program_env(home_, service));
  ASSERT_TRUE(zelv.wait_for_stdout("\nErr(", kLongWait)) << zelv.out() << zelv.err();
  const std::string out = zelv.out();
  EXPECT_NE(out.find("download finished"), std::string::npos) << out;
  EXPECT_EQ(lines_starting(out, "Err(").at(0), "Err(\"the package's signature does not verify\")");
  EXPECT_EQ(out.find("update installed"), std::string::npos) << out;
  EXPECT_EQ(service.check_count(), 1);
  // Nothing installed, nothing left behind, no restart.
  EXPECT_FALSE(fs::exists(prefix_ + "/share/zelv/release.txt"));
  EXPECT_FALSE(fs::exists(prefix_ + ".update"));
  EXPECT_EQ(inode_of(exe_), before);
  EXPECT_EQ(inode_of("/proc/" + std::to_string(zelv.pid()) + "/exe"), before);
  // The window runs on.
  expect_link_handed_over(zelv, program_env(home_, service), exe_);
  zelv.kill(SIGTERM);
  zelv.wait();
}

}  // namespace
