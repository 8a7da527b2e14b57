// The shell's pure parts: the packed asset table of the build's front end,
// its fallbacks and MIME types, the security policy header, and who may call
// the IPC bridge.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include "shell/asset_range.hpp"
#include "shell/assets.hpp"
#include "shell/channels.hpp"
#include "shell/context.hpp"
#include "shell/fs_ops.hpp"
#include "shell/fs_scope.hpp"
#include "shell/instance.hpp"
#include "shell/link_handler.hpp"
#include "shell/permissions.hpp"
#include "shell/policy.hpp"
#include "shell/updater.hpp"
#include "shell/window.hpp"
#include "tests/app/test_util.hpp"
#include "tests/shell/command_output.hpp"

namespace fs = std::filesystem;
using namespace zelv_shell;
using zelv_test::read_file;

namespace {

// The tests read the pages from the source tree, while the asset table carries what the build
// packed. They agree only if both come from this folder, so a page changed here without a rebuild
// makes the byte comparisons fail.
std::string page_dir() { return std::string(ZELV_SOURCE_DIR) + "/shell/testpage"; }

// Trailing newlines and spaces are cut so that a tool's output can be compared directly. Blanks at
// the start or in the middle stay, and output made of nothing but these two characters becomes an
// empty string.
std::string run(const std::string& command) {
  std::string out = zelv_test::command_output(command);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

}  // namespace

// The check runs both ways: the walk over the folder finds each file in the table, and the count
// taken there then shows that the table holds nothing more.
TEST(AssetTable, EveryFileOfTheFolderIsPackedSortedAndDecodesToItsBytes) {
  AssetTable table(front_end_assets());
  std::size_t files = 0;
  for (const auto& e : fs::recursive_directory_iterator(page_dir())) {
    // Directories turn up in the recursive walk too. They have no entry of their own, so counting
    // them would break the size comparison further down.
    if (!e.is_regular_file()) continue;
    ++files;
    // Keys start with a slash and use forward slashes below the page folder: the file
    // assets/app.js in that folder is looked up as /assets/app.js.
    std::string key = "/" + fs::relative(e.path(), page_dir()).generic_string();
    auto bytes = table.get(key);
    ASSERT_TRUE(bytes) << key;
    EXPECT_EQ(*bytes, read_file(e.path())) << key;
    // Decoded once: the same bytes come back.
    EXPECT_EQ(table.get(key).get(), bytes.get());
  }
  auto entries = table.iter();
  ASSERT_EQ(entries.size(), files);
  // Strictly less, not less or equal: this rules out a repeated key as well as a wrong order.
  for (std::size_t i = 1; i < entries.size(); ++i) EXPECT_LT(entries[i - 1].key, entries[i].key);
  for (const auto& e : entries) {
    // Stored as Brotli: the stream decodes to the recorded size, and the
    // raw file bytes are not what is stored.
    auto decoded = brotli_decode(e.stored, e.size);
    ASSERT_TRUE(decoded) << e.key;
    // Guards against a table that stores plain bytes, in which case the packed form and the
    // decoded text would be equal.
    EXPECT_NE(std::string(reinterpret_cast<const char*>(e.stored.data()), e.stored.size()), *decoded);
  }
}

// serve() tries the path itself, then the path with .html, then an index page, and ends at
// /index.html. So /index finds /index.html at the second step, while /no/such/file.png falls
// through to the page and is answered as text/html, not as an image.
TEST(AssetTable, RequestsFallBackToHtmlThenIndexThenThePage) {
  AssetTable table(front_end_assets());
  struct Case {
    std::string path, key;
    std::string_view mime;
  } cases[] = {
      {"/index.html", "/index.html", "text/html"},
      {"/index", "/index.html", "text/html"},
      {"/", "/index.html", "text/html"},
      {"", "/index.html", "text/html"},
      {"/assets/app.js", "/assets/app.js", "text/javascript"},
      {"/assets/style.css", "/assets/style.css", "text/css"},
      {"/INDEX.HTML", "/index.html", "text/html"},           // keys are exact: answered with the page
      {"/assets/APP.JS", "/index.html", "text/html"},
      {"/assets/app.js/", "/index.html", "text/html"},
      {"/no/such/file.png", "/index.html", "text/html"},
      {"/../index.html", "/index.html", "text/html"},
  };
  for (const auto& c : cases) {
    auto asset = table.serve(c.path);
    ASSERT_TRUE(asset) << c.path;
    EXPECT_EQ(asset->key, c.key) << c.path;
    EXPECT_EQ(asset->mime, c.mime) << c.path;
  }
  // get() is the exact lookup with no fallback: a difference in case or a missing leading slash
  // finds nothing, though serve() answers the first of these paths with the page.
  EXPECT_FALSE(table.get("/INDEX.HTML"));
  EXPECT_FALSE(table.get("index.html"));
}

TEST(AssetTable, AStreamThatDoesNotDecodeToItsSizeYieldsNothing) {
  AssetTable table(front_end_assets());
  // The pointer is used long after the loop ends, so iter() has to hand out entries that live on
  // in the table's data and not a temporary copy of them.
  const PackedAsset* page = nullptr;
  for (const auto& e : table.iter())
    if (e.key == "/index.html") page = &e;
  ASSERT_NE(page, nullptr);
  // A copy of the packed stream, since a byte of it is changed below and the table's own data must
  // stay as it is.
  std::vector<unsigned char> bytes(page->stored.begin(), page->stored.end());
  // The recorded size has to match exactly. One byte too many and one too few are both refused, so
  // a stream that is itself intact still yields nothing under a wrong size.
  EXPECT_FALSE(brotli_decode(bytes, page->size + 1));
  EXPECT_FALSE(brotli_decode(bytes, page->size - 1));
  // Half a stream stands for a cut-off one: what could be decoded up to that point is not handed
  // out as a partial result.
  EXPECT_FALSE(brotli_decode(std::span<const unsigned char>(bytes.data(), bytes.size() / 2), page->size));
  // XOR with a value other than zero is certain to change the byte, whatever it was, so the stream
  // is damaged in the middle while its length stays the same.
  bytes[bytes.size() / 2] ^= 0x5A;
  EXPECT_FALSE(brotli_decode(bytes, page->size));
  // An empty input cannot produce three bytes, and it is refused like the damaged streams.
  EXPECT_FALSE(brotli_decode({}, 3));

  // A table whose only entry is damaged answers nothing, not even the page.
  PackedAsset damaged = *page;
  damaged.stored = bytes;
  // The span covers a single local object, not an array. Declared before the table, that object is
  // also destroyed after it.
  AssetTable broken(std::span<const PackedAsset>(&damaged, 1));
  EXPECT_FALSE(broken.get("/index.html"));
  EXPECT_FALSE(broken.serve("/index.html"));
}

// The extension is compared without case, so /a.PNG is an image. It is taken from the last path
// segment: the dot in /dir.d/noext belongs to the folder, and the file counts as having no
// extension. A missing or unknown extension gives application/octet-stream.
TEST(AssetTable, MimeTypes) {
  std::pair<const char*, const char*> cases[] = {
      {"/a.html", "text/html"},          {"/a.js", "text/javascript"},  {"/a.mjs", "text/javascript"},
      {"/a.css", "text/css"},            {"/a.PNG", "image/png"},       {"/favicon.ico", "image/x-icon"},
      {"/f/Nunito.ttf", "font/ttf"},     {"/a.woff2", "font/woff2"},    {"/a.svg", "image/svg+xml"},
      {"/a.json", "application/json"},   {"/a.wasm", "application/wasm"},
      {"/noext", "application/octet-stream"}, {"/dir.d/noext", "application/octet-stream"},
      {"/a.unknown", "application/octet-stream"},
  };
  for (const auto& [path, mime] : cases) EXPECT_EQ(mime_type(path), mime) << path;
}

// The expected hash comes from an outside tool and not from the program's own hashing, so a
// mistake in that code cannot cancel itself out here.
TEST(Policy, HeaderCarriesEveryDirectiveAndThePageScriptHash) {
  AssetTable table(front_end_assets());
  PolicyHosts hosts = build_policy_hosts();
  EXPECT_EQ(hosts.page_origin, "zelvapp://localhost");

  // The page's one inline script, hashed by the openssl tool.
  std::string html = read_file(page_dir() + "/index.html");
  // The bare tag is searched for, so script tags with attributes, such as one with a src, are
  // passed over.
  auto open = html.find("<script>");
  auto close = html.find("</script>", open);
  ASSERT_NE(open, std::string::npos);
  // The 8 is the length of the opening tag. The hash covers exactly the text between the tags,
  // white space and line breaks included, because browsers hash the same bytes. With the tag at
  // 100 and its end at 150, the script is the 42 characters from 108 on.
  std::string script = html.substr(open + 8, close - open - 8);
  // The process id keeps test programs that run at the same time from writing to the same file.
  std::string tmp = fs::temp_directory_path() / ("zelv-inline-script-" + std::to_string(::getpid()));
  // The stream is a temporary, so it is flushed and closed at the end of this statement. With a
  // named stream still open, the command below could read an empty or incomplete file.
  std::ofstream(tmp, std::ios::binary) << script;
  std::string digest = run("openssl dgst -sha256 -binary " + tmp + " | base64 -w0");
  fs::remove(tmp);
  // A SHA-256 digest has 32 bytes, and base64 turns each started group of three into four
  // characters: 11 groups give 44. A missing tool or a failed command shows up here and not as a
  // puzzling hash mismatch later.
  ASSERT_EQ(digest.size(), 44u);
  std::string hash = "'sha256-" + digest + "'";
  EXPECT_EQ(table.csp_hashes("/index.html"), hash);
  // A script file and an unknown path both give an empty string, not an error, so the result can
  // be passed on to policy_header() as it is.
  EXPECT_EQ(table.csp_hashes("/assets/app.js"), "");
  EXPECT_EQ(table.csp_hashes("/nope"), "");

  std::string header = policy_header(hosts, table.csp_hashes("/index.html"));
  const std::string& s = hosts.service;
  // The header is compared as one whole string, so the order of directives and sources, the single
  // spaces and the missing semicolon at the end all count. A new source in the policy has to be
  // added here at the same place.
  std::string expected =
      "default-src 'self' ipc: http://ipc.localhost " + s + " http: https:; " +
      "connect-src 'self' ipc: http://ipc.localhost " + hosts.payment_api + " https: http: ws: wss:; " +
      "font-src " + hosts.font_files + " zelvapp://localhost; " +
      "frame-src 'self' " + s + " " + hosts.payment_script + " https: http:; " +
      "img-src 'self' asset: http://asset.localhost blob: data: https: http:; " +
      "media-src 'self' asset: http://asset.localhost blob: data: https: http:; " +
      "script-src 'self' " + hosts.payment_script + " " + hash + "; " +
      "style-src 'unsafe-inline' 'self' " + hosts.font_styles;
  EXPECT_EQ(header, expected);
  for (const auto& h : {hosts.service, hosts.payment_api, hosts.payment_script, hosts.font_files, hosts.font_styles})
    EXPECT_TRUE(h.starts_with("https://")) << h;
  // Without page hashes the script sources end at the payment origin.
  EXPECT_NE(policy_header(hosts, "").find("script-src 'self' " + hosts.payment_script + ";"), std::string::npos);
}

// ipc_refusal() gives nothing when the call is allowed and a reason when it is not. Three things
// must hold together: the caller's origin equals the app origin to the letter, the call comes from
// the main web view, and that view still shows a page of the app.
TEST(Bridge, OnlyTheMainWindowAtTheAppOriginMayCall) {
  struct Case {
    std::string origin;
    bool from_main;
    std::string page;
    bool allowed;
  } cases[] = {
      {"zelvapp://localhost", true, "zelvapp://localhost/index.html", true},
      {"zelvapp://localhost", true, "zelvapp://localhost", true},
      {"zelvapp://localhost", true, "zelvapp://localhost/settings?x=1", true},
      {"zelvapp://localhost", false, "zelvapp://localhost/index.html", false},  // another web view
      {"http://127.0.0.1:8188", true, "zelvapp://localhost/index.html", false},  // a frame of the page
      {"https://payments-js.zelv.app", true, "zelvapp://localhost/index.html", false},
      {"null", true, "zelvapp://localhost/index.html", false},                   // sandboxed frame
      {"", true, "zelvapp://localhost/index.html", false},                       // no Origin at all
      {"zelvapp://localhost.evil", true, "zelvapp://localhost/index.html", false},
      {"ZELVAPP://localhost", true, "zelvapp://localhost/index.html", false},
      {"zelvapp://localhost", true, "https://example.org/", false},              // navigated away
      {"zelvapp://localhost", true, "zelvapp://localhost.evil/index.html", false},
      {"zelvapp://localhost", true, "", false},
  };
  for (const auto& c : cases) {
    auto refusal = ipc_refusal(c.origin, c.from_main, c.page);
    EXPECT_EQ(!refusal.has_value(), c.allowed) << c.origin << " " << c.from_main << " " << c.page;
    if (refusal) {
      EXPECT_TRUE(refusal->starts_with("IPC refused: ")) << *refusal;
    }
  }
}

// The main frame stays on the page's origin; what it may not show, the
// desktop's handler gets only when it is an http, https or mailto address.
TEST(Bridge, MainFrameNavigationGuard) {
  struct Case {
    const char* uri;
    const char* origin;
    bool shown, opened;
  } cases[] = {
      {"zelvapp://localhost/index.html", "zelvapp://localhost", true, false},
      {"zelvapp://localhost", "zelvapp://localhost", true, false},
      {"zelvapp://localhost?x=1", "zelvapp://localhost", true, false},
      {"zelvapp://localhost#top", "zelvapp://localhost", true, false},
      {"zelvapp://localhost.evil/index.html", "zelvapp://localhost", false, false},
      {"zelvapp://localhost:81/", "zelvapp://localhost", false, false},
      {"http://localhost:8514/", "http://localhost:8514", true, true},  // a development build's page
      {"http://localhost:85140/", "http://localhost:8514", false, true},
      {"https://example.org/x", "zelvapp://localhost", false, true},
      {"HTTP://example.org/", "zelvapp://localhost", false, true},
      {"mailto:a@example.org", "zelvapp://localhost", false, true},
      {"file:///etc/passwd", "zelvapp://localhost", false, false},
      {"asset://localhost/home/u/a.png", "zelvapp://localhost", false, false},
      {"ipc://localhost/app_dir", "zelvapp://localhost", false, false},
      {"about:blank", "zelvapp://localhost", false, false},
      {"data:text/html,<p>x", "zelvapp://localhost", false, false},
      {"javascript:alert(1)", "zelvapp://localhost", false, false},
      {"https://example.org/\nx", "zelvapp://localhost", false, false},
      {"", "zelvapp://localhost", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(main_frame_may_show(c.uri, c.origin), c.shown) << c.uri;
    EXPECT_EQ(openable_outside(c.uri), c.opened) << c.uri;
  }
}

TEST(Bridge, CommandNamesFromTheAddress) {
  std::pair<const char*, std::optional<std::string>> cases[] = {
      {"ipc://localhost/app_dir", "app_dir"},
      {"ipc://localhost/plugin%3Awindow%7Cminimize", "plugin:window|minimize"},
      {"ipc://localhost/get_render?x=1", "get_render"},
      {"ipc://localhost/get_render#frag", "get_render"},
      {"ipc://localhost/", std::nullopt},
      {"ipc://localhost", std::nullopt},
      {"ipc://other/app_dir", std::nullopt},
      {"http://ipc.localhost/app_dir", std::nullopt},
      {"ipc://localhost/a%00b", std::nullopt},
      {"ipc://localhost/a%zzb", std::nullopt},
      {"ipc://localhost/a%4", std::nullopt},
      {"ipc://localhost/a%", std::nullopt},
  };
  for (const auto& [uri, name] : cases) EXPECT_EQ(ipc_command(uri), name) << uri;
}

TEST(Context, TheWindowIconIsDecodedAtBuildTime) {
  auto icon = window_icon_rgba();
  // 32 by 32 pixels with four bytes each, red, green, blue and alpha, make 4096.
  ASSERT_EQ(icon.size(), 4096u);
  // Corners transparent, the middle of the tile opaque.
  EXPECT_EQ(icon[3], 0);
  // Row 16, column 16 is pixel 16 * 32 + 16 = 528. Its bytes start at 2112, and the alpha value is
  // the fourth, at 2115.
  EXPECT_EQ(icon[(16 * 32 + 16) * 4 + 3], 255);
}

TEST(Context, WindowAndIdentity) {
  Context c = build_context();
  EXPECT_EQ(c.product_name, "ZELV");
  EXPECT_EQ(c.version, "0.12.1");
  EXPECT_EQ(c.window.label, "main");
  EXPECT_EQ(c.window.url, "index.html");
  EXPECT_EQ(c.window.title, "ZELV");
  EXPECT_EQ(c.window.width, 800);
  EXPECT_EQ(c.window.height, 600);
  EXPECT_EQ(c.window.min_width, 640);
  EXPECT_TRUE(c.window.maximized);
  EXPECT_FALSE(c.window.decorations);
  EXPECT_TRUE(c.window.dark);
  ASSERT_TRUE(c.assets.get("/index.html"));
  // The program's own update source: the build settings, a usable key.
  EXPECT_TRUE(c.update_endpoint.starts_with("https://")) << c.update_endpoint;
  // The doubled braces are part of the address as it is stored. The placeholders must still be
  // unfilled here, since target, architecture and version are not known to the build context.
  EXPECT_TRUE(c.update_endpoint.ends_with("/update/{{target}}/{{arch}}/{{current_version}}")) << c.update_endpoint;
  EXPECT_TRUE(updater::read_public_key(c.update_public_key));

  ::setenv("XDG_DATA_HOME", "/x/data", 1);
  ::unsetenv("XDG_CACHE_HOME");
  ::setenv("HOME", "/h", 1);
  // The folders are worked out from the environment, so the variables have to be set before this
  // call. The set variable wins for data, and the unset one falls back to .cache under HOME. The
  // changes stay in force for tests that run later in the same process.
  AppDirs d = app_dirs(c.identifier);
  EXPECT_EQ(d.data, "/x/data/" + c.identifier);
  EXPECT_EQ(d.local_data, d.data);
  EXPECT_EQ(d.cache, "/h/.cache/" + c.identifier);
  // This variable is left as the test run finds it, so the expectation follows it. An XDG folder
  // counts only when its path is absolute; unset, empty or relative values lead to .config under
  // HOME.
  EXPECT_EQ(d.config, (std::getenv("XDG_CONFIG_HOME") && std::getenv("XDG_CONFIG_HOME")[0] == '/')
                          ? std::string(std::getenv("XDG_CONFIG_HOME")) + "/" + c.identifier
                          : "/h/.config/" + c.identifier);
}

// A link is accepted when there are exactly two arguments, the program path and an address with
// the scheme, a colon and something after it. Extra arguments are not skipped: with --serve in
// front or a second link behind, the whole command line gives no link. The accepted text is
// returned unchanged, capitals included.
TEST(DeepLink, OnlyOneLinkOfTheSchemeAfterTheProgramPath) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> link;
  } cases[] = {
      {{"/opt/zelv/zelv", "zelv://model/a/b"}, "zelv://model/a/b"},
      {{"/opt/zelv/zelv", "ZELV://model/a/b"}, "ZELV://model/a/b"},  // schemes compare without case
      {{"/opt/zelv/zelv", "zelv:x"}, "zelv:x"},
      {{"/opt/zelv/zelv", "zelv://model/a/b", "zelv://model/c/d"}, std::nullopt},
      {{"/opt/zelv/zelv", "--serve", "zelv://model/a/b"}, std::nullopt},
      {{"/opt/zelv/zelv"}, std::nullopt},
      {{}, std::nullopt},
      {{"/opt/zelv/zelv", "zelv:"}, std::nullopt},
      {{"/opt/zelv/zelv", "zelvx://model"}, std::nullopt},
      {{"/opt/zelv/zelv", "https://zelv.app/open"}, std::nullopt},
      {{"/opt/zelv/zelv", "--x=zelv://a"}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(deep_link_of(c.args, "zelv"), c.link) << c.args.size();
}

TEST(Permissions, TheGrantedOperationsAsData) {
  auto ops = granted_operations();
  // The total equals the sum of the counts per plugin below, so granting or removing an operation
  // means changing both numbers.
  EXPECT_EQ(ops.size(), 138u);
  std::set<std::string_view> unique(ops.begin(), ops.end());
  EXPECT_EQ(unique.size(), ops.size());
  std::map<std::string, int> per_plugin;
  for (auto op : ops) {
    ASSERT_TRUE(op.starts_with("plugin:")) << op;
    auto bar = op.find('|');
    ASSERT_NE(bar, std::string_view::npos) << op;
    // The 7 skips the text plugin: at the start. For plugin:fs|exists the bar is at 9, so two
    // characters are taken and the count goes to fs.
    ++per_plugin[std::string(op.substr(7, bar - 7))];
  }
  std::map<std::string, int> expected = {{"app", 8},  {"event", 4},   {"image", 5}, {"menu", 22},     {"path", 8},
                                         {"resources", 1}, {"tray", 12}, {"window", 32}, {"deep-link", 4},
                                         {"dialog", 3}, {"fs", 25},   {"os", 7},    {"process", 2},   {"shell", 1},
                                         {"updater", 4}};
  EXPECT_EQ(per_plugin, expected);
  for (const char* op : {"plugin:window|minimize", "plugin:window|toggle_maximize", "plugin:window|close",
                         "plugin:window|start_dragging", "plugin:window|internal_toggle_maximize",
                         "plugin:fs|exists", "plugin:deep-link|get_current", "plugin:shell|open"})
    EXPECT_TRUE(is_granted(op)) << op;
  // Grants match the full text only. A trailing space, a capital letter, an extra part after a
  // second bar or a missing operation name is enough for a refusal, and toggle_maximize being
  // granted does not bring maximize with it.
  for (const char* op : {"plugin:window|maximize", "plugin:window|unmaximize", "plugin:window|set_title",
                         "plugin:window|set_size", "plugin:webview|print", "plugin:webview|create_webview",
                         "plugin:window|minimize ", "plugin:Window|minimize", "plugin:window|", "plugin:", "",
                         "plugin:fs|exists|x", "plugin:http|fetch"})
    EXPECT_FALSE(is_granted(op)) << op;
  EXPECT_EQ(refusal_text("plugin:window|maximize"),
            "plugin:window|maximize not allowed: the main window's page holds no grant for it");
}

TEST(FsScope, PathsAreResolvedBeforeTheyAreMatched) {
  zelv_test::TempDir root_dir;
  const std::string root = root_dir.path();
  AppDirs dirs{root + "/config/id", root + "/data/id", root + "/data/id", root + "/cache/id", root + "/data/id/logs"};
  for (const auto& d : {dirs.config, dirs.data, dirs.cache, root + "/ZELV", dirs.data + "/localstorage"})
    fs::create_directories(d);
  // One link leads from an allowed folder to a place outside, the other to a denied place. Both
  // look harmless by their text, so they are caught only if links are followed before the path is
  // matched.
  fs::create_symlink(root + "/ZELV", dirs.cache + "/link-out");
  fs::create_symlink(dirs.data + "/localstorage", dirs.cache + "/link-in");
  FsScope scope = fs_scope(dirs, root + "/resources");

  // Paths need not exist: the nested cache file and the resources folder are allowed without ever
  // being created. Matching goes by whole segments, so cache/idx does not pass as part of
  // cache/id. The last row gives its length explicitly because the string would otherwise end at
  // the zero byte.
  struct Case {
    std::string path;
    bool allowed;
  } cases[] = {
      {dirs.cache, true},
      {dirs.cache + "/a/b/c.txt", true},
      {dirs.config + "/settings.json", true},
      {dirs.data + "/storage-notes", true},            // only the named web-view entries are denied
      {root + "/resources/icon.png", true},
      {dirs.cache + "/../id/x", true},
      {root + "/ZELV/config", false},                  // the application directory is outside
      {dirs.cache + "/../../ZELV", false},              // ".." resolved first
      {dirs.cache + "/link-out/config", false},         // a link leading out
      {dirs.cache + "/link-in/x", false},               // a link into the denied web-view data
      {dirs.data + "/localstorage", false},
      {dirs.data + "/localstorage/x", false},
      {dirs.data + "/cookies", false},
      {dirs.data + "/WebKitCache/a", false},
      {dirs.data + "/hsts-storage.sqlite", false},
      {root + "/cache/idx", false},                     // a sibling sharing the prefix
      {root + "/cache", false},
      {"relative/path", false},
      {"", false},
      {dirs.cache + std::string("/a\0b", 4), false},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve_in_scope(scope, c.path).has_value(), c.allowed) << c.path;
  // The result is the resolved path and not the text passed in. Callers have to open this one, so
  // that the file used is the file that was checked.
  EXPECT_EQ(resolve_in_scope(scope, dirs.cache + "/../id/x"), dirs.cache + "/x");
}

TEST(Channels, ReferencesAndTheChannelsACallNames) {
  EXPECT_EQ(channel_id("__CHANNEL__:7"), 7u);
  // This is the largest value of 64 bits. The twenty nines in the list below do not fit and are
  // refused instead of wrapping round to some other channel's number.
  EXPECT_EQ(channel_id("__CHANNEL__:18446744073709551615"), 18446744073709551615ull);
  for (const char* bad : {"", "__CHANNEL__:", "__CHANNEL__:-1", "__CHANNEL__:1x", "__CHANNEL__:99999999999999999999",
                          "__channel__:1", " __CHANNEL__:1"})
    EXPECT_FALSE(channel_id(bad)) << bad;
  // Only direct members of the message count, so channel 1 inside args is left out. Channel 3 is
  // named twice but listed once, and the plain number 2 is no reference.
  EXPECT_EQ(channels_in(R"({"args":{"reader":"__CHANNEL__:1"},"reader":"__CHANNEL__:3","b":"__CHANNEL__:3","n":2})"),
            std::vector<std::uint64_t>({3}));
  // A message that is valid JSON but no object names no channels, and text that does not parse
  // gives the same empty list without an exception.
  EXPECT_TRUE(channels_in(R"(["__CHANNEL__:1"])").empty());
  EXPECT_TRUE(channels_in("not json").empty());
  // The message goes in as JSON, never as script text of its own.
  EXPECT_EQ(channel_script(2, 5, R"({"msg":"a"})"), R"(window.__ZELV_CHANNEL__ && window.__ZELV_CHANNEL__(2, 5, {"msg":"a"});)");
}

// The query and fragment are cut off and the escapes decoded once: %20 becomes a space and %25 a
// plain percent sign. Another host, an address without a file, a zero byte or a broken escape
// gives no path.
TEST(AssetAddresses, PathsFromTheAddress) {
  EXPECT_EQ(asset_path("asset://localhost/home/u/a%20b%25.png"), "/home/u/a b%.png");
  EXPECT_EQ(asset_path("asset://localhost/home/u/a.png?x#y"), "/home/u/a.png");
  for (const char* bad : {"asset://other/x", "asset://localhost/", "asset://localhost/a%00b", "asset://localhost/a%zz",
                          "asset://localhost/a%4", "ipc://localhost/x"})
    EXPECT_FALSE(asset_path(bad)) << bad;
}

TEST(AssetAddresses, ByteRanges) {
  // Ranges are inclusive at both ends, and a max of 0 means no limit. Of 10 bytes, -3 gives 7 to
  // 9, -30 is cut to the whole 0 to 9, and 0- with a max of 4 gives 0 to 3. Headers that are
  // malformed, reversed or list several ranges are ignored and the whole file is sent, while a
  // well-formed range that covers no byte is unsatisfiable.
  struct Case {
    std::optional<std::string_view> header;
    std::uint64_t size, max;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> range;  // none: whole file
    bool unsatisfiable = false;
  } cases[] = {
      {std::nullopt, 10, 0, std::nullopt},
      {"bytes=2-5", 10, 0, {{2, 5}}},
      {"bytes=2-", 10, 0, {{2, 9}}},
      {"bytes=2-100", 10, 0, {{2, 9}}},
      {"bytes=-3", 10, 0, {{7, 9}}},
      {"bytes=-30", 10, 0, {{0, 9}}},
      {"bytes=0-", 10, 4, {{0, 3}}},
      {" bytes= 1 - 2 ", 10, 0, {{1, 2}}},
      {"bytes=10-", 10, 0, std::nullopt, true},
      {"bytes=-0", 10, 0, std::nullopt, true},
      {"bytes=0-0", 0, 0, std::nullopt, true},
      {"bytes=5-2", 10, 0, std::nullopt},
      {"bytes=1-2,4-5", 10, 0, std::nullopt},
      {"items=1-2", 10, 0, std::nullopt},
      {"bytes=a-2", 10, 0, std::nullopt},
      {"bytes=+1-2", 10, 0, std::nullopt},
      {"bytes=99999999999999999999-", 10, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = parse_range(c.header, c.size, c.max);
    std::string label(c.header.value_or("(none)"));
    // This flag has to be looked at first: the unsatisfiable rows have no range either and would
    // otherwise be taken for whole-file rows.
    if (c.unsatisfiable) {
      EXPECT_TRUE(std::holds_alternative<Unsatisfiable>(got)) << label;
    } else if (!c.range) {
      EXPECT_TRUE(std::holds_alternative<WholeFile>(got)) << label;
    } else {
      auto* r = std::get_if<ByteRange>(&got);
      ASSERT_TRUE(r) << label;
      EXPECT_EQ(std::make_pair(r->first, r->last), *c.range) << label;
    }
  }
}

TEST(AssetAddresses, FilesInTheScopeWholeAndByRange) {
  zelv_test::TempDir home;
  fs::create_directories(home / "ZELV/out");
  fs::create_directories(home / "tmp/zelv-media-preview-abc");
  // One letter short of the preview prefix, to show that a similar name in the temporary folder
  // does not get in.
  fs::create_directories(home / "tmp/zelv-media-previe");
  fs::create_directories(home / "hub");
  zelv_test::write_file(home / "ZELV/out/a.png", "0123456789");
  zelv_test::write_file(home / "tmp/zelv-media-preview-abc/p.mp4", "video");
  zelv_test::write_file(home / "tmp/zelv-media-previe/p.mp4", "video");
  zelv_test::write_file(home / "tmp/zelv-media-preview-file.png", "file");
  zelv_test::write_file(home / "elsewhere.png", "picked");
  fs::create_symlink(home / "elsewhere.png", home / "ZELV/out/link.png");
  ::mkfifo((home / "ZELV/out/fifo").c_str(), 0600);
  FsScope scope = asset_scope(home / "ZELV", home / "hub", home / "tmp");

  // Without a range the answer carries an open descriptor, which the receiver has to close. The
  // limit of 4 applies to ranges only, as the full size of 10 shows.
  auto whole = answer_asset_file(scope, home / "ZELV/out/a.png", std::nullopt, 4);
  ASSERT_EQ(whole.status, 200);
  ASSERT_GE(whole.fd, 0);
  EXPECT_EQ(whole.size, 10u);
  EXPECT_EQ(whole.mime, "image/png");
  ::close(whole.fd);
  // The open end is cut by the limit: from 3, four bytes reach to 6. The text comes in the body,
  // and Content-Range names the real end and the full size, so the player can ask for the rest.
  auto part = answer_asset_file(scope, home / "ZELV/out/a.png", "bytes=3-", 4);
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "3456");
  EXPECT_EQ(part.headers, (std::vector<std::pair<std::string, std::string>>{{"Accept-Ranges", "bytes"},
                                                                            {"Content-Range", "bytes 3-6/10"}}));
  auto beyond = answer_asset_file(scope, home / "ZELV/out/a.png", "bytes=10-", 4);
  EXPECT_EQ(beyond.status, 416);
  EXPECT_EQ(beyond.headers.back(), (std::pair<std::string, std::string>{"Content-Range", "bytes */10"}));

  // Asking for a single byte makes a good answer a 206 with a body. A whole-file answer would
  // leave this helper with a descriptor to close.
  auto status = [&](const std::string& path) {
    auto a = answer_asset_file(scope, path, "bytes=0-0", 4);
    return a.status;
  };
  EXPECT_EQ(status(home / "tmp/zelv-media-preview-abc/p.mp4"), 206);
  EXPECT_EQ(status(home / "tmp/zelv-media-preview-file.png"), 206);
  EXPECT_EQ(status(home / "tmp/zelv-media-previe/p.mp4"), 403);
  // Outside the scope the answer is 403, inside it a missing file, a folder or a pipe gives 404.
  // The link and the path with dots both lie in the allowed folder by their text, but lead to the
  // file outside.
  EXPECT_EQ(status(home / "elsewhere.png"), 403);
  EXPECT_EQ(status(home / "ZELV/out/link.png"), 403);
  EXPECT_EQ(status(home / "ZELV/out/../../elsewhere.png"), 403);
  EXPECT_EQ(status(home / "ZELV/out/none.png"), 404);
  EXPECT_EQ(status(home / "ZELV/out"), 404);
  EXPECT_EQ(status(home / "ZELV/out/fifo"), 404);  // not opened for reading: nothing blocks
  EXPECT_EQ(status("relative.png"), 403);
  // A file the user picked joins the scope alone.
  scope.files.push_back(fs::weakly_canonical(home / "elsewhere.png").string());
  // The helper holds the scope by reference, so the file just added counts at once. The link is
  // now answered too, because it resolves to that very file.
  EXPECT_EQ(status(home / "elsewhere.png"), 206);
  EXPECT_EQ(status(home / "ZELV/out/link.png"), 206);
}

TEST(FsOperations, ReadWriteAndListInsideTheScopeOnly) {
  zelv_test::TempDir home;
  fs::create_directories(home / "cache/app");
  fs::create_directories(home / "data/localstorage");
  zelv_test::write_file(home / "outside.txt", "secret");
  fs::create_symlink(home / "outside.txt", home / "cache/app/link.txt");
  // The scope is put together by hand: data is allowed as a whole while localstorage inside it is
  // denied, which lets the mkdir case below show that a denial wins over the wider grant.
  FsScope scope;
  scope.allowed = {home / "cache/app"};
  scope.denied = {home / "data/localstorage"};
  scope.allowed.push_back(home / "data");
  const std::string root = home / "cache/app";
  // A success keeps its JSON text, so a string result shows its quotes and an empty one reads
  // null. An error is a JSON string and is unpacked, so that it compares as plain words.
  auto call = [&](std::string_view name, const nlohmann::json& args) {
    auto r = fs_call(scope, name, args.dump());
    return r.ok ? "ok " + r.json : "err " + nlohmann::json::parse(r.json).get<std::string>();
  };
  // The message repeats the path as the caller sent it, with its dots and links unresolved, so it
  // does not tell where the path really leads.
  auto outside = [](std::string_view op, const std::string& path) {
    return "err plugin:fs|" + std::string(op) + ": the path is outside the allowed scope: " + path;
  };
  EXPECT_EQ(call("write_text_file", {{"path", root + "/a.txt"}, {"data", "héllo"}}), "ok null");
  EXPECT_EQ(call("read_text_file", {{"path", root + "/a.txt"}}), "ok \"héllo\"");
  EXPECT_EQ(call("write_file", {{"path", root + "/b.bin"}, {"data", {0, 255, 7}}}), "ok null");
  EXPECT_EQ(call("read_file", {{"path", root + "/b.bin"}}), "ok [0,255,7]");
  // 256 is the first number that no longer fits a byte. It is refused rather than cut down to 0.
  EXPECT_EQ(call("write_file", {{"path", root + "/b.bin"}, {"data", {256}}}),
            "err invalid args `data` for plugin:fs|write_file: expected a list of bytes");
  EXPECT_EQ(call("mkdir", {{"path", root + "/d/e"}, {"options", {{"recursive", true}}}}), "ok null");
  EXPECT_EQ(call("copy_file", {{"fromPath", root + "/a.txt"}, {"toPath", root + "/d/e/c.txt"}}), "ok null");
  EXPECT_EQ(call("rename", {{"oldPath", root + "/d/e/c.txt"}, {"newPath", root + "/d/c.txt"}}), "ok null");
  // The folder now holds c.txt and the empty folder e. The text has five letters, but the accented
  // one takes two bytes in UTF-8, so the file has 6 bytes, and e adds nothing to the sum.
  EXPECT_EQ(call("size", {{"path", root + "/d"}}), "ok 6");
  auto listed = nlohmann::json::parse(fs_call(scope, "read_dir", nlohmann::json({{"path", root + "/d"}}).dump()).json);
  std::set<std::string> names;
  // Directory listings come in no fixed order, so the names are compared as a set.
  for (const auto& e : listed) names.insert(e["name"].get<std::string>());
  EXPECT_EQ(names, (std::set<std::string>{"c.txt", "e"}));
  auto st = nlohmann::json::parse(fs_call(scope, "stat", nlohmann::json({{"path", root + "/a.txt"}}).dump()).json);
  EXPECT_EQ(st["isFile"], true);
  EXPECT_EQ(st["size"], 6);
  // A link that leads out is refused, also to lstat.
  EXPECT_EQ(call("lstat", {{"path", root + "/link.txt"}}), outside("lstat", root + "/link.txt"));
  EXPECT_EQ(call("remove", {{"path", root + "/d"}, {"options", {{"recursive", true}}}}), "ok null");
  EXPECT_FALSE(fs::exists(root + "/d"));

  // Outside the scope: nothing is read or written.
  EXPECT_EQ(call("read_text_file", {{"path", home / "outside.txt"}}), outside("read_text_file", home / "outside.txt"));
  EXPECT_EQ(call("read_text_file", {{"path", root + "/link.txt"}}), outside("read_text_file", root + "/link.txt"));
  EXPECT_EQ(call("write_text_file", {{"path", root + "/link.txt"}, {"data", "x"}}),
            outside("write_text_file", root + "/link.txt"));
  EXPECT_EQ(call("write_text_file", {{"path", root + "/../../outside.txt"}, {"data", "x"}}),
            outside("write_text_file", root + "/../../outside.txt"));
  // Calls with two paths check both. Here the source is allowed and the target is not; in the copy
  // below it is the other way round. The message names the path that was at fault.
  EXPECT_EQ(call("rename", {{"oldPath", root + "/a.txt"}, {"newPath", home / "moved.txt"}}),
            outside("rename", home / "moved.txt"));
  EXPECT_EQ(call("copy_file", {{"fromPath", home / "outside.txt"}, {"toPath", root + "/copy.txt"}}),
            outside("copy_file", home / "outside.txt"));
  EXPECT_EQ(call("mkdir", {{"path", home / "data/localstorage/x"}}), outside("mkdir", home / "data/localstorage/x"));
  // The root lies within the scope, so the path check alone would let this through. Removing it
  // would take away the folder that the scope is built on.
  EXPECT_EQ(call("remove", {{"path", root}, {"options", {{"recursive", true}}}}),
            "err plugin:fs|remove: " + root + ": a scope root stays");
  // An error text alone does not prove that nothing happened. The file outside still has its
  // content after the writes through the link and the dots, and a.txt is still there after the
  // refused rename and removal.
  EXPECT_EQ(read_file(home / "outside.txt"), "secret");
  EXPECT_FALSE(fs::exists(home / "moved.txt"));
  EXPECT_TRUE(fs::exists(root + "/a.txt"));
  EXPECT_EQ(call("read_text_file", {{"path", 7}}), "err invalid args `path` for plugin:fs|read_text_file: expected a text");
  EXPECT_EQ(call("watch", {{"path", root}}), "err plugin:fs|watch is not available in this build");
}

// The fourth argument puts the development server in the place of the app origin instead of adding
// to it: the packed app's own origin and page are then refused. An empty result means allowed,
// hence the false expectation for the good call.
TEST(Bridge, ADevelopmentBuildsPageCallsFromTheDevelopmentServer) {
  const std::string dev = "http://localhost:8514";
  EXPECT_FALSE(ipc_refusal(dev, true, dev + "/", dev));
  EXPECT_TRUE(ipc_refusal("zelvapp://localhost", true, dev + "/", dev));
  EXPECT_TRUE(ipc_refusal(dev, true, "zelvapp://localhost/index.html", dev));
  EXPECT_TRUE(ipc_refusal(dev, true, dev + "/"));  // not a development build
}

TEST(LinkHandler, TheEntryQuotesTheProgramPath) {
  EXPECT_EQ(handler_entry("ZELV", "/opt/zelv/bin/zelv", "zelv"),
            "[Desktop Entry]\nType=Application\nName=ZELV\nExec=\"/opt/zelv/bin/zelv\" %u\nTerminal=false\n"
            "NoDisplay=true\nMimeType=x-scheme-handler/zelv;\n");
  // Two layers of escaping apply, one for the quoted argument and one for the entry's string
  // value. A dollar sign, quote or backtick gets two backslashes in front, a backslash becomes
  // four, and a percent sign is doubled so that it is not read as a field code. The position found
  // equals the length of the three lines before, so Exec is the fourth line.
  EXPECT_EQ(handler_entry("ZELV", "/o p/$a\"b`c\\d%e", "zelv")->find("Exec=\"/o p/\\\\$a\\\\\"b\\\\`c\\\\\\\\d%%e\" %u\n"),
            std::string("[Desktop Entry]\nType=Application\nName=ZELV\n").size());
  // A line break in the path would start a new key in the entry, so no entry is made at all.
  EXPECT_FALSE(handler_entry("ZELV", "/a\nExec=evil", "zelv"));
}
