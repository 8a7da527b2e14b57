// The program's window driven by WebKitWebDriver (CTest runs this binary
// under xvfb-run and dbus-run-session): the driver starts our executable as
// its browser, and the test reads and works the page through WebDriver.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <mutex>
#include <set>

#include "store/db_queue.hpp"
#include "tests/app/test_util.hpp"
#include "tests/shell/desktop_env.hpp"
#include "tests/app/tiny_zimage.hpp"
#include "tests/support/fake_service.hpp"
#include "tests/support/webdriver.hpp"

using zelv_test::base_env;
using zelv_test::desktop_env;
using zelv_test::Child;
using zelv_test::read_file;
using zelv_test::TempDir;
using zelv_test::Driver;
using zelv_test::WebDriver;
namespace fs = std::filesystem;

namespace {

const std::string kTestPageExe = ZELV_EXE;


// Until the test page reported `kind` through the shell's test hook.
bool await_hook(Child& zelv, const std::string& hook, const std::string& kind) {
  for (int i = 0; i < 300; ++i) {
    if (read_file(hook).find("\"kind\":\"" + kind + "\"") != std::string::npos) return true;
    if (!zelv.alive_after(100)) return false;
  }
  return false;
}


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
  ASSERT_FALSE(driver.start(kTestPageExe).empty()) << driver.output();

  // The session drives the program's own page in its own window.
  EXPECT_EQ(driver.web->url(), "zelvapp://localhost/index.html");
  EXPECT_EQ(driver.web->execute("return document.title;"), "ZELV");
  ASSERT_FALSE(driver.web->wait_for(".blocks .green").is_null());

  struct Case {
    std::string command;
    nlohmann::json args, expected;
  } cases[] = {
      {"app_dir", nlohmann::json::object(), {{"status", 200}, {"value", home / "ZELV"}}},
      {"nope", nlohmann::json::object(), {{"status", 400}, {"value", "Command nope not found"}}},
      {"plugin:window|maximize", nlohmann::json::object(),
       {{"status", 400},
        {"value", "plugin:window|maximize not allowed: the main window's page holds no grant for it"}}},
      {"plugin:updater|download", {{"rid", 99}},
       {{"status", 400}, {"value", "plugin:updater|download: no update was found with that id"}}},
      {"plugin:updater|install", {{"rid", "1"}},
       {{"status", 400}, {"value", "plugin:updater|install: no update was found with that id"}}},
      {"plugin:updater|nope", nlohmann::json::object(),
       {{"status", 400}, {"value", "plugin:updater|nope not allowed: the main window's page holds no grant for it"}}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(driver.web->execute_async(kInvoke, {c.command, c.args}), c.expected) << c.command;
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

namespace {

const std::string kRealExe = ZELV_REAL_EXE;

// Sets a form control's value as typing and leaving it would, so the page's
// input and change handlers run; answers the value it holds after.
const char* kSetValue = R"(
const [selector, value] = arguments;
const el = document.querySelector(selector);
if (!el) return null;
const proto = el instanceof HTMLSelectElement ? HTMLSelectElement.prototype
            : el instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
Object.getOwnPropertyDescriptor(proto, "value").set.call(el, value);
el.dispatchEvent(new Event("input", { bubbles: true }));
el.dispatchEvent(new Event("change", { bubbles: true }));
return el.value;
)";

// The real program with the built page, worked by the driver. Its Hub
// cache is empty and the Hub unreachable (a closed proxy), unless a test
// writes models into `hub_cache()` first; the service is `service`.
class RealPage : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X server: run under xvfb-run -a dbus-run-session";
    if (std::string(ZELV_PAGE_PACKED) != "page") GTEST_SKIP() << "this build packs no front end";
    env = desktop_env(home);
    env["ZELV_SHELL_AUTOMATION"] = "1";
    env["HF_HOME"] = home / "hf";
    env["ZELV_TEST_SERVICE_BASE_PATH"] = service.url();
    for (const char* proxy : {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY"})
      env[proxy] = "http://127.0.0.1:9";
    env["no_proxy"] = env["NO_PROXY"] = "127.0.0.1";
    env["OMP_NUM_THREADS"] = "2";
    service.answer({404, "{}"});
    service.answer_path("/api-me", {401, "Unauthorized", "text/plain"});
  }
  void launch() {
    driver = std::make_unique<Driver>(home, env);
    ASSERT_FALSE(driver->launch(kRealExe).empty()) << driver->output();
  }
  std::string hub_cache() const { return home / "hf/hub"; }
  WebDriver& web() { return *driver->web; }
  std::string log() const { return driver ? driver->output() : std::string(); }
  // Posts one call through the page's bridge; {status, value}.
  nlohmann::json invoke(const std::string& command, nlohmann::json args = nlohmann::json::object()) {
    return web().execute_async(kInvoke, {command, std::move(args)});
  }
  nlohmann::json set_value(const std::string& selector, const std::string& value) {
    return web().execute(kSetValue, {selector, value});
  }
  // Until `script` (a function body) returns something other than null/false.
  nlohmann::json until(const std::string& script, nlohmann::json args = nlohmann::json::array(), int tries = 300) {
    for (int i = 0; i < tries; ++i) {
      auto v = web().execute(script, args);
      if (!v.is_null() && v != false && !WebDriver::is_error(v)) return v;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return nullptr;
  }

  TempDir home;
  zelv_test::FakeService service;
  std::map<std::string, std::string> env;
  std::unique_ptr<Driver> driver;
};

}  // namespace

// Through the page: a queue job paused reaches the queue database; a tiny
// Z-Image render queued from the Generate form runs to FINISHED; its PNG is
// decoded in the local gallery; "Rotate Image 90" on it runs rotate_image.
TEST_F(RealPage, QueueRenderGalleryAndRotate) {
  // A job the runner leaves alone (it ended), and the tiny model (written
  // under the repository the engine reads for every Z-Image id).
  fs::create_directories(home / "ZELV/config");
  fs::permissions(home / "ZELV/config", fs::perms::owner_all, fs::perm_options::replace);
  {
    auto q = zelv_store::db_queue::load_queue_at(home / "ZELV/config/render-queue-v0.9.13.db");
    ASSERT_TRUE(q.ok()) << q.error();
    zelv_records::entities::queue::RenderModelV3 r;
    r.id = "d1";
    r.status = "ERROR";
    r.pos = "kept for later";
    ASSERT_TRUE(zelv_store::db_queue::update_render(*q, r).ok());
  }
  ASSERT_TRUE(zelv_tensor::manual_seed(zelv_tensor::Device::cpu(), 3).ok());
  zelv_test::tiny_zimage::write(hub_cache());
  launch();

  // Pause: the card shows it and the stored record says so.
  auto pause = web().wait_for("button[aria-label=\"Pause queue job d1\"]");
  ASSERT_FALSE(pause.is_null()) << log();
  web().click(pause);
  nlohmann::json stored = nlohmann::json::object();
  for (int i = 0; i < 100 && stored.value("status", "") != "PAUSED"; ++i) {
    auto got = invoke("get_render", {{"id", "d1"}});
    stored = got["value"].is_object() ? got["value"] : nlohmann::json::object();
    if (stored.value("status", "") != "PAUSED") std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(stored.value("status", ""), "PAUSED") << stored;
  EXPECT_EQ(stored.value("pos", ""), "kept for later");

  // The form: the tiny model, 64 × 48, three steps, a prompt; Generate.
  EXPECT_EQ(set_value("select[aria-label=\"Model pipeline\"]", "Z-IMAGE"), "Z-IMAGE");
  EXPECT_EQ(set_value("input[aria-label=\"Width\"]", "64"), "64");
  EXPECT_EQ(set_value("input[aria-label=\"Height\"]", "48"), "48");
  auto steps = web().execute(R"(
    const label = [...document.querySelectorAll("label")].find((l) => l.textContent.trim().startsWith("STEPS"));
    return label ? label.querySelector("input") !== null : false;)");
  ASSERT_EQ(steps, true);
  web().execute(R"(
    const label = [...document.querySelectorAll("label")].find((l) => l.textContent.trim().startsWith("STEPS"));
    const el = label.querySelector("input");
    Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set.call(el, "3");
    el.dispatchEvent(new Event("input", { bubbles: true }));
    el.dispatchEvent(new Event("change", { bubbles: true }));)");
  auto prompt = web().find("textarea[aria-label=\"Prompt\"]");
  ASSERT_FALSE(prompt.is_null());
  web().type(prompt, "a red fox");
  auto generate = web().find_text("button", "Generate");
  ASSERT_FALSE(generate.is_null());
  web().click(generate);

  // The render runs in the program and ends FINISHED with its PNG (the
  // queue numbers new renders from 1; "d1" brought its own id).
  nlohmann::json finished;
  for (int i = 0; i < 600 && finished.is_null(); ++i) {
    auto got = invoke("get_render", {{"id", "1"}});
    const auto& r = got["value"];
    if (r.is_object() && (r.value("status", "") == "FINISHED" || r.value("status", "") == "ERROR")) finished = r;
    else std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_FALSE(finished.is_null()) << log();
  EXPECT_EQ(finished.value("pos", ""), "a red fox");
  ASSERT_EQ(finished.value("status", ""), "FINISHED") << finished;
  EXPECT_EQ(finished.value("width", 0), 64);
  EXPECT_EQ(finished.value("height", 0), 48);
  const std::string output = finished.value("filename", "");
  EXPECT_TRUE(fs::exists(output)) << output;

  // The local gallery shows it: the picture decoded at its size (while the
  // render ran, the file held the smaller previews).
  auto decoded = until(R"(
    const img = [...document.querySelectorAll('[data-testid="right-panel"] img')]
      .find((i) => i.complete && i.naturalWidth === 64);
    return img ? { width: img.naturalWidth, height: img.naturalHeight } : null;)");
  EXPECT_EQ(decoded, nlohmann::json({{"width", 64}, {"height", 48}})) << log();

  // Home loads the newest output into the image pane's render card; "Rotate
  // Image 90" from its effects menu runs rotate_image and makes the turned
  // copy source 1.
  web().execute(R"(document.dispatchEvent(new KeyboardEvent("keydown", { key: "Home", bubbles: true }));)");
  auto effects = web().wait_for("article[data-testid=\"render-card\"] button[aria-label=\"Image effects\"]");
  ASSERT_FALSE(effects.is_null()) << log();
  EXPECT_EQ(web().click(effects), nullptr);
  auto rotate = web().wait_for_text("*[@role='menuitem']", "Rotate Image 90");
  ASSERT_FALSE(rotate.is_null());
  EXPECT_EQ(web().click(rotate), nullptr);
  auto source = until(R"(
    const img = document.querySelector('[data-testid="source-1-card"] img');
    return img && img.complete && img.naturalWidth > 0
      ? { src: decodeURIComponent(img.src), width: img.naturalWidth, height: img.naturalHeight } : null;)");
  ASSERT_TRUE(source.is_object()) << web().execute("return document.querySelector('[data-testid=\"image-pane\"]').outerHTML;");
  EXPECT_EQ(source["width"], 48);
  EXPECT_EQ(source["height"], 64);
  EXPECT_NE(source["src"].get<std::string>().find("-rot"), std::string::npos) << source;
  std::string rotated = source["src"].get<std::string>();
  rotated = rotated.substr(0, rotated.find('?'));
  rotated = rotated.substr(std::string("asset://localhost").size());
  EXPECT_TRUE(fs::exists(rotated)) << rotated;
}

// The sign-in card against the fake service: the typed email and password
// reach the service once, the key it answers signs the page in (the account
// panel shows the email), and neither the password nor the key is printed.
TEST_F(RealPage, SignInAgainstTheService) {
  const std::string key = "tok-window-7c1e";
  service.answer_path("/api-login", {200, R"({"token":")" + key + R"("})"});
  service.answer_path_with_header(
      "/api-me", "X-API-Key", key,
      {200, R"({"id":"u1","created_at":0,"updated_at":0,"status":"ACTIVE","admin":false,"display_name":"Ann",)"
            R"("email":"ann@example.com","verified":true,"credits":{"available":12.5,"reserved":0}})"});
  launch();

  auto settings = web().wait_for("button[aria-label=\"Settings\"]");
  ASSERT_FALSE(settings.is_null()) << log();
  web().click(settings);
  auto email = web().wait_for("section[aria-label=\"Sign in to ZELV\"] input[aria-label=\"Email\"]");
  ASSERT_FALSE(email.is_null()) << log();
  web().type(email, "ann@example.com");
  auto password = web().find("#login-password");
  ASSERT_FALSE(password.is_null());
  web().type(password, "pw-window-secret");
  auto submit = web().find("section[aria-label=\"Sign in to ZELV\"] button[type=\"submit\"]");
  ASSERT_FALSE(submit.is_null());
  web().click(submit);

  auto account = until(R"(
    const s = document.querySelector('section[aria-label="Account"]');
    return s && s.textContent.includes("ann@example.com") ? true : null;)");
  EXPECT_EQ(account, true) << log();
  EXPECT_TRUE(web().find("section[aria-label=\"Sign in to ZELV\"]").is_null());

  std::vector<std::string> logins;
  for (const auto& r : service.requests())
    if (r.path == "/api-login") logins.push_back(r.method + " " + r.body);
  ASSERT_EQ(logins.size(), 1u);
  auto body = nlohmann::json::parse(logins[0].substr(5), nullptr, false);
  EXPECT_EQ(logins[0].substr(0, 5), "POST ");
  EXPECT_EQ(body, nlohmann::json({{"email", "ann@example.com"}, {"password", "pw-window-secret"}}));
  web().stop();
  const std::string printed = log();
  EXPECT_EQ(printed.find("pw-window-secret"), std::string::npos);
  EXPECT_EQ(printed.find(key), std::string::npos);
}

// The main frame stays on the page: a script sending it to another origin,
// and a new window, both end at the desktop's handler (a stand-in that notes
// what it got) while the window keeps showing the page; a frame of another
// origin inside the page still loads.
TEST(DrivenWindow, TheMainFrameNeverLeavesThePage) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X server: run under xvfb-run -a dbus-run-session";
  TempDir home;
  httplib::Server foreign;
  std::mutex asked_mutex;
  std::set<std::string> asked;
  foreign.Get("/.*", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(asked_mutex);
    asked.insert(req.path);
    res.set_content("<!doctype html><p id=foreign>foreign</p>", "text/html");
  });
  const int port = foreign.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { foreign.listen_after_bind(); });
  const std::string origin = "http://127.0.0.1:" + std::to_string(port);
  zelv_test::install_opener_stand_in(home);
  auto env = desktop_env(home);
  env["ZELV_SHELL_AUTOMATION"] = "1";
  {
    Driver driver(home, env);
    ASSERT_FALSE(driver.launch(kTestPageExe).empty()) << driver.output();
    auto& web = *driver.web;
    web.execute(R"(
      const f = document.createElement("iframe");
      f.id = "inner";
      f.src = arguments[0];
      document.body.appendChild(f);)", {origin + "/inner.html"});
    web.execute(R"(
      const a = document.createElement("a");
      a.id = "out";
      a.target = "_blank";
      a.href = arguments[0];
      a.textContent = "out";
      a.style = "position: fixed; top: 0; left: 0; z-index: 99; background: white;";
      document.body.appendChild(a);)", {origin + "/popup.html"});
    web.click(web.find("#out"));
    web.execute("setTimeout(() => { location.href = arguments[0]; }, 0);", {origin + "/away.html"});
    std::string opened;
    auto both = [&] {
      return opened.find(origin + "/popup.html\n") != std::string::npos &&
             opened.find(origin + "/away.html\n") != std::string::npos;
    };
    for (int i = 0; i < 300 && !both(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      opened = read_file(home / "opened.txt");
    }
    EXPECT_TRUE(both()) << opened;
    EXPECT_EQ(web.url(), "zelvapp://localhost/index.html");
    EXPECT_FALSE(web.find(".blocks .green").is_null());
    // The frame inside the page is the page's business: it was fetched.
    bool framed = false;
    for (int i = 0; i < 100 && !framed; ++i) {
      {
        std::lock_guard lock(asked_mutex);
        framed = asked.count("/inner.html") > 0;
      }
      if (!framed) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(framed);
  }
  foreign.stop();
  serving.join();
}
