#include "shell/window.hpp"

#include <fcntl.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <gio/gunixinputstream.h>
#include <gtk/gtk.h>
#include <sys/stat.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <map>
#include <mutex>
#include <thread>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include <nlohmann/json.hpp>

#include "records/json/text.hpp"
#include "shell/asset_range.hpp"
#include "shell/fs_ops.hpp"
#include "shell/fs_scope.hpp"
#include "shell/link_handler.hpp"
#include "shell/updater.hpp"
#include "shell/permissions.hpp"

namespace zelv_shell {

namespace {

std::string json_string(std::string_view s) {
  std::string out;
  zelv_records::json::append_json_string(out, s);
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decodes; nothing on a bad escape or a NUL.
std::optional<std::string> percent_decode(std::string_view in) {
  std::string out;
  for (std::size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '%') {
      if (i + 2 >= in.size()) return std::nullopt;
      int hi = hex_value(in[i + 1]), lo = hex_value(in[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      c = static_cast<char>(hi * 16 + lo);
      i += 2;
    }
    if (c == '\0') return std::nullopt;
    out += c;
  }
  return out;
}

// Finishes a scheme request with a complete body. Main thread only.
void respond(WebKitURISchemeRequest* request, int status, std::string_view mime, std::shared_ptr<const std::string> body,
             const std::vector<std::pair<std::string, std::string>>& headers) {
  // The stream reads the shared bytes in place; the GBytes keeps them alive.
  auto* keep = new std::shared_ptr<const std::string>(std::move(body));
  GBytes* bytes = g_bytes_new_with_free_func(
      (*keep)->data(), (*keep)->size(), [](gpointer p) { delete static_cast<std::shared_ptr<const std::string>*>(p); },
      keep);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
  std::string content_type(mime);
  webkit_uri_scheme_response_set_content_type(response, content_type.c_str());
  SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(h, "Content-Type", content_type.c_str());
  for (const auto& [name, value] : headers) soup_message_headers_append(h, name.c_str(), value.c_str());
  webkit_uri_scheme_response_set_http_headers(response, h);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void respond_text(WebKitURISchemeRequest* request, int status, std::string_view mime, std::string body,
                  const std::vector<std::pair<std::string, std::string>>& headers) {
  respond(request, status, mime, std::make_shared<const std::string>(std::move(body)), headers);
}

struct Shell {
  const Context* context = nullptr;
  IpcHandler ipc;
  ShellOptions options;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  std::string page_csp_base;
  int exit_code = 0;
  bool restart = false;
  // The page's origin: the shell's own, or the development server's.
  std::string page_origin = std::string(kPageOrigin);
};

// Lives until the process ends: replies and events may arrive late.
Shell& the_shell() {
  static Shell shell;
  return shell;
}
// The main window's web view while the window exists. Main thread only.
WebKitWebView* the_view() { return the_shell().view; }

// The last press of the first button on the page: where a window move starts.
struct Press {
  int x_root = 0, y_root = 0;
  guint32 time = 0;
  bool held = false;
};
Press g_press;



// ---- channels ---------------------------------------------------------------

// Which page the main window shows: raised whenever a page starts loading
// and when the window goes. A channel belongs to the page of its call.
std::atomic<std::uint64_t> g_page_generation{1};

using ChannelKey = std::pair<std::uint64_t, std::uint64_t>;  // (page generation, channel id)

// Main thread only: channel messages handed to the page whose evaluation has
// not finished yet, and replies that wait for them.
std::map<ChannelKey, int> g_in_flight;
struct HeldReply {
  std::vector<ChannelKey> channels;
  std::function<void()> finish;
};
std::vector<HeldReply> g_held;

bool channels_quiet(const std::vector<ChannelKey>& keys) {
  for (const auto& k : keys)
    if (g_in_flight.count(k)) return false;
  return true;
}

void release_held_replies() {
  for (std::size_t i = 0; i < g_held.size();) {
    if (channels_quiet(g_held[i].channels)) {
      auto finish = std::move(g_held[i].finish);
      g_held.erase(g_held.begin() + static_cast<std::ptrdiff_t>(i));
      finish();
      i = 0;
    } else {
      ++i;
    }
  }
}

struct ChannelMessage {
  ChannelKey key;
  std::string script;
};

void on_channel_evaluated(GObject* view, GAsyncResult* result, gpointer data) {
  auto* key = static_cast<ChannelKey*>(data);
  GError* error = nullptr;
  if (JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error)) g_object_unref(v);
  if (error) g_error_free(error);
  if (auto it = g_in_flight.find(*key); it != g_in_flight.end() && --it->second <= 0) g_in_flight.erase(it);
  delete key;
  release_held_replies();
}

// Hands one message to the page. Main thread.
gboolean deliver_channel_message(gpointer p) {
  auto* m = static_cast<ChannelMessage*>(p);
  WebKitWebView* view = the_view();
  if (view && m->key.first == g_page_generation.load()) {
    ++g_in_flight[m->key];
    webkit_web_view_evaluate_javascript(view, m->script.c_str(), static_cast<gssize>(m->script.size()), nullptr,
                                        nullptr, nullptr, on_channel_evaluated, new ChannelKey(m->key));
  }
  return G_SOURCE_REMOVE;
}

// The sending side of one channel of one call.
struct ChannelLink {
  ChannelKey key;
  std::mutex mutex;
  std::uint64_t next = 0;
};

ChannelSend channel_sender(ChannelKey key) {
  auto link = std::make_shared<ChannelLink>();
  link->key = key;
  return [link](std::string json) -> bool {
    if (g_page_generation.load() != link->key.first) return false;
    auto parsed = nlohmann::json::parse(json, nullptr, false);
    if (parsed.is_discarded()) return false;
    // Numbered and posted under the lock: the page sees them in this order.
    std::lock_guard lock(link->mutex);
    auto* m = new ChannelMessage{link->key, channel_script(link->key.second, link->next++, parsed.dump())};
    g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, deliver_channel_message, m,
                               [](gpointer p) { delete static_cast<ChannelMessage*>(p); });
    return true;
  };
}

// ---- the page's own origin --------------------------------------------------

void on_page_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  const char* raw_path = webkit_uri_scheme_request_get_path(request);
  auto path = percent_decode(raw_path ? raw_path : "");
  if (!path) {
    respond_text(request, 400, "text/plain", "bad path", {});
    return;
  }
  if (path->empty() || path->front() != '/') path->insert(path->begin(), '/');
  auto asset = shell->context->assets.serve(*path);
  if (!asset) {
    respond_text(request, 404, "text/plain", "not found", {});
    return;
  }
  std::vector<std::pair<std::string, std::string>> headers;
  if (asset->mime == "text/html")
    headers.emplace_back("Content-Security-Policy",
                         policy_header(shell->context->hosts, shell->context->assets.csp_hashes(asset->key)));
  respond(request, 200, asset->mime, asset->bytes, headers);
}


// ---- asset URLs ---------------------------------------------------------------

// Serves a local file in the asset scope: "asset://localhost/<percent-encoded
// absolute path>", with single byte ranges. Main thread.
void on_asset_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  const char* origin = headers ? soup_message_headers_get_one(headers, "Origin") : nullptr;
  WebKitWebView* from = webkit_uri_scheme_request_get_web_view(request);
  const char* page_uri = shell->view ? webkit_web_view_get_uri(shell->view) : nullptr;
  // Only the application's page: a request that carries an Origin must carry
  // the page's own.
  if (ipc_refusal(origin ? std::string_view(origin) : std::string_view(shell->page_origin), from != nullptr && from == shell->view,
                  page_uri ? page_uri : "", shell->page_origin)) {
    respond_text(request, 403, "text/plain", "forbidden", {});
    return;
  }
  const std::vector<std::pair<std::string, std::string>> cors = {
      {"Access-Control-Allow-Origin", shell->page_origin},
      {"Access-Control-Expose-Headers", "Content-Range, Accept-Ranges, Content-Length"}};
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  if (method && std::string_view(method) == "OPTIONS") {
    auto allow = cors;
    allow.emplace_back("Access-Control-Allow-Methods", "GET");
    allow.emplace_back("Access-Control-Allow-Headers", "Range");
    return respond_text(request, 204, "text/plain", "", allow);
  }
  auto path = asset_path(webkit_uri_scheme_request_get_uri(request));
  if (!path) return respond_text(request, 400, "text/plain", "bad asset address", cors);
  const char* range_header = headers ? soup_message_headers_get_one(headers, "Range") : nullptr;
  auto answer = answer_asset_file(shell->options.asset_scope, *path,
                                  range_header ? std::optional<std::string_view>(range_header) : std::nullopt,
                                  kMaxAssetRange);
  auto list = cors;
  list.insert(list.end(), answer.headers.begin(), answer.headers.end());
  if (answer.fd < 0) return respond_text(request, answer.status, answer.mime, std::move(answer.body), list);
  const std::string mime = answer.mime;
  const std::uint64_t size = answer.size;
  const int fd = answer.fd;
  // The whole file, streamed.
  GInputStream* stream = g_unix_input_stream_new(fd, TRUE);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  webkit_uri_scheme_response_set_content_type(response, mime.c_str());
  SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(h, "Content-Type", mime.c_str());
  for (const auto& [name, value] : list) soup_message_headers_append(h, name.c_str(), value.c_str());
  webkit_uri_scheme_response_set_http_headers(response, h);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

// ---- the test switch --------------------------------------------------------

void append_hook_line(const Shell& shell, std::string line) {
  if (shell.options.test_hook_file.empty()) return;
  for (auto& c : line)
    if (c == '\n') c = ' ';
  line += '\n';
  int fd = ::open(shell.options.test_hook_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  (void)!::write(fd, line.data(), line.size());
  ::close(fd);
}

void note_ipc(const Shell& shell, std::string_view command, std::string_view origin, bool refused) {
  if (shell.options.test_hook_file.empty()) return;
  append_hook_line(shell, std::string("{\"kind\":\"ipc\",\"value\":{\"command\":") + json_string(command) +
                              ",\"origin\":" + json_string(origin) + ",\"refused\":" + (refused ? "true" : "false") +
                              "}}");
}

G_GNUC_BEGIN_IGNORE_DEPRECATIONS
void on_test_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  char* text = jsc_value_to_string(value);
  append_hook_line(*static_cast<Shell*>(data), text ? text : "");
  g_free(text);
}
G_GNUC_END_IGNORE_DEPRECATIONS

// ---- the bridge -------------------------------------------------------------

// One unanswered call. The request is touched on the main thread only.
class PendingReply {
 public:
  PendingReply(WebKitURISchemeRequest* request, std::string allow_origin, std::vector<ChannelKey> channels)
      : request_(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request))),
        allow_origin_(std::move(allow_origin)),
        channels_(std::move(channels)) {}
  ~PendingReply() {
    if (!sent_.exchange(true)) post(false, json_string("the command ended without a reply"));
  }

  void deliver(bool ok, std::string json) {
    if (sent_.exchange(true)) return;
    post(ok, std::move(json));
  }

 private:
  struct Finish {
    WebKitURISchemeRequest* request;
    std::string allow_origin;
    bool ok;
    std::string json;
    std::vector<ChannelKey> channels;
  };

  void post(bool ok, std::string json) {
    auto* f = new Finish{request_, allow_origin_, ok, std::move(json), channels_};
    request_ = nullptr;
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
          auto* f = static_cast<Finish*>(p);
          auto* request = WEBKIT_URI_SCHEME_REQUEST(g_object_ref(f->request));
          auto finish = [request, ok = f->ok, json = std::move(f->json), origin = f->allow_origin]() mutable {
            respond_text(request, ok ? 200 : 400, "application/json", std::move(json),
                         {{"Access-Control-Allow-Origin", origin}});
            g_object_unref(request);
          };
          // The call's channel messages reach the page before its reply.
          if (channels_quiet(f->channels))
            finish();
          else
            g_held.push_back({std::move(f->channels), std::move(finish)});
          return G_SOURCE_REMOVE;
        },
        f,
        [](gpointer p) {
          auto* f = static_cast<Finish*>(p);
          g_object_unref(f->request);
          delete f;
        });
  }

  WebKitURISchemeRequest* request_;
  std::string allow_origin_;
  std::vector<ChannelKey> channels_;
  std::atomic<bool> sent_{false};
};

// ---- shell operations ("plugin:…") ------------------------------------------

struct PluginOutcome {
  bool ok;
  std::string json;
};

PluginOutcome window_operation(Shell& shell, std::string_view name) {
  GtkWindow* w = GTK_WINDOW(shell.window);
  GdkWindow* gdk = shell.window ? gtk_widget_get_window(shell.window) : nullptr;
  GdkWindowState state = gdk ? gdk_window_get_state(gdk) : GdkWindowState(0);
  auto flag = [](bool b) { return PluginOutcome{true, b ? "true" : "false"}; };
  auto size = [&](int width, int height) {
    int scale = gtk_widget_get_scale_factor(shell.window);
    return PluginOutcome{true, "{\"width\":" + std::to_string(width * scale) + ",\"height\":" +
                                   std::to_string(height * scale) + "}"};
  };
  if (name == "title") return {true, json_string(gtk_window_get_title(w) ? gtk_window_get_title(w) : "")};
  if (name == "is_decorated") return flag(gtk_window_get_decorated(w));
  if (name == "is_resizable") return flag(gtk_window_get_resizable(w));
  if (name == "is_visible") return flag(gtk_widget_get_visible(shell.window));
  if (name == "is_focused") return flag(gtk_window_is_active(w));
  if (name == "is_maximized") return flag(state & GDK_WINDOW_STATE_MAXIMIZED);
  if (name == "is_minimized") return flag(state & GDK_WINDOW_STATE_ICONIFIED);
  if (name == "is_fullscreen") return flag(state & GDK_WINDOW_STATE_FULLSCREEN);
  if (name == "is_maximizable" || name == "is_minimizable" || name == "is_closable" || name == "is_enabled")
    return flag(true);
  if (name == "is_always_on_top") return flag(false);
  if (name == "theme") return {true, shell.context->window.dark ? "\"dark\"" : "\"light\""};
  if (name == "scale_factor") return {true, std::to_string(gtk_widget_get_scale_factor(shell.window))};
  if (name == "inner_size" || name == "outer_size") {
    int width = 0, height = 0;
    gtk_window_get_size(w, &width, &height);
    return size(width, height);
  }
  if (name == "minimize") {
    gtk_window_iconify(w);
    return {true, "null"};
  }
  if (name == "toggle_maximize" || name == "internal_toggle_maximize") {
    if (state & GDK_WINDOW_STATE_MAXIMIZED)
      gtk_window_unmaximize(w);
    else
      gtk_window_maximize(w);
    return {true, "null"};
  }
  if (name == "start_dragging") {
    // Moves the window with the pointer while the button is held.
    if (!g_press.held) return {false, json_string("plugin:window|start_dragging: no button is held")};
    gtk_window_begin_move_drag(w, 1, g_press.x_root, g_press.y_root, g_press.time);
    return {true, "null"};
  }
  if (name == "close") {
    // After the answer has gone out.
    g_idle_add(
        [](gpointer) -> gboolean {
          if (the_shell().window) gtk_window_close(GTK_WINDOW(the_shell().window));
          return G_SOURCE_REMOVE;
        },
        nullptr);
    return {true, "null"};
  }
  return {false, json_string("plugin:window|" + std::string(name) + " is not available in this build")};
}

PluginOutcome os_operation(std::string_view name) {
  struct utsname u {};
  ::uname(&u);
  if (name == "arch") return {true, json_string(u.machine)};
  if (name == "platform" || name == "os_type") return {true, "\"linux\""};
  if (name == "family") return {true, "\"unix\""};
  if (name == "version") return {true, json_string(u.release)};
  if (name == "exe_extension") return {true, "\"\""};
  if (name == "locale") {
    // The process runs in the C locale; the user's language comes from LANGUAGE.
    const char* lang = std::getenv("LANGUAGE");
    std::string tag = lang ? std::string(lang).substr(0, std::string(lang).find_first_of(":.@")) : "";
    for (auto& c : tag)
      if (c == '_') c = '-';
    if (tag.empty() || tag == "C" || tag == "POSIX") return {true, "null"};
    return {true, json_string(tag)};
  }
  return {false, json_string("plugin:os|" + std::string(name) + " is not available in this build")};
}

// Ends the event loop with `code` once the current answer has gone out.
void quit_with(Shell& shell, int code) {
  shell.exit_code = code;
  g_idle_add(
      [](gpointer) -> gboolean {
        if (the_shell().window) {
          GtkWidget* window = the_shell().window;
          the_shell().window = nullptr;
          gtk_widget_destroy(window);  // its "destroy" ends the loop
        }
        return G_SOURCE_REMOVE;
      },
      nullptr);
}

PluginOutcome process_operation(Shell& shell, std::string_view name, const std::string& body) {
  if (name == "exit") {
    // {"code": n}: the process's exit status; 0 when absent.
    auto args = nlohmann::json::parse(body.empty() ? std::string("{}") : body, nullptr, false);
    int code = 0;
    if (!args.is_object()) return {false, json_string("invalid args for plugin:process|exit: not a JSON object")};
    if (args.contains("code") && !args["code"].is_null()) {
      if (!args["code"].is_number_integer() || args["code"].get<long long>() < INT32_MIN ||
          args["code"].get<long long>() > INT32_MAX)
        return {false, json_string("invalid args `code` for plugin:process|exit: expected a 32-bit integer")};
      code = static_cast<int>(args["code"].get<long long>());
    }
    quit_with(shell, code);
    return {true, "null"};
  }
  if (name == "restart") {
    shell.restart = true;
    quit_with(shell, 0);
    return {true, "null"};
  }
  return {false, json_string("plugin:process|" + std::string(name) + " is not available in this build")};
}

// The program's resource folder: the folder of its executable.
std::string resource_dir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : exe.parent_path().string();
}

PluginOutcome fs_operation(Shell& shell, std::string_view name, const std::string& body) {
  static const FsScope scope = fs_scope(app_dirs(shell.context->identifier), resource_dir());
  auto outcome = fs_call(scope, name, body);
  return {outcome.ok, std::move(outcome.json)};
}

// Hands an address to the desktop's default handler: http, https and
// mailto only (see `openable_outside`), never a file or a program of the
// page's choosing. Nothing on success, else the failure text.
std::optional<std::string> open_outside(const std::string& target) {
  if (!openable_outside(target)) return std::string("only http, https and mailto addresses are opened");
  std::string copy = target;
  gchar* argv[] = {const_cast<gchar*>("xdg-open"), copy.data(), nullptr};
  GError* error = nullptr;
  if (!g_spawn_async(nullptr, argv, nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr, &error)) {
    std::string text = error ? error->message : "xdg-open could not be started";
    if (error) g_error_free(error);
    return text;
  }
  return std::nullopt;
}

PluginOutcome shell_operation(std::string_view name, const std::string& body) {
  const std::string op = "plugin:shell|" + std::string(name);
  if (name != "open") return {false, json_string(op + " is not available in this build")};
  auto args = nlohmann::json::parse(body.empty() ? std::string("{}") : body, nullptr, false);
  if (!args.is_object() || !args.contains("path") || !args["path"].is_string())
    return {false, json_string("invalid args `path` for " + op + ": expected a text")};
  if (args.contains("with") && !args["with"].is_null())
    return {false, json_string(op + ": opening with a chosen program is not allowed")};
  if (auto failed = open_outside(args["path"].get<std::string>())) return {false, json_string(op + ": " + *failed)};
  return {true, "null"};
}

// The main frame stays on the page's origin: a navigation elsewhere (a link,
// a script setting the location, a redirect) is stopped before it shows, and
// new windows are never made; an http, https or mailto address goes to the
// desktop's handler instead. Frames inside the page are not affected.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  const char* uri = nullptr;
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  } else if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    if (!webkit_response_policy_decision_is_main_frame_main_resource(response)) return FALSE;
    uri = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
    if (main_frame_may_show(uri ? uri : "", shell->page_origin)) return FALSE;
  } else {
    return FALSE;
  }
  webkit_policy_decision_ignore(decision);
  if (uri && openable_outside(uri)) open_outside(uri);
  return TRUE;
}

std::mutex g_links_mutex;
std::vector<std::string> g_current_links;

PluginOutcome deep_link_operation(const Shell& shell, std::string_view name) {
  const std::string id = shell.context->identifier;
  if (name == "is_registered") return {true, link_handler_registered(id, "zelv") ? "true" : "false"};
  if (name == "register" || name == "unregister") {
    auto done = name == "register" ? register_link_handler(id, shell.context->product_name, "zelv")
                                   : unregister_link_handler(id, "zelv");
    if (!done) return {false, json_string(done.error())};
    return {true, "null"};
  }
  if (name == "get_current") {
    std::lock_guard lock(g_links_mutex);
    if (g_current_links.empty()) return {true, "null"};
    std::string out = "[";
    for (const auto& link : g_current_links) out += (out.size() > 1 ? "," : "") + json_string(link);
    return {true, out + "]"};
  }
  return {false, json_string("plugin:deep-link|" + std::string(name) + " is not available in this build")};
}

// Page events: the page keeps its own listeners, so "listen" only hands out
// an id; "emit" sends the event back to the page.
PluginOutcome event_operation(std::string_view name, const std::string& body) {
  static std::uint64_t next_listener = 1;
  if (name == "listen") return {true, std::to_string(next_listener++)};
  if (name == "unlisten") return {true, "null"};
  auto args = nlohmann::json::parse(body.empty() ? std::string("{}") : body, nullptr, false);
  if (!args.is_object() || !args.contains("event") || !args["event"].is_string())
    return {false, json_string("invalid args `event` for plugin:event|" + std::string(name) + ": expected a text")};
  emit_event(args["event"].get<std::string>(), args.contains("payload") ? args["payload"].dump() : "null");
  return {true, "null"};
}


void allow_asset(Shell& shell, const std::string& path);

// ---- drops and the drag region -----------------------------------------------

// Files dragged onto the window reach the page as events, never as a page
// drop: "drag-drop://enter" {paths, position}, "drag-drop://over"
// {position}, "drag-drop://drop" {paths, position}, "drag-drop://leave";
// positions in physical pixels.
struct DragState {
  bool entered = false;
  bool dropping = false;
  bool leave_pending = false;
  int x = 0, y = 0;
};
DragState g_drag;
GtkTargetEntry kUriTarget = {const_cast<gchar*>("text/uri-list"), 0, 0};

std::string position_json(int x, int y) {
  int scale = the_shell().window ? gtk_widget_get_scale_factor(the_shell().window) : 1;
  return "{\"x\":" + std::to_string(x * scale) + ",\"y\":" + std::to_string(y * scale) + "}";
}

gboolean on_drag_motion(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time, gpointer) {
  g_drag.x = x, g_drag.y = y;
  g_drag.leave_pending = false;
  if (!g_drag.entered) {
    g_drag.entered = true;
    gtk_drag_get_data(widget, context, gdk_atom_intern_static_string("text/uri-list"), time);
  } else {
    emit_event("drag-drop://over", "{\"position\":" + position_json(x, y) + "}");
  }
  gdk_drag_status(context, GDK_ACTION_COPY, time);
  return TRUE;  // the web view never sees it
}

gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time, gpointer) {
  g_drag.x = x, g_drag.y = y;
  g_drag.dropping = true;
  g_drag.leave_pending = false;
  gtk_drag_get_data(widget, context, gdk_atom_intern_static_string("text/uri-list"), time);
  return TRUE;
}

void on_drag_data(GtkWidget* widget, GdkDragContext* context, gint, gint, GtkSelectionData* data, guint, guint time,
                  gpointer) {
  g_signal_stop_emission_by_name(widget, "drag-data-received");
  std::vector<std::string> paths;
  if (gchar** uris = gtk_selection_data_get_uris(data)) {
    for (gchar** u = uris; *u; ++u)
      if (gchar* path = g_filename_from_uri(*u, nullptr, nullptr)) {
        paths.emplace_back(path);
        g_free(path);
      }
    g_strfreev(uris);
  }
  std::string list = "[";
  for (const auto& p : paths) list += (list.size() > 1 ? "," : "") + json_string(p);
  list += "]";
  const std::string position = position_json(g_drag.x, g_drag.y);
  if (g_drag.dropping) {
    for (const auto& p : paths) allow_asset(the_shell(), p);
    emit_event("drag-drop://drop", "{\"paths\":" + list + ",\"position\":" + position + "}");
    gtk_drag_finish(context, TRUE, FALSE, time);
    g_drag = DragState{};
  } else {
    emit_event("drag-drop://enter", "{\"paths\":" + list + ",\"position\":" + position + "}");
  }
}

void on_drag_leave(GtkWidget* widget, GdkDragContext*, guint, gpointer) {
  g_signal_stop_emission_by_name(widget, "drag-leave");
  // A drop is preceded by a leave: wait a turn of the loop to tell them apart.
  g_drag.leave_pending = true;
  g_idle_add(
      [](gpointer) -> gboolean {
        if (g_drag.leave_pending && !g_drag.dropping) {
          g_drag = DragState{};
          emit_event("drag-drop://leave", "null");
        }
        return G_SOURCE_REMOVE;
      },
      nullptr);
}

gboolean on_button(GtkWidget*, GdkEventButton* event, gpointer) {
  if (event->button == 1) {
    g_press.held = event->type == GDK_BUTTON_PRESS;
    g_press.x_root = static_cast<int>(event->x_root);
    g_press.y_root = static_cast<int>(event->y_root);
    g_press.time = event->time;
  }
  return FALSE;
}

// ---- dialogs ------------------------------------------------------------------

// A dialog's answer goes out when the user closes it; the request waits.
struct DialogCall {
  WebKitURISchemeRequest* request;
  std::string operation;
  bool multiple = false;
};

void answer_dialog(DialogCall* call, bool ok, std::string json) {
  respond_text(call->request, ok ? 200 : 400, "application/json", std::move(json),
               {{"Access-Control-Allow-Origin", the_shell().page_origin}});
  g_object_unref(call->request);
  delete call;
}

// A picked file joins the asset scope for the rest of the run.
void allow_asset(Shell& shell, const std::string& path) {
  std::error_code ec;
  auto resolved = std::filesystem::weakly_canonical(path, ec);
  if (!ec) shell.options.asset_scope.files.push_back(resolved.string());
}

void on_chooser_response(GtkDialog* dialog, gint response, gpointer data) {
  auto* call = static_cast<DialogCall*>(data);
  std::string json = "null";
  if (response == GTK_RESPONSE_ACCEPT) {
    GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    std::vector<std::string> picked;
    for (GSList* f = files; f; f = f->next) {
      picked.emplace_back(static_cast<char*>(f->data));
      g_free(f->data);
    }
    g_slist_free(files);
    for (const auto& p : picked) allow_asset(the_shell(), p);
    if (call->multiple) {
      json = "[";
      for (const auto& p : picked) json += (json.size() > 1 ? "," : "") + json_string(p);
      json += "]";
    } else if (!picked.empty()) {
      json = json_string(picked.front());
    }
  }
  gtk_widget_destroy(GTK_WIDGET(dialog));
  answer_dialog(call, true, std::move(json));
}

void on_message_response(GtkDialog* dialog, gint response, gpointer data) {
  auto* call = static_cast<DialogCall*>(data);
  gtk_widget_destroy(GTK_WIDGET(dialog));
  answer_dialog(call, true, response == GTK_RESPONSE_OK || response == GTK_RESPONSE_YES ? "true" : "false");
}

// "plugin:dialog|open", "save" and "message": answered when the dialog closes.
void start_dialog(Shell& shell, WebKitURISchemeRequest* request, std::string_view name, const std::string& body) {
  auto* call = new DialogCall{WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request)), "plugin:dialog|" + std::string(name)};
  auto args = nlohmann::json::parse(body.empty() ? std::string("{}") : body, nullptr, false);
  if (!args.is_object()) return answer_dialog(call, false, json_string("invalid args for " + call->operation));
  auto text = [](const nlohmann::json& o, const char* key, std::string fallback) {
    return o.contains(key) && o[key].is_string() ? o[key].get<std::string>() : fallback;
  };
  GtkWindow* parent = shell.window ? GTK_WINDOW(shell.window) : nullptr;
  if (name == "message") {
    GtkMessageType type = GTK_MESSAGE_INFO;
    std::string kind = text(args, "kind", "info");
    if (kind == "warning") type = GTK_MESSAGE_WARNING;
    if (kind == "error") type = GTK_MESSAGE_ERROR;
    GtkWidget* d = gtk_message_dialog_new(parent, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), type,
                                          GTK_BUTTONS_OK, "%s", text(args, "message", "").c_str());
    gtk_window_set_title(GTK_WINDOW(d), text(args, "title", shell.context->product_name).c_str());
    g_signal_connect(d, "response", G_CALLBACK(on_message_response), call);
    gtk_widget_show_all(d);
    return;
  }
  const nlohmann::json options = args.contains("options") && args["options"].is_object() ? args["options"] : args;
  const bool save = name == "save";
  const bool directory = !save && options.value("directory", false);
  call->multiple = !save && options.value("multiple", false);
  GtkFileChooserAction action = save ? GTK_FILE_CHOOSER_ACTION_SAVE
                                     : (directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN);
  std::string title = text(options, "title", save ? "Save File" : (directory ? "Open Folder" : "Open File"));
  GtkWidget* d = gtk_file_chooser_dialog_new(title.c_str(), parent, action, "_Cancel", GTK_RESPONSE_CANCEL,
                                             save ? "_Save" : "_Open", GTK_RESPONSE_ACCEPT, nullptr);
  gtk_window_set_modal(GTK_WINDOW(d), TRUE);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(d);
  gtk_file_chooser_set_select_multiple(chooser, call->multiple);
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  std::string start = text(options, "defaultPath", "");
  if (!start.empty()) {
    std::error_code ec;
    if (std::filesystem::is_directory(start, ec))
      gtk_file_chooser_set_current_folder(chooser, start.c_str());
    else if (save)
      gtk_file_chooser_set_current_name(chooser, std::filesystem::path(start).filename().c_str());
  }
  if (options.contains("filters") && options["filters"].is_array())
    for (const auto& f : options["filters"]) {
      if (!f.is_object()) continue;
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, text(f, "name", "").c_str());
      if (f.contains("extensions") && f["extensions"].is_array())
        for (const auto& e : f["extensions"])
          if (e.is_string()) gtk_file_filter_add_pattern(filter, ("*." + e.get<std::string>()).c_str());
      gtk_file_chooser_add_filter(chooser, filter);
    }
  g_signal_connect(d, "response", G_CALLBACK(on_chooser_response), call);
  gtk_widget_show_all(d);
}


// ---- the page's updater ------------------------------------------------------

// Offers the page's checks found, by id ("rid"). Main thread.
std::map<std::uint64_t, updater::Offer> g_offers;
// Verified packages a "download" kept, by offer id, until its "install".
std::map<std::uint64_t, std::string> g_downloads;
std::uint64_t g_next_offer = 1;

updater::Config updater_config(const Shell& shell) {
  updater::Config config;
  config.endpoint = shell.context->update_endpoint;
  config.public_key = shell.context->update_public_key;
  config.current_version = shell.context->version;
  config.install_dir = updater::install_folder();
  return config;
}

// "check" answers {rid, currentVersion, version, date, body} or null;
// "download" {rid, onEvent} fetches and verifies the package with the events
// below and keeps it; "install" {rid} installs what "download" kept;
// "download_and_install" {rid, onEvent} sends {event: "Started", data:
// {contentLength}}, {event: "Progress", data: {chunkLength}} per piece and
// {event: "Finished"} over the channel, then installs. The network work runs
// on a thread of its own; the answer hops back like a command's.
void start_updater_call(Shell& shell, std::string_view name, const std::string& body,
                        std::shared_ptr<PendingReply> pending, ChannelOpener channels) {
  const std::string op = "plugin:updater|" + std::string(name);
  auto args = nlohmann::json::parse(body.empty() ? std::string("{}") : body, nullptr, false);
  if (!args.is_object()) return pending->deliver(false, json_string("invalid args for " + op + ": not a JSON object"));
  updater::Config config = updater_config(shell);
  if (name == "check") {
    std::thread([config, pending] {
      auto offer = updater::check(config);
      if (!offer) return pending->deliver(false, json_string(offer.error()));
      if (!*offer) return pending->deliver(true, "null");
      auto found = std::move(**offer);
      struct Hop {
        updater::Offer offer;
        std::shared_ptr<PendingReply> pending;
        std::string current;
      };
      g_main_context_invoke_full(
          nullptr, G_PRIORITY_DEFAULT,
          [](gpointer p) -> gboolean {
            auto* h = static_cast<Hop*>(p);
            std::uint64_t rid = g_next_offer++;
            nlohmann::json answer = {{"rid", rid},         {"currentVersion", h->current}, {"version", h->offer.version},
                                     {"date", h->offer.pub_date}, {"body", h->offer.notes}};
            g_offers[rid] = h->offer;
            h->pending->deliver(true, answer.dump());
            return G_SOURCE_REMOVE;
          },
          new Hop{std::move(found), pending, config.current_version}, [](gpointer p) { delete static_cast<Hop*>(p); });
    }).detach();
    return;
  }
  if (name != "download_and_install" && name != "download" && name != "install")
    return pending->deliver(false, json_string(op + " is not available in this build"));
  if (!args.contains("rid") || !args["rid"].is_number_unsigned() || !g_offers.count(args["rid"].get<std::uint64_t>()))
    return pending->deliver(false, json_string(op + ": no update was found with that id"));
  const std::uint64_t rid = args["rid"].get<std::uint64_t>();
  updater::Offer offer = g_offers[rid];
  if (name == "install") {
    // The package a "download" of this offer kept; it is verified again.
    auto it = g_downloads.find(rid);
    if (it == g_downloads.end()) return pending->deliver(false, json_string(op + ": the update has not been downloaded"));
    auto package = std::make_shared<const std::string>(std::move(it->second));
    g_downloads.erase(it);
    std::thread([config, offer, package, pending] {
      auto installed = updater::install(config, offer, *package);
      if (!installed) return pending->deliver(false, json_string(installed.error()));
      pending->deliver(true, "null");
    }).detach();
    return;
  }
  std::optional<ChannelSend> events;
  if (args.contains("onEvent") && args["onEvent"].is_string()) events = channels(args["onEvent"].get<std::string>());
  const bool keep = name == "download";
  std::thread([config, offer, pending, events, keep, rid] {
    bool started = false;
    auto send = [&](const nlohmann::json& e) {
      if (events) (*events)(e.dump());
    };
    auto on_chunk = [&](std::uint64_t n, std::optional<std::uint64_t> total) {
      if (!started) {
        started = true;
        send({{"event", "Started"}, {"data", {{"contentLength", total ? nlohmann::json(*total) : nlohmann::json()}}}});
      }
      send({{"event", "Progress"}, {"data", {{"chunkLength", n}}}});
    };
    auto on_finished = [&] { send({{"event", "Finished"}}); };
    if (!keep) {
      auto installed = updater::download_and_install(config, offer, on_chunk, on_finished);
      if (!installed) return pending->deliver(false, json_string(installed.error()));
      return pending->deliver(true, "null");
    }
    auto package = updater::download(config, offer, on_chunk, on_finished);
    if (!package) return pending->deliver(false, json_string(package.error()));
    // Kept on the main thread for a later "install" of the same offer.
    struct Kept {
      std::uint64_t rid;
      std::string package;
      std::shared_ptr<PendingReply> pending;
    };
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
          auto* k = static_cast<Kept*>(p);
          g_downloads[k->rid] = std::move(k->package);
          k->pending->deliver(true, "null");
          return G_SOURCE_REMOVE;
        },
        new Kept{rid, std::move(*package), pending}, [](gpointer p) { delete static_cast<Kept*>(p); });
  }).detach();
}

// Runs a shell operation on the main thread. Refused unless granted.
PluginOutcome run_plugin(Shell& shell, const std::string& operation, const std::string& body) {
  if (!is_granted(operation)) return {false, json_string(refusal_text(operation))};
  std::size_t bar = operation.find('|');
  std::string_view plugin = std::string_view(operation).substr(7, bar - 7);
  std::string_view name = std::string_view(operation).substr(bar + 1);
  if (plugin == "menu" || plugin == "tray" || plugin == "image")
    return {false, json_string(operation + " is not supported")};
  if (plugin == "app") {
    if (name == "version" || name == "shell_version") return {true, json_string(shell.context->version)};
    if (name == "name") return {true, json_string(shell.context->product_name)};
    if (name == "identifier") return {true, json_string(shell.context->identifier)};
    if (name == "supports_multiple_windows") return {true, "false"};
  }
  if (plugin == "window") return window_operation(shell, name);
  if (plugin == "os") return os_operation(name);
  if (plugin == "process") return process_operation(shell, name, body);
  if (plugin == "fs") return fs_operation(shell, name, body);
  if (plugin == "shell") return shell_operation(name, body);
  if (plugin == "deep-link") return deep_link_operation(shell, name);
  if (plugin == "event") return event_operation(name, body);
  return {false, json_string(operation + " is not available in this build")};
}

void on_ipc_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  const std::string page_origin = shell->page_origin;
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  const char* origin_header = headers ? soup_message_headers_get_one(headers, "Origin") : nullptr;
  std::string origin = origin_header ? origin_header : "";
  WebKitWebView* from = webkit_uri_scheme_request_get_web_view(request);
  const char* page_uri = shell->view ? webkit_web_view_get_uri(shell->view) : nullptr;

  // Who asks comes first: a refused call runs nothing.
  if (auto refusal = ipc_refusal(origin, from != nullptr && from == shell->view, page_uri ? page_uri : "", page_origin)) {
    note_ipc(*shell, ipc_command(webkit_uri_scheme_request_get_uri(request)).value_or(""), origin, true);
    respond_text(request, 403, "application/json", json_string(*refusal), {});
    return;
  }
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  std::string_view verb = method ? method : "GET";
  const std::vector<std::pair<std::string, std::string>> cors = {
      {"Access-Control-Allow-Origin", page_origin},
      {"Access-Control-Allow-Methods", "POST"},
      {"Access-Control-Allow-Headers", "Content-Type"}};
  if (verb == "OPTIONS") {
    respond_text(request, 204, "text/plain", "", cors);
    return;
  }
  auto fail = [&](int status, const std::string& text) {
    respond_text(request, status, "application/json", json_string(text), {cors.front()});
  };
  if (verb != "POST") return fail(405, "IPC calls are POST requests");
  auto command = ipc_command(webkit_uri_scheme_request_get_uri(request));
  if (!command) return fail(400, "the IPC address names no command");

  std::string body;
  if (GInputStream* in = webkit_uri_scheme_request_get_http_body(request)) {
    char buf[65536];
    for (;;) {
      GError* error = nullptr;
      gssize n = g_input_stream_read(in, buf, sizeof buf, nullptr, &error);
      if (n < 0) {
        std::string text = std::string("the IPC body could not be read: ") + (error ? error->message : "");
        if (error) g_error_free(error);
        g_object_unref(in);
        return fail(400, text);
      }
      if (n == 0) break;
      if (body.size() + static_cast<std::size_t>(n) > kMaxIpcBody) {
        g_object_unref(in);
        return fail(413, "the IPC body is larger than " + std::to_string(kMaxIpcBody) + " bytes");
      }
      body.append(buf, static_cast<std::size_t>(n));
    }
    g_object_unref(in);
  }
  const char* type = headers ? soup_message_headers_get_one(headers, "Content-Type") : nullptr;
  bool raw = type && std::string_view(type).starts_with("application/octet-stream");

  note_ipc(*shell, *command, origin, false);
  std::vector<ChannelKey> channels;
  const std::uint64_t generation = g_page_generation.load();
  if (!raw)
    for (std::uint64_t id : channels_in(body)) channels.emplace_back(generation, id);
  ChannelOpener opener = [channels](std::string_view reference) -> std::optional<ChannelSend> {
    auto id = channel_id(reference);
    if (!id) return std::nullopt;
    for (const auto& key : channels)
      if (key.second == *id) return channel_sender(key);
    return std::nullopt;
  };
  if (command->starts_with("plugin:updater|") && is_granted(*command))
    return start_updater_call(*shell, std::string_view(*command).substr(15), body,
                              std::make_shared<PendingReply>(request, page_origin, channels), opener);
  if (command->starts_with("plugin:dialog|") && is_granted(*command))
    return start_dialog(*shell, request, std::string_view(*command).substr(14), body);
  if (command->starts_with("plugin:")) {
    auto outcome = run_plugin(*shell, *command, body);
    respond_text(request, outcome.ok ? 200 : 400, "application/json", std::move(outcome.json), {cors.front()});
    return;
  }
  auto pending = std::make_shared<PendingReply>(request, page_origin, channels);
  IpcCall call{std::move(*command), std::move(body), !raw,
               [pending](bool ok, std::string json) { pending->deliver(ok, std::move(json)); }, opener};
  shell->ipc(std::move(call));
}


// ---- automation (test switch only) ------------------------------------------

// The driver's session gets the main window's view, never a new one: what it
// drives is the page exactly as the user sees it.
WebKitWebView* on_automation_view(WebKitAutomationSession*, gpointer) { return the_view(); }

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, shell->context->product_name.c_str());
  unsigned major = 0, minor = 0, micro = 0;
  std::sscanf(shell->context->version.c_str(), "%u.%u.%u", &major, &minor, &micro);
  webkit_application_info_set_version(info, static_cast<guint64>(major), static_cast<guint64>(minor),
                                      static_cast<guint64>(micro));
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_view), nullptr);
}

}  // namespace

void emit_event(std::string name, std::string payload_json) {
  struct Event {
    std::string script;
  };
  auto* e = new Event{"window.__ZELV_EVENT__ && window.__ZELV_EVENT__(" + json_string(name) + ", " + payload_json + ");"};
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        auto* e = static_cast<Event*>(p);
        if (WebKitWebView* view = the_view())
          webkit_web_view_evaluate_javascript(view, e->script.c_str(), static_cast<gssize>(e->script.size()), nullptr,
                                              nullptr, nullptr, nullptr, nullptr);
        return G_SOURCE_REMOVE;
      },
      e, [](gpointer p) { delete static_cast<Event*>(p); });
}

bool restart_requested() { return the_shell().restart; }

void set_current_links(std::vector<std::string> links) {
  std::lock_guard lock(g_links_mutex);
  g_current_links = std::move(links);
}

std::optional<std::string> ipc_refusal(std::string_view origin, bool from_main, std::string_view page_uri,
                                       std::string_view app_origin) {
  if (!from_main) return std::string("IPC refused: the call does not come from the main window");
  if (origin != app_origin)
    return "IPC refused: origin " + (origin.empty() ? std::string("(none)") : std::string(origin)) +
           " is not the application's";
  std::string prefix = std::string(app_origin) + "/";
  if (page_uri != app_origin && !page_uri.starts_with(prefix))
    return std::string("IPC refused: the main window does not show the application's page");
  return std::nullopt;
}

bool openable_outside(std::string_view target) {
  std::string scheme;
  if (auto colon = target.find(':'); colon != std::string_view::npos)
    for (char c : target.substr(0, colon + 1)) scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme != "http:" && scheme != "https:" && scheme != "mailto:") return false;
  for (unsigned char c : target)
    if (c < 0x20 || c == 0x7F) return false;
  return true;
}

bool main_frame_may_show(std::string_view uri, std::string_view page_origin) {
  if (uri.size() < page_origin.size() || uri.substr(0, page_origin.size()) != page_origin) return false;
  std::string_view rest = uri.substr(page_origin.size());
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

std::optional<std::string> asset_path(std::string_view uri) {
  std::string prefix = std::string(kAssetScheme) + "://localhost/";
  if (!uri.starts_with(prefix)) return std::nullopt;
  std::string_view rest = uri.substr(prefix.size() - 1);
  rest = rest.substr(0, rest.find_first_of("?#"));
  auto path = percent_decode(rest);
  if (!path || path->size() < 2) return std::nullopt;
  return path;
}

std::optional<std::string> ipc_command(std::string_view uri) {
  std::string prefix = std::string(kIpcScheme) + "://localhost/";
  if (!uri.starts_with(prefix)) return std::nullopt;
  std::string_view rest = uri.substr(prefix.size());
  rest = rest.substr(0, rest.find_first_of("?#"));
  auto name = percent_decode(rest);
  if (!name || name->empty()) return std::nullopt;
  return name;
}

zelv::Result<int> run_shell(const Context& context, IpcHandler ipc, const ShellOptions& options) {
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = std::getenv("DISPLAY");
    return zelv::err(std::string("cannot open the display") + (display && *display ? std::string(" ") + display : ""));
  }
  Shell& shell = the_shell();
  shell.context = &context;
  shell.ipc = std::move(ipc);
  shell.options = options;

  if (context.window.dark)
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);

  // The web view keeps its data between runs, under the application's
  // local-data folder.
  AppDirs dirs = app_dirs(context.identifier);
  std::string web_data = dirs.local_data, web_cache = dirs.local_data.empty() ? "" : dirs.local_data + "/WebKitCache";
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", web_data.empty() ? nullptr : web_data.c_str(), "base-cache-directory",
      web_cache.empty() ? nullptr : web_cache.c_str(), nullptr);
  WebKitWebContext* web = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);

  std::string page_scheme(kPageScheme), ipc_scheme(kIpcScheme);
  webkit_web_context_register_uri_scheme(web, page_scheme.c_str(), on_page_request, &shell, nullptr);
  webkit_web_context_register_uri_scheme(web, ipc_scheme.c_str(), on_ipc_request, &shell, nullptr);
  std::string asset_scheme(kAssetScheme);
  webkit_web_context_register_uri_scheme(web, asset_scheme.c_str(), on_asset_request, &shell, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web);
  webkit_security_manager_register_uri_scheme_as_secure(security, page_scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, page_scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_secure(security, ipc_scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, ipc_scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_secure(security, asset_scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, asset_scheme.c_str());

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  if (!options.test_hook_file.empty()) {
    g_signal_connect(content, "script-message-received::zelvTest", G_CALLBACK(on_test_message), &shell);
    webkit_user_content_manager_register_script_message_handler(content, "zelvTest");
    if (!options.test_frame_url.empty()) {
      std::string source = "window.zelvTestFrame = " + json_string(options.test_frame_url) + ";";
      WebKitUserScript* script =
          webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
      webkit_user_content_manager_add_script(content, script);
      webkit_user_script_unref(script);
    }
  }

  if (options.automation) {
    webkit_web_context_set_automation_allowed(web, TRUE);
    g_signal_connect(web, "automation-started", G_CALLBACK(on_automation_started), &shell);
  }
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web, "user-content-manager", content,
                                            "is-controlled-by-automation", options.automation ? TRUE : FALSE,
                                            nullptr));
  g_object_unref(content);
  if (!view) return zelv::err("the web view could not be created");
  shell.view = WEBKIT_WEB_VIEW(view);
  WebKitSettings* settings = webkit_web_view_get_settings(shell.view);
  webkit_settings_set_enable_javascript(settings, TRUE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);

  const WindowConfig& w = context.window;
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (!window) return zelv::err("the window could not be created");
  shell.window = window;
  gtk_window_set_title(GTK_WINDOW(window), w.title.c_str());
  auto icon = window_icon_rgba();
  if (icon.size() == 32 * 32 * 4) {
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(icon.data(), GDK_COLORSPACE_RGB, TRUE, 8, 32, 32, 32 * 4, nullptr, nullptr);
    gtk_window_set_icon(GTK_WINDOW(window), pixbuf);
    g_object_unref(pixbuf);
  }
  gtk_window_set_default_size(GTK_WINDOW(window), w.width, w.height);
  GdkGeometry hints{};
  hints.min_width = w.min_width;
  hints.min_height = -1;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_decorated(GTK_WINDOW(window), w.decorations ? TRUE : FALSE);
  gtk_window_set_resizable(GTK_WINDOW(window), w.resizable ? TRUE : FALSE);
  if (w.maximized) gtk_window_maximize(GTK_WINDOW(window));
  gtk_container_add(GTK_CONTAINER(window), view);
  // Drops go to the page as events; WebKit's own drop (which would open the
  // file in the window) never runs.
  gtk_drag_dest_set(view, GtkDestDefaults(0), &kUriTarget, 1, GDK_ACTION_COPY);
  g_signal_connect(view, "drag-motion", G_CALLBACK(on_drag_motion), nullptr);
  g_signal_connect(view, "drag-drop", G_CALLBACK(on_drag_drop), nullptr);
  g_signal_connect(view, "drag-data-received", G_CALLBACK(on_drag_data), nullptr);
  g_signal_connect(view, "drag-leave", G_CALLBACK(on_drag_leave), nullptr);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), &shell);
  g_signal_connect(view, "button-press-event", G_CALLBACK(on_button), nullptr);
  g_signal_connect(view, "button-release-event", G_CALLBACK(on_button), nullptr);
  // A page that starts loading replaces the one whose channels were open.
  g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer) {
                     if (event == WEBKIT_LOAD_STARTED) g_page_generation.fetch_add(1);
                   }),
                   nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) {
                     g_page_generation.fetch_add(1);
                     the_shell().view = nullptr;
                     gtk_main_quit();
                   }),
                   nullptr);

  std::string start = std::string(kPageOrigin) + "/" + w.url;
  if (!context.dev_url.empty()) {
    // A development build shows the development server's page.
    start = context.dev_url;
    GUri* uri = g_uri_parse(start.c_str(), G_URI_FLAGS_NONE, nullptr);
    if (uri) {
      int port = g_uri_get_port(uri);
      shell.page_origin = std::string(g_uri_get_scheme(uri)) + "://" + (g_uri_get_host(uri) ? g_uri_get_host(uri) : "") +
                          (port > 0 ? ":" + std::to_string(port) : "");
      g_uri_unref(uri);
    }
  }
  webkit_web_view_load_uri(shell.view, start.c_str());
  gtk_widget_show_all(window);
  gtk_widget_grab_focus(view);

  gtk_main();
  shell.window = nullptr;
  shell.view = nullptr;
  return shell.exit_code;
}

}  // namespace zelv_shell
