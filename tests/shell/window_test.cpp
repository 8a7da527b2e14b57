// The real program's desktop window under an X server of its own (CTest runs
// this binary under xvfb-run and dbus-run-session): the window's properties
// as the X tools see them, a screenshot that shows the test page, and the
// page's calls through the bridge, reported by the shell's test hook.
#include <gtest/gtest.h>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <regex>
#include <set>

#include "tests/app/test_util.hpp"
#include "tests/shell/desktop_env.hpp"
#include "tests/shell/command_output.hpp"

using zelv_test::base_env;
using zelv_test::desktop_env;
using zelv_test::Child;
using zelv_test::read_file;
using zelv_test::TempDir;
namespace fs = std::filesystem;

namespace {

const std::string kExe = ZELV_EXE;

// A 3×2 red PNG.
const std::string kPng(
    "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x03\x00\x00\x00\x02\x08\x02"
    "\x00\x00\x00\x12\x16\xf1\x4d\x00\x00\x00\x10\x49\x44\x41\x54\x78\x9c\x63\xf8\xcf\xc0\x00\x41\x0c\x70"
    "\x16\x00\x41\xd2\x05\xfb\x87\xf0\xb9\x48\x00\x00\x00\x00\x49\x45\x4e\x44\xae\x42\x60\x82",
    73);

std::string run(const std::string& command) { return zelv_test::command_output(command); }


// The hook's messages by kind (the last of each) once "done" arrived, or the
// time is up; `ipc` gets every IPC decision the shell noted.
std::map<std::string, nlohmann::json> page_reports(Child& zelv, const std::string& hook,
                                                   std::vector<nlohmann::json>& ipc) {
  std::map<std::string, nlohmann::json> reports;
  for (int i = 0; i < 300 && !reports.count("done"); ++i) {
    if (!zelv.alive_after(100)) break;
    std::istringstream lines(read_file(hook));
    std::string line;
    ipc.clear();
    while (std::getline(lines, line)) {
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (!j.is_object() || !j.contains("kind")) continue;
      reports[j["kind"].get<std::string>()] = j["value"];
      if (j["kind"] == "ipc") ipc.push_back(j["value"]);
    }
  }
  return reports;
}

// A foreign page on 127.0.0.1 that calls the bridge from a frame and tells
// its parent what it got.
const char* kFramePage = R"(<!doctype html><script>
fetch("ipc://localhost/app_dir", { method: "POST", body: "{}" }).then(
  (r) => r.text().then((t) => parent.postMessage({ status: r.status, body: t }, "*")),
  (e) => parent.postMessage({ failed: String(e) }, "*"));
</script>)";

// The top-level window titled "ZELV" of 800×600 (GTK's leader window carries
// the title too).
std::string find_window() {
  std::istringstream tree(run("xwininfo -root -tree"));
  std::string line;
  std::regex entry(R"(^\s*(0x[0-9a-f]+) "ZELV": .* (\d+)x(\d+)\+)");
  std::smatch m;
  while (std::getline(tree, line))
    if (std::regex_search(line, m, entry) && m[2] == "800" && m[3] == "600") return m[1];
  return "";
}

// Counts the pixels of each exact colour in an XWD image of 24/32-bit depth.
std::map<std::uint32_t, std::size_t> colour_counts(const std::string& xwd) {
  std::map<std::uint32_t, std::size_t> counts;
  auto be32 = [&](std::size_t at) {
    const auto* p = reinterpret_cast<const unsigned char*>(xwd.data()) + at;
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
  };
  if (xwd.size() < 100) return counts;
  std::uint32_t header = be32(0), width = be32(16), height = be32(20), byte_order = be32(28), bpp = be32(44),
                stride = be32(48), red = be32(56), green = be32(60), blue = be32(64), ncolors = be32(76);
  if (bpp != 32) return counts;
  std::size_t data = header + std::size_t(ncolors) * 12;
  if (xwd.size() < data + std::size_t(stride) * height) return counts;
  auto shift_of = [](std::uint32_t mask) { int s = 0; while (mask && !(mask & 1)) { mask >>= 1; ++s; } return s; };
  for (std::uint32_t y = 0; y < height; ++y)
    for (std::uint32_t x = 0; x < width; ++x) {
      const auto* p = reinterpret_cast<const unsigned char*>(xwd.data()) + data + std::size_t(y) * stride + x * 4;
      std::uint32_t v = byte_order == 0 ? (p[0] | (p[1] << 8) | (p[2] << 16) | (std::uint32_t(p[3]) << 24))
                                        : ((std::uint32_t(p[0]) << 24) | (p[1] << 16) | (p[2] << 8) | p[3]);
      std::uint32_t r = (v & red) >> shift_of(red), g = (v & green) >> shift_of(green), b = (v & blue) >> shift_of(blue);
      ++counts[(r << 16) | (g << 8) | b];
    }
  return counts;
}

}  // namespace

TEST(Window, OpensOnTheTestPageAndTheBridgeAnswersThePage) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X server: run under xvfb-run -a dbus-run-session";
  TempDir home;
  httplib::Server foreign;
  foreign.Get("/frame.html", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(kFramePage, "text/html");
  });
  int port = foreign.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { foreign.listen_after_bind(); });
  const std::string foreign_origin = "http://127.0.0.1:" + std::to_string(port);
  auto env = desktop_env(home);
  env["ZELV_SHELL_TEST_FRAME"] = foreign_origin + "/frame.html";
  zelv_test::install_opener_stand_in(home);
  // Files for asset addresses: in the application folder, a preview folder
  // of the temp folder, and outside the scope (also behind a link).
  fs::create_directories(home / "ZELV/pics");
  zelv_test::write_file(home / "ZELV/pics/a b%.png", kPng);
  zelv_test::write_file(home / "secret.png", kPng);
  fs::create_symlink(home / "secret.png", home / "ZELV/pics/link.png");
  for (const char* dir : {"tmp/zelv-media-preview-1", "tmp/other"}) {
    fs::create_directories(home / dir);
    zelv_test::write_file(home / (std::string(dir) + "/p.png"), kPng);
  }
  env["TMPDIR"] = home / "tmp";

  Child zelv({kExe}, env);
  std::vector<nlohmann::json> ipc;
  auto reports = page_reports(zelv, home / "hook.txt", ipc);
  foreign.stop();
  serving.join();
  ASSERT_TRUE(reports.count("done")) << zelv.out() << zelv.err();

  // The page's scripts: the hashed inline script and the module script ran;
  // the inline event handler was blocked by the policy header.
  EXPECT_EQ(reports["inline-script-ran"], true);
  EXPECT_EQ(reports["module-ran"], true);
  EXPECT_FALSE(reports.count("inline-handler-ran"));

  // Calls through the bridge: a reply, an invalid-args error, an unknown
  // command, and fifty calls at once.
  EXPECT_EQ(reports["app_dir"], nlohmann::json({{"ok", home / "ZELV"}}));
  ASSERT_TRUE(reports["get_render"].contains("err")) << reports["get_render"];
  EXPECT_TRUE(reports["get_render"]["err"].get<std::string>().starts_with("invalid args `id` for command `get_render`"))
      << reports["get_render"];
  EXPECT_EQ(reports["nope"], nlohmann::json({{"err", "Command nope not found"}}));
  EXPECT_EQ(reports["parallel"], 50);

  // Shell operations: refused unless granted; the window and app queries.
  auto not_allowed = [](const std::string& op) {
    return nlohmann::json({{"err", op + " not allowed: the main window's page holds no grant for it"}});
  };
  nlohmann::json expected_operations = {
      {"plugin:window|maximize", not_allowed("plugin:window|maximize")},
      {"plugin:window|set_title", not_allowed("plugin:window|set_title")},
      {"plugin:webview|create_webview", not_allowed("plugin:webview|create_webview")},
      {"plugin:window|title", {{"ok", "ZELV"}}},
      {"plugin:window|is_decorated", {{"ok", false}}},
      {"plugin:window|theme", {{"ok", "dark"}}},
      {"plugin:app|version", {{"ok", "0.12.1"}}},
      {"plugin:app|name", {{"ok", "ZELV"}}},
      {"plugin:os|platform", {{"ok", "linux"}}},
      {"plugin:menu|new", {{"err", "plugin:menu|new is not supported"}}},
      {"plugin:updater|download_and_install",
       {{"err", "plugin:updater|download_and_install: no update was found with that id"}}},
      {"plugin:updater|install", {{"err", "plugin:updater|install: no update was found with that id"}}},
  };
  EXPECT_EQ(reports["operations"], expected_operations) << reports["operations"].dump(1);

  // shell open: http, https and mailto reach the desktop's opener, nothing else.
  const std::string only = "plugin:shell|open: only http, https and mailto addresses are opened";
  nlohmann::json expected_open = {
      {"https://example.org/x", {{"ok", nullptr}}},
      {"mailto:a@example.org", {{"ok", nullptr}}},
      {"file:///etc/passwd", {{"err", only}}},
      {"javascript:alert(1)", {{"err", only}}},
  };
  EXPECT_EQ(reports["shell-open"], expected_open) << reports["shell-open"].dump(1);
  auto lines_opened = [&] {
    std::string text = read_file(home / "opened.txt");
    return std::count(text.begin(), text.end(), '\n');
  };
  for (int i = 0; i < 50 && lines_opened() < 2; ++i) zelv.alive_after(100);
  std::string opened = read_file(home / "opened.txt");
  EXPECT_NE(opened.find("https://example.org/x\n"), std::string::npos) << opened;
  EXPECT_NE(opened.find("mailto:a@example.org\n"), std::string::npos) << opened;
  EXPECT_EQ(std::count(opened.begin(), opened.end(), '\n'), 2) << opened;

  // fs exists: allowed in the application's folders, refused under ~/ZELV
  // and in the web view's data, also when spelled with "..".
  const std::string app_id = "app.zelv.desktop";
  auto outside = [](const std::string& path) {
    return nlohmann::json({{"err", "plugin:fs|exists: the path is outside the allowed scope: " + path}});
  };
  nlohmann::json expected_exists = {
      {home / (".cache/" + app_id + "/nothing-here"), {{"ok", false}}},
      {home / (".local/share/" + app_id), {{"ok", true}}},
      {home / "ZELV/config", outside(home / "ZELV/config")},
      {home / (".local/share/" + app_id + "/localstorage/x"), outside(home / (".local/share/" + app_id + "/localstorage/x"))},
      {home / (".cache/" + app_id + "/../../ZELV"), outside(home / (".cache/" + app_id + "/../../ZELV"))},
  };
  EXPECT_EQ(reports["fs-exists"], expected_exists) << reports["fs-exists"].dump(1);

  // The foreign frame's call is refused before any handler runs, and the
  // frame gets no answer it can read.
  ASSERT_TRUE(reports.count("frame"));
  EXPECT_FALSE(reports["frame"].contains("timeout")) << reports["frame"];
  EXPECT_FALSE(reports["frame"].value("status", 0) == 200) << reports["frame"];
  std::size_t page_calls = 0, refused = 0;
  for (const auto& call : ipc) {
    if (call["origin"] == "zelvapp://localhost" && call["refused"] == false) ++page_calls;
    if (call["origin"] == foreign_origin) {
      EXPECT_EQ(call["refused"], true) << call;
      ++refused;
    }
  }
  EXPECT_EQ(page_calls, 83u);

  // The link handler: registered as the default for zelv links, then not.
  EXPECT_EQ(reports["link-handler"], nlohmann::json({{"register-0", {{"ok", nullptr}}},
                                                     {"is_registered-1", {{"ok", true}}},
                                                     {"unregister-2", {{"ok", nullptr}}},
                                                     {"is_registered-3", {{"ok", false}}}}));
  EXPECT_NE(read_file(home / ".config/mimeapps.list").find("x-scheme-handler/zelv=app.zelv.desktop.desktop"),
            std::string::npos);
  EXPECT_FALSE(fs::exists(home / ".local/share/applications/app.zelv.desktop.desktop"));

  // A channel: all 1,000 messages and "Ready" in order before the reply; a
  // reference that is not the call's channel is an invalid argument.
  EXPECT_EQ(reports["channel"], nlohmann::json({{"reply", {{"ok", "done"}}},
                                                {"count", 1001},
                                                {"inOrder", true},
                                                {"last", {{"msg", ""}, {"status", "Ready"}}}}))
      << reports["channel"];
  EXPECT_EQ(reports["channel-foreign"],
            nlohmann::json({{"err", "invalid args `reader` for command `chat`: invalid channel value `\"channel 1\"`, "
                                    "expected a string in the `__CHANNEL__:ID` format"}}));

  // Pictures at asset addresses: in scope they load; outside the scope (also
  // through "..", a link or a temp folder that is not a preview's) they fail.
  const auto& assets = reports["assets"];
  const nlohmann::json picture = {{"width", 3}, {"height", 2}}, failed = {{"failed", true}};
  EXPECT_EQ(assets["app-folder"], picture) << assets;
  EXPECT_EQ(assets["preview"], picture) << assets;
  for (const char* refused : {"other-temp", "outside", "dotdot", "link-out", "missing"})
    EXPECT_EQ(assets[refused], failed) << refused;
  // No link started this program.
  EXPECT_EQ(assets["current"], nlohmann::json({{"ok", nullptr}}));
  EXPECT_EQ(refused, 1u) << nlohmann::json(ipc).dump();

  // The window as the X server sees it.
  std::string id = find_window();
  ASSERT_FALSE(id.empty()) << run("xwininfo -root -tree");
  std::string info = run("xwininfo -id " + id);
  EXPECT_NE(info.find("Width: 800"), std::string::npos) << info;
  EXPECT_NE(info.find("Height: 600"), std::string::npos) << info;
  std::string props = run("xprop -id " + id);
  EXPECT_NE(props.find("WM_NAME(STRING) = \"ZELV\""), std::string::npos) << props;
  EXPECT_NE(props.find("program specified minimum size: 640 by"), std::string::npos) << props;
  // Maximized requested (no window manager runs here to apply it).
  EXPECT_NE(props.find("_NET_WM_STATE_MAXIMIZED_VERT"), std::string::npos) << props;
  EXPECT_NE(props.find("_NET_WM_STATE_MAXIMIZED_HORZ"), std::string::npos) << props;
  // Motif hints: the decorations flag set, no decorations.
  EXPECT_NE(props.find("_MOTIF_WM_HINTS(_MOTIF_WM_HINTS) = 0x2, 0x0,"), std::string::npos) << props;
  EXPECT_NE(props.find("_GTK_THEME_VARIANT(UTF8_STRING) = \"dark\""), std::string::npos) << props;
  EXPECT_NE(props.find("Icon (32 x 32)"), std::string::npos) << props;

  // A screenshot of the window shows the page's three colour blocks.
  std::string shot = home / "shot.xwd";
  run("xwd -silent -id " + id + " -out " + shot);
  auto counts = colour_counts(read_file(shot));
  ASSERT_FALSE(counts.empty()) << "no 32-bit XWD image";
  for (std::uint32_t colour : {0xFF0000u, 0x00FF00u, 0x0000FFu})
    EXPECT_GE(counts[colour], 200u * 200u * 9 / 10) << std::hex << colour;
  std::size_t largest = 0;
  for (const auto& [c, n] : counts) largest = std::max(largest, n);
  EXPECT_LT(largest, std::size_t(800) * 600) << "the window is one colour";

  zelv.kill(SIGTERM);
  zelv.wait();
}

// A running window whose page has made its calls; later launches of the
// test share its environment.
class RunningWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X server: run under xvfb-run -a dbus-run-session";
    env = desktop_env(home);
    for (const auto& [k, v] : extra_env()) env[k] = v;
    window = std::make_unique<Child>(std::vector<std::string>{kExe}, env);
    ASSERT_TRUE(page_reports(*window, home / "hook.txt", ipc).count("done")) << window->out() << window->err();
  }

  virtual std::map<std::string, std::string> extra_env() const { return {}; }
  void drop_a_file();

  TempDir home;
  std::map<std::string, std::string> env;
  std::unique_ptr<Child> window;
  std::vector<nlohmann::json> ipc;
};

TEST_F(RunningWindow, SecondLaunchesHandOverToIt) {
  Child& first = *window;

  // One link: handed over, announced to the page, then the guard line.
  auto second = zelv_test::run_to_end({kExe, "zelv://model/org/repo"}, env);
  EXPECT_EQ(second.status, 0) << second.out << second.err;
  EXPECT_NE(second.out.find("ZELV is already running; this launch was handed over to it.\n"), std::string::npos);
  const std::string guard = "a new app instance was opened with [\"" + kExe +
                            "\", \"zelv://model/org/repo\"] and the deep link event was already triggered\n";
  ASSERT_TRUE(first.wait_for_stdout(guard)) << first.out();
  EXPECT_NE(first.out().find("deep link URLs: [\"zelv://model/org/repo\"]\n" + guard), std::string::npos)
      << first.out();
  std::map<std::string, nlohmann::json> reports;
  for (int i = 0; i < 50 && !reports.count("event"); ++i) {
    first.alive_after(100);
    reports = page_reports(first, home / "hook.txt", ipc);
  }
  EXPECT_EQ(reports["event"],
            nlohmann::json({{"name", "deep-link://new-url"}, {"payload", {"zelv://model/org/repo"}}}));

  // Two links, or an option beside a link: only the guard line.
  struct Case {
    std::vector<std::string> args;
    std::string listed;
  } cases[] = {
      {{"zelv://model/a/b", "zelv://model/c/d"}, "\"zelv://model/a/b\", \"zelv://model/c/d\""},
      {{"--serve", "true", "zelv://model/a/b"}, "\"--serve\", \"true\", \"zelv://model/a/b\""},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {kExe};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    std::size_t before = first.out().size();
    auto r = zelv_test::run_to_end(argv, env);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    std::string line = "a new app instance was opened with [\"" + kExe + "\", " + c.listed +
                       "] and the deep link event was already triggered\n";
    ASSERT_TRUE(first.wait_for_stdout(line)) << first.out();
    EXPECT_EQ(first.out().substr(before), line);
  }

  // The page ends the program: the loop's exit code is the process's status.
  auto ends = zelv_test::run_to_end({kExe, "zelv://test/exit/7"}, env);
  EXPECT_EQ(ends.status, 0) << ends.out << ends.err;
  EXPECT_EQ(first.wait(), 7) << first.out() << first.err();
}

TEST_F(RunningWindow, TheProgramRestartsWithItsArguments) {
  Child& first = *window;
  auto count_done = [&] {
    std::string hook = read_file(home / "hook.txt");
    std::size_t n = 0;
    for (std::size_t at = 0; (at = hook.find("\"kind\":\"done\"", at)) != std::string::npos; ++at) ++n;
    return n;
  };
  ASSERT_EQ(count_done(), 1u);
  EXPECT_EQ(zelv_test::run_to_end({kExe, "zelv://test/restart"}, env).status, 0);
  // The same process runs the program again: the page loads and calls anew.
  for (int i = 0; i < 300 && count_done() < 2; ++i) ASSERT_TRUE(first.alive_after(100)) << first.out() << first.err();
  EXPECT_EQ(count_done(), 2u);
  // It took the bus name again: a later launch reaches it.
  EXPECT_EQ(zelv_test::run_to_end({kExe, "zelv://test/close"}, env).status, 0);
  EXPECT_EQ(first.wait(), 0) << first.out() << first.err();
}

// Waits for the hook's report of `kind`.
nlohmann::json await_report(Child& zelv, const std::string& hook, const std::string& kind) {
  std::vector<nlohmann::json> ipc;
  for (int i = 0; i < 200; ++i) {
    auto reports = page_reports(zelv, hook, ipc);
    if (reports.count(kind)) return reports[kind];
    if (!zelv.alive_after(100)) break;
  }
  return nullptr;
}

TEST_F(RunningWindow, DialogsAreAnsweredWhenTheUserClosesThem) {
  Child& first = *window;
  const std::string picture = home / "elsewhere/picked.png";
  fs::create_directories(home / "elsewhere");
  zelv_test::write_file(picture, kPng);
  EXPECT_EQ(zelv_test::run_to_end({kExe, "zelv://test/open" + picture}, env).status, 0);
  std::string id = run("xdotool search --sync --name 'Pick a picture' | head -1");
  ASSERT_FALSE(id.empty());
  id.pop_back();
  // Typed into the chooser's location field until the page has its answer
  // (keys sent before the dialog takes input are lost).
  nlohmann::json picked;
  for (int attempt = 0; attempt < 10 && picked.is_null(); ++attempt) {
    run("xdotool windowfocus --sync " + id + " key --clearmodifiers ctrl+l key ctrl+a type --delay 5 '" + picture + "'");
    run("xdotool key --window " + id + " Return");
    for (int i = 0; i < 30 && picked.is_null(); ++i) {
      std::vector<nlohmann::json> ipc;
      auto reports = page_reports(first, home / "hook.txt", ipc);
      if (reports.count("picked")) picked = reports["picked"];
      else first.alive_after(100);
    }
  }
  nlohmann::json expected = {{"before", {{"failed", true}}}, {"picked", {{"ok", picture}}},
                             {"after", {{"width", 3}, {"height", 2}}}};
  EXPECT_EQ(picked, expected);

  EXPECT_EQ(zelv_test::run_to_end({kExe, "zelv://test/message"}, env).status, 0);
  id = run("xdotool search --sync --name 'A message' | head -1");
  ASSERT_FALSE(id.empty());
  id.pop_back();
  run("xdotool windowfocus --sync " + id + " key Return");
  EXPECT_EQ(await_report(first, home / "hook.txt", "message"), nlohmann::json({{"ok", true}}));
}

TEST_F(RunningWindow, ADroppedFileReachesThePageAsEvents) { drop_a_file(); }

// At twice the scale the page gets the same physical pixels.
class ScaledWindow : public RunningWindow {
  std::map<std::string, std::string> extra_env() const override { return {{"GDK_SCALE", "2"}}; }
};
TEST_F(ScaledWindow, ADroppedFileReachesThePageInPhysicalPixels) { drop_a_file(); }

void RunningWindow::drop_a_file() {
  Child& first = *window;
  const std::string dropped = home / "elsewhere/dropped.png";
  fs::create_directories(home / "elsewhere");
  zelv_test::write_file(dropped, kPng);
  auto source_env = env;
  source_env.erase("GDK_SCALE");  // the source stays where the pointer starts
  Child source({ZELV_DRAG_SOURCE, dropped}, source_env);
  ASSERT_FALSE(run("xdotool search --sync --name 'drag source'").empty());
  // Press on the source, move onto the page in steps, release.
  run("xdotool mousemove 1000 100 mousedown 1");
  // Until the page has seen the drag enter (the pointer stays on the page).
  nlohmann::json seen;
  for (int i = 0; i < 100 && seen.is_null(); ++i) {
    run("xdotool mousemove " + std::to_string(std::max(400, 980 - 40 * i)) + " 300");
    std::vector<nlohmann::json> ipc;
    auto reports = page_reports(first, home / "hook.txt", ipc);
    if (reports.count("drag-seen")) seen = reports["drag-seen"];
  }
  ASSERT_FALSE(seen.is_null());
  run("xdotool mousemove 401 300");
  run("xdotool mousemove 400 300");
  run("xdotool mousemove 401 300 mouseup 1");
  auto drags = await_report(first, home / "hook.txt", "drags");
  ASSERT_TRUE(drags.is_array() && drags.size() >= 2) << drags;
  EXPECT_EQ(drags.front()["name"], "drag-drop://enter") << drags;
  EXPECT_EQ(drags.front()["payload"]["paths"], nlohmann::json({dropped}));
  // The drop is where the pointer last moved (the window sits at the
  // screen's origin: page pixels are screen pixels here).
  const auto& drop = drags.back();
  EXPECT_EQ(drop["name"], "drag-drop://drop") << drags;
  EXPECT_EQ(drop["payload"]["paths"], nlohmann::json({dropped}));
  EXPECT_EQ(drop["payload"]["position"], drags[drags.size() - 2]["payload"]["position"]) << drags;
  EXPECT_EQ(drop["payload"]["position"]["y"], 300);
  EXPECT_GE(drop["payload"]["position"]["x"].get<int>(), 400);
  EXPECT_LE(drop["payload"]["position"]["x"].get<int>(), 401);
  // No page drop, and the page stayed (no second load).
  std::vector<nlohmann::json> ipc;
  auto reports = page_reports(first, home / "hook.txt", ipc);
  EXPECT_FALSE(reports.count("page-drop"));
  std::string hook = read_file(home / "hook.txt");
  EXPECT_EQ(hook.find("\"kind\":\"module-ran\""), hook.rfind("\"kind\":\"module-ran\""));
  source.kill(SIGTERM);
  source.wait();
}

TEST_F(RunningWindow, OneShotLaunchesAreRefusedAndClosingEndsWithStatusZero) {
  Child& first = *window;

  // A one-shot action is not handed over: the running instance's database
  // lock refuses it, and the running window sees nothing.
  std::size_t before = first.out().size();
  auto once = zelv_test::run_to_end({kExe, "--install-hf-token", "hf_SECRET"}, env);
  EXPECT_EQ(once.status, 1);
  EXPECT_NE(once.err.find("ZELV is already running"), std::string::npos) << once.err;
  EXPECT_TRUE(first.alive_after(300));
  EXPECT_EQ(first.out().substr(before), "");

  auto closing = zelv_test::run_to_end({kExe, "zelv://test/close"}, env);
  EXPECT_EQ(closing.status, 0) << closing.out << closing.err;
  EXPECT_EQ(first.wait(), 0) << first.out() << first.err();
  EXPECT_TRUE(find_window().empty());
}

// A first launch's lone link is the page's current link; no line is printed
// for it.
TEST(Window, AFirstLaunchsLinkIsTheCurrentLink) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X server: run under xvfb-run -a dbus-run-session";
  TempDir home;
  Child zelv({kExe, "zelv://model/first/link"}, desktop_env(home));
  std::vector<nlohmann::json> ipc;
  auto reports = page_reports(zelv, home / "hook.txt", ipc);
  ASSERT_TRUE(reports.count("done")) << zelv.out() << zelv.err();
  EXPECT_EQ(reports["assets"]["current"], nlohmann::json({{"ok", {"zelv://model/first/link"}}}));
  EXPECT_EQ(zelv.out().find("deep link URLs"), std::string::npos) << zelv.out();
  zelv.kill(SIGTERM);
  zelv.wait();
}

// The program as shipped, with the built front end: the page mounts and makes
// its start-up calls through the bridge, each taken.
TEST(Window, TheBuiltPageMountsAndCallsTheBackEnd) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X server: run under xvfb-run -a dbus-run-session";
  if (std::string(ZELV_PAGE_PACKED) != "page") GTEST_SKIP() << "this build packs no front end";
  TempDir home;
  Child zelv({ZELV_REAL_EXE}, desktop_env(home));
  const std::set<std::string> wanted = {"plugin:os|platform", "system_info", "get_zelv_settings", "api_get_me",
                                        "get_queue", "list_render_dir", "list_render_directories", "model_list"};
  std::map<std::string, bool> taken;  // command -> every call taken
  for (int i = 0; i < 300; ++i) {
    if (!zelv.alive_after(100)) break;
    taken.clear();
    std::istringstream lines(read_file(home / "hook.txt"));
    std::string line;
    while (std::getline(lines, line)) {
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (!j.is_object() || j.value("kind", "") != "ipc") continue;
      const auto& v = j["value"];
      bool ok = v["origin"] == "zelvapp://localhost" && v["refused"] == false;
      auto [it, fresh] = taken.emplace(v["command"].get<std::string>(), ok);
      if (!fresh) it->second = it->second && ok;
    }
    if (std::all_of(wanted.begin(), wanted.end(), [&](const std::string& c) { return taken.count(c); })) break;
  }
  for (const auto& c : wanted) {
    ASSERT_TRUE(taken.count(c)) << c << " never called; " << zelv.out() << zelv.err();
    EXPECT_TRUE(taken[c]) << c << " refused";
  }
}
