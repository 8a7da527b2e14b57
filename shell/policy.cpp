/*
 * Turns the build's host settings into the Content-Security-Policy text. `build_policy_hosts`
 * fills the roles, `policy_directives` places them in ordered lists, and `policy_header` joins
 * those, adding the script hashes on the way.
 */
#include "shell/policy.hpp"

#include "shell/context.hpp"

namespace zelv_shell {

PolicyHosts build_policy_hosts() {
  // The values go in by position and all are strings, so their order must follow the struct's
  // fields.
  return PolicyHosts{ZELV_SERVICE_ORIGIN,    ZELV_PAYMENT_API_ORIGIN, ZELV_PAYMENT_SCRIPT_ORIGIN,
                     ZELV_FONT_STYLE_ORIGIN, ZELV_FONT_FILE_ORIGIN,   std::string(kPageOrigin)};
}

std::vector<std::pair<std::string, std::vector<std::string>>> policy_directives(const PolicyHosts& h) {
  std::vector<std::string> media = {"'self'", "asset:", "http://asset.localhost", "blob:", "data:", "https:", "http:"};
  return {
      {"default-src", {"'self'", "ipc:", "http://ipc.localhost", h.service, "http:", "https:"}},
      {"connect-src", {"'self'", "ipc:", "http://ipc.localhost", h.payment_api, "https:", "http:", "ws:", "wss:"}},
      {"font-src", {h.font_files, h.page_origin}},
      {"frame-src", {"'self'", h.service, h.payment_script, "https:", "http:"}},
      {"img-src", media},
      {"media-src", media},
      {"script-src", {"'self'", h.payment_script}},
      {"style-src", {"'unsafe-inline'", "'self'", h.font_styles}},
  };
}

std::string policy_header(const PolicyHosts& hosts, std::string_view script_hashes) {
  std::string out;
  for (const auto& [name, sources] : policy_directives(hosts)) {
    if (!out.empty()) out += "; ";
    out += name;
    for (const auto& s : sources) out += " " + s;
    // `script-src` has no 'unsafe-inline', so an inline script of the page runs only when its hash
    // is among these.
    if (name == "script-src" && !script_hashes.empty()) out += " " + std::string(script_hashes);
  }
  return out;
}

}  // namespace zelv_shell
