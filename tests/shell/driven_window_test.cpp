// The program's window driven by WebKitWebDriver (CTest runs this binary
// under xvfb-run and dbus-run-session): the driver starts our executable as
// its browser, and the test reads and works the page through WebDriver.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdlib>

#include "tests/app/test_util.hpp"
#include "tests/support/webdriver.hpp"

using zelv_test::base_env;
using zelv_test::Child;
using zelv_test::read_file;
using zelv_test::TempDir;
using zelv_test::WebDriver;
namespace fs = std::filesystem;

namespace {

const std::string kTestPageExe = ZELV_EXE;

std::map<std::string, std::string> desktop_env(const TempDir& home) {
  auto env = base_env(home.path());
  for (const char* name : {"DISPLAY", "XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS"})
    if (const char* v = std::getenv(name)) env[name] = v;
  env["ZELV_SHELL_TEST_HOOK"] = home / "hook.txt";
  return env;
}

// Until the test page reported `kind` through the shell's test hook.
bool await_hook(Child& zelv, const std::string& hook, const std::string& kind) {
  for (int i = 0; i < 300; ++i) {
    if (read_file(hook).find("\"kind\":\"" + kind + "\"") != std::string::npos) return true;
    if (!zelv.alive_after(100)) return false;
  }
  return false;
}

// A WebKitWebDriver of its own, its output (and the browser's) in a file.
struct Driver {
  Driver(const TempDir& home, std::map<std::string, std::string> env)
      : port(zelv_test::free_local_port()),
        log(home / "driver.log"),
        process({"/bin/sh", "-c", "exec WebKitWebDriver --port=" + std::to_string(port) + " >>'" + log + "' 2>&1"},
                env),
        web(port) {}
  ~Driver() {
    web.stop();
    process.kill(SIGTERM);
    process.wait();
  }
  int port;
  std::string log;
  Child process;
  WebDriver web;
};

// Posts one call through the page's bridge and answers {status, value}.
const char* kInvoke = R"(
const [command, args, done] = arguments;
fetch("ipc://localhost/" + encodeURIComponent(command), { method: "POST", body: JSON.stringify(args) })
  .then((r) => r.text().then((t) => done({ status: r.status, value: JSON.parse(t) })),
        (e) => done({ failed: String(e) }));
)";

}  // namespace

TEST(DrivenWindow, TheDriverWorksTheTestPageThroughTheBridge) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X server: run under xvfb-run -a dbus-run-session";
  TempDir home;
  auto env = desktop_env(home);
  env["ZELV_SHELL_AUTOMATION"] = "1";
  Driver driver(home, env);
  ASSERT_TRUE(driver.web.wait_ready()) << read_file(driver.log);
  ASSERT_FALSE(driver.web.start(kTestPageExe).empty()) << read_file(driver.log);

  // The session drives the program's own page in its own window.
  EXPECT_EQ(driver.web.url(), "zelvapp://localhost/index.html");
  EXPECT_EQ(driver.web.execute("return document.title;"), "ZELV");
  ASSERT_FALSE(driver.web.wait_for(".blocks .green").is_null());

  struct Case {
    std::string command;
    nlohmann::json args, expected;
  } cases[] = {
      {"app_dir", nlohmann::json::object(), {{"status", 200}, {"value", home / "ZELV"}}},
      {"nope", nlohmann::json::object(), {{"status", 400}, {"value", "Command nope not found"}}},
      {"plugin:window|maximize", nlohmann::json::object(),
       {{"status", 400},
        {"value", "plugin:window|maximize not allowed: the main window's page holds no grant for it"}}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(driver.web.execute_async(kInvoke, {c.command, c.args}), c.expected) << c.command;
}

// Without the switch the program takes no driver: a driver aimed at its
// inspector address gets no session (it would have one at once with the
// switch; the wait only bounds how long the test looks).
TEST(DrivenWindow, WithoutTheSwitchNoSessionStarts) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X server: run under xvfb-run -a dbus-run-session";
  TempDir home;
  auto env = desktop_env(home);
  const int inspector = zelv_test::free_local_port();
  env["WEBKIT_INSPECTOR_SERVER"] = "127.0.0.1:" + std::to_string(inspector);
  Child zelv({kTestPageExe}, env);
  ASSERT_TRUE(await_hook(zelv, home / "hook.txt", "done"));
  const int port = zelv_test::free_local_port();
  Child driver({"/bin/sh", "-c",
                "exec WebKitWebDriver --port=" + std::to_string(port) + " --target=127.0.0.1:" +
                    std::to_string(inspector) + " >>'" + std::string(home / "driver.log") + "' 2>&1"},
               env);
  WebDriver web(port);
  ASSERT_TRUE(web.wait_ready());
  web.set_read_timeout(5);
  EXPECT_TRUE(web.attach().empty());
  driver.kill(SIGTERM);
  driver.wait();
  zelv.kill(SIGTERM);
  zelv.wait();
}
