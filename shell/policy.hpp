// The page's security policy: the Content-Security-Policy header sent with
// every page the shell serves at its own origin. Hosts are given by role;
// their values are build settings (CMake cache variables
// ZELV_SERVICE_ORIGIN, ZELV_PAYMENT_API_ORIGIN, ZELV_PAYMENT_SCRIPT_ORIGIN,
// ZELV_FONT_STYLE_ORIGIN, ZELV_FONT_FILE_ORIGIN).
//
// Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zelv_shell {

struct PolicyHosts {
  std::string service;         // the service's HTTPS origin
  std::string payment_api;     // the payment provider's API origin
  std::string payment_script;  // the payment provider's script origin
  std::string font_styles;     // the web-font provider's style-sheet origin
  std::string font_files;      // the web-font provider's font-file origin
  std::string page_origin;     // the shell's own page origin
};

// The hosts of this build, with `page_origin` set to the shell's page origin.
PolicyHosts build_policy_hosts();

// The directives, in sending order, each with its sources.
std::vector<std::pair<std::string, std::vector<std::string>>> policy_directives(const PolicyHosts& hosts);

// The header text: "name sources…" joined by "; ". `script_hashes` (space-
// separated sources, may be empty) are appended to "script-src".
std::string policy_header(const PolicyHosts& hosts, std::string_view script_hashes);

}  // namespace zelv_shell
