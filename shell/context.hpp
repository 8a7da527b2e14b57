// The application context the desktop shell runs with: identity, the one
// window and its settings, where the page comes from, the asset table and
// the policy hosts. Every value is compiled in; `build_context` only
// assembles them.
//
// Any thread; the context is built once and moved into the shell.
#pragma once

#include <string>
#include <string_view>

#include "shell/assets.hpp"
#include "shell/policy.hpp"

namespace zelv_shell {

inline constexpr std::string_view kProductName = "ZELV";
inline constexpr std::string_view kVersion = "0.12.1";
// Names the per-user folders ($APPCONFIG, $APPDATA, …) of the application.
inline constexpr std::string_view kIdentifier = "app.zelv.desktop";
// The page's own origin: a custom scheme of its own (not the deep-link scheme).
inline constexpr std::string_view kPageScheme = "zelvapp";
inline constexpr std::string_view kPageOrigin = "zelvapp://localhost";
// The scheme of calls from the page to the back end.
inline constexpr std::string_view kIpcScheme = "ipc";
// The scheme through which the page reads local files in the asset scope.
inline constexpr std::string_view kAssetScheme = "asset";

struct WindowConfig {
  std::string label = "main";
  std::string url = "index.html";
  std::string title = std::string(kProductName);
  int width = 800;
  int height = 600;
  int min_width = 640;
  bool maximized = true;
  bool decorations = false;
  bool dark = true;
  bool resizable = true;
};

struct Context {
  std::string product_name = std::string(kProductName);
  std::string version = std::string(kVersion);
  std::string identifier = std::string(kIdentifier);
  WindowConfig window;
  AssetTable assets{front_end_assets()};
  PolicyHosts hosts = build_policy_hosts();
  // The updater's endpoint and the update-signing public key (`update_source`).
  std::string update_endpoint;
  std::string update_public_key;
  // A development build loads the page from the development server.
  std::string dev_url;
};

// Where updates come from and the key their packages must be signed with:
// the build settings ZELV_UPDATE_ENDPOINT and ZELV_UPDATE_PUBKEY. Defined
// weak so that the test program of the installed-update test can link a
// source of its own (a local service and a key made for that build); the
// program itself never does.
struct UpdateSource {
  std::string endpoint;
  std::string public_key;
};
UpdateSource update_source();

Context build_context();

// The application's per-user folders, named after the identifier:
// $APPCONFIG, $APPDATA, $APPLOCALDATA, $APPCACHE, $APPLOG. Empty texts when
// the home folder is unknown.
struct AppDirs {
  std::string config, data, local_data, cache, log;
};
AppDirs app_dirs(std::string_view identifier);

}  // namespace zelv_shell
