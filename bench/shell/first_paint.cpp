// Launch to first paint: the program's window beside a minimal WebKitGTK
// program (minimal_webview.cpp) showing the same page from the same files.
// Two pages: the shell's test page (in the test-page program, which is the
// program's own start-up with that page packed in) and, when it is built,
// the front end (in the program itself). Run by hand under an X server and a
// session bus:
//   xvfb-run -a -s "-screen 0 1280x1024x24" dbus-run-session -- build/bench/shell/zelv_bench_shell_first_paint
//
// "First paint" is one outside measure, the same for every program: from
// just before the program is spawned to the first look at the screen that
// shows one pixel of the page in its exact colour inside the program's own
// top-level window (found by _NET_WM_PID). The test page: the centre of its
// red block (140, 172: 32 px title bar, 40 px padding, 200 px block) reads
// #ff0000. The front end: the middle of its title bar (400, 16) reads
// #181818. The screen is looked at through the X server every millisecond,
// by this process, so every program is timed by one clock from process
// start.
//
// Each launch gets a fresh HOME (so no web cache, databases or settings are
// shared) and ends before the next; the programs take turns, so a change of
// machine load falls on all. One unmeasured launch of each comes first (it
// pulls the libraries into the page cache). Per row: the median, min and max
// of its launches (ms); a row of the program also carries the ratios of its
// median to the minimal rows' medians on the same page.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "tests/shell/desktop_env.hpp"

// After the HTTP client, whose names Xlib's macros (Success, None) would spoil.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kLaunches = 9;

// A pixel of a page, in window coordinates, and its colour (0xRRGGBB).
struct Probe {
  int x, y;
  unsigned long rgb;
};
constexpr Probe kTestPageProbe{140, 172, 0xff0000};
constexpr Probe kFrontEndProbe{400, 16, 0x181818};
constexpr auto kLimit = std::chrono::seconds(60);

// A launched program, its output in `log`; ended (with the web processes it
// started) when it goes away.
class Launched {
 public:
  Launched(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
           const std::string& log) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    std::vector<std::string> args = argv, envs;
    std::vector<char*> cargv, cenv;
    for (auto& a : args) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
    for (auto& e : envs) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    if (::posix_spawn(&pid_, args[0].c_str(), &fa, nullptr, cargv.data(), cenv.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Launched() {
    if (pid_ <= 0 || reaped_) return;
    // The web processes end with the program; they are waited for too, so
    // that the next launch does not share the machine with them.
    auto helpers = zelv_test::children_of(pid_);
    ::kill(pid_, SIGTERM);
    if (!reaped_within(std::chrono::seconds(10))) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    for (pid_t helper : helpers) zelv_test::end_process(helper);
  }
  pid_t pid() const { return pid_; }
  bool running() {
    if (pid_ <= 0 || reaped_) return false;
    reaped_ = ::waitpid(pid_, nullptr, WNOHANG) != 0;
    return !reaped_;
  }

 private:
  bool reaped_within(std::chrono::seconds limit) {
    auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      if (::waitpid(pid_, nullptr, WNOHANG) != 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  pid_t pid_ = -1;
  bool reaped_ = false;
};

// Looks at the screen of $DISPLAY.
class Screen {
 public:
  Screen() : display_(XOpenDisplay(nullptr)) {
    if (!display_) return;
    // Windows come and go between requests (a closing program's): a request
    // about one that is gone fails, and only that request.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    root_ = DefaultRootWindow(display_);
    pid_atom_ = XInternAtom(display_, "_NET_WM_PID", False);
  }
  ~Screen() {
    if (display_) XCloseDisplay(display_);
  }
  bool ok() const { return display_ != nullptr; }

  // The viewable top-level window of process `pid`, if it has one.
  std::optional<Window> window_of(pid_t pid) {
    Window root_return, parent, *children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(display_, root_, &root_return, &parent, &children, &count)) return std::nullopt;
    std::optional<Window> found;
    for (unsigned int i = 0; i < count && !found; ++i) {
      XWindowAttributes attrs;
      if (!XGetWindowAttributes(display_, children[i], &attrs) || attrs.map_state != IsViewable) continue;
      Atom type;
      int format;
      unsigned long items, after;
      unsigned char* data = nullptr;
      if (XGetWindowProperty(display_, children[i], pid_atom_, 0, 1, False, XA_CARDINAL, &type, &format, &items,
                             &after, &data) == Success &&
          data && items == 1 && format == 32 && static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data)) == pid)
        found = children[i];
      if (data) XFree(data);
    }
    if (children) XFree(children);
    return found;
  }

  // Whether the screen shows the probe's colour at its place in `window`.
  bool shows(Window window, const Probe& probe) {
    int sx = 0, sy = 0;
    Window child;
    if (!XTranslateCoordinates(display_, window, root_, probe.x, probe.y, &sx, &sy, &child)) return false;
    XImage* image = XGetImage(display_, root_, sx, sy, 1, 1, AllPlanes, ZPixmap);
    if (!image) return false;
    unsigned long pixel = XGetPixel(image, 0, 0);
    auto channel = [&](unsigned long mask) {
      if (!mask) return 0ul;
      unsigned long v = pixel & mask;
      while (!(mask & 1)) {
        mask >>= 1;
        v >>= 1;
      }
      return v * 255 / mask;
    };
    bool same = channel(image->red_mask) == (probe.rgb >> 16 & 0xff) &&
                channel(image->green_mask) == (probe.rgb >> 8 & 0xff) && channel(image->blue_mask) == (probe.rgb & 0xff);
    XDestroyImage(image);
    return same;
  }

 private:
  Display* display_;
  Window root_ = 0;
  Atom pid_atom_ = 0;
};

struct Program {
  const char* name;
  std::vector<std::string> argv;
  std::map<std::string, std::string> env;
  Probe probe;
};

// One launch: ms from spawn to the page's pixel on the screen, or an error.
std::variant<double, std::string> launch_once(Screen& screen, const Program& program) {
  zelv_test::TempDir home;
  auto env = zelv_test::base_env(home.path());
  for (const char* name : {"DISPLAY", "XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS"})
    if (const char* v = std::getenv(name)) env[name] = v;
  for (const auto& [name, value] : program.env) env[name] = value;
  const std::string log = home / "program.log";
  auto t0 = Clock::now();
  Launched child(program.argv, env, log);
  std::optional<Window> window;
  while (Clock::now() - t0 < kLimit) {
    if (!window) window = screen.window_of(child.pid());
    if (window && screen.shows(*window, program.probe))
      return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    if (!child.running()) return std::string(program.name) + " ended early: " + zelv_test::read_file(log);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return std::string(program.name) + " did not show its page within 60 s: " + zelv_test::read_file(log);
}

// The programs, in the order they take turns. The program turns WebKit's
// accelerated compositing off for itself at start-up; the minimal rows get
// the same setting, except one that keeps WebKit's defaults.
enum Row { kMinimal, kMinimalDefaults, kProgram, kFrontEndMinimal, kFrontEndProgram, kRows };
const std::map<std::string, std::string> kNoCompositing = {{"WEBKIT_DISABLE_COMPOSITING_MODE", "1"}};
const Program kPrograms[kRows] = {
    {"the minimal program", {ZELV_MINIMAL_EXE, ZELV_TEST_PAGE_DIR}, kNoCompositing, kTestPageProbe},
    {"the minimal program (WebKit defaults)", {ZELV_MINIMAL_EXE, ZELV_TEST_PAGE_DIR}, {}, kTestPageProbe},
    {"the test-page program", {ZELV_EXE}, {}, kTestPageProbe},
#ifdef ZELV_FRONTEND_PAGE_DIR
    {"the minimal program (front end)", {ZELV_MINIMAL_EXE, ZELV_FRONTEND_PAGE_DIR}, kNoCompositing, kFrontEndProbe},
    {"the program", {ZELV_REAL_EXE}, {}, kFrontEndProbe},
#endif
};
#ifdef ZELV_FRONTEND_PAGE_DIR
constexpr int kActiveRows = kRows;
#else
constexpr int kActiveRows = kFrontEndMinimal;
#endif

struct Samples {
  std::vector<double> ms[kRows];
  std::string error;
};

// Every program, taking turns; the first launch of each is not counted.
const Samples& samples() {
  static const Samples all = [] {
    Samples s;
    Screen screen;
    if (!screen.ok()) {
      s.error = "no X display (run under xvfb-run and dbus-run-session)";
      return s;
    }
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
      s.error = "no session bus (run under dbus-run-session)";
      return s;
    }
    for (int i = 0; i <= kLaunches && s.error.empty(); ++i) {
      for (int row = 0; row < kActiveRows && s.error.empty(); ++row) {
        auto got = launch_once(screen, kPrograms[row]);
        if (auto* text = std::get_if<std::string>(&got))
          s.error = *text;
        else if (i > 0)
          s.ms[row].push_back(std::get<double>(got));
      }
    }
    return s;
  }();
  return all;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

void report(benchmark::State& state, Row row) {
  const Samples& s = samples();
  if (!s.error.empty()) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  if (row >= kActiveRows) {
    state.SkipWithError("the front end is not built");
    return;
  }
  const auto& mine = s.ms[row];
  std::size_t i = 0;
  for (auto _ : state) state.SetIterationTime(mine[i++ % mine.size()] / 1000.0);
  state.counters["launches"] = static_cast<double>(mine.size());
  state.counters["median_ms"] = median(mine);
  state.counters["min_ms"] = *std::min_element(mine.begin(), mine.end());
  state.counters["max_ms"] = *std::max_element(mine.begin(), mine.end());
  if (row == kProgram) {
    state.counters["median_vs_minimal"] = median(mine) / median(s.ms[kMinimal]);
    state.counters["median_vs_defaults"] = median(mine) / median(s.ms[kMinimalDefaults]);
  }
  if (row == kFrontEndProgram) state.counters["median_vs_minimal"] = median(mine) / median(s.ms[kFrontEndMinimal]);
}

void BM_MinimalWebViewFirstPaint(benchmark::State& state) { report(state, kMinimal); }
void BM_MinimalWebViewDefaultsFirstPaint(benchmark::State& state) { report(state, kMinimalDefaults); }
void BM_TestPageProgramFirstPaint(benchmark::State& state) { report(state, kProgram); }
void BM_FrontEndMinimalWebViewFirstPaint(benchmark::State& state) { report(state, kFrontEndMinimal); }
void BM_FrontEndProgramFirstPaint(benchmark::State& state) { report(state, kFrontEndProgram); }

}  // namespace

BENCHMARK(BM_MinimalWebViewFirstPaint)->UseManualTime()->Iterations(kLaunches)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MinimalWebViewDefaultsFirstPaint)->UseManualTime()->Iterations(kLaunches)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TestPageProgramFirstPaint)->UseManualTime()->Iterations(kLaunches)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FrontEndMinimalWebViewFirstPaint)->UseManualTime()->Iterations(kLaunches)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FrontEndProgramFirstPaint)->UseManualTime()->Iterations(kLaunches)->Unit(benchmark::kMillisecond);
