// The desktop window: a GTK window holding one WebKitGTK web view that shows
// the page from the asset table at the shell's own origin, and the bridge
// the page calls the back end through (the `ipc` scheme).
//
// `run_shell` must be called on the main thread; GTK and WebKit are used
// there only. A call's reply may come from any thread: it hops to the main
// thread before it reaches the page, also after the window closed.
//
// The bridge: the page POSTs to "ipc://localhost/<command>" (the command
// name percent-encoded) with the arguments as the body: JSON, or raw bytes
// when the body is sent as "application/octet-stream". The answer is status
// 200 with the JSON value, or status 400 with a JSON error string. A call
// that does not come from the main window's page at the shell's own origin
// is refused (status 403) before anything runs.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "shell/channels.hpp"
#include "shell/context.hpp"
#include "shell/fs_scope.hpp"

namespace zelv_shell {

// One call of the page. `reply` may be called from any thread; the first
// call counts. A call whose last copy of `reply` goes away unanswered is
// answered with an error.
struct IpcCall {
  std::string command;
  std::string body;
  bool json = true;
  std::function<void(bool ok, std::string json)> reply;
  // Opens the channels the arguments name (see channels.hpp); any thread.
  ChannelOpener channels;
};
using IpcHandler = std::function<void(IpcCall)>;

struct ShellOptions {
  // What asset URLs ("asset://localhost/<percent-encoded path>") may serve;
  // files the user picks or drops are added during the run.
  FsScope asset_scope;
  // A test switch: when set, the page may post texts to
  // window.webkit.messageHandlers.zelvTest, which are appended to this file
  // one per line.
  std::string test_hook_file;
  // With the hook: an address the page is told about as window.zelvTestFrame
  // (a foreign page the test page embeds), and every IPC decision is noted
  // in the hook file as {"kind":"ipc","value":{command, origin, refused}}.
  std::string test_frame_url;
  // A test switch: when set, a WebDriver may drive the window. The web view
  // is marked as controlled by automation and an automation session (started
  // by WebKit when the driver connects through WEBKIT_INSPECTOR_SERVER) gets
  // this very view: same window, web context, page, policy and IPC checks.
  bool automation = false;
};

// Opens the window and runs the event loop until it is closed. Returns the
// loop's exit code, or an error text when the shell cannot start (no
// display, the window or web view cannot be made).
zelv::Result<int> run_shell(const Context& context, IpcHandler ipc, const ShellOptions& options);

// Sends an event to the page: `window.__ZELV_EVENT__(name, payload)` runs in
// the main window's page when the page defines it. `payload_json` must be a
// JSON text. Any thread; the event hops to the main thread and is dropped
// when there is no window (yet, or any more).
void emit_event(std::string name, std::string payload_json);

// The largest part of a file one asset answer carries; a larger range is
// cut short (its Content-Range tells the page).
inline constexpr std::uint64_t kMaxAssetRange = 8u << 20;

// Whether the page asked for a restart ("plugin:process|restart"): the loop
// has ended and the caller starts the program again. Main thread.
bool restart_requested();

// The links the program was started with or last handed (the deep-link
// operation "get_current" answers them; none: null). Any thread.
void set_current_links(std::vector<std::string> links);

// Whether an IPC request may run: nothing when it may, else the refusal.
// `origin` is the request's Origin header (empty when absent); `from_main`
// tells whether it came from the main window's web view, whose current page
// address is `page_uri`.
// `app_origin` is the page's origin (the development server's in a
// development build).
std::optional<std::string> ipc_refusal(std::string_view origin, bool from_main, std::string_view page_uri,
                                       std::string_view app_origin = kPageOrigin);

// The command name from an IPC address "ipc://localhost/<name>"
// (percent-decoded); nothing for another host, an empty name, a bad escape or
// a NUL.
std::optional<std::string> ipc_command(std::string_view uri);

// The absolute path of an asset address "asset://localhost/<path>"
// (percent-decoded); nothing for another host, a bad escape or a NUL.
std::optional<std::string> asset_path(std::string_view uri);

// Whether the desktop's handler may be given this address: http, https or
// mailto (any case), no control characters.
bool openable_outside(std::string_view target);

// Whether the main frame may show `uri`: only addresses of the page's own
// origin (exactly that origin, then nothing or "/", "?" or "#").
bool main_frame_may_show(std::string_view uri, std::string_view page_origin);

// The largest IPC body taken; a longer one is refused.
inline constexpr std::size_t kMaxIpcBody = 64u << 20;

}  // namespace zelv_shell
