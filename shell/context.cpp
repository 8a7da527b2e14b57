/*
 * Assembles the application context from compiled-in settings and works out the per-user folders
 * from the environment.
 */
#include "shell/context.hpp"

#include <cstdlib>
#include <utility>

namespace zelv_shell {

__attribute__((weak)) UpdateSource update_source() { return {ZELV_UPDATE_ENDPOINT, ZELV_UPDATE_PUBKEY}; }

Context build_context() {
  Context context;
  auto source = update_source();
  context.update_endpoint = std::move(source.endpoint);
  context.update_public_key = std::move(source.public_key);
  context.dev_url = ZELV_DEV_URL;
  return context;
}

namespace {

// $<variable> when it is an absolute path, else $HOME/<fallback>.
std::string xdg_base(const char* variable, const char* fallback) {
  const char* v = std::getenv(variable);
  // A relative value counts as unset, so the home folder decides instead.
  if (v && v[0] == '/') return v;
  const char* home = std::getenv("HOME");
  if (!home || home[0] != '/') return {};
  return std::string(home) + "/" + fallback;
}

}  // namespace

AppDirs app_dirs(std::string_view identifier) {
  std::string id(identifier);
  // An empty base stays empty; otherwise an unknown home would turn into a folder under "/". With
  // HOME=/home/u and no XDG variables, config becomes /home/u/.config/<id>.
  auto under = [&](const std::string& base) { return base.empty() ? base : base + "/" + id; };
  AppDirs d;
  d.config = under(xdg_base("XDG_CONFIG_HOME", ".config"));
  d.data = under(xdg_base("XDG_DATA_HOME", ".local/share"));
  d.local_data = d.data;
  d.cache = under(xdg_base("XDG_CACHE_HOME", ".cache"));
  d.log = d.data.empty() ? d.data : d.data + "/logs";
  return d;
}

}  // namespace zelv_shell
